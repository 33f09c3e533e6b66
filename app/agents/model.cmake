# Agent models: reply parsing, the reply grammar, model references and tiers, invokers,
# goal extraction, the system prompt and the tool vocabulary.
target_sources(corvelle_app_logic PRIVATE
  model/agent_invoker.cpp
  model/agent_invoker.h
  model/agent_invoker_factory.cpp
  model/agent_invoker_factory.h
  model/agent_model_output.cpp
  model/agent_model_output.h
  model/agent_model_ref.cpp
  model/agent_model_ref.h
  model/agent_prompt_builder.cpp
  model/agent_prompt_builder.h
  model/agent_remote_invoker.cpp
  model/agent_remote_invoker.h
  model/agent_system_prompt.cpp
  model/agent_system_prompt.h
  model/ecma_regex.cpp
  model/ecma_regex.h
  model/goal_extraction.cpp
  model/goal_extraction.h
  model/react_grammar.cpp
  model/react_grammar.h)
