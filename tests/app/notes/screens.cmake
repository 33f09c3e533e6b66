# The notes list and note detail screens: list functions, view-models on a temporary home,
# the widgets, and their screenshots when CORVELLE_SCREENSHOT_DIR is set.
corvelle_add_test_executable(notes_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_query_test.cpp ${CMAKE_CURRENT_LIST_DIR}/notes_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/note_detail_test.cpp ${CMAKE_CURRENT_LIST_DIR}/notes_screenshots_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
