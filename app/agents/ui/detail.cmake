target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task_detail_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/task_detail_screen.cpp)
