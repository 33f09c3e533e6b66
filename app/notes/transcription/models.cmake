# Speech models for transcribing notes: the catalogue, the store of downloaded models (fetched
# through the download engine, unpacked with libarchive), the engine choice and the file
# transcriber; the model sheet and its rows are screens.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
# Headers only: the library is opened on the first model unpacked (asr_model_store.cpp).
target_include_directories(corvelle_app_logic PUBLIC ${LIBARCHIVE_INCLUDE_DIRS})

target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asr_catalog.h
  ${CMAKE_CURRENT_LIST_DIR}/asr_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asr_model_store.h
  ${CMAKE_CURRENT_LIST_DIR}/asr_model_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcription_choice.h
  ${CMAKE_CURRENT_LIST_DIR}/transcription_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcription_engine.h
  ${CMAKE_CURRENT_LIST_DIR}/transcription_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_transcriber.h
  ${CMAKE_CURRENT_LIST_DIR}/file_transcriber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_labels.h
  ${CMAKE_CURRENT_LIST_DIR}/engine_labels.cpp)

target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../ui/model_tile.h
  ${CMAKE_CURRENT_LIST_DIR}/../ui/model_tile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/transcription_model_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/../ui/transcription_model_sheet.cpp)
