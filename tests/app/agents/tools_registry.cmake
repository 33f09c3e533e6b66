# The agent tool gate: refusals, approvals and dispatch over real files in a temporary home,
# and one whole task on the tiny model where the engine and the model writer are built.
corvelle_add_test_executable(agent_tools_registry_tests
  SOURCES files_test_support.h tool_registry_test.cpp
  LIBS corvelle_app Qt6::Network cpp-httplib Threads::Threads)
if(TARGET tamsel AND TARGET corvelle_test_support)
  target_sources(agent_tools_registry_tests PRIVATE tool_registry_task_test.cpp)
  target_link_libraries(agent_tools_registry_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(agent_tools_registry_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(agent_tools_registry_tests tamsel)
endif()
