# The walkthroughs' target registry and page openers, their icons, the tips' snack bar and
# the what's-new dialog.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_targets.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_targets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_screens.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_icons.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coachmark_triggers.h
  ${CMAKE_CURRENT_LIST_DIR}/coachmark_triggers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whats_new_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/whats_new_dialog.cpp)
# The notes of this build's version, read as :/whats_new.json.
qt_add_resources(corvelle_app corvelle_whats_new PREFIX / BASE ${CMAKE_SOURCE_DIR}/app/resources
                 FILES ${CMAKE_SOURCE_DIR}/app/resources/whats_new.json)
