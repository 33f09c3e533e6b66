# The welcome slides and the getting-started screen.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/screen_welcome_enhanced.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_welcome_enhanced.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_getting_started.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_getting_started.cpp)
