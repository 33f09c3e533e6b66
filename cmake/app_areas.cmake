# The app's feature areas, lowest first: an area may include only areas before it
# (docs/architecture.md, checked by scripts/check-layers). An area joins the build by having
# app/<area>/CMakeLists.txt, and its tests by tests/app/<area>/CMakeLists.txt.
set(CORVELLE_APP_AREAS
  chat_session
  l10n cloud_services telemetry app_services device
  accounts usage local_inference
  model_library servers cloud_providers local_api
  tools mcp knowledge memory personas characters prompt_aids
  chat_store
  chat_turns agents tool_routing tool_turns
  conversation notes voice radio image_studio skills schedules mini_apps export wiki benchmarks hub
  settings onboarding
  widgets shell startup)
