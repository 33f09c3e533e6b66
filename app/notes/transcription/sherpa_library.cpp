#include "notes/transcription/sherpa_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <memory>

namespace corvelle::app::sherpa_library {

namespace {

template <typename Fn>
bool resolve(void* handle, const char* name, Fn* slot, QString* missing) {
  *slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!*slot && missing->isEmpty()) *missing = QString::fromLatin1(name);
  return *slot != nullptr;
}

// The folder this library was loaded from: the speech library is copied beside it.
QString ownFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&shared), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

struct Outcome {
  const Api* api = nullptr;
  QString error;
};

}  // namespace

const Api* open(const QString& file, QString* error) {
  void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      const char* reason = dlerror();
      *error = QStringLiteral("the speech recognition library could not be loaded: %1")
                   .arg(reason ? QString::fromLocal8Bit(reason) : file);
    }
    return nullptr;
  }
  auto api = std::make_unique<Api>();
  QString missing;
  resolve(handle, "SherpaOnnxGetVersionStr", &api->getVersionStr, &missing);
  resolve(handle, "SherpaOnnxCreateOfflineRecognizer", &api->createOfflineRecognizer, &missing);
  resolve(handle, "SherpaOnnxDestroyOfflineRecognizer", &api->destroyOfflineRecognizer, &missing);
  resolve(handle, "SherpaOnnxCreateOfflineStream", &api->createOfflineStream, &missing);
  resolve(handle, "SherpaOnnxDestroyOfflineStream", &api->destroyOfflineStream, &missing);
  resolve(handle, "SherpaOnnxAcceptWaveformOffline", &api->acceptWaveformOffline, &missing);
  resolve(handle, "SherpaOnnxDecodeOfflineStream", &api->decodeOfflineStream, &missing);
  resolve(handle, "SherpaOnnxGetOfflineStreamResultAsJson", &api->getOfflineStreamResultAsJson, &missing);
  resolve(handle, "SherpaOnnxDestroyOfflineStreamResultJson", &api->destroyOfflineStreamResultJson, &missing);
  resolve(handle, "SherpaOnnxReadWave", &api->readWave, &missing);
  resolve(handle, "SherpaOnnxFreeWave", &api->freeWave, &missing);
  if (!missing.isEmpty()) {
    // Another library of that name: nothing of it is used.
    dlclose(handle);
    if (error) {
      *error = QStringLiteral("the speech recognition library %1 has no function %2").arg(file, missing);
    }
    return nullptr;
  }
  return api.release();
}

const Api* openIn(const QString& folder, QString* error) {
  // Only ever this file: a bare name would let the loader's search path pick another one.
  if (folder.isEmpty()) {
    if (error)
      *error = QStringLiteral("the speech recognition library could not be loaded: the app's folder is unknown");
    return nullptr;
  }
  return open(QDir(folder).filePath(QString::fromLatin1(kFileName)), error);
}

const Api* shared(QString* error) {
  static const Outcome outcome = []() {
    Outcome o;
    o.api = openIn(ownFolder(), &o.error);
    return o;
  }();
  if (!outcome.api && error) *error = outcome.error;
  return outcome.api;
}

}  // namespace corvelle::app::sherpa_library
