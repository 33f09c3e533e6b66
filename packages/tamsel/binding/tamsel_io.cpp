/*
 * Passes paths to the native library as temporary C strings that live until the call returns. Most
 * functions go through the calling thread's bindings object. The decode-thread query instead looks
 * its function up by hand in a library that is already open.
 */
#include "tamsel_io.h"

#include "tamsel/binding/io/tamsel_bindings_generated.h"
#include "tamsel/binding/io/tamsel_io_helpers.h"

#include <dlfcn.h>

#include <memory>

namespace corvelle::tamsel {

namespace {

// Sole owner of the native copy; a copied Text would free p twice.
struct Text {
  explicit Text(const QString& s) : p(stringToPointerChar(s)) {}
  ~Text() { freePointerChar(p); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  char* p;
};

}  // namespace

void tamselFreeModel(const QString& modelPath) {
  Text path(modelPath);
  TamselBindings::forThisThread().tamsel_free_model(path.p);
}

bool tamselSaveState(const QString& modelPath, const QString& statePath) {
  Text model(modelPath);
  Text state(statePath);
  return TamselBindings::forThisThread().tamsel_state_save(model.p, state.p) == 1;
}

qint64 tamselLoadState(const QString& modelPath, const QString& statePath) {
  Text model(modelPath);
  Text state(statePath);
  // A failed restore arrives here as -1, with the model's cache left empty.
  return TamselBindings::forThisThread().tamsel_state_load(model.p, state.p);
}

int tamselDecodeThreads(const QString& modelPath) {
  for (const QString& candidate : tamselLibraryCandidates()) {
    // Only a library the process has open already: a screen asking must not load it.
    void* handle = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) continue;
    int chosen = 0;
    using Fn = int32_t (*)(const char*);
    if (const auto fn = reinterpret_cast<Fn>(dlsym(handle, "tamsel_decode_threads"))) {
      Text path(modelPath);
      chosen = fn(path.p);
    }
    // A successful RTLD_NOLOAD open still adds a reference, so it is dropped here. The first open
    // candidate decides the answer, even when it lacks the function.
    dlclose(handle);
    return chosen > 0 ? chosen : 0;
  }
  return 0;
}

void tamselShutdown() { TamselBindings::forThisThread().tamsel_shutdown(); }

}  // namespace corvelle::tamsel
