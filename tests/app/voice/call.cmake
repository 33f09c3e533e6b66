# The voice call: spoken text, commands and modes, the loop on fakes, the views and the page.
corvelle_add_test_executable(voice_call_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/speech_text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/voice_enhancement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_loop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/call_screen_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
