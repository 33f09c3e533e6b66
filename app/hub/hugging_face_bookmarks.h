#pragma once

// Bookmarked hub files, kept in the preference "hf_bookmarks" as a JSON array in the order
// they were added. An entry this build cannot read stays in the stored array as it was.

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

namespace corvelle::app {

struct HFBookmark {
  QString modelId;
  QString fileName;
  qint64 fileSize = 0;
  QString author;
  QString modelName;
  QDateTime bookmarkedAt;

  QString humanSize() const;
  static HFBookmark fromJson(const nlohmann::json& j);  // throws on a value of the wrong kind
  nlohmann::json toJson() const;
};

class HuggingFaceBookmarks {
 public:
  static constexpr int kMaxEntries = 10000;

  void loadBookmarks();
  QList<HFBookmark> bookmarks() const;
  bool isBookmarked(const QString& modelId, const QString& fileName) const;
  // True when added, false when an existing bookmark was removed; saved either way.
  bool toggle(const HFBookmark& bookmark);
  void removeBookmark(const QString& modelId, const QString& fileName);

 private:
  void save();
  // A readable bookmark, or an entry kept verbatim.
  std::vector<std::variant<HFBookmark, nlohmann::json>> _entries;
  bool _saveBlocked = false;  // a damaged list that could not be copied aside is never saved over
};

}  // namespace corvelle::app
