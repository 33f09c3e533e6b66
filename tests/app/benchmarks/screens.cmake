# The result's exports and publishing, the share card, and the benchmark wizard over a
# scripted runner; screenshots when CORVELLE_SCREENSHOT_DIR is set.
corvelle_add_test_executable(benchmarks_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/benchmark_export_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_benchmark_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
