# The walkthrough overlay, the discovery panel of an empty chat, the /tutorial dialog and the
# Help & Tutorial page.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_overlay.h
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feature_discovery_banner.h
  ${CMAKE_CURRENT_LIST_DIR}/feature_discovery_banner.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/row_button.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_settings_help_tutorial.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_settings_help_tutorial.cpp)
