# The station and its queue.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/broadcast/radio_queue.h
  ${CMAKE_CURRENT_LIST_DIR}/broadcast/radio_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broadcast/radio_station.h
  ${CMAKE_CURRENT_LIST_DIR}/broadcast/radio_station.cpp)
