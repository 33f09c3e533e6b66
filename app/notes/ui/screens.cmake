# The notes list and the note detail screen: their view-models and list functions in the
# logic (in the area's folder, as logic cannot see ui/), the widgets in the app library.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../note_query.h
  ${CMAKE_CURRENT_LIST_DIR}/../note_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../notes_list_model.h
  ${CMAKE_CURRENT_LIST_DIR}/../notes_list_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../note_detail_model.h
  ${CMAKE_CURRENT_LIST_DIR}/../note_detail_model.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/screen_notes.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_notes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_note_detail.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_note_detail.cpp)
# Its file-local names clash with the other screens' of its batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/screen_note_detail.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/app PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
