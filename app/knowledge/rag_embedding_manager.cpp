/*
 * Turns text into embedding vectors with a local model file, stores the vectors in one binary file
 * per id, and downloads the model. embedBatch() calls embed() for each text, and saveEmbeddings()
 * and loadEmbeddings() pass the lists through encodeEmbeddings() and decodeEmbeddings(). The model
 * path and version live in the preferences, which downloadModel() updates once the file has passed
 * its check. The session count, the revision and the running download are shared by the whole
 * process without a lock, and an open session holds back freeModel().
 */
#include "knowledge/rag_embedding_manager.h"

#include "knowledge/knowledge_records.h"
#include "knowledge/knowledge_texts.h"
#include "model_library/download_engine.h"
#include "model_library/model_hub.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "tamsel/binding/io/tamsel_io_embedding.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace corvelle::app {

namespace {

const QString kPathKey = QStringLiteral("rag_embedding_model_path");
const QString kVersionKey = QStringLiteral("rag_embedding_model_version");
const QString kRepoKey = QStringLiteral("rag_embedding_model_repo");
const QString kDefaultRepo = QStringLiteral("google/embeddinggemma-300m-qat-q8_0-unquantized");

int sessions = 0;
int freeRequests = 0;
quint64 vectorsRevision = 0;

// Wider than any embedding model gives: a file that says so is damaged.
constexpr qint32 kMaxVectorWidth = 1 << 16;

// Who follows the one model download under way.
struct Followers {
  double fraction = 0;
  QList<std::function<void(double)>> progress;
  QList<std::function<void(std::optional<QString>)>> completion;
};
// Holds a value exactly while a download is under way, so it serves as the busy flag as well as
// the listener list.
std::optional<Followers> runningDownload;

// Counted before the attempt, so a free that throws is counted too. The exception is logged and
// goes no further.
void requestFree() {
  ++freeRequests;
  try {
    tamsel::tamselEmbeddingFree();
  } catch (const std::exception& e) {
    qDebug().noquote() << "[embedding] free failed:" << e.what();
  }
}

// Looks at the first four bytes alone; a missing or shorter file fails the comparison.
bool isGgufFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArrayLiteral("GGUF");
}

QString embDir() {
  const QString dir = QDir(platform::AppPaths::documentsDir()).filePath(QStringLiteral("rag_emb"));
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

std::optional<QString> RagEmbeddingManager::modelPath() {
  const auto path = platform::Preferences::instance().getString(kPathKey);
  if (!path) return std::nullopt;
  return *path;
}

// A stored path is not enough, as the file may have been deleted since it was saved.
bool RagEmbeddingManager::isAvailable() {
  const auto path = modelPath();
  return path && !path->isEmpty() && QFileInfo(*path).isFile();
}

// Queries and documents get different prefixes, so the task must match the text's use: " cats " as
// a query becomes "task: search result | query: cats".
QString RagEmbeddingManager::applyTaskPrefix(const QString& text, EmbeddingTaskType task) {
  const QString trimmed = text.trimmed();
  return task == EmbeddingTaskType::Query ? QStringLiteral("task: search result | query: ") + trimmed
                                          : QStringLiteral("title: none | text: ") + trimmed;
}

// A missing model, an empty vector and a thrown std::exception all come back as no vector, so
// callers need to check the result, not catch.
QCoro::Task<EmbeddingVector> RagEmbeddingManager::embed(QString text, EmbeddingTaskType task) {
  if (!isAvailable()) co_return std::nullopt;
  const QString path = *modelPath();
  try {
    auto running = tamsel::tamselEmbedding(path, applyTaskPrefix(text, task));
    auto vector = co_await std::move(running);
    if (!vector || vector->isEmpty()) co_return std::nullopt;
    co_return vector;
  } catch (const std::exception& e) {
    qDebug().noquote() << "[embedding] failed:" << e.what();
    co_return std::nullopt;
  }
}

// The result has one entry per text, in the same order: if the second of three fails, the list is
// vector, nothing, vector. This keeps entry i tied to text i. Texts are embedded one after
// another, not in parallel.
QCoro::Task<QList<EmbeddingVector>> RagEmbeddingManager::embedBatch(QStringList texts) {
  QList<EmbeddingVector> out;
  out.reserve(texts.size());
  if (!isAvailable()) {
    for (qsizetype i = 0; i < texts.size(); ++i) out.append(std::nullopt);
    co_return out;
  }
  for (const QString& text : texts) {
    auto one = embed(text, EmbeddingTaskType::Document);
    out.append(co_await std::move(one));
  }
  co_return out;
}

QString RagEmbeddingManager::embeddingPath(const QString& id) {
  // Ids come from stored records: escaped so that none names a file outside the folder
  // (the ids made here, digits and dashes, are unchanged).
  const QString name = QString::fromLatin1(id.toUtf8().toPercentEncoding(QByteArray(), "."));
  // The dot is escaped as well as the slash: "../x" becomes "%2E%2E%2Fx.bin", a plain name inside
  // the folder.
  return QDir(embDir()).filePath(name + QStringLiteral(".bin"));
}

// Each entry is a little-endian 32-bit count followed by that many 32-bit floats. A missing vector
// is a count of 0, so two values take 12 bytes and a missing vector takes 4. Values are narrowed
// from double to float, so a reload can differ slightly from what was saved.
QByteArray RagEmbeddingManager::encodeEmbeddings(const QList<EmbeddingVector>& vectors) {
  QByteArray bytes;
  for (const EmbeddingVector& vector : vectors) {
    const qint32 n = vector ? qint32(vector->size()) : 0;
    char head[4];
    qToLittleEndian<qint32>(n, head);
    bytes.append(head, 4);
    if (n == 0) continue;
    for (const double value : *vector) {
      char raw[4];
      qToLittleEndian<float>(float(value), raw);
      bytes.append(raw, 4);
    }
  }
  return bytes;
}

std::optional<QList<EmbeddingVector>> RagEmbeddingManager::decodeEmbeddings(const QByteArray& bytes) {
  QList<EmbeddingVector> out;
  qsizetype offset = 0;
  const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
  // One to three bytes left at the end cannot hold a count and are ignored.
  while (bytes.size() - offset >= 4) {
    const qint32 n = qFromLittleEndian<qint32>(data + offset);
    offset += 4;
    // A count out of range means the following offsets cannot be relied on, so the whole file is
    // refused.
    if (n < 0 || n > kMaxVectorWidth) return std::nullopt;
    if (n == 0) {
      out.append(std::nullopt);
      continue;
    }
    // Dividing the bytes left avoids multiplying a count taken from the file. A vector cut short
    // ends the reading but keeps the earlier ones, so the list may be shorter than the one saved.
    if ((bytes.size() - offset) / 4 < n) break;
    QVector<double> vector(n);
    bool finite = true;
    for (qint32 i = 0; i < n; ++i) {
      vector[i] = double(qFromLittleEndian<float>(data + offset + 4 * qsizetype(i)));
      finite = finite && std::isfinite(vector[i]);
    }
    // Moves on even when the vector is refused below, so the next count is read from the right
    // place.
    offset += 4 * qsizetype(n);
    // A NaN or infinite value would make every score it touches NaN: such a vector is refused
    // and its chunk is found by its words alone.
    if (finite)
      out.append(std::move(vector));
    else
      out.append(std::nullopt);
  }
  return out;
}

void RagEmbeddingManager::saveEmbeddings(const QString& id, const QList<EmbeddingVector>& vectors) {
  QString error;
  // Raised before the write, so anything built from the old vectors counts as out of date even if
  // the save then throws.
  ++vectorsRevision;
  if (!platform::writeFileAtomically(embeddingPath(id), encodeEmbeddings(vectors), &error))
    throw KnowledgeError(QStringLiteral("Failed to save embeddings: ") + error);
}

quint64 RagEmbeddingManager::revision() { return vectorsRevision; }

// No value means the file is missing, cannot be opened or has a count out of range; an empty file
// gives an empty list.
std::optional<QList<EmbeddingVector>> RagEmbeddingManager::loadEmbeddings(const QString& id) {
  QFile file(embeddingPath(id));
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  return decodeEmbeddings(file.readAll());
}

void RagEmbeddingManager::deleteEmbeddings(const QString& id) {
  ++vectorsRevision;
  QFile::remove(embeddingPath(id));
}

void RagEmbeddingManager::beginSession() { ++sessions; }

// Frees the model when the last session closes: with two open, the first call leaves 1 and the
// second requests the free. An unmatched call leaves the count at 0 but still requests one.
void RagEmbeddingManager::endSession() {
  if (sessions > 0) --sessions;
  if (sessions == 0) requestFree();
}

void RagEmbeddingManager::freeModel() {
  if (sessions < 1) requestFree();
}

int RagEmbeddingManager::openSessions() { return sessions; }
int RagEmbeddingManager::freeRequestsForTesting() { return freeRequests; }

QString RagEmbeddingManager::downloadUrl() {
  // A blank repository preference counts as unset.
  QString repo = platform::Preferences::instance().getString(kRepoKey, QString()).trimmed();
  if (repo.isEmpty()) repo = kDefaultRepo;
  return ModelHub::baseUrl() + QLatin1Char('/') + repo + QStringLiteral("/resolve/main/") + kModelFileName;
}

bool RagEmbeddingManager::isDownloading() { return runningDownload.has_value(); }

double RagEmbeddingManager::downloadProgress() { return runningDownload ? runningDownload->fraction : 0.0; }

// A caller that joins a running download returns at once and hears the outcome through its
// completion callback; its own destination is not used, since the file goes where the first caller
// asked.
QCoro::Task<> RagEmbeddingManager::downloadModel(QString destination, std::function<void(double)> progress,
                                                 std::function<void(std::optional<QString>)> completion) {
  // A second caller follows the transfer under way: two would write the same ".part".
  const bool following = runningDownload.has_value();
  // Set before the first suspension, so a call made while the transfer is awaited finds it and
  // joins.
  if (!following) runningDownload.emplace();
  if (progress) runningDownload->progress.append(std::move(progress));
  if (completion) runningDownload->completion.append(std::move(completion));
  if (following) co_return;
  const auto finish = [](std::optional<QString> error) {
    // The listeners are copied and the state cleared before any is called, so a completion
    // callback already sees no download running and may start a new one.
    const auto listeners = runningDownload->completion;
    runningDownload.reset();
    for (const auto& done : listeners) done(error);
  };
  DownloadRequest request;
  request.url = QUrl(downloadUrl());
  request.targetPath = destination;
  request.onProgress = [](int, qint64 received, qint64 total) {
    // Without a known total there is no fraction to report; otherwise 50 of 200 bytes gives 0.25.
    if (!runningDownload || total <= 0) return;
    runningDownload->fraction = double(received) / double(total);
    // Copied because a callback may call downloadModel() and append to the list being walked.
    const auto listeners = runningDownload->progress;
    for (const auto& report : listeners) report(double(received) / double(total));
  };
  // A failed transfer keeps nothing half-written where the model lives: it writes
  // "<destination>.part" and renames it over the old file only when every byte arrived.
  auto running = DownloadEngine::download(std::move(request));
  const DownloadResult result = co_await std::move(running);
  if (!result.ok()) {
    QString error = result.error;
    // An HTTP status of 300 or more replaces the engine's own error text.
    if (result.httpStatus >= 300) error = QStringLiteral("HTTP ") + QString::number(result.httpStatus);
    if (error.isEmpty()) error = QStringLiteral("Download canceled");
    finish(error);
    co_return;
  }
  if (!isGgufFile(destination)) {
    // Whatever came (a sign-in page, an error text) is no model: never taken as one.
    QFile::remove(destination);
    finish(knowledge_texts::embeddingNotGguf());
    co_return;
  }
  // Path and version are stored before the listeners are told, so a completion callback can
  // already use the model.
  setModelPath(destination);
  markModelVersionCurrent();
  finish(std::nullopt);
}

void RagEmbeddingManager::setModelPath(const QString& path) {
  platform::Preferences::instance().setString(kPathKey, path);
}

void RagEmbeddingManager::markModelVersionCurrent() {
  platform::Preferences::instance().setInt(kVersionKey, kModelVersion);
}

// A model with no recorded version counts as stale, just like one with a lower number.
bool RagEmbeddingManager::isModelVersionStale() {
  const auto version = platform::Preferences::instance().getInt(kVersionKey);
  return !version || *version < kModelVersion;
}

}  // namespace corvelle::app
