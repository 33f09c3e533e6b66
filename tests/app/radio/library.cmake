# The music library: the database file, the folder walk, tags and scans.
corvelle_add_test_executable(radio_library_tests
  SOURCES radio_library_test.cpp
  LIBS corvelle_app corvelle_test_music)
