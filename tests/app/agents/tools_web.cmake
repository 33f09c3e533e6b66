# The URL guard and web tools against a peer on 127.0.0.1, the device actions' addresses,
# conversions and document text.
corvelle_add_test_executable(agent_tools_web_tests
  SOURCES tools_web_support.h url_guard_test.cpp web_tools_test.cpp device_doc_tools_test.cpp
    device_tools_desktop_test.cpp
  LIBS corvelle_app Qt6::Network Qt6::Widgets)
