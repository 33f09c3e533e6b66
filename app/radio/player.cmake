# The two-deck player.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio/radio_player.h
  ${CMAKE_CURRENT_LIST_DIR}/audio/radio_player.cpp)
