#include "image_studio/image_history.h"

#include "image_studio/off_thread.h"
#include "l10n/gen/app_localizations.h"
#include "platform/atomic_file.h"
#include "platform/callback_awaiter.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <deque>
#include <limits>
#include <stdexcept>
#include <thread>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

using image_studio::offThread;

// A string field: absent gives the default; present, it must be a string.
bool readString(const Json& o, const char* key, QString& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  out = QString::fromStdString(it->get<std::string>());
  return true;
}

// An integer field within [lo, hi]: a real, a string or a number out of range makes it invalid.
template <typename T>
bool readInteger(const Json& o, const char* key, T& out, qint64 lo, qint64 hi) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(hi)) return false;
    out = T(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return false;
  out = T(v);
  return true;
}

QDateTime defaultCreatedAt() { return QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime); }

struct Read {
  QList<ImageHistoryEntry> entries;
  bool damaged = false;  // there is a file, but not one this history can read
  bool skipped = false;  // some of its elements could not be read and are not in `entries`
};

Read readFile(const QString& path) {
  Read read;
  QFile file(path);
  if (!file.exists()) return read;
  if (file.size() > ImageStudioHistory::kMaxFileBytes) {
    read.damaged = true;
    return read;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    read.damaged = true;
    return read;
  }
  const QByteArray bytes = file.read(ImageStudioHistory::kMaxFileBytes + 1);
  const Json root = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (root.is_discarded() || !root.is_array()) {
    read.damaged = true;
    return read;
  }
  for (const Json& element : root) {
    if (auto entry = ImageHistoryEntry::fromJson(element))
      read.entries.append(std::move(*entry));
    else
      read.skipped = true;
  }
  return read;
}

// What writeFile answers for a list the next read could not take back.
const QString kHistoryFull = QStringLiteral("\x01full");

QString writeFile(const QString& folder, const QString& path, const QList<ImageHistoryEntry>& entries) {
  if (!QDir().mkpath(folder)) return QStringLiteral("cannot create %1").arg(folder);
  Json array = Json::array();
  for (const ImageHistoryEntry& entry : entries) array.push_back(entry.toJson());
  const std::string text = array.dump();
  // Past the read limit the whole list would read as damaged: keep the file as it is.
  if (qint64(text.size()) > ImageStudioHistory::kMaxFileBytes) return kHistoryFull;
  QString error;
  if (!platform::writeFileAtomically(path, QByteArray::fromStdString(text), &error)) return error;
  return {};
}

// The start of `text`, never cut inside a surrogate pair.
QString capped(const QString& text) {
  if (text.size() <= ImageStudioHistory::kMaxPromptChars) return text;
  qsizetype n = ImageStudioHistory::kMaxPromptChars;
  if (text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

// Keeps a file this history cannot read beside it instead of writing over it.
QString moveAside(const QString& path) {
  const QString aside = path + QStringLiteral(".damaged-") + QString::number(QDateTime::currentMSecsSinceEpoch());
  if (!QFile::rename(path, aside)) return QStringLiteral("cannot move %1 aside").arg(path);
  return {};
}

}  // namespace

std::optional<ImageHistoryEntry> ImageHistoryEntry::fromJson(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  ImageHistoryEntry e;
  const auto id = o.find("id");
  const auto path = o.find("imagePath");
  if (id == o.end() || !id->is_string() || path == o.end() || !path->is_string()) return std::nullopt;
  e.id = QString::fromStdString(id->get<std::string>());
  e.imagePath = QString::fromStdString(path->get<std::string>());
  QString created;
  bool hasCreated = false;
  if (const auto c = o.find("createdAt"); c != o.end()) {
    if (!c->is_string()) return std::nullopt;
    created = QString::fromStdString(c->get<std::string>());
    hasCreated = true;
  }
  constexpr qint64 intMax = std::numeric_limits<int>::max();
  const bool ok =
      readString(o, "prompt", e.prompt) && readString(o, "negativePrompt", e.negativePrompt) &&
      readInteger(o, "seed", e.seed, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()) &&
      readString(o, "presetName", e.presetName) && readString(o, "modelId", e.modelId) &&
      readInteger(o, "width", e.width, -intMax, intMax) && readInteger(o, "height", e.height, -intMax, intMax) &&
      readInteger(o, "steps", e.steps, -intMax, intMax);
  if (!ok || e.id.isEmpty() || e.imagePath.isEmpty()) return std::nullopt;
  e.createdAt = defaultCreatedAt();
  if (hasCreated) {
    const QDateTime parsed = QDateTime::fromString(created, Qt::ISODateWithMs);
    if (parsed.isValid()) e.createdAt = parsed;
  }
  return e;
}

Json ImageHistoryEntry::toJson() const {
  Json o = Json::object();
  o["id"] = id.toStdString();
  o["prompt"] = prompt.toStdString();
  o["negativePrompt"] = negativePrompt.toStdString();
  o["seed"] = seed;
  o["presetName"] = presetName.toStdString();
  o["modelId"] = modelId.toStdString();
  o["imagePath"] = imagePath.toStdString();
  o["createdAt"] = createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  o["width"] = width;
  o["height"] = height;
  o["steps"] = steps;
  return o;
}

// Adds and deletes one at a time, in call order.
struct ImageStudioHistory::Chain {
  bool busy = false;
  std::deque<std::function<void()>> waiting;

  QCoro::Task<> enter() {
    if (!busy) {
      busy = true;
      co_return;
    }
    auto awaiter = platform::awaitCallback<bool>(
        [this](std::function<void(bool)> go) { waiting.push_back([go = std::move(go)] { go(true); }); });
    co_await awaiter;
  }
  void leave() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    auto next = std::move(waiting.front());
    waiting.pop_front();
    next();  // the turn passes straight on; busy stays set
  }
};

ImageStudioHistory::ImageStudioHistory(QString folder)
    : _folder(std::move(folder)), _chain(std::make_shared<Chain>()) {}

QString ImageStudioHistory::filePath() const { return QDir(_folder).filePath(QString::fromLatin1(kFileName)); }

QCoro::Task<QList<ImageHistoryEntry>> ImageStudioHistory::load() {
  const QString path = filePath();
  // g++ 12 destroys a closure that is a temporary inside co_await twice: keep each one named.
  std::function<Read()> work = [path] { return readFile(path); };
  auto reading = offThread<Read>(std::move(work));
  const Read read = co_await std::move(reading);
  co_return read.entries;
}

namespace {

// Holds a turn of the chain for the life of one operation, also when it throws.
struct Turn {
  std::shared_ptr<void> chain;
  std::function<void()> leave;
  ~Turn() {
    if (leave) leave();
  }
};

}  // namespace

QCoro::Task<QString> ImageStudioHistory::writeInTurn(std::function<QString()> work) {
  auto chain = _chain;
  auto entering = chain->enter();
  co_await std::move(entering);
  Turn turn{chain, [chain] { chain->leave(); }};
  auto writing = offThread<QString>(std::move(work));
  co_return co_await std::move(writing);
}

QCoro::Task<> ImageStudioHistory::add(ImageHistoryEntry entry) {
  entry.prompt = capped(entry.prompt);
  entry.negativePrompt = capped(entry.negativePrompt);
  const QString folder = _folder;
  const QString path = filePath();
  std::function<QString()> work = [folder, path, entry]() -> QString {
    Read read = readFile(path);
    if (read.damaged || read.skipped) {
      if (QString e = moveAside(path); !e.isEmpty()) return e;
    }
    read.entries.prepend(entry);
    return writeFile(folder, path, read.entries);
  };
  auto writing = writeInTurn(std::move(work));
  const QString error = co_await std::move(writing);
  if (!error.isEmpty()) {
    const auto& l = AppLocalizations::current();
    throw std::runtime_error(
        l.imageCoreHistoryWriteFailed(error == kHistoryFull ? l.imageCoreHistoryFull() : error).toStdString());
  }
}

QCoro::Task<> ImageStudioHistory::remove(QString id) {
  const QString folder = _folder;
  const QString path = filePath();
  std::function<QString()> work = [folder, path, id]() -> QString {
    Read read = readFile(path);
    if (read.damaged) {
      // Nothing of it can be named by an id: leave it as it is.
      return {};
    }
    QList<ImageHistoryEntry> removed;
    QList<ImageHistoryEntry> kept;
    for (const ImageHistoryEntry& e : read.entries) (e.id == id ? removed : kept).append(e);
    // What could not be read would be lost with the rewrite: keep the file as it was.
    if (read.skipped) {
      if (QString e = moveAside(path); !e.isEmpty()) return e;
    }
    if (QString e = writeFile(folder, path, kept); !e.isEmpty()) return e;
    for (const ImageHistoryEntry& e : removed) {
      // Only a picture this studio made: an entry's path is whatever the file says.
      if (isCanonicalImagePath(folder, e.imagePath) && QFileInfo::exists(e.imagePath)) QFile::remove(e.imagePath);
    }
    return {};
  };
  auto writing = writeInTurn(std::move(work));
  const QString error = co_await std::move(writing);
  if (!error.isEmpty())
    throw std::runtime_error(AppLocalizations::current().imageCoreHistoryWriteFailed(error).toStdString());
}

bool ImageStudioHistory::isCanonicalImagePath(const QString& folder, const QString& path) {
  static const QRegularExpression name(QStringLiteral("^[0-9]{1,20}\\.png$"));
  if (folder.isEmpty() || path.isEmpty()) return false;
  const QFileInfo file(path);
  if (!file.isAbsolute() || !name.match(file.fileName()).hasMatch()) return false;
  // The folder it is really in, links resolved, is the history folder itself.
  const QString parent = QFileInfo(file.absolutePath()).canonicalFilePath();
  const QString own = QFileInfo(folder).canonicalFilePath();
  return !own.isEmpty() && parent == own && !file.isSymLink() && (!file.exists() || file.isFile());
}

}  // namespace corvelle::app
