# The voice call: spoken text and captions, modes and commands, the call loop, its views and
# its page.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_speech_text.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_speech_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_enhancement.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_enhancement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_call_context.h
  ${CMAKE_CURRENT_LIST_DIR}/worker/voice_call_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_call_loop.h
  ${CMAKE_CURRENT_LIST_DIR}/voice_call_loop.cpp)

# The views and the page live in the app library; the waveform is shared with the notes.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../widgets/voice_waveform.h
  ${CMAKE_CURRENT_LIST_DIR}/../widgets/voice_waveform.cpp)
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/voice_call_ports.h
  ${CMAKE_CURRENT_LIST_DIR}/voice_call_ports.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/voice_views.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/voice_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/screen_voice.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/screen_voice.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../startup/voice_call_wiring.h
  ${CMAKE_CURRENT_LIST_DIR}/../startup/voice_call_wiring.cpp)
