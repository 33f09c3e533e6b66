# Where a walkthrough's card and spotlight stand over the window.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_geometry.h
  ${CMAKE_CURRENT_LIST_DIR}/walkthrough_geometry.cpp)
# The Help & Tutorial page's quick guides.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/quick_guides.h
  ${CMAKE_CURRENT_LIST_DIR}/quick_guides.cpp)
