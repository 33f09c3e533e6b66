#include "app_services/lazy_library.h"

#include "l10n/gen/app_localizations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace corvelle::app::lazy_library {

bool open(const QString& file, Describe describe, std::initializer_list<Entry> entries, QString* error) {
  const auto fail = [&](const QString& reason) {
    if (error) *error = describe(reason);
    for (const Entry& entry : entries) *entry.slot = nullptr;
    return false;
  };
  void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    return fail(reason ? QString::fromLocal8Bit(reason) : file);
  }
  for (const Entry& entry : entries) {
    *entry.slot = dlsym(handle, entry.name);
    if (!*entry.slot) {
      // Another library of that name: nothing of it is used.
      dlclose(handle);
      return fail(AppLocalizations::current().mediaLoadNoFunction(file, QString::fromLatin1(entry.name)));
    }
  }
  return true;
}

bool open(const char* file, Describe describe, std::initializer_list<Entry> entries, QString* error) {
  return open(QFile::decodeName(file), describe, entries, error);
}

bool openIn(const QString& folder, const char* fileName, Describe describe, std::initializer_list<Entry> entries,
            QString* error) {
  // Only ever this file: a bare name would let the loader's search path pick another one.
  if (folder.isEmpty()) {
    if (error) *error = describe(AppLocalizations::current().mediaLoadNoFolder());
    for (const Entry& entry : entries) *entry.slot = nullptr;
    return false;
  }
  return open(QDir(folder).filePath(QString::fromLatin1(fileName)), describe, entries, error);
}

namespace describe {
QString html(const QString& reason) { return AppLocalizations::current().mediaLoadHtml(reason); }
QString archive(const QString& reason) { return AppLocalizations::current().mediaLoadArchive(reason); }
QString zip(const QString& reason) { return AppLocalizations::current().mediaLoadZip(reason); }
QString calculator(const QString& reason) { return AppLocalizations::current().mediaLoadCalculator(reason); }
QString crypto(const QString& reason) { return AppLocalizations::current().mediaLoadCrypto(reason); }
}  // namespace describe

QString appFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&appFolder), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

}  // namespace corvelle::app::lazy_library
