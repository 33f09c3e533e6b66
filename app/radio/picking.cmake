# Track picking: recency, moods, the random and pool pickers and their chain.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/picker/track_picking.h
  ${CMAKE_CURRENT_LIST_DIR}/picker/track_picking.cpp)
