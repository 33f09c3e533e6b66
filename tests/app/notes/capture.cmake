# Recording: the WAV writer, levels, the microphone recorder against a private PulseAudio,
# the capture controller, the stop that saves and transcribes, and the capture screen.
# The test asks Qt Multimedia itself whether it sees the pipe source; the app opens it only in
# its audio module.
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
corvelle_add_test_executable(notes_capture_tests
  SOURCES capture/wav_support.h capture/pulse_fixture.h capture/scripted_recorder.h capture/wav_writer_test.cpp
    capture/recorder_test.cpp capture/pulse_rig_test.cpp capture/controller_test.cpp capture/screen_test.cpp
  LIBS corvelle_app corvelle_test_support Qt6::Multimedia)
target_compile_definitions(notes_capture_tests PRIVATE
  CORVELLE_WHISPER_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/whisper-tiny")
