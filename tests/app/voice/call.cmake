# The voice call: spoken text, commands and modes, the loop on fakes, the views and the page.
corvelle_add_test_executable(voice_call_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/speech_text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/voice_enhancement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_loop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/call_screen_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)

# One turn through the real pipeline on the tiny model, where the engine is built.
if(TARGET tamsel AND TARGET corvelle_test_support)
  corvelle_add_test_executable(voice_call_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_end_to_end_test.cpp
    LIBS corvelle_app Qt6::Widgets $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(voice_call_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(voice_call_e2e_tests tamsel)
endif()
