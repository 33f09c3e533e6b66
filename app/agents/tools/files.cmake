# Folder scopes, the file tools on them, search/edit/download, budgets and the persona workspace.
target_sources(corvelle_app_logic PRIVATE
  tools/fs_scope.h
  tools/fs_scope.cpp
  tools/fs_tools.h
  tools/fs_tools.cpp
  tools/fs_search_tools.h
  tools/fs_search_tools.cpp
  tools/fs_worker.h
  tools/fs_worker.cpp
  tools/tool_budget.h
  tools/tool_budget.cpp
  tools/orvik_workspace.h
  tools/orvik_workspace.cpp)
