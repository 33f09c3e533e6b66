# The hosted onboarding service and its settings.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_config.h
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/managed_onboarding_service.h
  ${CMAKE_CURRENT_LIST_DIR}/managed_onboarding_service.cpp)
