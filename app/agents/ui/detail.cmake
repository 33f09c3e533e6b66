# The task detail screen and its step cards; what it derives from the steps is logic.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../task_detail_model.h
  ${CMAKE_CURRENT_LIST_DIR}/../task_detail_model.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task_detail_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/task_detail_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_step_card.h
  ${CMAKE_CURRENT_LIST_DIR}/agent_step_card.cpp)
