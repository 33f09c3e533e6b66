corvelle_add_test_executable(notes_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_query_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
