# The benchmark wizard, its history and the share card; the export and publish logic they use.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../benchmark_export.h
  ${CMAKE_CURRENT_LIST_DIR}/../benchmark_export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../benchmark_publish_service.h
  ${CMAKE_CURRENT_LIST_DIR}/../benchmark_publish_service.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_share_card.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_share_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_history_view.h
  ${CMAKE_CURRENT_LIST_DIR}/benchmark_history_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_benchmark.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_benchmark.cpp)
