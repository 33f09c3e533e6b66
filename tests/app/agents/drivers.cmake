# The ReAct and plan drivers over scripted replies and the small tool gate of the core tests,
# and one whole task against a loopback chat server.
corvelle_add_test_executable(agents_drivers_tests
  SOURCES agent_core_support.h react_driver_test.cpp plan_driver_test.cpp
  LIBS corvelle_app cpp-httplib Threads::Threads)
target_compile_definitions(agents_drivers_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                                                        CPPHTTPLIB_BROTLI_SUPPORT)
target_include_directories(agents_drivers_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/app/cloud_providers)
