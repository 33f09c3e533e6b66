target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task_launch_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/task_launch_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scope_picker.h
  ${CMAKE_CURRENT_LIST_DIR}/scope_picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/approval_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/approval_dialog.cpp)
