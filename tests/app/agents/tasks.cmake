# The task list's time and model texts on a fixed clock, and the tasks screen, the task card
# and the archive over the real runtime with a scripted driver; screenshots when
# CORVELLE_SCREENSHOT_DIR is set.
corvelle_add_test_executable(agents_tasks_screen_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_core_support.h ${CMAKE_CURRENT_LIST_DIR}/task_time_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tasks_screen_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
