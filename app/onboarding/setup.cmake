# What the welcome slides and the getting-started screen show: the slides and the option cards.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/setup_content.h
  ${CMAKE_CURRENT_LIST_DIR}/setup_content.cpp)
