# The launch and goal sheets, the folder picker and the approval dialog over real widgets,
# launching through the app's runtime over a scripted driver.
corvelle_add_test_executable(agents_launch_tests
  SOURCES agent_core_support.h launch_test.cpp
  LIBS corvelle_app)
