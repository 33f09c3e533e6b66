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
# grep matches on the regex engine itself, for its callouts and limits; Qt Core loads the same
# library, so linking it costs the first frame nothing.
pkg_check_modules(PCRE2_16 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-16)
target_link_libraries(corvelle_app_logic PUBLIC PkgConfig::PCRE2_16)
