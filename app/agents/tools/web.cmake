# Agent tools that reach outside the task's folders: the URL guard and the web tools, the
# device actions, conversions and document text.
target_sources(corvelle_app_logic PRIVATE
  tools/url_guard.h
  tools/url_guard.cpp
  tools/guarded_http.h
  tools/guarded_http.cpp
  tools/web_tools.h
  tools/web_tools.cpp
  tools/device_tools.h
  tools/device_tools.cpp
  tools/doc_tools.h
  tools/doc_tools.cpp)

# The desktop forms of the device tools' picker and share notice.
target_sources(corvelle_app PRIVATE
  tools/ui/device_tools_desktop.h
  tools/ui/device_tools_desktop.cpp)
