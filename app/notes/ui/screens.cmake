target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../note_query.h
  ${CMAKE_CURRENT_LIST_DIR}/../note_query.cpp)
