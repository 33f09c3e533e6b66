# The router turn: shortcut or gate, plan, composed arguments, the calls, the reply.
target_sources(corvelle_app_logic PRIVATE
  snorrel_turn.h
  snorrel_turn.cpp)
corvelle_unity_alone(corvelle_app_logic snorrel_turn.cpp)
