# The radio's switch, page and screen.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/radio_feature.h
  ${CMAKE_CURRENT_LIST_DIR}/radio_feature.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/radio_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/radio_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/radio_pane.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/radio_pane.cpp)
