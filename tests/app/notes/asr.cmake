# Transcription on the machine: the WAV reader, the windows, the sherpa-onnx binding and the
# Whisper path on the tiny random-weight model of tests/fixtures/whisper-tiny.
corvelle_add_test_executable(notes_asr_tests
  SOURCES asr_support.h asr_wav_test.cpp asr_windows_test.cpp asr_binding_test.cpp asr_transcriber_test.cpp
  LIBS corvelle_app corvelle_sherpa_onnx)
target_compile_definitions(notes_asr_tests PRIVATE
  CORVELLE_WHISPER_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/whisper-tiny")
