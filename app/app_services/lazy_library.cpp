#include "app_services/lazy_library.h"

#include <dlfcn.h>

namespace corvelle::app::lazy_library {

bool open(const char* soname, const QString& what, std::initializer_list<Entry> entries, QString* error) {
  const auto fail = [&](const QString& reason) {
    if (error) *error = QStringLiteral("the %1 library could not be loaded: %2").arg(what, reason);
    return false;
  };
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    return fail(reason ? QString::fromLocal8Bit(reason) : QString::fromLatin1(soname));
  }
  for (const Entry& entry : entries) {
    *entry.slot = dlsym(handle, entry.name);
    if (!*entry.slot) {
      // Another library of that name: nothing of it is used.
      dlclose(handle);
      return fail(QStringLiteral("%1 has no %2").arg(QString::fromLatin1(soname), QString::fromLatin1(entry.name)));
    }
  }
  return true;
}

}  // namespace corvelle::app::lazy_library
