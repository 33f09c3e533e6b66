# The local, server and cloud runners and the quality pass.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/local_benchmark_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/server_benchmark_runners.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_quality_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_runners.cpp)
