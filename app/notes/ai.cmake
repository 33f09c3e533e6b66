# Note titles, the note generator on the active back end, the AI actions with their
# map-and-reduce over long transcripts, and transcript translation.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note_naming.h
  ${CMAKE_CURRENT_LIST_DIR}/note_naming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_generator.h
  ${CMAKE_CURRENT_LIST_DIR}/note_generator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_actions.h
  ${CMAKE_CURRENT_LIST_DIR}/note_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_chunking.h
  ${CMAKE_CURRENT_LIST_DIR}/note_chunking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_translation.h
  ${CMAKE_CURRENT_LIST_DIR}/note_translation.cpp)
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note_ai_flows.h
  ${CMAKE_CURRENT_LIST_DIR}/note_ai_flows.cpp)
