# The skill suggester's choices and snooze, its chip through the real composer, and the
# Skills tab; screenshots when CORVELLE_SCREENSHOT_DIR is set.
corvelle_add_test_executable(skill_suggester_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skill_suggester_test.cpp ${CMAKE_CURRENT_LIST_DIR}/skill_suggester_chip_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
