corvelle_add_test_executable(skill_records_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skill_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/skill_registry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/skill_bind_test.cpp ${CMAKE_CURRENT_LIST_DIR}/skill_runner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/skill_tools_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/skill_unattended_test.cpp ${CMAKE_CURRENT_LIST_DIR}/skill_hostile_test.cpp
  LIBS corvelle_app Qt6::Core)
