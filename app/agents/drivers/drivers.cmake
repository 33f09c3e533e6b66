# The drivers that turn a task into steps.
target_sources(corvelle_app_logic PRIVATE
  drivers/react_driver.h
  drivers/react_driver.cpp
  drivers/plan_driver.h
  drivers/plan_driver.cpp)
