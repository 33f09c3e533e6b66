#pragma once

// The model hub's REST client and its records: a paged model search and one model's full
// record, both over ModelHub::baseUrl(). No state is kept between calls; each call reads the
// stored hub token afresh, and the token goes only to hops on the hub's own host.

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

struct DeviceCapabilities;

// An answer of the hub with a status other than 200. what() is the text the screens show.
class HFApiException : public std::runtime_error {
 public:
  HFApiException(QString message, int statusCode);
  QString message;
  int statusCode = 0;
  QString toString() const;  // "HFApiException: " + message + " (HTTP " + status + ")"
};

// A record whose known key holds a value of another kind.
class HFRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HFFile {
  QString fileName;  // the path inside the repository
  qint64 size = 0;   // bytes: the lfs size, else the file's own size, else 0

  bool isGGUF() const;
  bool isSafetensors() const;
  QString humanSize() const { return humanSizeOf(size); }

  static QString humanSizeOf(qint64 bytes);
  static HFFile fromJson(const nlohmann::json& j);  // throws HFRecordError
};

struct HFModel {
  QString id;
  QString author;  // before the first "/"; empty without one
  QString name;    // after the first "/"; the whole id without one
  qint64 downloads = 0;
  qint64 likes = 0;
  std::optional<QDateTime> lastModified;
  QStringList tags;
  QList<HFFile> files;
  std::optional<QString> pipelineTag;

  QString formattedDownloads() const { return formatCount(downloads); }
  QString formattedLikes() const { return formatCount(likes); }
  QString timeAgo(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool isVision() const;
  QList<HFFile> ggufFiles() const;
  QList<HFFile> mlxFiles() const;
  qint64 mlxTotalSize() const;
  bool isMlxModel() const;

  static QString formatCount(qint64 n);
  static HFModel fromJson(const nlohmann::json& j);  // throws HFRecordError
};

struct HFSearchResult {
  QList<HFModel> models;
  bool hasMore = false;
  int skipped = 0;  // records of the page that could not be read
};

class HuggingFaceApi {
 public:
  static constexpr int kPageSize = 20;

  // author and query may be empty; filter is "gguf", "tflite", "mlx", "all" (others pass
  // through); sort is "trending", "downloads", "lastModified" or "likes".
  static QCoro::Task<HFSearchResult> searchModels(std::optional<QString> author, QString filter, int offset,
                                                  std::optional<QString> query, QString sort);
  // Throws HFApiException for a status other than 200, std::invalid_argument for an id that is
  // not owner/name, and std::runtime_error for a transport failure or an unreadable body.
  static QCoro::Task<HFModel> getModelInfo(QString id);

  // "Accept", and "Authorization" when a hub token is stored.
  static QList<QPair<QByteArray, QByteArray>> buildHeaders();
  // The search parameters, in the order they are sent.
  static QList<QPair<QString, QString>> searchParameters(const std::optional<QString>& author, const QString& filter,
                                                         int offset, const std::optional<QString>& query,
                                                         const QString& sort);
  // owner/name with parts of letters, digits, ".", "_" and "-", each starting with a letter or digit.
  static bool isValidModelId(const QString& id);
};

// How a download of `bytes` sits with the machine's total memory.
enum class MemoryFitness { goodFit, memoryTight, tooLarge };
MemoryFitness memoryFitness(qint64 bytes, const std::optional<DeviceCapabilities>& device);

}  // namespace corvelle::app
