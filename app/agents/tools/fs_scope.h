#pragma once

// The folders an agent task may touch, and how one path is judged and then opened.
//
// A path is judged as the kernel resolves it: every link on the way is followed by the
// kernel itself (magic /proc links refused), the last component included, and the result is
// what is tested against the roots and the denied names. What was judged is then opened from
// the root's own descriptor with openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and no
// links at all since the judged path has none left), so a link swapped in after the check
// cannot lead out of the root.

#include <QByteArray>
#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

#include <sys/stat.h>

namespace corvelle::app {

// `remove` is the operation the model calls "delete".
enum class FsOperation { read, create, modify, rename, move, remove, mkdir, stat, list, extract };
enum class RiskTier { readOnly, createOrModifyInScope, destructive, outOfScope };

QString fsOperationName(FsOperation op);
QString riskTierName(RiskTier tier);
bool isWritingOperation(FsOperation op);

struct ScopeDecision {
  RiskTier tier = RiskTier::outOfScope;
  bool allowed = false;
  std::optional<QString> reason;

  // Filled when allowed. `path`: where the kernel lands (every link followed); `entry`: the
  // entry itself (its folder resolved, its own name kept), which differs when it is a link.
  QString path;
  QString entry;
  QString pathRoot;   // the root `path` is opened from
  QString entryRoot;  // the root `entry`'s folder is opened from
  bool exists = false;
  bool entryIsLink = false;
};

class FsScope {
 public:
  FsScope(QStringList allowedRoots, QStringList readOnlyRoots = {}, bool allowTmpWorkspace = false,
          QStringList deniedPathSuffixes = standardDenied());

  static QStringList standardDenied();
  // No folder granted.
  static const FsScope& empty();

  const QStringList& allowedRoots() const { return _allowedRoots; }
  const QStringList& readOnlyRoots() const { return _readOnlyRoots; }
  bool allowTmpWorkspace() const { return _allowTmpWorkspace; }
  const QStringList& deniedPathSuffixes() const { return _denied; }

  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument when a key is missing or of the wrong type.
  static FsScope fromJson(const nlohmann::ordered_json& json);

  ScopeDecision resolve(const QString& path, FsOperation op) const;

  // Whether a path's components hit the denied names (without regard to case).
  bool isDenied(const QString& path) const;
  bool isDeniedName(const QString& baseName) const;
  bool isDeniedFolder(const QString& folderName) const;

 private:
  QStringList _allowedRoots;
  QStringList _readOnlyRoots;
  bool _allowTmpWorkspace = false;
  QStringList _denied;
};

// The folder picked last in the scope picker ("agent_last_scope_path").
class ScopePersistence {
 public:
  static QCoro::Task<> saveLastPath(QString path);
  static QCoro::Task<std::optional<QString>> loadLastPath();
  // The single place a picked folder becomes a root; on this platform it is the path itself.
  static QCoro::Task<QString> captureAllowedRoot(QString path);
};

// A file descriptor that closes itself.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : _fd(fd) {}
  ~ScopedFd();
  ScopedFd(ScopedFd&& other) noexcept : _fd(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return _fd; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }
  explicit operator bool() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

// Opening what was judged. Each throws AgentToolError with the platform's message and the path.
namespace scoped_fs {

// `path` (inside `root`) opened from the root's descriptor, beneath it, through no link.
ScopedFd openBeneath(const QString& root, const QString& path, int flags, mode_t mode = 0);
// `name` inside the open folder `folder`, never through a link.
ScopedFd openChild(int folder, const QString& name, int flags, const QString& shownPath);
// The judged target (decision.path).
ScopedFd openTarget(const ScopeDecision& decision, int flags);
// The folder that holds `path` (inside `root`), as a descriptor, and the last name.
ScopedFd openParent(const QString& root, const QString& path, QString* name);
// Makes the folders of `path` below `root` that are missing; answers the last one's descriptor.
ScopedFd makeFolders(const QString& root, const QString& path);
// Writes `bytes` to a temporary file beside `name` in `folder`, then renames it over `name`
// (or, with `noReplace`, fails with EEXIST when `name` exists). Throws with `shownPath`.
void writeReplacing(int folder, const QString& name, const QByteArray& bytes, bool noReplace, const QString& shownPath);
// Removes `name` in `folder` (a folder's contents too with `recursive`), never through a link.
void removeEntry(int folder, const QString& name, bool recursive, const QString& shownPath);

// "<message>: <path>"
[[noreturn]] void throwFs(const QString& message, const QString& path);
[[noreturn]] void throwErrno(int error, const QString& path);

}  // namespace scoped_fs

}  // namespace corvelle::app
