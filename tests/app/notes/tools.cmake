# The agent tools over the person's own knowledge: knowledge bases, memory, voice notes, and
# their families wired into the real agent tool registry (with the wiki tools).
corvelle_add_test_executable(notes_tools_tests
  SOURCES knowledge_memory_tools_test.cpp note_tools_test.cpp tool_registration_test.cpp
  LIBS corvelle_app)
