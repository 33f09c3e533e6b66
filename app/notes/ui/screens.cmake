# The notes list and the note detail screen: their view-models and list functions in the
# logic (in the area's folder, as logic cannot see ui/), the widgets in the app library.
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
# The app library is defined one folder up, where it links this target.
if(NOT TARGET Qt6::Multimedia)
  message(FATAL_ERROR "Qt6::Multimedia missing")
endif()
get_target_property(_notes_mm_global Qt6::Multimedia IMPORTED_GLOBAL)
if(NOT _notes_mm_global)
  set_target_properties(Qt6::Multimedia PROPERTIES IMPORTED_GLOBAL TRUE)
endif()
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
# Only the screen that plays a note sees Qt Multimedia's headers; the rest of the library
# keeps its compile lines.
target_link_libraries(corvelle_app PRIVATE $<LINK_ONLY:Qt6::Multimedia>)
get_target_property(_notes_mm_include Qt6::Multimedia INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER _notes_mm_include INCLUDE REGEX "QtMultimedia$")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/screen_note_detail.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/app PROPERTIES
  COMPILE_OPTIONS "-isystem${_notes_mm_include}"
  COMPILE_DEFINITIONS QT_MULTIMEDIA_LIB
  SKIP_UNITY_BUILD_INCLUSION ON)
