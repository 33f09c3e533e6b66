target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hugging_face_url_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/hugging_face_url_dialog.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/browser.cmake OPTIONAL)
