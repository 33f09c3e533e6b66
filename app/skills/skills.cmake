# Skill records, files, the registry with its built-ins, and binding.
target_sources(corvelle_app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/skill.h
  ${CMAKE_CURRENT_LIST_DIR}/skill.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_registry.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_validator.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_validator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_importer.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_importer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_tools.h
  ${CMAKE_CURRENT_LIST_DIR}/skill_tools.cpp)

# The built-in skills ship as resources: :/corvelle/skills/builtin/<id with underscores>.json
qt_add_resources(corvelle_app corvelle_skills_resources PREFIX /corvelle BASE ../resources FILES
  ../resources/skills/builtin/app_creator.json
  ../resources/skills/builtin/cleanup_duplicates.json
  ../resources/skills/builtin/clipboard_polish.json
  ../resources/skills/builtin/daily_journal.json
  ../resources/skills/builtin/document_digest.json
  ../resources/skills/builtin/draft_and_send_email.json
  ../resources/skills/builtin/draft_weekly_update.json
  ../resources/skills/builtin/event_from_clipboard.json
  ../resources/skills/builtin/focus_mode.json
  ../resources/skills/builtin/inbox_reply_draft.json
  ../resources/skills/builtin/llm_wiki.json
  ../resources/skills/builtin/meeting_prep.json
  ../resources/skills/builtin/morning_brief.json
  ../resources/skills/builtin/navigate_to.json
  ../resources/skills/builtin/organize_downloads.json
  ../resources/skills/builtin/quick_capture.json
  ../resources/skills/builtin/quick_text.json
  ../resources/skills/builtin/rename_by_content.json
  ../resources/skills/builtin/research_topic.json
  ../resources/skills/builtin/save_contact_from_text.json
  ../resources/skills/builtin/share_my_location.json
  ../resources/skills/builtin/smart_reminder.json
  ../resources/skills/builtin/summarize_folder.json
  ../resources/skills/builtin/trip_planner.json
  ../resources/skills/builtin/voice_actions.json)
