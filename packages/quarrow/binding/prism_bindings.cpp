/*
 * Loads libquarrow at run time, fills a table with its C functions and accepts it only if its ABI
 * version and its availability check agree. resolve() does this once per thread and keeps the
 * table or the reason for failure, which unavailableReason() then reports on that same thread. Two
 * helpers beside it turn error codes into text and judge whether a model file fits in memory.
 */
#include "prism_bindings.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#include <cmath>
#include <exception>

namespace corvelle::quarrow {
namespace {

// The outcome of one thread's attempt. Once resolved is true, either bindings or reason is set,
// not both.
struct ThreadMemo {
  bool resolved = false;
  std::optional<PrismBindings> bindings;
  std::optional<QString> reason;
};

ThreadMemo& memo() {
  // Being per thread it needs no lock, but each thread resolves for itself, and a pointer from
  // resolve() is valid only while its thread lives.
  thread_local ThreadMemo m;
  return m;
}

// The folder of the library this code is in (the app library).
QString ownLibraryFolder() {
  Dl_info info{};
  // The address of a function defined in this library tells dladdr which file to name. It answers
  // 0 when it finds none, and the folder is then empty.
  if (dladdr(reinterpret_cast<void*>(&quarrowErrorName), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

template <typename Fn>
bool lookUp(void* handle, const char* name, Fn& out, QString* reason) {
  // Clears any older error, so that the text read after a failed lookup belongs to this symbol.
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    const char* why = dlerror();
    *reason = QStringLiteral("symbol lookup failed: ") +
              (why ? QString::fromLocal8Bit(why) : QStringLiteral("%1: undefined symbol").arg(QLatin1String(name)));
    return false;
  }
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

// In order of preference: the path from the environment, the file beside the app library, then the
// bare name.
QStringList PrismBindings::candidates() {
  QStringList list;
  const QString env = qEnvironmentVariable("QUARROW_LIB_PATH");
  if (!env.isEmpty()) list << env;
  const QString folder = ownLibraryFolder();
  if (!folder.isEmpty()) list << QDir(folder).filePath(QStringLiteral("libquarrow.so"));
  list << QStringLiteral("libquarrow.so");
  return list;
}

// The first candidate that loads decides: if it then fails a check, later ones are not tried. The
// handle is not closed, so the function pointers stay valid.
std::optional<PrismBindings> PrismBindings::open(const QStringList& candidates, bool useProcessSymbols,
                                                 QString* reason) {
  void* handle = nullptr;
  for (const QString& candidate : candidates) {
    // Handed to the loader unchanged: a bare name goes through its own search.
    handle = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  if (!handle && useProcessSymbols) {
    // A null name gives a handle on the running program itself, which succeeds whether or not the
    // library is linked in. The probe for one known symbol tells the two apart.
    handle = dlopen(nullptr, RTLD_NOW);
    if (handle && !dlsym(handle, "quarrow_abi_version")) handle = nullptr;
  }
  if (!handle) {
    *reason = QStringLiteral("libquarrow not found");
    return std::nullopt;
  }

  PrismBindings b{};
  // The chain stops at the first missing function, so the reason names that one.
  const bool found = lookUp(handle, "quarrow_available", b.available, reason) &&
                     lookUp(handle, "quarrow_abi_version", b.abiVersion, reason) &&
                     lookUp(handle, "quarrow_engine_version", b.engineVersion, reason) &&
                     lookUp(handle, "quarrow_probe_model", b.probeModel, reason) &&
                     lookUp(handle, "quarrow_session_open", b.sessionOpen, reason) &&
                     lookUp(handle, "quarrow_session_n_ctx", b.sessionNCtx, reason) &&
                     lookUp(handle, "quarrow_session_start", b.sessionStart, reason) &&
                     lookUp(handle, "quarrow_session_next", b.sessionNext, reason) &&
                     lookUp(handle, "quarrow_session_token_count", b.sessionTokenCount, reason) &&
                     lookUp(handle, "quarrow_session_cancel", b.sessionCancel, reason) &&
                     lookUp(handle, "quarrow_session_close", b.sessionClose, reason) &&
                     lookUp(handle, "quarrow_session_add_image", b.sessionAddImage, reason) &&
                     lookUp(handle, "quarrow_last_error", b.lastError, reason);
  if (!found) return std::nullopt;
  // Optional: null when the library doesn't have it, so test it before calling.
  b.setCalibrationFile = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "quarrow_set_calibration_file"));

  try {
    // The version is compared before any other function of the library is called.
    const int32_t abi = b.abiVersion();
    if (abi != 1) {
      *reason = QStringLiteral("ABI mismatch: shim reports %1, expected 1").arg(abi);
      return std::nullopt;
    }
    if (b.available() != 1) {
      *reason = QStringLiteral("shim built without the PrismML engine");
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    *reason = QStringLiteral("symbol lookup failed: ") + QString::fromUtf8(e.what());
    return std::nullopt;
  }
  reason->clear();
  return b;
}

const PrismBindings* PrismBindings::resolve() {
  ThreadMemo& m = memo();
  if (!m.resolved) {
    // Set before the attempt and kept on failure, so a thread doesn't search again after a failed
    // load.
    m.resolved = true;
    QString reason;
    m.bindings = open(candidates(), true, &reason);
    if (m.bindings)
      m.reason.reset();
    else
      m.reason = reason;
  }
  return m.bindings ? &*m.bindings : nullptr;
}

// Empty after a success, and also when this thread has not called resolve() yet.
std::optional<QString> PrismBindings::unavailableReason() { return memo().reason; }

QString PrismBindings::lastErrorText(int64_t id) const {
  const char* text = lastError(id);
  return text ? QString::fromUtf8(text) : QString();
}

QString quarrowErrorName(int code) {
  switch (code) {
    case -1:
      return QStringLiteral("engine not present in this build");
    case -2:
      return QStringLiteral("bad argument");
    case -3:
      return QStringLiteral("model load failed");
    case -4:
      return QStringLiteral("no such session");
    case -5:
      return QStringLiteral("decode failed");
    case -6:
      return QStringLiteral("prompt exceeds the context window");
    case -7:
      return QStringLiteral("tokenize failed");
    default:
      return QStringLiteral("error %1").arg(code);
  }
}

std::optional<QString> prismUnavailableReason(qint64 fileBytes, qint64 memoryMB) {
  // The need is the file size plus 35 percent, rounded up to whole megabytes. A file of 2147483648
  // bytes is 2048 MB, times 1.35 is 2764.8, so 2765 passes and 2764 gets the text "Needs about 2.7
  // GB free to load." A memory figure below 1 passes without comparison.
  const double needMB = std::ceil(static_cast<double>(fileBytes) / 1048576.0 * 1.35);
  if (fileBytes > 0 && (memoryMB < 1 || static_cast<double>(memoryMB) >= needMB)) return std::nullopt;
  const double needGB = static_cast<double>(fileBytes) / 1073741824.0 * 1.35;
  return QStringLiteral("Needs about %1 GB free to load.").arg(needGB, 0, 'f', 1);
}

}  // namespace corvelle::quarrow
