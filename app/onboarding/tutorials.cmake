# The tutorial manager and its records, the walkthrough catalogue, the tips and what's new.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_manager.h
  ${CMAKE_CURRENT_LIST_DIR}/tutorial_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_catalogue.h
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coachmark_manager.h
  ${CMAKE_CURRENT_LIST_DIR}/coachmark_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whats_new_manager.h
  ${CMAKE_CURRENT_LIST_DIR}/whats_new_manager.cpp)
