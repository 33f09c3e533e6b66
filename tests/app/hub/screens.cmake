# The hub browser and the detail sheet against the loopback hub peer; screenshots when
# CORVELLE_SCREENSHOT_DIR is set.
corvelle_add_test_executable(hub_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cpp
  LIBS corvelle_app Qt6::Network Qt6::Widgets Qt6::Test)
