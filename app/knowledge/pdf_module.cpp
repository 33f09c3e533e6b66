#include "knowledge/pdf_module.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace corvelle::app::pdf_module {

namespace {

// The folder of the app's library: the module is built beside it.
QString ownFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&shared), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

struct Outcome {
  PdfOpenFunction open = nullptr;
  QString error;
};

}  // namespace

PdfOpenFunction load(const QString& file, QString* error) {
  void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      const char* reason = dlerror();
      *error =
          QStringLiteral("the PDF reader could not be loaded: %1").arg(reason ? QString::fromLocal8Bit(reason) : file);
    }
    return nullptr;
  }
  auto open = reinterpret_cast<PdfOpenFunction>(dlsym(handle, kPdfOpenSymbol));
  if (!open) {
    dlclose(handle);
    if (error)
      *error = QStringLiteral("the PDF reader %1 has no function %2").arg(file, QString::fromLatin1(kPdfOpenSymbol));
  }
  return open;
}

PdfOpenFunction loadIn(const QString& folder, QString* error) {
  // Only ever this file: a bare name would let the loader's search path pick another one.
  if (folder.isEmpty()) {
    if (error) *error = QStringLiteral("the PDF reader could not be loaded: the app's folder is unknown");
    return nullptr;
  }
  return load(QDir(folder).filePath(QString::fromLatin1(kPdfModuleFileName)), error);
}

PdfOpenFunction shared(QString* error) {
  static const Outcome outcome = []() {
    Outcome o;
    o.open = loadIn(ownFolder(), &o.error);
    return o;
  }();
  if (!outcome.open && error) *error = outcome.error;
  return outcome.open;
}

}  // namespace corvelle::app::pdf_module
