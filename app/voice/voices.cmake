# System voices, character voices, the voice picker and the speech recogniser.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/worker/tts_voice_quality.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/tts_voice_quality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker/tts_voice_apply.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/tts_voice_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker/character_voice.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/character_voice.cpp)
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/speech/local_speech_recognizer.h
  ${CMAKE_CURRENT_LIST_DIR}/speech/local_speech_recognizer.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/tts_voice_picker_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/tts_voice_picker_sheet.cpp)
