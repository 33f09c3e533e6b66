# The station on real decks and a real library file, with the host's model on 127.0.0.1.
corvelle_add_test_executable(radio_station_tests
  SOURCES radio_station_test.cpp
  LIBS corvelle_app corvelle_test_music)
# Link only, as the support's include folders bring the engine's own JSON header.
target_link_libraries(radio_station_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(radio_station_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
