# The radio host: the prompt and its reply, gate and budget, the model call and speech.
corvelle_add_test_executable(radio_host_tests
  SOURCES radio_host_test.cpp
  LIBS corvelle_app)
# The private PulseAudio and the tiny model; link only, as their include folders bring the
# engine's own JSON header.
target_link_libraries(radio_host_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(radio_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
