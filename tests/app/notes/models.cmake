# Speech models: the catalogue, the store against a release host on 127.0.0.1, the engine
# choice, the registry and notes settings, and the model sheet (one with the tiny chat model).
corvelle_add_test_executable(notes_models_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_support.h ${CMAKE_CURRENT_LIST_DIR}/asr_store_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transcription_choice_test.cpp ${CMAKE_CURRENT_LIST_DIR}/model_sheet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_transcriber_test.cpp
  LIBS corvelle_app Qt6::Network Qt6::Test PkgConfig::LIBARCHIVE $<LINK_ONLY:corvelle_test_support>)
target_include_directories(notes_models_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(notes_models_tests PRIVATE
  CORVELLE_WHISPER_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/whisper-tiny")
