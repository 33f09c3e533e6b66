# The agent tools over the voice notes.
target_sources(corvelle_app_logic PRIVATE
  tools/note_tools.h
  tools/note_tools.cpp)
