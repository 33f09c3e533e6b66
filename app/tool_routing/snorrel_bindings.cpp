#include "tool_routing/snorrel_bindings.h"

#include "app_services/lazy_library.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace corvelle::app {

QStringList SnorrelBindings::candidates() {
  QStringList out;
  const QString fromEnvironment = qEnvironmentVariable("SNORREL_LIB_PATH");
  if (!fromEnvironment.isEmpty()) out << fromEnvironment;
  // A bare or relative name would let the working folder or the loader's search pick the file.
  const QString folder = lazy_library::appFolder();
  if (!folder.isEmpty()) out << QDir(folder).filePath(QStringLiteral("libsnorrel.so"));
  return out;
}

std::optional<SnorrelBindings> SnorrelBindings::resolve(const QStringList& candidates, bool probe) {
  void* handle = nullptr;
  for (const QString& candidate : candidates) {
    handle = dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  // The library may be part of the process already (linked in, or opened by someone else).
  if (!handle) handle = dlopen(nullptr, RTLD_NOW);
  if (!handle) return std::nullopt;
  SnorrelBindings b;
  b.load = reinterpret_cast<LoadFn>(dlsym(handle, "snorrel_load"));
  b.probe = reinterpret_cast<ProbeFn>(dlsym(handle, "snorrel_probe"));
  b.init = reinterpret_cast<InitFn>(dlsym(handle, "snorrel_init"));
  b.complete = reinterpret_cast<CompleteFn>(dlsym(handle, "snorrel_complete"));
  b.reset = reinterpret_cast<ResetFn>(dlsym(handle, "snorrel_reset"));
  if (!b.probe || !b.init || !b.complete || !b.reset) return std::nullopt;
  if (probe && b.probe() != 1) return std::nullopt;
  return b;
}

}  // namespace corvelle::app
