/*
 * Judges whether a path may be used for an operation, then opens, writes and removes what was
 * judged through descriptors. FsScope::resolve has the kernel resolve the path, tests the result
 * against the denied names and the roots, and fills a ScopeDecision. The scoped_fs functions take
 * the root and path from that decision, open the root anew and walk down from it with openat2, so
 * judging must come first. Refusals to judge come back as a reason in the decision, while failures
 * to open or change something are thrown as AgentToolError.
 */
#include "agents/tools/fs_scope.h"

#include "agents/tools/agent_tool_handler.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvelle::app {

namespace {

const QString kLastScopeKey = QStringLiteral("agent_last_scope_path");
const QString kCanonFailed = QStringLiteral("path canonicalisation failed");

int sysOpenat2(int dirfd, const QByteArray& path, quint64 flags, quint64 resolve, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // The kernel rejects a nonzero mode with EINVAL unless a file may be created, so it is dropped
  // for other opens.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dirfd, path.constData(), &how, sizeof(how));
  return fd < 0 ? -1 : int(fd);
}

constexpr quint64 kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;

// Asks the kernel for the name of an open descriptor; an empty answer means failure.
QString pathOfFd(int fd) {
  char buf[4096];
  const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
  const ssize_t n = ::readlink(link.constData(), buf, sizeof(buf));
  // readlink cuts silently and adds no terminator, so a completely filled buffer counts as failure
  // rather than as a shortened path.
  if (n <= 0 || size_t(n) >= sizeof(buf)) return {};
  return QFile::decodeName(QByteArray(buf, int(n)));
}

// The root folder already ends in a slash; without the special case its children would become
// "//name" and fail the prefix tests.
QString joinUnder(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

// A path as the kernel resolves it (every link followed, magic links refused), with the
// missing tail kept as plain names.
struct Canonical {
  bool ok = false;
  QString target;
  // The same place with the last name left unresolved: for /w/link leading to /w/f, target is /w/f
  // and entry is /w/link.
  QString entry;
  bool exists = false;
  bool entryIsLink = false;
  struct stat st {};
};

// The deepest existing prefix of `comps`, resolved; `index` is how many components it took.
bool resolvePrefix(const QStringList& comps, qsizetype upTo, QString* canonical, qsizetype* index, struct stat* st) {
  // Tries the longest prefix first and ends at "/" with i = 0. For /a/b/c where only /a exists, it
  // tries three prefixes and answers index 1.
  for (qsizetype i = upTo; i >= 0; --i) {
    const QString prefix = QLatin1Char('/') + comps.mid(0, i).join(QLatin1Char('/'));
    ScopedFd fd(sysOpenat2(AT_FDCWD, QFile::encodeName(prefix), O_PATH, RESOLVE_NO_MAGICLINKS));
    if (fd) {
      *canonical = pathOfFd(fd.get());
      // Linux appends this suffix to the name of an unlinked entry, so the text no longer names a
      // place. A file really named that way is refused too.
      if (canonical->isEmpty() || canonical->endsWith(QLatin1String(" (deleted)"))) return false;
      if (st && ::fstat(fd.get(), st) != 0) return false;
      *index = i;
      return true;
    }
    // Only a missing component justifies trying a shorter prefix. Any other error, such as denied
    // access, must not pass for "does not exist".
    if (errno != ENOENT) return false;
  }
  return false;
}

// Fills target, entry and the stat data; every early return leaves ok false, which resolve treats
// as a refusal.
Canonical canonicalise(const QString& path) {
  Canonical out;
  // A relative path has no fixed starting point here, and a NUL would end the name early in the
  // system calls.
  if (path.isEmpty() || path.contains(QChar(0)) || !path.startsWith(QLatin1Char('/'))) return out;
  const QStringList comps = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString prefix;
  qsizetype index = 0;
  if (!resolvePrefix(comps, comps.size(), &prefix, &index, &out.st)) return out;
  const QStringList missing = comps.mid(index);
  // The kernel cannot resolve dots below a folder that does not exist, so /a/missing/../b is
  // refused instead of being worked out as text.
  for (const QString& name : missing)
    if (name == QLatin1String(".") || name == QLatin1String("..")) return out;
  if (!missing.isEmpty()) {
    // The first missing name exists only when it is a link that leads nowhere.
    struct stat lst {};
    if (::fstatat(AT_FDCWD, QFile::encodeName(joinUnder(prefix, missing.first())).constData(), &lst,
                  AT_SYMLINK_NOFOLLOW) == 0)
      return out;
  }
  out.target = prefix;
  for (const QString& name : missing) out.target = joinUnder(out.target, name);
  out.exists = missing.isEmpty();
  out.entry = out.target;
  // The entry is found by resolving the parent alone and adding the last name back. A path ending
  // in "." or ".." has no name of its own, so there entry stays equal to target.
  if (out.exists && !comps.isEmpty() && comps.last() != QLatin1String(".") && comps.last() != QLatin1String("..")) {
    QString parent;
    qsizetype parentIndex = 0;
    // The whole parent must resolve; a smaller index means part of it vanished since the first
    // look.
    if (!resolvePrefix(comps, comps.size() - 1, &parent, &parentIndex, nullptr) || parentIndex != comps.size() - 1)
      return out;
    out.entry = joinUnder(parent, comps.last());
    struct stat lst {};
    if (::fstatat(AT_FDCWD, QFile::encodeName(out.entry).constData(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return out;
    out.entryIsLink = S_ISLNK(lst.st_mode);
  }
  out.ok = true;
  return out;
}

// A root as given, made absolute and, when it exists, resolved the same way.
QString canonicalRoot(const QString& root) {
  if (root.isEmpty() || root.contains(QChar(0))) return {};
  // A relative root is taken from the process's current directory.
  const QString clean = QDir::cleanPath(QDir(root).absolutePath());
  ScopedFd fd(sysOpenat2(AT_FDCWD, QFile::encodeName(clean), O_PATH | O_DIRECTORY, RESOLVE_NO_MAGICLINKS));
  // A root that cannot be opened keeps its cleaned text, so it can still be compared with paths.
  if (!fd) return clean;
  const QString resolved = pathOfFd(fd.get());
  return resolved.isEmpty() ? clean : resolved;
}

bool isInside(const QString& path, const QString& root) {
  if (root.isEmpty()) return false;
  if (root == QLatin1String("/")) return true;
  // The added slash keeps /work-old from counting as inside /work.
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

// The first match in list order wins, so with nested roots the answer depends on their order, not
// on which is deepest.
std::optional<QString> rootHolding(const QString& path, const QStringList& roots) {
  for (const QString& root : roots)
    if (isInside(path, root)) return root;
  return std::nullopt;
}

// Only the reason is set; the defaults already say not allowed and outOfScope.
ScopeDecision refused(QString reason) {
  ScopeDecision d;
  d.reason = std::move(reason);
  return d;
}

// Modify ranks with remove because it can destroy existing content. A new writing operation must
// be added both here and in isWritingOperation, or the default treats it as read-only.
RiskTier tierOf(FsOperation op) {
  switch (op) {
    case FsOperation::create:
    case FsOperation::rename:
    case FsOperation::move:
    case FsOperation::mkdir:
      return RiskTier::createOrModifyInScope;
    case FsOperation::modify:
    case FsOperation::remove:
      return RiskTier::destructive;
    default:
      return RiskTier::readOnly;
  }
}

QStringList stringList(const nlohmann::ordered_json& json, const char* key) {
  // A missing key throws nlohmann's out_of_range here, which fromJson turns into
  // std::invalid_argument.
  const auto& value = json.at(key);
  if (!value.is_array()) throw std::invalid_argument(std::string("FsScope: ") + key + " is not a list");
  QStringList out;
  for (const auto& item : value) {
    if (!item.is_string()) throw std::invalid_argument(std::string("FsScope: ") + key + " holds a non-text value");
    out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

}  // namespace

QString fsOperationName(FsOperation op) {
  // Indexed by the enum's value, so the order must follow FsOperation: remove is 5 and gives
  // "delete".
  static const char* names[] = {"read",   "create", "modify", "rename", "move",
                                "delete", "mkdir",  "stat",   "list",   "extract"};
  return QString::fromLatin1(names[int(op)]);
}

QString riskTierName(RiskTier tier) {
  // Indexed by the enum's value, so the order must follow RiskTier.
  static const char* names[] = {"readOnly", "createOrModifyInScope", "destructive", "outOfScope"};
  return QString::fromLatin1(names[int(tier)]);
}

bool isWritingOperation(FsOperation op) {
  switch (op) {
    case FsOperation::create:
    case FsOperation::modify:
    case FsOperation::rename:
    case FsOperation::move:
    case FsOperation::remove:
    case FsOperation::mkdir:
      return true;
    default:
      return false;
  }
}

FsScope::FsScope(QStringList allowedRoots, QStringList readOnlyRoots, bool allowTmpWorkspace,
                 QStringList deniedPathSuffixes)
    : _allowedRoots(std::move(allowedRoots)),
      _readOnlyRoots(std::move(readOnlyRoots)),
      _allowTmpWorkspace(allowTmpWorkspace),
      _denied(std::move(deniedPathSuffixes)) {
  _denied.removeDuplicates();
}

QStringList FsScope::standardDenied() {
  // An entry has one of three forms: a trailing slash names a folder, a leading "*." matches an
  // ending, and anything else is a whole name.
  return {".env", ".git/", ".ssh/", "credentials.json", "service_account.json", "node_modules/", "*.pem"};
}

const FsScope& FsScope::empty() {
  static const FsScope scope({});
  return scope;
}

// Writes all four keys, since fromJson requires each of them.
nlohmann::ordered_json FsScope::toJson() const {
  auto list = [](const QStringList& items) {
    auto out = nlohmann::ordered_json::array();
    for (const QString& item : items) out.push_back(item.toStdString());
    return out;
  };
  nlohmann::ordered_json json;
  json["allowedRoots"] = list(_allowedRoots);
  json["readOnlyRoots"] = list(_readOnlyRoots);
  json["allowTmpWorkspace"] = _allowTmpWorkspace;
  json["deniedPathSuffixes"] = list(_denied);
  return json;
}

FsScope FsScope::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw std::invalid_argument("FsScope: not an object");
  try {
    const auto& tmp = json.at("allowTmpWorkspace");
    if (!tmp.is_boolean()) throw std::invalid_argument("FsScope: allowTmpWorkspace is not a boolean");
    return FsScope(stringList(json, "allowedRoots"), stringList(json, "readOnlyRoots"), tmp.get<bool>(),
                   stringList(json, "deniedPathSuffixes"));
  } catch (const nlohmann::json::out_of_range& e) {
    throw std::invalid_argument(std::string("FsScope: ") + e.what());
  }
}

bool FsScope::isDeniedFolder(const QString& folderName) const {
  for (const QString& entry : _denied)
    if (entry.endsWith(QLatin1Char('/')) && folderName.compare(entry.chopped(1), Qt::CaseInsensitive) == 0) return true;
  return false;
}

bool FsScope::isDeniedName(const QString& baseName) const {
  for (const QString& entry : _denied) {
    if (entry.endsWith(QLatin1Char('/'))) {
      // As a last component, a folder entry matches whatever kind of thing bears the name, so
      // ".git/" also hits a plain file called .git.
      if (baseName.compare(entry.chopped(1), Qt::CaseInsensitive) == 0) return true;
    } else if (entry.startsWith(QLatin1String("*."))) {
      // Dropping the star leaves the ending with its dot: "*.pem" becomes ".pem", which hits
      // key.PEM but not mypem.
      if (baseName.endsWith(entry.mid(1), Qt::CaseInsensitive)) return true;
    } else if (baseName.compare(entry, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

bool FsScope::isDenied(const QString& path) const {
  const QStringList comps = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (comps.isEmpty()) return false;
  // Components before the last are tested as folders only, so /w/.git/config is denied by its
  // middle name.
  for (qsizetype i = 0; i + 1 < comps.size(); ++i)
    if (isDeniedFolder(comps[i])) return true;
  return isDeniedName(comps.last());
}

// Denied names are tested before the roots, so granting a root never opens a denied name inside
// it. Hard links are tested last, once the path is known to be inside.
ScopeDecision FsScope::resolve(const QString& path, FsOperation op) const {
  const Canonical canon = canonicalise(path);
  if (!canon.ok) return refused(kCanonFailed);
  // Testing both names catches a harmless-looking link to .env through target, and a link itself
  // named .env through entry.
  if (isDenied(canon.target) || isDenied(canon.entry)) return refused(QStringLiteral("denied: matched blocklist"));

  // Roots are resolved anew on each call, because the path is already in resolved form and a root
  // reached through a link would otherwise never match it.
  QStringList writable;
  for (const QString& root : _allowedRoots) writable << canonicalRoot(root);
  if (_allowTmpWorkspace) writable << canonicalRoot(QDir::tempPath());
  QStringList readable = writable;
  for (const QString& root : _readOnlyRoots) readable << canonicalRoot(root);

  const bool writing = isWritingOperation(op);
  const auto& usable = writing ? writable : readable;
  // Both places must lie in a usable root: a link inside leading out fails on target, and one
  // outside leading in fails on entry.
  auto pathRoot = rootHolding(canon.target, usable);
  auto entryRoot = rootHolding(canon.entry, usable);
  if (!pathRoot || !entryRoot) {
    // Readable but not writable earns its own reason; the outcome is a refusal either way.
    if (writing && rootHolding(canon.target, readable) && rootHolding(canon.entry, readable))
      return refused(QStringLiteral("read-only root"));
    const QStringList all = _allowedRoots + _readOnlyRoots;
    if (all.isEmpty()) return refused(QStringLiteral("outside allowed roots (this task was granted no folder access)"));
    return refused(QStringLiteral("outside allowed roots. Allowed paths: ") + all.join(QStringLiteral(" , ")));
  }
  // A second name of a file may sit anywhere; it is never read or written through.
  if (canon.exists && !S_ISDIR(canon.st.st_mode) && canon.st.st_nlink > 1)
    return refused(QStringLiteral("hard-linked file"));

  ScopeDecision d;
  d.tier = tierOf(op);
  d.allowed = true;
  d.path = canon.target;
  d.entry = canon.entry;
  // The two roots can differ when a link in one root leads into another, so each path must be
  // opened from its own.
  d.pathRoot = *pathRoot;
  d.entryRoot = *entryRoot;
  d.exists = canon.exists;
  d.entryIsLink = canon.entryIsLink;
  return d;
}

QCoro::Task<> ScopePersistence::saveLastPath(QString path) {
  platform::Preferences::instance().setString(kLastScopeKey, path);
  co_return;
}

QCoro::Task<std::optional<QString>> ScopePersistence::loadLastPath() {
  co_return platform::Preferences::instance().getString(kLastScopeKey);
}

QCoro::Task<QString> ScopePersistence::captureAllowedRoot(QString path) { co_return path; }

ScopedFd::~ScopedFd() {
  if (_fd >= 0) ::close(_fd);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = other.release();
  }
  return *this;
}

namespace scoped_fs {

void throwFs(const QString& message, const QString& path) {
  throw AgentToolError(message + QStringLiteral(": ") + path);
}

// Takes the error as a value, so a caller can save errno before cleanup calls overwrite it.
void throwErrno(int error, const QString& path) {
  // The kernel refused to leave the root or to pass a link: say so plainly.
  if (error == EXDEV || error == ELOOP) throwFs(QStringLiteral("Path leads outside the granted folder"), path);
  throwFs(QString::fromLocal8Bit(std::strerror(error)), path);
}

namespace {

// Answers "." for the root itself and empty for a path outside, which callers must refuse. With
// root /w, /w/a/b gives "a/b".
QString relativeTo(const QString& root, const QString& path) {
  if (path == root) return QStringLiteral(".");
  if (!isInside(path, root)) return {};
  return root == QLatin1String("/") ? path.mid(1) : path.mid(root.size() + 1);
}

// The root was resolved during judgement, so a link met on its way now means the tree has changed,
// and the open fails.
ScopedFd openRoot(const QString& root) {
  ScopedFd fd(
      sysOpenat2(AT_FDCWD, QFile::encodeName(root), O_PATH | O_DIRECTORY, RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS));
  if (!fd) throwErrno(errno, root);
  return fd;
}

void clearFolder(int folder, const QString& shownPath) {
  // closedir closes the descriptor it was given, so the listing works on a copy and the caller's
  // stays usable for the removals below.
  const int copy = ::dup(folder);
  if (copy < 0) throwErrno(errno, shownPath);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(copy);
    throwErrno(error, shownPath);
  }
  // Names are gathered before anything is removed, so deletions cannot disturb the listing. Each
  // open level then holds no directory stream during the recursion.
  QList<QByteArray> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names << QByteArray(e->d_name);
  }
  ::closedir(dir);
  // Calls back into removeEntry for nested folders. The first failure throws, and what was already
  // removed stays removed.
  for (const QByteArray& name : names) removeEntry(folder, QFile::decodeName(name), true, shownPath);
}

}  // namespace

ScopedFd openBeneath(const QString& root, const QString& path, int flags, mode_t mode) {
  const QString rel = relativeTo(root, path);
  if (rel.isEmpty()) throwFs(QStringLiteral("Path leads outside the granted folder"), path);
  ScopedFd rootFd = openRoot(root);
  // Needs the relative name: RESOLVE_BENEATH rejects absolute paths.
  ScopedFd fd(sysOpenat2(rootFd.get(), QFile::encodeName(rel), quint64(flags), kBeneath, mode));
  if (!fd) throwErrno(errno, path);
  return fd;
}

ScopedFd openChild(int folder, const QString& name, int flags, const QString& shownPath) {
  ScopedFd fd(sysOpenat2(folder, QFile::encodeName(name), quint64(flags), kBeneath));
  if (!fd) throwErrno(errno, shownPath);
  return fd;
}

ScopedFd openTarget(const ScopeDecision& decision, int flags) {
  return openBeneath(decision.pathRoot, decision.path, flags);
}

ScopedFd openParent(const QString& root, const QString& path, QString* name) {
  // The root itself is refused, since the folder holding it lies outside the grant.
  if (path == root || !isInside(path, root)) throwFs(QStringLiteral("Path leads outside the granted folder"), path);
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  *name = path.mid(slash + 1);
  // With root "/", the path /f has its only slash at 0, and left(0) would be empty.
  const QString parent = slash == 0 ? QStringLiteral("/") : path.left(slash);
  return openBeneath(root, parent, O_RDONLY | O_DIRECTORY);
}

ScopedFd makeFolders(const QString& root, const QString& path) {
  const QString rel = relativeTo(root, path);
  if (rel.isEmpty()) throwFs(QStringLiteral("Path leads outside the granted folder"), path);
  ScopedFd rootFd = openRoot(root);
  // Reopened from the O_PATH descriptor because callers go on to use the result for fsync, which
  // O_PATH does not support.
  ScopedFd current(sysOpenat2(rootFd.get(), ".", O_RDONLY | O_DIRECTORY, kBeneath));
  if (!current) throwErrno(errno, root);
  if (rel == QLatin1String(".")) return current;
  for (const QString& name : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    const QByteArray encoded = QFile::encodeName(name);
    // A name that already exists is fine here; the open below then fails if it is a file or a link
    // instead of a folder. Folders made before a failure remain.
    if (::mkdirat(current.get(), encoded.constData(), 0755) != 0 && errno != EEXIST) throwErrno(errno, path);
    ScopedFd next(sysOpenat2(current.get(), encoded, O_RDONLY | O_DIRECTORY, kBeneath));
    if (!next) throwErrno(errno, path);
    current = std::move(next);
  }
  return current;
}

void writeReplacing(int folder, const QString& name, const QByteArray& bytes, bool noReplace,
                    const QString& shownPath) {
  const QByteArray target = QFile::encodeName(name);
  // A new file gets 0644, while an existing regular file passes its own permission bits on to its
  // replacement.
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(folder, target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  const QByteArray temp = ".corvelle-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".part";
  // O_EXCL guarantees a fresh file, and 0600 keeps others from reading it until the final mode is
  // set.
  ScopedFd fd(::openat(folder, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throwErrno(errno, shownPath);
  // Removes the temporary file and always throws, so nothing after a call to it runs.
  auto fail = [&](int error) {
    ::unlinkat(folder, temp.constData(), 0);
    throwErrno(error, shownPath);
  };
  qsizetype done = 0;
  // write may take only part of the bytes, so the loop continues from where it stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += n;
  }
  // The data is synced before the rename, so after a crash the name should not point at content
  // that never reached the disk. fchmod also sets the mode regardless of the umask.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) fail(errno);
  // release gives up ownership first, so the destructor cannot close the same number twice.
  if (::close(fd.release()) != 0) fail(errno);
  const int renamed = noReplace ? ::renameat2(folder, temp.constData(), folder, target.constData(), RENAME_NOREPLACE)
                                : ::renameat(folder, temp.constData(), folder, target.constData());
  if (renamed != 0) {
    if (errno == EEXIST) {
      ::unlinkat(folder, temp.constData(), 0);
      throwFs(QStringLiteral("File exists (ifExists=fail)"), shownPath);
    }
    fail(errno);
  }
  ::fsync(folder);
}

void removeEntry(int folder, const QString& name, bool recursive, const QString& shownPath) {
  const QByteArray encoded = QFile::encodeName(name);
  struct stat st {};
  // Looks at the entry without following it, so a link is unlinked itself and its target is left
  // alone.
  if (::fstatat(folder, encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throwFs(QStringLiteral("Not found"), shownPath);
    throwErrno(errno, shownPath);
  }
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      ScopedFd sub(sysOpenat2(folder, encoded, O_RDONLY | O_DIRECTORY, kBeneath));
      if (!sub) throwErrno(errno, shownPath);
      clearFolder(sub.get(), shownPath);
    }
    // Succeeds only on an empty folder, so without recursive a folder with contents is reported as
    // an error and kept.
    if (::unlinkat(folder, encoded.constData(), AT_REMOVEDIR) != 0) throwErrno(errno, shownPath);
    return;
  }
  if (::unlinkat(folder, encoded.constData(), 0) != 0) throwErrno(errno, shownPath);
}

}  // namespace scoped_fs

}  // namespace corvelle::app
