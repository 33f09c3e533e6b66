# The instant start, the recovery sheet and the first run's wiring.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/screen_instant_start.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_instant_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_recovery_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_recovery_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/first_run_wiring.h
  ${CMAKE_CURRENT_LIST_DIR}/first_run_wiring.cpp)
