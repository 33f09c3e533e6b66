#include "model_library/download_engine.h"

#include "model_library/download_transfer.h"

#include "app_services/http_client.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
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

QCoro::Task<DownloadResult> DownloadEngine::download(DownloadRequest request) {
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
