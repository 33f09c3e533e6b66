# The router turn over scripted chat-model callbacks and a scripted engine, and one turn
# through the real libsnorrel on a tiny router model.
corvelle_add_test_executable(tool_routing_turn_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test_support.h ${CMAKE_CURRENT_LIST_DIR}/snorrel_turn_test.cpp
  LIBS corvelle_app)

if(TARGET snorrel AND TARGET corvelle_test_support)
  corvelle_add_test_executable(tool_routing_turn_live_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snorrel_turn_live_test.cpp
    LIBS corvelle_app $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(tool_routing_turn_live_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  target_compile_definitions(tool_routing_turn_live_tests PRIVATE SNORREL_LIB="$<TARGET_FILE:snorrel>")
  add_dependencies(tool_routing_turn_live_tests snorrel)
endif()
