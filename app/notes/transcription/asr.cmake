# Transcription on the machine: the sherpa-onnx binding, the WAV reader and the Whisper path.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_c_api.h
  ${CMAKE_CURRENT_LIST_DIR}/offline_asr.h
  ${CMAKE_CURRENT_LIST_DIR}/offline_asr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_transcriber.h
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_transcriber.cpp)
target_link_libraries(corvelle_app_logic PUBLIC corvelle_sherpa_onnx)
