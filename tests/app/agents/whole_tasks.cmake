# Whole tasks on each back end: the tiny local model, an OpenAI-compatible server and a cloud
# provider, all loopback.
if(NOT TARGET tamsel OR NOT TARGET corvelle_test_support)
  return()
endif()
corvelle_add_test_executable(agents_whole_task_tests
  SOURCES agent_core_support.h whole_task_test.cpp
  LIBS corvelle_app cpp-httplib Threads::Threads $<LINK_ONLY:corvelle_test_support>)
target_compile_definitions(agents_whole_task_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                                                           CPPHTTPLIB_BROTLI_SUPPORT)
target_include_directories(agents_whole_task_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support
                                                           ${CMAKE_SOURCE_DIR}/tests/app/cloud_providers)
add_dependencies(agents_whole_task_tests tamsel)
