# The welcome slides and the getting-started screen, with the views they share.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/setup_views.h
  ${CMAKE_CURRENT_LIST_DIR}/setup_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_welcome_enhanced.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_welcome_enhanced.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_getting_started.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_getting_started.cpp)
# The app's logo, which the onboarding screens, the settings hub and the licences show.
get_filename_component(_corvelle_resources ${CMAKE_CURRENT_LIST_DIR}/../../resources ABSOLUTE)
qt_add_resources(corvelle_app corvelle_app_logo PREFIX / BASE ${_corvelle_resources}
  FILES ${_corvelle_resources}/assets/logo512.png)
