# The tasks screen, the task archive and the task card; the time and model texts they share.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../task_time.h
  ${CMAKE_CURRENT_LIST_DIR}/../task_time.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task_card.h
  ${CMAKE_CURRENT_LIST_DIR}/task_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_tasks.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_task_archive.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_task_archive.cpp)
