# Transcription on the machine: the sherpa-onnx binding, the WAV reader and the Whisper path.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_c_api.h
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_library.h
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_asr.h
  ${CMAKE_CURRENT_LIST_DIR}/offline_asr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_transcriber.h
  ${CMAKE_CURRENT_LIST_DIR}/sherpa_transcriber.cpp)
# Opened on the first transcription (sherpa_library.cpp), not linked: the app only needs the
# files copied beside its library.
add_dependencies(corvelle_app_logic corvelle_sherpa_onnx_copy)
target_link_libraries(corvelle_app_logic PUBLIC ${CMAKE_DL_LIBS})
