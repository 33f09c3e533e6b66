# The runners on the tiny model and against loopback peers; left out where the engine is not built.
if(TARGET tamsel AND TARGET corvelle_test_support)
  corvelle_add_test_executable(benchmark_runners_tests
    SOURCES runner_events.h local_runner_test.cpp server_runners_test.cpp wizard_local_run_test.cpp
    LIBS corvelle_app Qt6::Network Qt6::Widgets $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(benchmark_runners_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(benchmark_runners_tests tamsel)
endif()
