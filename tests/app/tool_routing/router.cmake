# The router's logic: renderer, gate, retrieval, planner over a scripted engine, argument
# repair and the intent shortcuts.
corvelle_add_test_executable(tool_routing_router_tests
  SOURCES router_test_support.h tool_renderer_test.cpp snorrel_gate_test.cpp snorrel_tool_retrieval_test.cpp
          snorrel_tool_planner_test.cpp snorrel_intent_shortcut_test.cpp turn_records_test.cpp
  LIBS corvelle_app)
