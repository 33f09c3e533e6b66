#include "model_library/download_engine.h"

#include "model_library/download_transfer.h"

#include "app_services/http_client.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>

#include <cmath>

namespace corvelle::app {

void DownloadControl::cancel() {
  _canceled = true;
  if (_abort) _abort();
}

namespace {

// The ".part" files being written now, with how many transfers write each.
QHash<QString, int>& runningParts() {
  static QHash<QString, int> parts;
  return parts;
}

// Lists a transfer's partial file for as long as the transfer lives.
class RunningPart {
 public:
  explicit RunningPart(const QString& target) : _path(QFileInfo(DownloadEngine::partPath(target)).absoluteFilePath()) {
    ++runningParts()[_path];
  }
  ~RunningPart() {
    auto it = runningParts().find(_path);
    if (it != runningParts().end() && --*it <= 0) runningParts().erase(it);
  }
  RunningPart(const RunningPart&) = delete;
  RunningPart& operator=(const RunningPart&) = delete;

 private:
  QString _path;
};

}  // namespace

QStringList DownloadEngine::runningPartFiles() { return runningParts().keys(); }

bool DownloadEngine::removePart(const QString& target) {
  const bool part = QFile::remove(partPath(target)) || !QFileInfo::exists(partPath(target));
  const bool validator = QFile::remove(validatorPath(target)) || !QFileInfo::exists(validatorPath(target));
  return part && validator;
}

qint64 DownloadEngine::resumableBytes(const QString& target, const QUrl& url) {
  const QFileInfo part(partPath(target));
  if (!part.isFile() || part.size() <= 0) return 0;
  const auto stored = download_detail::PartValidator::read(validatorPath(target));
  return stored && stored->url == url.toString() ? part.size() : 0;
}

QCoro::Task<DownloadResult> DownloadEngine::download(DownloadRequest request) {
  const RunningPart running(request.targetPath);
  auto transfer = std::make_unique<download_detail::Transfer>(std::move(request));
  download_detail::Transfer* t = transfer.get();
  t->start();
  // A cancel before the first request finishes inside start(), before anyone listens.
  if (!t->isFinished()) {
    auto waiting = qCoro(t, &download_detail::Transfer::done);
    co_await std::move(waiting);
  }
  co_return t->result;
}

}  // namespace corvelle::app
