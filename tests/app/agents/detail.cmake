# The task detail screen: what it derives from steps, the chat hand-off into a real chat
# store, and the screen following a real runtime over the scripted driver.
corvelle_add_test_executable(agents_detail_tests
  SOURCES agent_core_support.h task_detail_test.cpp
  LIBS corvelle_app)
