# Task records and steps, their SQLite store, the runtime over a scripted driver and a small
# tool gate, the session's transcript, goal checks on real files and the judge.
corvelle_add_test_executable(agents_core_tests
  SOURCES agent_core_support.h records_test.cpp persistence_test.cpp runtime_test.cpp
    session_test.cpp goal_test.cpp
  LIBS corvelle_app)
