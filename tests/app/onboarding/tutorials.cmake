# The tutorial manager over a real chat store, the walkthrough catalogue and the tips against
# golden copies of their English texts, the tips' gating through the sidebar, what's new with
# its asset and dialog, and screenshots of the dialog and the tip's snack bar.
corvelle_add_test_executable(onboarding_tutorials_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tutorial_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/walkthrough_catalogue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/coachmark_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/whats_new_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tutorials_screenshots_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
target_compile_definitions(onboarding_tutorials_tests PRIVATE
  CORVELLE_TUTORIAL_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden" CORVELLE_PROJECT_VERSION="${PROJECT_VERSION}")
