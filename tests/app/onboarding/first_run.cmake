# The hosted onboarding service against loopback peers, the first-run routing, the instant
# start and the recovery sheet, and the chat turn's hosted replies and first failure.
corvelle_add_test_executable(onboarding_first_run_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hosted_onboarding_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/first_run_screens_test.cpp
  LIBS corvelle_app Qt6::Network Qt6::Widgets Qt6::Test)
