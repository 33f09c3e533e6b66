# The image studio's screens: the studio, the model picker and download list, the progress
# panel and the usage policy, and the screens' way to the studio.
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/focus_keeper.h
  ${CMAKE_CURRENT_LIST_DIR}/focus_keeper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_gen_progress_panel.h
  ${CMAKE_CURRENT_LIST_DIR}/image_gen_progress_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_model_views.h
  ${CMAKE_CURRENT_LIST_DIR}/image_model_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_studio_backend.h
  ${CMAKE_CURRENT_LIST_DIR}/image_studio_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_studio_policy_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/image_studio_policy_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_download_listener.h
  ${CMAKE_CURRENT_LIST_DIR}/model_download_listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_image_studio.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_image_studio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/studio_estimates.h
  ${CMAKE_CURRENT_LIST_DIR}/studio_estimates.cpp)
# Its file-local names clash with the other screens' of its batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/screen_image_studio.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/app
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
