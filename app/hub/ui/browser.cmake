# The hub browser and a model's detail sheet.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hub_row.h
  ${CMAKE_CURRENT_LIST_DIR}/hub_ui_text.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_hugging_face_browser.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_hugging_face_browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hugging_face_model_detail_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/hugging_face_model_detail_sheet.cpp)
