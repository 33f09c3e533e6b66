# The radio host: the pick prompt and its reply, gate and budget, the model call and speech.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dj/radio_host.h
  ${CMAKE_CURRENT_LIST_DIR}/dj/radio_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dj/radio_tts.h
  ${CMAKE_CURRENT_LIST_DIR}/dj/radio_tts.cpp)
