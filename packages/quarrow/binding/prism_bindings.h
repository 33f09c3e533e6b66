#pragma once

// The app's binding of libquarrow: finds and opens the library, looks up its thirteen
// functions (and the optional fourteenth), checks the interface version and the engine, and says why when a step
// fails. Each thread binds on its own (the UI thread for the availability checks, the
// prism worker for every session call); the loader keeps one copy of the library.

#include "quarrow/native/quarrow.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::quarrow {

struct PrismBindings {
  int32_t (*available)();
  int32_t (*abiVersion)();
  const char* (*engineVersion)();
  int32_t (*probeModel)(const char* path, char* archBuf, int32_t archCap);
  int64_t (*sessionOpen)(const QuarrowOpenParams* params);
  int32_t (*sessionNCtx)(int64_t id);
  int32_t (*sessionStart)(int64_t id, const QuarrowGenerateParams* params);
  int32_t (*sessionNext)(int64_t id, char* buf, int32_t cap, int32_t* status);
  int32_t (*sessionTokenCount)(int64_t id);
  void (*sessionCancel)(int64_t id);
  void (*sessionClose)(int64_t id);
  int32_t (*sessionAddImage)(int64_t id, const uint8_t* bytes, int64_t len);
  const char* (*lastError)(int64_t id);
  // Null with a library older than the call: the counts are then kept per process.
  void (*setCalibrationFile)(const char* path) = nullptr;

  // The bindings of the calling thread, or null. Only a thread's first call does the
  // work; later calls answer the same, a failure included (no retry).
  static const PrismBindings* resolve();
  // Why resolve() failed on the calling thread; nullopt after a success or before the
  // first call.
  static std::optional<QString> unavailableReason();

  // Where resolve() looks, in order: $QUARROW_LIB_PATH when set and not empty, the
  // library beside the app library, then the loader's own search for libquarrow.so.
  // Symbols already loaded into the process come last.
  static QStringList candidates();
  // The work of resolve() over the given candidates, without the per-thread memo.
  static std::optional<PrismBindings> open(const QStringList& candidates, bool useProcessSymbols, QString* reason);

  // The library's last error text for the id, copied ("" when none).
  QString lastErrorText(int64_t id) const;
};

// The name of a library status code ("bad argument", ... or "error <code>").
QString quarrowErrorName(int code);

// Whether a prism model of `fileBytes` may be loaded with `memoryMB` of memory (MB of
// 1,048,576 bytes; below 1 means unknown): nullopt to go ahead, else the text the user
// sees.
std::optional<QString> prismUnavailableReason(qint64 fileBytes, qint64 memoryMB);

}  // namespace corvelle::quarrow
