# The local, server and cloud runners and the quality pass.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_run_protocol.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_run_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_benchmark_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/local_benchmark_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_benchmark_runners.h
  ${CMAKE_CURRENT_LIST_DIR}/server_benchmark_runners.cpp
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_quality_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_quality_runner.cpp)
