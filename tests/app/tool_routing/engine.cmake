# The router engine's binding against stand-in libraries: the worker's order, the reply
# reading, an unusable library and the library's error answers.
foreach(_fake ok no_load probe0 probe2 no_reset)
  add_library(fake_snorrel_${_fake} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_snorrel.cpp)
  set_target_properties(fake_snorrel_${_fake} PROPERTIES
    AUTOMOC OFF
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endforeach()
target_compile_definitions(fake_snorrel_ok PRIVATE FAKE_PROBE=1 FAKE_WITH_LOAD)
target_compile_definitions(fake_snorrel_no_load PRIVATE FAKE_PROBE=1)
target_compile_definitions(fake_snorrel_probe0 PRIVATE FAKE_PROBE=0 FAKE_WITH_LOAD)
target_compile_definitions(fake_snorrel_probe2 PRIVATE FAKE_PROBE=2 FAKE_WITH_LOAD)
target_compile_definitions(fake_snorrel_no_reset PRIVATE FAKE_PROBE=1 FAKE_WITHOUT_RESET)

corvelle_add_test_executable(tool_routing_engine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snorrel_engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/snorrel_response_test.cpp
  LIBS corvelle_app ${CMAKE_DL_LIBS})
target_compile_definitions(tool_routing_engine_tests PRIVATE
  FAKE_SNORREL_OK="$<TARGET_FILE:fake_snorrel_ok>"
  FAKE_SNORREL_NO_LOAD="$<TARGET_FILE:fake_snorrel_no_load>"
  FAKE_SNORREL_PROBE0="$<TARGET_FILE:fake_snorrel_probe0>"
  FAKE_SNORREL_PROBE2="$<TARGET_FILE:fake_snorrel_probe2>"
  FAKE_SNORREL_NO_RESET="$<TARGET_FILE:fake_snorrel_no_reset>")
add_dependencies(tool_routing_engine_tests fake_snorrel_ok fake_snorrel_no_load fake_snorrel_probe0
                 fake_snorrel_probe2 fake_snorrel_no_reset)
