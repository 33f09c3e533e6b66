# The music library: the tracks and plays in radio_library.db, the folder source and its tag
# reads.
find_package(Qt6 6.4 REQUIRED COMPONENTS Sql)
# The app library links it from the folder above, where this folder's imported targets are unseen.
set_target_properties(Qt6::Sql PROPERTIES IMPORTED_GLOBAL TRUE)
target_link_libraries(corvelle_app_logic PUBLIC Qt6::Sql)
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/music/radio_track.h
  ${CMAKE_CURRENT_LIST_DIR}/music/radio_track.cpp
  ${CMAKE_CURRENT_LIST_DIR}/music/radio_library_db.h
  ${CMAKE_CURRENT_LIST_DIR}/music/radio_library_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/music/local_folder_source.h
  ${CMAKE_CURRENT_LIST_DIR}/music/local_folder_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/music/tag_module.h
  ${CMAKE_CURRENT_LIST_DIR}/music/tag_module.cpp)

# TagLib lives in a module of its own, opened on the first scan (music/tag_module.h), so the
# app library never links it.
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
add_library(corvelle_tags MODULE ${CMAKE_CURRENT_LIST_DIR}/music/tag_module/tag_reader.cpp)
target_include_directories(corvelle_tags PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(corvelle_tags PRIVATE Qt6::Core PkgConfig::TAGLIB)
set_target_properties(corvelle_tags PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden)
corvelle_set_warnings(corvelle_tags)
add_dependencies(corvelle_app_logic corvelle_tags)
