# The two-deck player on real decks, playing into the private PulseAudio's null sink.
corvelle_add_test_executable(radio_player_tests
  SOURCES radio_player_test.cpp
  LIBS corvelle_app)
# Link only, as the support's include folders bring the engine's own JSON header.
target_link_libraries(radio_player_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(radio_player_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
