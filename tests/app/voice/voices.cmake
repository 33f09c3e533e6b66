# System and character voices, the synthesiser they drive, the speech recogniser and the voice
# picker.
corvelle_add_test_executable(voice_voices_tests
  SOURCES voice_choice_test.cpp voice_engine_test.cpp voice_picker_test.cpp voice_live_notes_test.cpp
    voice_synth_test.cpp
  LIBS corvelle_app)
# The private PulseAudio; link only, as its include folders bring the engine's own JSON header.
target_link_libraries(voice_voices_tests PRIVATE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(voice_voices_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(voice_voices_tests PRIVATE
  CORVELLE_WHISPER_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/whisper-tiny")
