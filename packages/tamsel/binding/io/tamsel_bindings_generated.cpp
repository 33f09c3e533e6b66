/*
 * Finds the Tamsel shared library, opens it with dlopen and forwards typed calls to its C
 * functions. A wrapper asks fn for its pointer, fn goes to resolve on the first use, and the
 * pointer is then called with the arguments unchanged. The open handle and the pointer table sit
 * in a thread_local record, so threads need no lock for them; the test path is shared and has a
 * mutex. A failed open or lookup leaves as TamselLoadError.
 */
#include "tamsel_bindings_generated.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <dlfcn.h>

#include <memory>

namespace corvelle::tamsel {

namespace {

// Guards g_testPath, which one thread may set while another builds its candidate list.
QMutex g_pathMutex;
QString g_testPath;

// dladdr tells which loaded file holds the address of tamselLibraryCandidates, so this is the
// folder of the binary this code is linked into, which can differ from the program's folder. Empty
// when the lookup fails, and the caller then leaves that candidate out.
QString appLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&tamselLibraryCandidates), &info) && info.dli_fname) {
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
  }
  return {};
}

// When the thread ends, the bindings table is freed but the handle is not passed to dlclose, so
// the library is not unloaded from here.
struct ThreadLibrary {
  void* handle = nullptr;
  QString error;
  bool tried = false;
  std::unique_ptr<TamselBindings> bindings;
};
thread_local ThreadLibrary t_library;

}  // namespace

QStringList tamselLibraryCandidates() {
  {
    // The lock covers only the reading of the test path; the file and application queries below
    // run without it.
    QMutexLocker lock(&g_pathMutex);
    if (!g_testPath.isEmpty()) return {g_testPath};
  }
  QStringList candidates{QStringLiteral("tamsel.framework/tamsel")};
  const QString beside = appLibraryFolder();
  if (!beside.isEmpty()) candidates << QDir(beside).filePath(QStringLiteral("libtamsel.so"));
  // applicationDirPath needs an application object, so both program folders are left out while
  // there is none.
  if (QCoreApplication::instance()) {
    const QDir program(QCoreApplication::applicationDirPath());
    candidates << program.filePath(QStringLiteral("libtamsel.so"))
               << program.filePath(QStringLiteral("../lib/libtamsel.so"));
  }
  // Without a slash in the name, dlopen searches its own paths instead of opening a given file.
  candidates << QStringLiteral("libtamsel.so");
  return candidates;
}

// Has an effect only on threads that have not opened the library yet, since a cached handle is
// returned without asking for candidates. An empty path brings the normal list back.
void setTamselLibraryPathForTesting(const QString& path) {
  QMutexLocker lock(&g_pathMutex);
  g_testPath = path;
}

// Keeps the first candidate that opens. A failed search caches nothing, so the next call on this
// thread goes through the whole list again.
void* tamselLibraryHandle() {
  auto& lib = t_library;
  if (lib.handle) return lib.handle;
  QStringList tried;
  for (const QString& candidate : tamselLibraryCandidates()) {
    // Paths with a folder are tried only when the file is there, so the loader's
    // message names the last real attempt.
    if (candidate.contains(QLatin1Char('/')) && !QFileInfo::exists(candidate)) continue;
    // RTLD_NOW binds the library's undefined symbols here, so a missing dependency shows up as a
    // failed open with a message and not in the middle of a later call.
    void* handle = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      lib.handle = handle;
      return handle;
    }
    // dlerror must be read before the next dl call, which would replace the message.
    tried << QString::fromLocal8Bit(dlerror());
  }
  // The normal list ends with a bare name that is always attempted, so "not found" remains for a
  // test path with a folder whose file does not exist.
  throw TamselLoadError(QStringLiteral("Failed to open the Tamsel library: ") +
                        (tried.isEmpty() ? QStringLiteral("not found") : tried.join(QStringLiteral("; "))));
}

// The handle is fetched before the table is made, so a throw leaves bindings null and a later call
// tries again.
TamselBindings& TamselBindings::forThisThread() {
  auto& lib = t_library;
  if (!lib.bindings) lib.bindings = std::make_unique<TamselBindings>(tamselLibraryHandle());
  return *lib.bindings;
}

void* TamselBindings::resolve(const char* name) {
  // Clears an older message, so that a later dlerror cannot report a failure from before this
  // lookup.
  dlerror();
  void* symbol = dlsym(_handle, name);
  if (!symbol) {
    throw TamselLoadError(QStringLiteral("Failed to look up %1 in the Tamsel library").arg(QString::fromLatin1(name)));
  }
  return symbol;
}

// The record is passed by value, but its strings are only pointers: the caller must keep them
// alive for the call.
void TamselBindings::tamsel_inference(TamselNativeInferenceRequest request, TamselResponseCallback callback) {
  fn<void (*)(TamselNativeInferenceRequest, TamselResponseCallback)>("tamsel_inference", _inference)(request, callback);
}
void TamselBindings::tamsel_inference_cancel(int32_t requestId) {
  fn<void (*)(int32_t)>("tamsel_inference_cancel", _cancel)(requestId);
}
void TamselBindings::tamsel_shutdown() { fn<void (*)()>("tamsel_shutdown", _shutdown)(); }
void TamselBindings::tamsel_free_model(const char* modelPath) {
  fn<void (*)(const char*)>("tamsel_free_model", _freeModel)(modelPath);
}
int32_t TamselBindings::tamsel_state_save(const char* modelPath, const char* statePath) {
  return fn<int32_t (*)(const char*, const char*)>("tamsel_state_save", _stateSave)(modelPath, statePath);
}
int32_t TamselBindings::tamsel_state_load(const char* modelPath, const char* statePath) {
  return fn<int32_t (*)(const char*, const char*)>("tamsel_state_load", _stateLoad)(modelPath, statePath);
}
size_t TamselBindings::tamsel_tokenize(TamselNativeTokenizeRequest request) {
  return fn<size_t (*)(TamselNativeTokenizeRequest)>("tamsel_tokenize", _tokenize)(request);
}
size_t TamselBindings::tamsel_tokenize_stoppable(TamselNativeTokenizeRequest request, TamselStopQuery shouldStop,
                                                 void* userData) {
  return fn<size_t (*)(TamselNativeTokenizeRequest, TamselStopQuery, void*)>(
      "tamsel_tokenize_stoppable", _tokenizeStoppable)(request, shouldStop, userData);
}
int32_t TamselBindings::tamsel_tokenize_ids(TamselNativeTokenizeRequest request, int32_t* tokens, int32_t capacity) {
  return fn<int32_t (*)(TamselNativeTokenizeRequest, int32_t*, int32_t)>("tamsel_tokenize_ids", _tokenizeIds)(
      request, tokens, capacity);
}
int32_t TamselBindings::tamsel_embedding(const char* modelPath, const char* input, int32_t normalize, float* output,
                                         int32_t maxValues) {
  return fn<int32_t (*)(const char*, const char*, int32_t, float*, int32_t)>("tamsel_embedding", _embedding)(
      modelPath, input, normalize, output, maxValues);
}
void TamselBindings::tamsel_embedding_free() { fn<void (*)()>("tamsel_embedding_free", _embeddingFree)(); }
int32_t TamselBindings::haldrin_probe_model(const char* modelPath, char* buffer, int32_t bufferSize) {
  return fn<int32_t (*)(const char*, char*, int32_t)>("haldrin_probe_model", _probe)(modelPath, buffer, bufferSize);
}
int32_t TamselBindings::haldrin_session_open(HaldrinNativeOpenRequest request) {
  return fn<int32_t (*)(HaldrinNativeOpenRequest)>("haldrin_session_open", _open)(request);
}
void TamselBindings::haldrin_session_generate(int32_t handle, HaldrinNativeGenerateRequest request,
                                              HaldrinPieceCallback callback) {
  fn<void (*)(int32_t, HaldrinNativeGenerateRequest, HaldrinPieceCallback)>("haldrin_session_generate", _generate)(
      handle, request, callback);
}
void TamselBindings::haldrin_session_cancel(int32_t handle) {
  fn<void (*)(int32_t)>("haldrin_session_cancel", _cancelSession)(handle);
}
void TamselBindings::haldrin_session_close(int32_t handle) {
  fn<void (*)(int32_t)>("haldrin_session_close", _close)(handle);
}

}  // namespace corvelle::tamsel
