# The welcome slides and the getting-started screen: the texts against copies of the agreed
# English texts, the slides' controls, and getting started over a real model library.
corvelle_add_test_executable(onboarding_setup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_texts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/welcome_slides_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/getting_started_test.cpp ${CMAKE_CURRENT_LIST_DIR}/setup_screenshots_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
