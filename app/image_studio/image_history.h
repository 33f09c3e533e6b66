#pragma once

// The studio's history: "history.json" beside the generated PNG files, newest first.
// UI thread; the file work runs on the thread pool, adds and deletes one at a time.

#include <nlohmann/json_fwd.hpp>

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

struct ImageHistoryEntry {
  QString id;  // the image's millisecond timestamp, also its file's stem
  QString prompt;
  QString negativePrompt;
  qint64 seed = -1;
  QString presetName;
  QString modelId;
  QString imagePath;
  QDateTime createdAt;  // local time
  int width = 0;
  int height = 0;
  int steps = 0;

  bool operator==(const ImageHistoryEntry&) const = default;

  // None when the object breaks the file's rules (a field of the wrong type, no id or path).
  static std::optional<ImageHistoryEntry> fromJson(const nlohmann::ordered_json& object);
  nlohmann::ordered_json toJson() const;
};

class ImageStudioHistory {
 public:
  static constexpr const char* kFileName = "history.json";
  // A larger file is not read (it counts as damaged).
  static constexpr qint64 kMaxFileBytes = 32 * 1024 * 1024;
  // An entry keeps at most this much of each prompt (the engine reads no more of one), so a
  // pasted megabyte cannot grow the file past what is read back.
  static constexpr qsizetype kMaxPromptChars = 64 * 1024;

  explicit ImageStudioHistory(QString folder);

  const QString& folder() const { return _folder; }
  QString filePath() const;

  // Newest first; an absent or unreadable file reads as empty. A damaged file is moved aside
  // (to "history.json.damaged-<ms>") before the next write, never overwritten.
  QCoro::Task<QList<ImageHistoryEntry>> load();
  // Throws std::runtime_error when the file could not be written.
  QCoro::Task<> add(ImageHistoryEntry entry);
  // Removes the entries and their image files (only a canonical image of this folder).
  QCoro::Task<> remove(QString id);

  // Whether `path` names a generated image of `folder`: "<digits>.png" directly in it.
  static bool isCanonicalImagePath(const QString& folder, const QString& path);

 private:
  struct Chain;
  // Runs `work` off the UI thread once the adds and deletes before it are done; its error.
  QCoro::Task<QString> writeInTurn(std::function<QString()> work);
  QString _folder;
  std::shared_ptr<Chain> _chain;
};

}  // namespace corvelle::app
