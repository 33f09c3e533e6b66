# The tours: the overlay's geometry and its card, the discovery panel, the /tutorial dialog
# and the Help & Tutorial page, on the real main screen where they meet it.
corvelle_add_test_executable(onboarding_tours_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/walkthrough_overlay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/discovery_banner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/help_tutorial_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tours_screenshots_test.cpp
  LIBS corvelle_app Qt6::Widgets Qt6::Test)
target_compile_definitions(onboarding_tours_tests PRIVATE
  CORVELLE_TOURS_GOLDENS="${CMAKE_CURRENT_LIST_DIR}/goldens/quick_guides_en.txt")
