# The hosted onboarding service against loopback peers, the first-run routing, the instant
# start and the recovery sheet, and the chat turn's hosted replies and first failure.
set(_first_run_sources ${CMAKE_CURRENT_LIST_DIR}/hosted_onboarding_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/first_run_screens_test.cpp)
set(_first_run_libs corvelle_app Qt6::Network Qt6::Widgets Qt6::Test)
# The switch to the on-device model needs the engine and the test model writer.
if(TARGET tamsel AND TARGET corvelle_test_support)
  list(APPEND _first_run_sources ${CMAKE_CURRENT_LIST_DIR}/first_run_local_model_test.cpp)
  list(APPEND _first_run_libs $<LINK_ONLY:corvelle_test_support>)
endif()
corvelle_add_test_executable(onboarding_first_run_tests SOURCES ${_first_run_sources} LIBS ${_first_run_libs})
target_include_directories(onboarding_first_run_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
if(TARGET tamsel)
  add_dependencies(onboarding_first_run_tests tamsel)
endif()
