# The radio page and screen, with screenshots in each look.
corvelle_add_test_executable(radio_screens_tests
  SOURCES radio_screens_test.cpp
  LIBS corvelle_app corvelle_test_music)
# Link only, as the support's include folders bring the engine's own JSON header.
target_link_libraries(radio_screens_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(radio_screens_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
