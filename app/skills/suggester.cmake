# The skill suggester and its chip, the Skills tab and the follow-up chips.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/skill_suggester.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_suggester.cpp)
target_sources(corvelle_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/skill_suggester_chip.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/skill_suggester_chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/skills_tab.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/skills_tab.cpp)
