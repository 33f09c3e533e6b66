# A new person's way in through the app's real root: the mouse to a first reply on the tiny
# model fetched through the set-up, a restart, and the keyboard inside each set-up view.
if(TARGET tamsel AND TARGET corvelle_test_support)
  corvelle_add_test_executable(onboarding_new_user_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/new_user_e2e_test.cpp
    LIBS corvelle_app Qt6::Widgets Qt6::Test $<LINK_ONLY:corvelle_test_support>)
  target_include_directories(onboarding_new_user_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(onboarding_new_user_tests PRIVATE CORVELLE_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(onboarding_new_user_tests tamsel)
endif()
