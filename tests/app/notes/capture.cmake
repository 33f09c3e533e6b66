# Recording: the WAV writer, levels, the microphone recorder against a private PulseAudio,
# the capture controller, the stop that saves and transcribes, and the capture screen.
corvelle_add_test_executable(notes_capture_tests
  SOURCES capture/wav_support.h capture/pulse_fixture.h capture/scripted_recorder.h capture/wav_writer_test.cpp
    capture/recorder_test.cpp capture/controller_test.cpp capture/screen_test.cpp
  LIBS corvelle_app corvelle_test_support Qt6::Multimedia)
