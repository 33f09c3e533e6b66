#include "hub/hugging_face_bookmarks.h"

#include "hub/hugging_face_api.h"

#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

namespace corvelle::app {

namespace {
using json = nlohmann::json;
const QString kKey = QStringLiteral("hf_bookmarks");

QString textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " is not text");
  return QString::fromStdString(it->get<std::string>());
}
}  // namespace

QString HFBookmark::humanSize() const { return HFFile::humanSizeOf(fileSize); }

HFBookmark HFBookmark::fromJson(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a bookmark is not an object");
  HFBookmark b;
  b.modelId = textOf(j, "modelId");
  b.fileName = textOf(j, "fileName");
  b.author = textOf(j, "author");
  b.modelName = textOf(j, "modelName");
  if (auto it = j.find("fileSize"); it != j.end()) {
    if (!it->is_number_integer()) throw std::runtime_error("fileSize is not an integer");
    b.fileSize = it->get<qint64>();
  }
  b.bookmarkedAt = QDateTime::currentDateTime();
  if (auto it = j.find("bookmarkedAt"); it != j.end()) {
    if (!it->is_string()) throw std::runtime_error("bookmarkedAt is not text");
    const QDateTime t = QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
    if (t.isValid()) b.bookmarkedAt = t;
  }
  return b;
}

json HFBookmark::toJson() const {
  return json{{"modelId", modelId.toStdString()},
              {"fileName", fileName.toStdString()},
              {"fileSize", fileSize},
              {"author", author.toStdString()},
              {"modelName", modelName.toStdString()},
              {"bookmarkedAt", bookmarkedAt.toLocalTime().toString(Qt::ISODateWithMs).toStdString()}};
}

void HuggingFaceBookmarks::loadBookmarks() {
  const auto stored = platform::Preferences::instance().getString(kKey);
  if (!stored || stored->isEmpty()) return;
  const QByteArray bytes = stored->toUtf8();
  const json list = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!list.is_array()) {
    // Copied aside first, so the next save cannot destroy what the person had.
    _saveBlocked = platform::keepUnreadableAside(kKey, *stored, QStringLiteral("Hub")).isEmpty();
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, kKey);
    return;
  }
  _entries.clear();
  for (const auto& item : list) {
    // Past the cap an entry is kept unread, so a save still writes it back.
    if (int(_entries.size()) >= kMaxEntries) {
      _entries.emplace_back(item);
      continue;
    }
    try {
      _entries.emplace_back(HFBookmark::fromJson(item));
    } catch (const std::exception&) {
      // Kept as it was, so that a save does not drop what this build cannot read.
      _entries.emplace_back(item);
    }
  }
}

QList<HFBookmark> HuggingFaceBookmarks::bookmarks() const {
  QList<HFBookmark> out;
  for (const auto& e : _entries)
    if (const auto* b = std::get_if<HFBookmark>(&e)) out << *b;
  return out;
}

bool HuggingFaceBookmarks::isBookmarked(const QString& modelId, const QString& fileName) const {
  for (const auto& e : _entries) {
    const auto* b = std::get_if<HFBookmark>(&e);
    if (b && b->modelId == modelId && b->fileName == fileName) return true;
  }
  return false;
}

bool HuggingFaceBookmarks::toggle(const HFBookmark& bookmark) {
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    const auto* b = std::get_if<HFBookmark>(&*it);
    if (b && b->modelId == bookmark.modelId && b->fileName == bookmark.fileName) {
      _entries.erase(it);
      save();
      return false;
    }
  }
  _entries.emplace_back(bookmark);
  save();
  return true;
}

void HuggingFaceBookmarks::removeBookmark(const QString& modelId, const QString& fileName) {
  const auto before = _entries.size();
  std::erase_if(_entries, [&](const auto& e) {
    const auto* b = std::get_if<HFBookmark>(&e);
    return b && b->modelId == modelId && b->fileName == fileName;
  });
  if (_entries.size() != before) save();
}

void HuggingFaceBookmarks::save() {
  if (_saveBlocked) return;
  json out = json::array();
  for (const auto& e : _entries) {
    if (const auto* b = std::get_if<HFBookmark>(&e)) {
      out.push_back(b->toJson());
    } else {
      out.push_back(std::get<json>(e));
    }
  }
  // A failed write is silent: the list in memory keeps the change.
  platform::Preferences::instance().setString(kKey, QString::fromStdString(out.dump()));
}

}  // namespace corvelle::app
