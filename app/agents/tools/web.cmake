# Agent tools that reach outside the task's folders: the URL guard and the web tools, the
# device actions, conversions and document text.
target_sources(corvelle_app_logic PRIVATE
  tools/url_guard.h
  tools/url_guard.cpp
  tools/guarded_http.h
  tools/guarded_http.cpp
  tools/web_tools.h
  tools/web_tools.cpp)
