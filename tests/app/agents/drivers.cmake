# The ReAct driver over scripted replies and the small tool gate of the core tests.
corvelle_add_test_executable(agents_drivers_tests
  SOURCES agent_core_support.h react_driver_test.cpp
  LIBS corvelle_app)
