# Agent models: reply parsing and grammar (checked by llama.cpp's own grammar sampler),
# references and tiers, invokers against the tiny model and loopback peers, goal extraction
# and the system prompt.
if(NOT TARGET tamsel OR NOT TARGET corvelle_test_support)
  return()
endif()
# The grammar probe sees the dependency's headers; the tests see only the app's.
add_library(agents_grammar_probe STATIC model/grammar_probe.cpp)
target_link_libraries(agents_grammar_probe PUBLIC corvelle_test_support)
corvelle_add_test_executable(agents_model_tests
  SOURCES model/output_parsing_test.cpp model/react_grammar_test.cpp model/model_ref_test.cpp model/invoker_test.cpp
          model/goal_extraction_test.cpp model/system_prompt_test.cpp
  LIBS corvelle_app Qt6::Gui cpp-httplib Threads::Threads $<LINK_ONLY:agents_grammar_probe>
       $<LINK_ONLY:corvelle_test_support>)
target_compile_definitions(agents_model_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                                                      CPPHTTPLIB_BROTLI_SUPPORT)
target_include_directories(agents_model_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support
                                                      ${CMAKE_SOURCE_DIR}/tests/app/cloud_providers)
add_dependencies(agents_model_tests tamsel)
