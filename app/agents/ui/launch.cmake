target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task_launch_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/task_launch_sheet.cpp)
