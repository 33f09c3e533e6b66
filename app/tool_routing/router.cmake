# The router's logic: turn records, tool result rendering, the gate, retrieval, planner and
# argument repair, and the intent shortcuts.
target_sources(corvelle_app_logic PRIVATE
  chat_turn_records.h
  tool_renderer.h
  tool_renderer.cpp
  snorrel_gate.h
  snorrel_gate.cpp
  snorrel_tool_retrieval.h
  snorrel_tool_retrieval.cpp
  snorrel_argument_repair.h
  snorrel_argument_repair.cpp
  snorrel_tool_planner.h
  snorrel_tool_planner.cpp
  snorrel_intent_shortcut.h
  snorrel_intent_shortcut.cpp)
# Their file-local helpers have short names; another file of this folder may use the same.
corvelle_unity_alone(corvelle_app_logic tool_renderer.cpp snorrel_gate.cpp snorrel_tool_retrieval.cpp
                     snorrel_argument_repair.cpp snorrel_tool_planner.cpp snorrel_intent_shortcut.cpp)
