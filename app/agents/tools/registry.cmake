# The agent tool registry: the one gate every tool call of a task passes.
target_sources(corvelle_app_logic PRIVATE
  tools/agent_tool_registry.h
  tools/agent_tool_registry.cpp)
