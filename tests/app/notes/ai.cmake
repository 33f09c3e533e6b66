# Note titles, AI actions and transcript translation over scripted generators, and the note
# generator against loopback servers, a loopback cloud provider and the tiny local model.
if(NOT TARGET tamsel OR NOT TARGET corvelle_test_support)
  return()
endif()
corvelle_add_test_executable(notes_ai_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_ai_support.h ${CMAKE_CURRENT_LIST_DIR}/note_titles_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/note_actions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/note_translation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/note_generator_test.cpp
  # Link only: the dependency's include folders carry its own JSON header.
  LIBS corvelle_app Qt6::Network Qt6::Widgets Qt6::Test cpp-httplib Threads::Threads
       $<LINK_ONLY:corvelle_test_support>)
target_compile_definitions(notes_ai_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                                                  CPPHTTPLIB_BROTLI_SUPPORT)
target_include_directories(notes_ai_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
add_dependencies(notes_ai_tests tamsel)
