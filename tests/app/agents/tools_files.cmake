# Folder scopes and the file tools on real trees in a temporary home; downloads against a
# peer on 127.0.0.1.
corvelle_add_test_executable(agent_tools_files_tests
  SOURCES files_test_support.h fs_scope_test.cpp fs_tools_test.cpp fs_search_tools_test.cpp tool_budget_test.cpp
  LIBS corvelle_app Qt6::Network cpp-httplib Threads::Threads)
