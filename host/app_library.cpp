#include "app_library.h"

#include <dlfcn.h>

namespace corvelle::host {

namespace {
constexpr char kEntrySymbol[] = "corvelle_app_main";
}

AppLibrary::AppLibrary(QString fileName) : _fileName(std::move(fileName)) {
  _loading = std::thread([this]() {
    // Found as a linked library would be (the executable's run path first); global, so
    // that modules the app opens later resolve against it as they did when it was linked.
    _handle = ::dlopen(_fileName.toLocal8Bit().constData(), RTLD_LAZY | RTLD_GLOBAL);
    if (!_handle) _error = QString::fromLocal8Bit(::dlerror());
  });
}

AppLibrary::~AppLibrary() { wait(); }

void AppLibrary::wait() {
  if (_loading.joinable()) _loading.join();
}

AppLibrary::Entry AppLibrary::entry() {
  wait();
  if (!_handle) return nullptr;
  auto* entry = reinterpret_cast<Entry>(::dlsym(_handle, kEntrySymbol));
  if (!entry) _error = QString::fromLocal8Bit(::dlerror());
  return entry;
}

}  // namespace corvelle::host
