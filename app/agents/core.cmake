# Task records and steps, their store, the runtime, the session, goal checks and the judge.
target_sources(corvelle_app_logic PRIVATE
  agent_task.h
  agent_task.cpp
  agent_step.h
  agent_step.cpp
  task_persistence.h
  task_persistence.cpp
  untrusted_content.h
  untrusted_content.cpp
  agent_session.h
  agent_session.cpp
  agent_driver.h
  agent_runtime.h
  agent_runtime.cpp
  goal_evaluator.h
  goal_evaluator.cpp
  agent_model_facts.h
  agent_model_facts.cpp)
