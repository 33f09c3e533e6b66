#include "agents/tools/fs_search_tools.h"

#include "agents/tools/fs_tools.h"
#include "agents/tools/fs_worker.h"
#include "agents/tools/guarded_http.h"
#include "agents/tools/url_guard.h"
#include "tools/tool_registry.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

namespace corvelle::app {

using Json = nlohmann::ordered_json;
using namespace fs_args;

namespace {

std::string utf8s(const QString& text) { return text.toStdString(); }
QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

const QSet<QString>& skippedFolders() {
  static const QSet<QString> names = {".git", "node_modules", "build", ".dart_tool", ".gradle", "Pods", ".idea"};
  return names;
}

QString under(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

// One file met by the walk: its folder's descriptor (valid only during the call) and names.
struct WalkedFile {
  int folder;
  QByteArray rawName;
  QString name;
  QString path;
};

// Walks a judged folder without following links, counting every listed entry up to the walk
// limit; calls `onFile` for each file outside the skipped folders and the scope's denied names.
// `onFile` answers false to stop.
class TreeWalk {
 public:
  TreeWalk(const FsScope& scope, const FsWorkStop& stop, std::function<bool(const WalkedFile&)> onFile)
      : _scope(scope), _stop(stop), _onFile(std::move(onFile)) {}

  // Whether the walk or depth limit ended it before the tree did.
  bool cut() const { return _cut; }

  void run(const ScopeDecision& root, const QString& shownPath) {
    if (!root.exists) scoped_fs::throwFs(QStringLiteral("Directory not found"), shownPath);
    ScopedFd folder;
    try {
      folder = scoped_fs::openTarget(root, O_RDONLY | O_DIRECTORY);
    } catch (const AgentToolError&) {
      scoped_fs::throwFs(QStringLiteral("Directory not found"), shownPath);
    }
    folderWalk(folder.get(), root.path, false, false, 0);
  }

 private:
  // `denied`: the folder runs through a name the scope denies, so none of its files is read.
  bool folderWalk(int folder, const QString& folderPath, bool skipped, bool denied, int depth) {
    const int copy = ::dup(folder);
    if (copy < 0) return true;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      ::close(copy);
      return true;
    }
    QList<std::pair<QByteArray, unsigned char>> entries;
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        entries.append({QByteArray(e->d_name), e->d_type});
    ::closedir(dir);
    for (const auto& [raw, type] : entries) {
      _stop.check();
      ++_count;
      unsigned char kind = type;
      if (kind == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(folder, raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const QString name = QFile::decodeName(raw);
      const QString path = under(folderPath, name);
      const bool inSkipped = skipped || skippedFolders().contains(name);
      if (kind == DT_REG && !inSkipped && !denied && !_scope.isDeniedName(name)) {
        if (!_onFile({folder, raw, name, path})) return false;
      }
      if (_count >= FsSearchTools::kWalkLimit) {
        _cut = true;
        return false;
      }
      if (kind == DT_DIR) {
        // Every open level holds a descriptor: a deep chain of folders ends here.
        if (depth + 1 > FsTools::kListDepthLimit) {
          _cut = true;
          continue;
        }
        ScopedFd sub;
        try {
          sub = scoped_fs::openChild(folder, name, O_RDONLY | O_DIRECTORY, path);
        } catch (const AgentToolError&) {
          continue;
        }
        if (!folderWalk(sub.get(), path, inSkipped, denied || _scope.isDeniedFolder(name), depth + 1)) return false;
      }
    }
    return true;
  }

  const FsScope& _scope;
  const FsWorkStop& _stop;
  std::function<bool(const WalkedFile&)> _onFile;
  int _count = 0;
  bool _cut = false;
};

QRegularExpression globExpression(const QString& glob) {
  QString pattern = QStringLiteral("\\A(?:");
  for (const QChar c : glob) {
    if (c == QLatin1Char('*'))
      pattern += QStringLiteral(".*");
    else if (c == QLatin1Char('?'))
      pattern += QLatin1Char('.');
    else
      pattern += QRegularExpression::escape(QString(c));
  }
  pattern += QStringLiteral(")\\z");
  return QRegularExpression(pattern,
                            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
}

// A walked file opened for reading the way a read of it is judged: a plain file, one name only.
ScopedFd openWalked(const WalkedFile& file, struct stat* st) {
  ScopedFd fd;
  try {
    fd = scoped_fs::openChild(file.folder, file.name, O_RDONLY | O_NONBLOCK, file.path);
  } catch (const AgentToolError&) {
    return {};
  }
  if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink > 1) return {};
  return fd;
}

QByteArray readAllBounded(int fd, qint64 size) {
  QByteArray out;
  out.resize(size);
  qint64 done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.data() + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

QString trimRight(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// The text of a judged file for editing, as bytes.
QByteArray readForEdit(const ScopeDecision& d, const QString& shownPath) {
  if (!d.exists) scoped_fs::throwFs(QStringLiteral("File not found"), shownPath);
  ScopedFd fd;
  try {
    fd = scoped_fs::openTarget(d, O_RDONLY | O_NONBLOCK);
  } catch (const AgentToolError&) {
    scoped_fs::throwFs(QStringLiteral("File not found"), shownPath);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    scoped_fs::throwFs(QStringLiteral("File not found"), shownPath);
  // A second name raced in after the check could bring an outside file's text into the folder.
  if (st.st_nlink > 1) throw AgentToolError(QStringLiteral("Out of scope: hard-linked file"));
  if (st.st_size > FsSearchTools::kMaxEditedFileBytes)
    scoped_fs::throwFs(QStringLiteral("File too large to edit"), shownPath);
  return readAllBounded(fd.get(), st.st_size);
}

void writeBack(const ScopeDecision& d, const QByteArray& bytes, const QString& shownPath) {
  QString name;
  ScopedFd folder = scoped_fs::openParent(d.pathRoot, d.path, &name);
  scoped_fs::writeReplacing(folder.get(), name, bytes, false, shownPath);
}

}  // namespace

namespace {

// The walk's own cut, said in the answer beside any figure of the model's that was cut.
void noteCuts(Json& out, QStringList cuts, bool walkCut) {
  if (walkCut)
    cuts.append(QStringLiteral("the search stopped after %1 entries or %2 folder levels")
                    .arg(FsSearchTools::kWalkLimit)
                    .arg(FsTools::kListDepthLimit));
  if (cuts.isEmpty()) return;
  out["truncated"] = true;
  out["note"] = utf8s(cuts.join(QStringLiteral("; ")));
}

QString findFilesNow(const FsScope& scope, const ToolArgs& args, const FsWorkStop& stop) {
  const QString path = required(args, "path", QStringLiteral("find_files"));
  const auto glob = optText(args, "glob");
  const auto contains = optText(args, "contains");
  QStringList cuts;
  const qint64 max = capped(optInt(args, "maxResults", 200), FsSearchTools::kMaxSearchResults, "maxResults", &cuts);
  if (!glob && !contains)
    throw AgentToolError(QStringLiteral("Invalid argument(s): find_files: pass \"glob\" and/or \"contains\""));
  const ScopeDecision root = judge(scope, path, FsOperation::list);
  const QRegularExpression expression = glob ? globExpression(*glob) : QRegularExpression();
  Json matches = Json::array();
  TreeWalk walk(scope, stop, [&](const WalkedFile& file) {
    if (glob && !expression.match(file.name).hasMatch()) return true;
    if (contains && !file.path.contains(*contains)) return true;
    struct stat st {};
    if (::fstatat(file.folder, file.rawName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink > 1) return true;
    matches.push_back(utf8s(file.path));
    return qint64(matches.size()) < max;
  });
  walk.run(root, path);
  Json out;
  out["path"] = utf8s(path);
  out["count"] = matches.size();
  noteCuts(out, cuts, walk.cut());
  out["matches"] = std::move(matches);
  return jsonText(out);
}

// Whether the expression holds a "(*" verb or option outside a class: one that ends the whole
// match early (COMMIT, PRUNE, SKIP, ACCEPT) or sets limits or newline rules of its own.
// ECMAScript patterns hold none. Where the pattern turns on the (?x) mode anywhere, "#" opens
// a comment that a class reading would take for text: there an unescaped "(*" anywhere counts.
bool grepHasVerb(const QString& source) {
  static const QRegularExpression extended(QStringLiteral(R"(\(\?[a-zA-Z^]*x)"));
  if (source.contains(extended)) {
    for (qsizetype at = source.indexOf(QStringLiteral("(*")); at >= 0;
         at = source.indexOf(QStringLiteral("(*"), at + 1)) {
      qsizetype slashes = 0;
      while (at - slashes - 1 >= 0 && source.at(at - slashes - 1) == u'\\') ++slashes;
      if (slashes % 2 == 0 || (slashes == 1 && at >= 3 && source.at(at - 2) == u'c' && source.at(at - 3) == u'\\'))
        return true;
    }
  }
  bool inClass = false;
  for (qsizetype i = 0; i < source.size(); ++i) {
    const QChar c = source.at(i);
    if (c == u'\\') {
      // A quoted stretch reads literally up to its end.
      if (i + 1 < source.size() && source.at(i + 1) == u'Q') {
        const qsizetype end = source.indexOf(QStringLiteral("\\E"), i + 2);
        if (end < 0) return false;
        i = end + 1;
      } else {
        // "\c" takes the character after it, a backslash included.
        i += i + 1 < source.size() && source.at(i + 1) == u'c' ? 2 : 1;
      }
    } else if (inClass) {
      if (c == u']') inClass = false;
    } else if (c == u'[') {
      inClass = true;
      if (i + 1 < source.size() && source.at(i + 1) == u'^') ++i;
      if (i + 1 < source.size() && source.at(i + 1) == u']') ++i;
    } else if (c == u'(' && i + 1 < source.size() && source.at(i + 1) == u'*') {
      return true;
    }
  }
  return false;
}

enum class GrepHit { no, yes, tooComplex, cancelled };

// The model's expression on the engine itself, so one match is bounded too: a callout before
// every item of the pattern reads the stop flag and the call's clock, and the step, depth and
// heap limits hold what the clock cannot. A match whose cost grows with the line's length
// (one that never reaches the step limit) still ends within one item's scan of the line.
class GrepMatcher {
 public:
  GrepMatcher(const QString& source, const FsWorkStop& stop, qint64 budgetNs) : _stop(stop), _budgetNs(budgetNs) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    _code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.utf16()), PCRE2_SIZE(source.size()),
                          PCRE2_UTF | PCRE2_AUTO_CALLOUT, &error, &offset, nullptr);
    if (!_code) {
      PCRE2_UCHAR text[256];
      const int n = pcre2_get_error_message(error, text, 256);
      _error = n > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text), n) : QString();
      return;
    }
    _context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(_context, FsSearchTools::kGrepMatchLimit);
    pcre2_set_depth_limit(_context, FsSearchTools::kGrepMatchLimit);
    pcre2_set_heap_limit(_context, kHeapLimitKiB);
    pcre2_set_callout(_context, &GrepMatcher::callout, this);
    _data = pcre2_match_data_create(1, nullptr);
  }
  ~GrepMatcher() {
    pcre2_match_data_free(_data);
    pcre2_match_context_free(_context);
    pcre2_code_free(_code);
  }
  GrepMatcher(const GrepMatcher&) = delete;
  GrepMatcher& operator=(const GrepMatcher&) = delete;

  bool isValid() const { return _code && _context && _data; }
  QString errorString() const { return _error; }

  GrepHit match(QStringView text) {
    if (_stop.requested()) return GrepHit::cancelled;
    if (_spentNs > _budgetNs) return GrepHit::tooComplex;
    _clock.start();
    _callouts = 0;
    const int rc =
        pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(text.utf16()), PCRE2_SIZE(text.size()), 0, 0, _data, _context);
    _spentNs += _clock.nsecsElapsed();
    if (rc >= 0) return GrepHit::yes;
    if (rc == kCancelled) return GrepHit::cancelled;
    // Text that is not valid UTF-16 (a lone surrogate) holds no match of a text pattern.
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL ||
        (rc <= PCRE2_ERROR_UTF16_ERR1 && rc >= PCRE2_ERROR_UTF16_ERR3))
      return GrepHit::no;
    return GrepHit::tooComplex;
  }

 private:
  static constexpr int kCancelled = -1001;
  static constexpr int kOverBudget = -1002;
  static constexpr uint32_t kHeapLimitKiB = 64 * 1024;

  static int callout(pcre2_callout_block*, void* self) {
    auto* m = static_cast<GrepMatcher*>(self);
    if (m->_stop.requested()) return kCancelled;
    // The clock is read now and then; the flag, a relaxed load, every time.
    if ((++m->_callouts & 0xff) == 0 && m->_spentNs + m->_clock.nsecsElapsed() > m->_budgetNs) return kOverBudget;
    return 0;
  }

  const FsWorkStop& _stop;
  const qint64 _budgetNs;
  pcre2_code* _code = nullptr;
  pcre2_match_context* _context = nullptr;
  pcre2_match_data* _data = nullptr;
  QString _error;
  QElapsedTimer _clock;
  qint64 _spentNs = 0;
  quint32 _callouts = 0;
};

QString grepNow(const FsScope& scope, const ToolArgs& args, const FsWorkStop& stop) {
  const QString path = required(args, "path", QStringLiteral("grep"));
  const QString pattern = required(args, "pattern", QStringLiteral("grep"));
  const bool literal = optBool(args, "literal", false);
  const bool withLines = optBool(args, "withLines", false);
  const auto glob = optText(args, "glob");
  QStringList cuts;
  const qint64 max = capped(optInt(args, "maxResults", 200), FsSearchTools::kMaxSearchResults, "maxResults", &cuts);
  const QString source = literal ? QRegularExpression::escape(pattern) : pattern;
  const auto invalid = [&](const QString& why) {
    return AgentToolError(QStringLiteral("Invalid argument(s): grep: invalid regex ") + quoted(pattern) +
                          QStringLiteral(" \u2014 ") + why);
  };
  const QRegularExpression plain(source);
  if (!plain.isValid()) throw invalid(plain.errorString());
  if (grepHasVerb(source)) throw invalid(QStringLiteral("(*\u2026) verbs are not supported"));
  // One budget for the whole call: each match may take only so many steps, and all of them
  // together only so long, however many lines and files there are. Reading files is not
  // counted, so a slow disk is not taken for a costly pattern.
  GrepMatcher matcher(source, stop, std::chrono::nanoseconds(FsSearchTools::kGrepMatchBudget).count());
  if (!matcher.isValid()) throw invalid(matcher.errorString());
  const auto tooComplex = [&] {
    return AgentToolError(QStringLiteral("Invalid argument(s): grep: pattern too complex \u2014 ") + quoted(pattern) +
                          QStringLiteral(" used up this search's match budget. Simplify it, or pass ") +
                          QStringLiteral("\"literal\": true to search for the text itself."));
  };
  const ScopeDecision root = judge(scope, path, FsOperation::read);
  const QRegularExpression globRe = glob ? globExpression(*glob) : QRegularExpression();
  Json files = Json::array();
  Json matches = Json::array();
  // The model picks maxResults: the lines gathered are bounded by size as well, since only a
  // few thousand characters of the answer ever reach it.
  qint64 gathered = 0;
  qint64 read = 0;
  bool readCut = false;
  qint64 leftOutLarge = 0;
  const auto hit = [&](QStringView text) {
    stop.check();
    const GrepHit h = matcher.match(text);
    if (h == GrepHit::cancelled) stop.check();
    if (h == GrepHit::tooComplex || h == GrepHit::cancelled) throw tooComplex();
    return h == GrepHit::yes;
  };
  TreeWalk walk(scope, stop, [&](const WalkedFile& file) {
    if (glob && !globRe.match(file.name).hasMatch()) return true;
    struct stat st {};
    ScopedFd fd = openWalked(file, &st);
    if (!fd) return true;
    if (st.st_size > FsSearchTools::kMaxSearchedFileBytes) {
      ++leftOutLarge;
      return true;
    }
    if (read + st.st_size > FsSearchTools::kMaxGrepReadBytes) {
      readCut = true;
      return false;
    }
    const QByteArray bytes = readAllBounded(fd.get(), st.st_size);
    read += bytes.size();
    if (bytes.contains('\0')) return true;
    const QString text = QString::fromUtf8(bytes);
    if (!withLines) {
      if (hit(text)) files.push_back(utf8s(file.path));
      return qint64(files.size()) < max;
    }
    bool matched = false;
    int lineNumber = 0;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
      ++lineNumber;
      if (!hit(line)) continue;
      matched = true;
      Json m;
      m["path"] = utf8s(file.path);
      m["line"] = lineNumber;
      m["text"] = utf8s(trimRight(line.toString()));
      gathered += qint64(line.size()) + file.path.size();
      matches.push_back(std::move(m));
      if (qint64(matches.size()) >= max || gathered >= FsSearchTools::kMaxGrepGatheredChars) break;
    }
    if (matched) files.push_back(utf8s(file.path));
    return qint64(files.size()) < max && qint64(matches.size()) < max &&
           gathered < FsSearchTools::kMaxGrepGatheredChars;
  });
  walk.run(root, path);
  if (leftOutLarge)
    cuts.append(QStringLiteral("%1 file(s) over %2 MB were not searched")
                    .arg(leftOutLarge)
                    .arg(FsSearchTools::kMaxSearchedFileBytes >> 20));
  if (readCut)
    cuts.append(QStringLiteral("the search stopped after reading %1 MB").arg(FsSearchTools::kMaxGrepReadBytes >> 20));
  Json out;
  out["path"] = utf8s(path);
  out["pattern"] = utf8s(pattern);
  out["fileCount"] = files.size();
  noteCuts(out, cuts, walk.cut());
  out["files"] = std::move(files);
  if (withLines) out["matches"] = std::move(matches);
  return jsonText(out);
}

}  // namespace

QCoro::Task<QString> FsSearchTools::findFiles(FsScope scope, ToolArgs args) {
  auto running = runFsWork([scope = std::move(scope), args = std::move(args)](const FsWorkStop& stop) {
    return findFilesNow(scope, args, stop);
  });
  co_return co_await std::move(running);
}

QCoro::Task<QString> FsSearchTools::grep(FsScope scope, ToolArgs args) {
  auto running = runFsWork([scope = std::move(scope), args = std::move(args)](const FsWorkStop& stop) {
    return grepNow(scope, args, stop);
  });
  co_return co_await std::move(running);
}

namespace {
QString editWith(const FsScope& scope, const ToolArgs& args, const QString& tool) {
  const QString path = required(args, "path", tool);
  const QString find = required(args, "find", tool);
  const QString replace = required(args, "replace", tool);
  const bool replaceAll = optBool(args, "replaceAll", false);
  const auto occurrence = optIntOrNone(args, "occurrence");
  const ScopeDecision d = judge(scope, path, FsOperation::modify);
  QString text = QString::fromUtf8(readForEdit(d, path));

  QList<qsizetype> positions;
  if (!find.isEmpty()) {
    for (qsizetype at = text.indexOf(find); at >= 0; at = text.indexOf(find, at + find.size())) positions << at;
  }
  const qsizetype count = positions.size();
  const QString prefix = QStringLiteral("Invalid argument(s): edit_file: ");
  if (count == 0)
    throw AgentToolError(prefix + quoted(find) + QStringLiteral(" does not appear in ") + path +
                         QStringLiteral(" \u2014 nothing was changed"));
  qsizetype replacements = 1;
  if (replaceAll) {
    for (qsizetype i = count - 1; i >= 0; --i) text.replace(positions[i], find.size(), replace);
    replacements = count;
  } else if (!occurrence) {
    if (count > 1)
      throw AgentToolError(
          prefix + quoted(find) + QStringLiteral(" appears %1 occurrences in ").arg(count) + path +
          QStringLiteral(". Pass \"occurrence\": <1..%1> to pick one, or \"replaceAll\": true.").arg(count));
    text.replace(positions[0], find.size(), replace);
  } else {
    const qint64 k = *occurrence;
    if (k < 1 || k > count)
      throw AgentToolError(prefix + QStringLiteral("occurrence %1 is out of range (1..%2)").arg(k).arg(count));
    text.replace(positions[k - 1], find.size(), replace);
  }
  const QByteArray bytes = text.toUtf8();
  writeBack(d, bytes, path);
  Json out;
  out["path"] = utf8s(path);
  out["replacements"] = replacements;
  out["bytesWritten"] = qint64(bytes.size());
  return jsonText(out);
}
}  // namespace

QCoro::Task<QString> FsSearchTools::editFile(FsScope scope, ToolArgs args) {
  auto running = runFsWork([scope = std::move(scope), args = std::move(args)](
                               const FsWorkStop&) { return editWith(scope, args, QStringLiteral("edit_file")); },
                           FsWorkKind::changes);
  co_return co_await std::move(running);
}

namespace {
QString applyPatchNow(const FsScope& scope, const ToolArgs& args) {
  const QString prefix = QStringLiteral("Invalid argument(s): apply_patch: ");
  if (!args.is_object() || !args.contains("edits") || !args.at("edits").is_array() || args.at("edits").empty())
    throw AgentToolError(prefix + QStringLiteral("\"edits\" must be a non-empty list"));
  const Json& edits = args.at("edits");
  if (edits.size() > 20)
    throw AgentToolError(prefix + QStringLiteral("at most 20 edits per call, got %1").arg(edits.size()));

  struct Before {
    QString path;  // as judged
    std::optional<QByteArray> bytes;
  };
  QList<Before> touched;
  QSet<QString> seen;
  QStringList files;
  try {
    for (const Json& edit : edits) {
      if (!edit.is_object()) throw AgentToolError(prefix + QStringLiteral("each edit must be an object"));
      const QString path = required(edit, "path", QStringLiteral("apply_patch"));
      const ScopeDecision d = judge(scope, path, FsOperation::modify);
      if (!seen.contains(d.path)) {
        seen.insert(d.path);
        files << path;
        touched.append({d.path, d.exists ? std::optional<QByteArray>(readForEdit(d, path)) : std::nullopt});
      }
      editWith(scope, edit, QStringLiteral("edit_file"));
    }
  } catch (...) {
    // Put back every file touched, in the order first touched.
    for (const Before& before : touched) {
      try {
        const ScopeDecision d = scope.resolve(before.path, FsOperation::modify);
        if (!d.allowed) continue;
        if (before.bytes) {
          writeBack(d, *before.bytes, before.path);
        } else if (d.exists) {
          QString name;
          ScopedFd folder = scoped_fs::openParent(d.entryRoot, d.entry, &name);
          scoped_fs::removeEntry(folder.get(), name, false, before.path);
        }
      } catch (const AgentToolError&) {
      }
    }
    throw;
  }
  Json out;
  out["applied"] = edits.size();
  Json list = Json::array();
  for (const QString& f : files) list.push_back(utf8s(f));
  out["files"] = std::move(list);
  return jsonText(out);
}
}  // namespace

QCoro::Task<QString> FsSearchTools::applyPatch(FsScope scope, ToolArgs args) {
  auto running = runFsWork(
      [scope = std::move(scope), args = std::move(args)](const FsWorkStop&) { return applyPatchNow(scope, args); },
      FsWorkKind::changes);
  co_return co_await std::move(running);
}

std::optional<QString> FsSearchTools::downloadTarget(const ToolArgs& args) {
  if (!args.is_object()) return std::nullopt;
  const auto url = args.find("url");
  const auto dir = args.find("dir");
  if (url == args.end() || !url->is_string() || dir == args.end() || !dir->is_string()) return std::nullopt;
  const auto filename = args.find("filename");
  const QUrl current(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
  QString name = filename != args.end() && filename->is_string()
                     ? QString::fromStdString(filename->get<std::string>())
                     : current.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
  name = name.section(QLatin1Char('/'), -1);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) name = QStringLiteral("download");
  QString folderPath = QString::fromStdString(dir->get<std::string>());
  while (folderPath.size() > 1 && folderPath.endsWith(QLatin1Char('/'))) folderPath.chop(1);
  return under(folderPath, name);
}

QCoro::Task<QString> FsSearchTools::downloadFile(FsScope scope, ToolArgs args) {
  const QString url = required(args, "url", QStringLiteral("download_file"));
  required(args, "dir", QStringLiteral("download_file"));
  optText(args, "filename");
  const bool overwrite = optText(args, "ifExists") == QStringLiteral("overwrite");
  QStringList cuts;
  const qint64 maxBytes =
      capped(std::max<qint64>(0, optInt(args, "maxBytes", 104857600)), kMaxDownloadBytes, "maxBytes", &cuts);

  const QUrl current(url, QUrl::StrictMode);
  // Only the web is downloaded; the guard refuses anything else before a byte is written.
  const QString scheme = current.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
    throw AgentToolError(QStringLiteral("download_file: only http and https addresses can be downloaded"));

  // The file that will be written is what is judged, not only its folder.
  const QString targetPath = downloadTarget(args).value_or(QString());
  const ScopeDecision target = judge(scope, targetPath, FsOperation::create);
  const QString targetName = target.path.section(QLatin1Char('/'), -1);
  // A person's file is replaced only when the model said so (and the person was asked).
  if (target.exists && !overwrite)
    throw AgentToolError(QStringLiteral("File exists (ifExists=fail): ") + targetPath +
                         QStringLiteral(". Pass \"ifExists\": \"overwrite\" to replace it, or another \"filename\"."));

  // Every hop passes the URL guard and its connection goes to the address that was checked,
  // so a name that resolves elsewhere a moment later cannot move the download.
  GuardedHttpRequest request;
  request.url = current.toString(QUrl::FullyEncoded);
  request.limit = kDownloadTimeLimit;
  request.maxBytes = maxBytes;
  GuardedHttpResponse response;
  try {
    auto fetching = guardedHttpRequest(std::move(request));
    response = co_await std::move(fetching);
  } catch (const UrlGuardException& e) {
    throw AgentToolError(e.displayText());
  } catch (const ToolError& e) {
    throw AgentToolError(QStringLiteral("download_file: ") + e.message() + QStringLiteral(" for ") + url);
  }
  if (response.status < 200 || response.status > 299)
    throw AgentToolError(QStringLiteral("download_file: HTTP %1 for ").arg(response.status) + url);

  // Up to the size ceiling of bytes to write and sync: on the worker, not the window's thread.
  const QByteArray body = response.body;
  const bool truncated = response.truncated;
  // A cut body is a part of the file: it may start a new file, never replace a person's one.
  if (truncated && target.exists)
    throw AgentToolError(QStringLiteral("download_file: the download was cut at %1 bytes, so ").arg(body.size()) +
                         targetPath +
                         QStringLiteral(" was not replaced. Pass a larger \"maxBytes\" (at most %1) or another "
                                        "\"filename\".")
                             .arg(kMaxDownloadBytes));
  auto saving = runFsWork(
      [target, targetName, body](const FsWorkStop&) {
        const qsizetype slash = target.path.lastIndexOf(QLatin1Char('/'));
        ScopedFd folder =
            scoped_fs::makeFolders(target.pathRoot, slash <= 0 ? QStringLiteral("/") : target.path.left(slash));
        const QByteArray temp =
            ".corvelle-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".download";
        ScopedFd out(
            ::openat(folder.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) scoped_fs::throwErrno(errno, target.path);
        const qint64 total = body.size();
        try {
          for (qint64 done = 0; done < total;) {
            const ssize_t n = ::write(out.get(), body.constData() + done, size_t(total - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) scoped_fs::throwErrno(errno, target.path);
            done += n;
          }
          if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) scoped_fs::throwErrno(errno, target.path);
          // A file that appeared since the judgement is not replaced unasked.
          if (::renameat2(folder.get(), temp.constData(), folder.get(), QFile::encodeName(targetName).constData(),
                          target.exists ? 0 : RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) scoped_fs::throwFs(QStringLiteral("File exists (ifExists=fail)"), target.path);
            scoped_fs::throwErrno(errno, target.path);
          }
        } catch (...) {
          // Nothing half-written stays behind.
          ::unlinkat(folder.get(), temp.constData(), 0);
          throw;
        }
        ::fsync(folder.get());
        return QString();
      },
      FsWorkKind::changes);
  co_await std::move(saving);
  Json result;
  result["url"] = utf8s(url);
  result["path"] = utf8s(target.path);
  result["bytes"] = qint64(body.size());
  result["truncated"] = truncated;
  if (!cuts.isEmpty()) result["note"] = utf8s(cuts.join(QStringLiteral("; ")));
  co_return jsonText(result);
}

AgentToolHandler FsSearchTools::handler(const QString& toolName, const FsScope& scope) {
  using Fn = QCoro::Task<QString> (*)(FsScope, ToolArgs);
  static const QHash<QString, Fn> table = {{"find_files", &FsSearchTools::findFiles},
                                           {"grep", &FsSearchTools::grep},
                                           {"edit_file", &FsSearchTools::editFile},
                                           {"apply_patch", &FsSearchTools::applyPatch},
                                           {"download_file", &FsSearchTools::downloadFile}};
  const Fn fn = table.value(toolName);
  if (!fn) return {};
  return [fn, scope](const ToolArgs& args) { return fn(scope, args); };
}

}  // namespace corvelle::app
