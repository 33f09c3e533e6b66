# The router engine's binding: the library's entry points, its one worker thread, the engine
# front and the planner's live backend. The library itself is opened by path, never linked.
target_sources(corvelle_app_logic PRIVATE
  snorrel_bindings.h
  snorrel_bindings.cpp
  snorrel_engine.h
  snorrel_engine.cpp
  live_snorrel_backend.h
  live_snorrel_backend.cpp)
