#include "widgets/file_pick.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

#include <memory>

namespace corvelle::app {

QCoro::Task<std::optional<QString>> awaitFilePick(QFileDialog* opened) {
  QPointer<QFileDialog> dialog(opened);
  // The connections live on the application, so neither the dialog's end nor its going
  // can be missed.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  QFuture<std::optional<QString>> picked = promise->future();
  const auto settle = [promise](std::optional<QString> path) {
    if (promise->future().isFinished()) return;
    promise->addResult(std::move(path));
    promise->finish();
  };
  QObject::connect(dialog, &QDialog::finished, qApp, [dialog, settle](int result) {
    std::optional<QString> path;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
      path = dialog->selectedFiles().constFirst();
    settle(path);
    if (dialog) dialog->deleteLater();
  });
  QObject::connect(dialog, &QObject::destroyed, qApp, [settle] { settle(std::nullopt); });
  dialog->open();
  co_return co_await picked;
}

}  // namespace corvelle::app
