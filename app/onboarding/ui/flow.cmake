# How one onboarding screen hands the window to the next, and to the main screen.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_flow.h
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_flow.cpp)
