/*
 * Carries out an agent's basic file calls (list, read, stat, write, create, make folder, rename,
 * move, delete) on Linux and answers each as JSON text. A call enters through the function that
 * handler() picks by tool name, which passes a lambda to runFsWork; the lambda checks the
 * arguments, has the scope judge the path, and then acts. Arguments and refusals come first
 * because the later steps rely on the roots and paths in the ScopeDecision. File access goes
 * through descriptors opened from that decision rather than through the path as asked. Failures
 * travel as thrown AgentToolError values, and no state is shared between calls apart from the
 * constant handler table.
 */
#include "agents/tools/fs_tools.h"

#include "agents/tools/fs_worker.h"

#include <QDateTime>
#include <QFile>
#include <QHash>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelle::app {

using Json = nlohmann::ordered_json;

namespace fs_args {

namespace {
// Names the JSON kind for error texts. The integer test has to come before is_number(), which is
// true for integers too; the other way round, 5 would be reported as "double".
const char* typeName(const ToolArgs& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number()) return "double";
  if (value.is_string()) return "String";
  if (value.is_array()) return "List";
  if (value.is_object()) return "Map";
  return "Null";
}

QString q(const char* name) { return QLatin1Char('"') + QString::fromLatin1(name) + QLatin1Char('"'); }

[[noreturn]] void typeError(const char* name, const char* wanted, const ToolArgs& value) {
  throw AgentToolError(QStringLiteral("Type error: argument ") + q(name) + QStringLiteral(" must be ") +
                       QString::fromLatin1(wanted) + QStringLiteral(", got ") + QString::fromLatin1(typeName(value)));
}
}  // namespace

// A JSON null counts as missing, while an empty string passes and is left to the scope or the file
// calls to judge. The tool name goes into the message so the model can tell which call went wrong.
QString required(const ToolArgs& args, const char* name, const QString& tool) {
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null())
    throw AgentToolError(QStringLiteral("Invalid argument(s): ") + tool +
                         QStringLiteral(": missing required argument ") + q(name));
  const auto& value = args.at(name);
  if (!value.is_string())
    throw AgentToolError(QStringLiteral("Invalid argument(s): ") + tool + QStringLiteral(": argument ") + q(name) +
                         QStringLiteral(" must be a string, got ") + QString::fromLatin1(typeName(value)));
  return QString::fromStdString(value.get<std::string>());
}

// The fallback stands in for an absent or null argument only. A value of the wrong type throws
// instead, so 1 or "true" is not taken for a boolean.
bool optBool(const ToolArgs& args, const char* name, bool fallback) {
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) return fallback;
  if (!args.at(name).is_boolean()) typeError(name, "a boolean", args.at(name));
  return args.at(name).get<bool>();
}

// Keeps "not given" apart from a given number, which optInt then folds into its fallback. A number
// with a fraction part, such as 2.0, is stored as a float and therefore refused.
std::optional<qint64> optIntOrNone(const ToolArgs& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) return std::nullopt;
  if (!args.at(name).is_number_integer()) typeError(name, "an integer", args.at(name));
  return args.at(name).get<qint64>();
}

qint64 optInt(const ToolArgs& args, const char* name, qint64 fallback) {
  return optIntOrNone(args, name).value_or(fallback);
}

std::optional<QString> optText(const ToolArgs& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) return std::nullopt;
  if (!args.at(name).is_string()) typeError(name, "a string", args.at(name));
  return QString::fromStdString(args.at(name).get<std::string>());
}

// Lowers a number to the ceiling and leaves a note about it for the answer. With 5000 asked and a
// ceiling of 1000 it returns 1000 and appends "... 5000 is over this tool's limit; 1000 was used".
// There is no lower bound here, so callers apply std::max first; `cuts` may be null when no note
// is wanted.
qint64 capped(qint64 asked, qint64 ceiling, const char* name, QStringList* cuts) {
  if (asked <= ceiling) return asked;
  if (cuts)
    cuts->append(QStringLiteral("%1 %2 is over this tool's limit; %3 was used")
                     .arg(QString::fromLatin1(name))
                     .arg(asked)
                     .arg(ceiling));
  return ceiling;
}

// Turns a refusal into an exception, so code after this call can count on an allowed decision.
// Allowed does not mean present: callers still have to look at `exists`.
ScopeDecision judge(const FsScope& scope, const QString& path, FsOperation op, const QString& refusalPrefix) {
  ScopeDecision d = scope.resolve(path, op);
  if (!d.allowed) throw AgentToolError(refusalPrefix + d.reason.value_or(QString()));
  return d;
}

// Writes local time without a zone suffix, adding microseconds only when they are not zero. For
// tv_nsec 123456789 the milliseconds give ".123" and (123456789 / 1000) % 1000 gives 456, so the
// text ends in ".123456". The padding to three digits matters: 7 microseconds must become "007",
// or the fraction would read as a larger one.
QString isoTime(const struct timespec& time) {
  const qint64 ms = qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
  QString text = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  const long micro = (time.tv_nsec / 1000) % 1000;
  if (micro != 0) text += QStringLiteral("%1").arg(micro, 3, 10, QLatin1Char('0'));
  return text;
}

// The ordered JSON type keeps keys in the order they were set, so the assignments in each tool fix
// the layout of its answer. dump() throws on text that is not valid UTF-8, which is why strings go
// in by way of QString.
QString jsonText(const Json& json) { return QString::fromStdString(json.dump()); }

}  // namespace fs_args

using namespace fs_args;

namespace {

std::string u8(const QString& text) { return text.toStdString(); }

// Expects a mode read without following links, or the link case cannot occur. Devices fall through
// to "file". These words belong to stat_file; list_dir uses its own shorter set.
QString entryType(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral("directory");
  if (S_ISLNK(mode)) return QStringLiteral("link");
  if (S_ISSOCK(mode)) return QStringLiteral("unixDomainSock");
  if (S_ISFIFO(mode)) return QStringLiteral("pipe");
  return QStringLiteral("file");
}

// The root is a special case because it already ends in a slash: "/" and "a" give "/a", not "//a".
// Other folders must come without a trailing slash.
QString childPath(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

// Trailing slashes go first, since the last section of "/a/b/" would otherwise be empty instead of
// "b". The root itself yields an empty name.
QString baseName(QString path) {
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path.section(QLatin1Char('/'), -1);
}

// Works on the text alone. "/a/b" gives "/a"; "/a" has its slash at 0 and gives "/", as does a
// name without any slash.
QString parentOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Knows three forms: everything, a suffix, and an exact name. "*.txt" is cut to ".txt" and
// compared with the end of the name, case included; a star anywhere else is an ordinary character.
bool patternKeeps(const std::optional<QString>& pattern, const QString& name) {
  if (!pattern || *pattern == QLatin1String("*")) return true;
  if (pattern->startsWith(QLatin1String("*."))) return name.endsWith(pattern->mid(1));
  return name == *pattern;
}

// O_PATH is enough for fstat and needs no read permission on the file, nor does it wait on a pipe.
// Asking the descriptor keeps the figures tied to the entry that was opened, even if the name is
// changed meanwhile.
struct stat statOf(const ScopeDecision& d) {
  ScopedFd fd = scoped_fs::openTarget(d, O_PATH);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) scoped_fs::throwErrno(errno, d.path);
  return st;
}

// Lists `folder` (and below it with `recursive`), never following a link and leaving out what
// the scope denies. Answers false once `max` entries are kept.
struct ListWalk {
  // The reference members point at locals of listDirNow, so a walk must not outlive that call. One
  // object is shared by all levels of the recursion.
  const FsScope& scope;
  bool recursive;
  const std::optional<QString>& pattern;
  qint64 max;
  const FsWorkStop& stop;
  // Counts names looked at over all levels, including denied and filtered ones, so a pattern with
  // few matches cannot make the walk endless.
  int listed = 0;
  bool cut = false;  // stopped by the walk or depth limit, not by maxResults
};

// Appends to `entries` depth first, a folder ahead of its contents. A false answer ends the outer
// levels too, while a skipped entry or folder lets the walk go on. `folder` stays owned by the
// caller.
bool listInto(ListWalk& walk, int folder, const QString& folderPath, int depth, Json& entries) {
  const FsScope& scope = walk.scope;
  const bool recursive = walk.recursive;
  const std::optional<QString>& pattern = walk.pattern;
  const qint64 max = walk.max;
  // fdopendir takes over the descriptor it is given and closedir closes it. The copy lets `folder`
  // stay open for the fstatat and openChild calls below.
  const int copy = ::dup(folder);
  if (copy < 0) scoped_fs::throwErrno(errno, folderPath);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    scoped_fs::throwErrno(errno, folderPath);
  }
  // All names are collected before any is handled, so the directory stream is closed before the
  // recursion starts and deeper levels do not each hold one open.
  QList<QByteArray> names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names << QByteArray(e->d_name);
  ::closedir(dir);
  for (const QByteArray& raw : names) {
    walk.stop.check();
    // The count rises before the test, so exactly kListWalkLimit names are handled and the next
    // one ends the walk.
    if (++walk.listed > FsTools::kListWalkLimit) {
      walk.cut = true;
      return false;
    }
    const QString name = QFile::decodeName(raw);
    const QString path = childPath(folderPath, name);
    // Comes before both the listing and the descent, so a denied folder hides everything below it
    // as well.
    if (scope.isDenied(path)) continue;
    struct stat lst {};
    // Uses the raw bytes of the name, not the decoded text, so the lookup matches what readdir
    // returned. An entry that vanished since then is left out without an error.
    if (::fstatat(folder, raw.constData(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (patternKeeps(pattern, name)) {
      struct stat st = lst;
      if (S_ISLNK(lst.st_mode)) {
        // A link's own figures unless its target is inside the scope too.
        const ScopeDecision d = scope.resolve(path, FsOperation::stat);
        if (d.allowed && d.exists) {
          try {
            st = statOf(d);
          } catch (const AgentToolError&) {
          }
        }
      }
      Json item;
      item["name"] = u8(name);
      item["path"] = u8(path);
      // The type comes from the entry itself and the size and time from `st`. A link to an allowed
      // file of 10 bytes is therefore listed as "link" with size 10.
      item["type"] = S_ISDIR(lst.st_mode) ? "dir" : S_ISLNK(lst.st_mode) ? "link" : "file";
      item["size"] = qint64(st.st_size);
      item["modified"] = u8(isoTime(st.st_mtim));
      entries.push_back(std::move(item));
      if (qint64(entries.size()) >= max) return false;
    }
    // Stands outside the pattern test: with "*.txt" a folder "docs" is not listed, yet the files
    // in it are still found. Links never count as directories here, which also rules out loops
    // through them.
    if (recursive && S_ISDIR(lst.st_mode)) {
      // The starting folder has depth 0. Folders at the limit are still listed, but those found
      // inside them are not opened; `continue` keeps their siblings in the listing.
      if (depth + 1 > FsTools::kListDepthLimit) {
        walk.cut = true;
        continue;
      }
      ScopedFd sub;
      try {
        sub = scoped_fs::openChild(folder, name, O_RDONLY | O_DIRECTORY, path);
      } catch (const AgentToolError&) {
        // A subfolder that cannot be opened costs only its own contents, not the whole listing.
        continue;
      }
      if (!listInto(walk, sub.get(), path, depth + 1, entries)) return false;
    }
  }
  return true;
}

// Reads up to `limit` bytes, which must not be negative. read() may deliver less than asked, so
// the loop goes on until the limit or the end of the file, and a call interrupted by a signal is
// repeated. The final resize drops the unused tail when the file turns out shorter than expected.
QByteArray readBounded(int fd, qint64 limit, const QString& path) {
  QByteArray out;
  out.resize(limit);
  qint64 done = 0;
  while (done < limit) {
    const ssize_t n = ::read(fd, out.data() + done, size_t(limit - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      scoped_fs::throwErrno(errno, path);
    }
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

}  // namespace

namespace {

QString listDirNow(const FsScope& scope, const ToolArgs& args, const FsWorkStop& stop) {
  const QString path = required(args, "path", QStringLiteral("list_dir"));
  const bool recursive = optBool(args, "recursive", false);
  const auto pattern = optText(args, "pattern");
  QStringList cuts;
  // At least one result is asked for, as listInto compares the count after adding an entry.
  const qint64 max =
      capped(std::max<qint64>(1, optInt(args, "maxResults", 500)), FsTools::kMaxListResults, "maxResults", &cuts);
  const ScopeDecision d = judge(scope, path, FsOperation::list);
  if (!d.exists) scoped_fs::throwFs(QStringLiteral("Directory not found"), path);
  ScopedFd folder;
  try {
    folder = scoped_fs::openTarget(d, O_RDONLY | O_DIRECTORY);
  } catch (const AgentToolError&) {
    scoped_fs::throwFs(QStringLiteral("Directory not found"), path);
  }
  Json entries = Json::array();
  ListWalk walk{scope, recursive, pattern, max, stop};
  // The return value is not needed: `entries` and walk.cut already hold the outcome. Entry paths
  // are built on the decision's path, while the answer's "path" repeats what was asked.
  listInto(walk, folder.get(), d.path, 0, entries);
  if (walk.cut)
    cuts.append(QStringLiteral("the listing stopped after %1 entries or %2 folder levels")
                    .arg(FsTools::kListWalkLimit)
                    .arg(FsTools::kListDepthLimit));
  Json out;
  out["path"] = u8(path);
  // Must be taken before `entries` is moved into the answer below.
  out["count"] = entries.size();
  if (!cuts.isEmpty()) {
    out["truncated"] = true;
    out["note"] = u8(cuts.join(QStringLiteral("; ")));
  }
  out["entries"] = std::move(entries);
  return jsonText(out);
}

QString readFileNow(const FsScope& scope, const ToolArgs& args) {
  const QString path = required(args, "path", QStringLiteral("read_file"));
  QStringList cuts;
  // Zero is allowed and gives the size with empty content; negative numbers are raised to zero.
  const qint64 maxBytes =
      capped(std::max<qint64>(0, optInt(args, "maxBytes", 1048576)), FsTools::kMaxReadBytes, "maxBytes", &cuts);
  const QString encoding = optText(args, "encoding").value_or(QStringLiteral("utf8"));
  const ScopeDecision d = judge(scope, path, FsOperation::read);
  if (!d.exists) scoped_fs::throwFs(QStringLiteral("File not found"), path);
  ScopedFd fd;
  try {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. Such an entry is then
    // turned away by the regular-file test.
    fd = scoped_fs::openTarget(d, O_RDONLY | O_NONBLOCK);
  } catch (const AgentToolError&) {
    scoped_fs::throwFs(QStringLiteral("File not found"), path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) scoped_fs::throwFs(QStringLiteral("File not found"), path);
  // A second name made between the check and the open is refused as the check would have.
  if (st.st_nlink > 1) throw AgentToolError(QStringLiteral("Out of scope: hard-linked file"));
  // Never more than asked for, however large the file is.
  const QByteArray bytes = readBounded(fd.get(), std::min<qint64>(st.st_size, maxBytes), path);
  Json out;
  out["path"] = u8(path);
  out["bytes"] = qint64(st.st_size);
  // Compares the full size with the limit in force. With the default, a file of 3000000 bytes
  // yields its first 1048576 bytes, "bytes" 3000000 and "truncated" true.
  out["truncated"] = qint64(st.st_size) > maxBytes;
  if (!cuts.isEmpty()) out["note"] = u8(cuts.join(QStringLiteral("; ")));
  out["encoding"] = u8(encoding);
  // fromUtf8 puts replacement characters where bytes are not valid UTF-8, so binary content
  // survives only in the Base64 form.
  out["content"] = encoding == QLatin1String("utf8") ? u8(QString::fromUtf8(bytes)) : bytes.toBase64().toStdString();
  return jsonText(out);
}

}  // namespace

// The lambda owns its scope and arguments, so the work does not depend on the caller keeping them.
// Of the tools here, this one passes the stop on, and the walk checks it at each name.
QCoro::Task<QString> FsTools::listDir(FsScope scope, ToolArgs args) {
  auto running = runFsWork([scope = std::move(scope), args = std::move(args)](const FsWorkStop& stop) {
    return listDirNow(scope, args, stop);
  });
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::readFile(FsScope scope, ToolArgs args) {
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) { return readFileNow(scope, args); });
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::statFile(FsScope scope, ToolArgs args) {
  auto running = runFsWork([scope = std::move(scope), args = std::move(args)](const FsWorkStop&) {
    const QString path = required(args, "path", QStringLiteral("stat_file"));
    const ScopeDecision d = judge(scope, path, FsOperation::stat);
    if (!d.exists) scoped_fs::throwFs(QStringLiteral("Not found"), path);
    mode_t kind = 0;
    // The type describes the entry as named, and size and time describe what the decision's path
    // leads to. When the two paths differ, the entry is looked up in its parent folder without
    // following a link, so a link is reported as "link" beside its target's size.
    if (d.entry == d.path) {
      kind = statOf(d).st_mode;
    } else {
      QString name;
      ScopedFd folder = scoped_fs::openParent(d.entryRoot, d.entry, &name);
      struct stat lst {};
      if (::fstatat(folder.get(), QFile::encodeName(name).constData(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
        scoped_fs::throwFs(QStringLiteral("Not found"), path);
      kind = lst.st_mode;
    }
    const struct stat st = statOf(d);
    Json out;
    out["path"] = u8(path);
    out["type"] = u8(entryType(kind));
    out["size"] = qint64(st.st_size);
    out["modified"] = u8(isoTime(st.st_mtim));
    return jsonText(out);
  });
  co_return co_await std::move(running);
}

namespace {
// Shared by write_file and create_file. With `forceFail` the "ifExists" argument is not even read,
// so create_file cannot be talked into replacing a file.
QString writeWith(const FsScope& scope, const ToolArgs& args, const QString& tool, bool forceFail) {
  const QString path = required(args, "path", tool);
  const QString content = required(args, "content", tool);
  const QString ifExists = forceFail ? QStringLiteral("fail") : optText(args, "ifExists").value_or("fail");
  const ScopeDecision d = judge(scope, path, FsOperation::modify);
  const bool fail = ifExists == QLatin1String("fail");
  if (d.exists && fail) scoped_fs::throwFs(QStringLiteral("File exists (ifExists=fail)"), path);
  // Missing parent folders are made only after the refusals above, so a rejected call leaves no
  // empty folders behind.
  ScopedFd folder = scoped_fs::makeFolders(d.pathRoot, parentOf(d.path));
  const QByteArray bytes = content.toUtf8();
  // `fail` is handed on although existence was tested above, because a file may appear under that
  // name in between.
  scoped_fs::writeReplacing(folder.get(), baseName(d.path), bytes, fail, path);
  Json out;
  out["path"] = u8(path);
  // Counts encoded bytes, not characters: a content of "é" reports 2.
  out["bytesWritten"] = qint64(bytes.size());
  return jsonText(out);
}
}  // namespace

QCoro::Task<QString> FsTools::writeFile(FsScope scope, ToolArgs args) {
  auto running =
      runFsWork([scope = std::move(scope), args = std::move(args)](
                    const FsWorkStop&) { return writeWith(scope, args, QStringLiteral("write_file"), false); },
                FsWorkKind::changes);
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::createFile(FsScope scope, ToolArgs args) {
  auto running =
      runFsWork([scope = std::move(scope), args = std::move(args)](
                    const FsWorkStop&) { return writeWith(scope, args, QStringLiteral("create_file"), true); },
                FsWorkKind::changes);
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::mkdir(FsScope scope, ToolArgs args) {
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) {
        const QString path = required(args, "path", QStringLiteral("mkdir"));
        const bool recursive = optBool(args, "recursive", true);
        const ScopeDecision d = judge(scope, path, FsOperation::mkdir);
        if (recursive) {
          scoped_fs::makeFolders(d.pathRoot, d.path);
        } else {
          QString name;
          ScopedFd folder = scoped_fs::openParent(d.pathRoot, d.path, &name);
          // The mode is further reduced by the process umask. Only the last folder is made on this
          // branch.
          if (::mkdirat(folder.get(), QFile::encodeName(name).constData(), 0755) != 0) {
            // Saved at once, because the fstatat call below may overwrite errno. A folder that
            // already exists counts as success; a file or a link of that name does not, and the
            // first error is then reported.
            const int error = errno;
            struct stat st {};
            const bool isFolder =
                error == EEXIST &&
                ::fstatat(folder.get(), QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
            if (!isFolder) scoped_fs::throwErrno(error, path);
          }
        }
        Json out;
        out["path"] = u8(path);
        out["created"] = true;
        return jsonText(out);
      },
      FsWorkKind::changes);
  co_return co_await std::move(running);
}

namespace {
// Renames the entry at `from` to the new path `to`; an existing destination is never replaced.
void renameEntry(const FsScope& scope, const QString& from, const QString& to, FsOperation op) {
  // Both ends are judged before either is checked for existence, so a refused destination is
  // reported first. The source is addressed by its entry, which moves a link itself and not what
  // it points to.
  const ScopeDecision source = judge(scope, from, op);
  const ScopeDecision dest = judge(scope, to, FsOperation::create, QStringLiteral("Destination out of scope: "));
  if (!source.exists) scoped_fs::throwFs(QStringLiteral("Not found"), from);
  if (dest.exists) scoped_fs::throwFs(QStringLiteral("Destination exists"), to);
  QString fromName;
  QString toName;
  ScopedFd fromFolder = scoped_fs::openParent(source.entryRoot, source.entry, &fromName);
  ScopedFd toFolder = scoped_fs::openParent(dest.pathRoot, dest.path, &toName);
  // RENAME_NOREPLACE lets the kernel refuse an existing destination in the same step as the
  // rename, which the earlier test cannot guarantee. Nothing is copied, so a move to another file
  // system ends in the error below.
  if (::renameat2(fromFolder.get(), QFile::encodeName(fromName).constData(), toFolder.get(),
                  QFile::encodeName(toName).constData(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) scoped_fs::throwFs(QStringLiteral("Destination exists"), to);
    scoped_fs::throwErrno(errno, from);
  }
}
// Renames or moves `from` to `to` and answers both paths.
QString renamedAnswer(const FsScope& scope, const QString& from, const QString& to, FsOperation operation) {
  renameEntry(scope, from, to, operation);
  Json out;
  out["from"] = u8(from);
  out["to"] = u8(to);
  return jsonText(out);
}

}  // namespace

QCoro::Task<QString> FsTools::rename(FsScope scope, ToolArgs args) {
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) {
        const QString from = required(args, "from", QStringLiteral("rename"));
        const QString to = required(args, "to", QStringLiteral("rename"));
        return renamedAnswer(scope, from, to, FsOperation::rename);
      },
      FsWorkKind::changes);
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::move(FsScope scope, ToolArgs args) {
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) {
        const QString from = required(args, "from", QStringLiteral("move"));
        const QString toDir = required(args, "toDir", QStringLiteral("move"));
        // From "/tmp/a.txt" and "/data/out/" this makes "/data/out/a.txt". One trailing slash is
        // dropped, but a lone "/" is kept for childPath to handle.
        const QString to =
            childPath(toDir.size() > 1 && toDir.endsWith(QLatin1Char('/')) ? toDir.chopped(1) : toDir, baseName(from));
        return renamedAnswer(scope, from, to, FsOperation::move);
      },
      FsWorkKind::changes);
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsTools::remove(FsScope scope, ToolArgs args) {
  // A recursive delete of a large tree takes a while: on the worker too.
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) {
        const QString path = required(args, "path", QStringLiteral("delete"));
        const bool recursive = optBool(args, "recursive", false);
        const ScopeDecision d = judge(scope, path, FsOperation::remove);
        if (!d.exists) scoped_fs::throwFs(QStringLiteral("Not found"), path);
        QString name;
        // Goes through the entry and its parent folder, so deleting a link removes the link and
        // leaves its target in place.
        ScopedFd folder = scoped_fs::openParent(d.entryRoot, d.entry, &name);
        scoped_fs::removeEntry(folder.get(), name, recursive, path);
        Json out;
        out["path"] = u8(path);
        out["deleted"] = true;
        return jsonText(out);
      },
      FsWorkKind::changes);
  co_return co_await std::move(running);
}

AgentToolHandler FsTools::handler(const QString& toolName, const FsScope& scope) {
  using Fn = QCoro::Task<QString> (*)(FsScope, ToolArgs);
  static const QHash<QString, Fn> table = {{"list_dir", &FsTools::listDir},       {"read_file", &FsTools::readFile},
                                           {"stat_file", &FsTools::statFile},     {"write_file", &FsTools::writeFile},
                                           {"create_file", &FsTools::createFile}, {"mkdir", &FsTools::mkdir},
                                           {"rename", &FsTools::rename},          {"move", &FsTools::move},
                                           {"delete", &FsTools::remove}};
  // An unknown name gives a null pointer and then an empty handler, which callers must test before
  // calling. The returned lambda keeps its own copy of the scope, so it may outlive the one passed
  // in.
  const Fn fn = table.value(toolName);
  if (!fn) return {};
  return [fn, scope](const ToolArgs& args) { return fn(scope, args); };
}

}  // namespace corvelle::app
