# The note record and languages, the note store on a temporary home, and note search with a
# real tiny embedding model through libtamsel.
if(TARGET tamsel AND TARGET corvelle_test_support)
  corvelle_add_test_executable(notes_core_tests
    SOURCES note_record_test.cpp note_store_test.cpp note_index_test.cpp
    # Link only: the dependency's include folders carry its own JSON header.
    LIBS corvelle_app Qt6::Gui Qt6::Widgets $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(notes_core_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(notes_core_tests tamsel)
endif()
