#pragma once

// Where the person downloads a speech model and picks the engine that transcribes notes: one
// row per catalogue model and one for the loaded chat model. One download at a time; a
// download that ends after the sheet closed still leaves its model in the store.

#include "notes/transcription/asr_model_store.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace corvelle::app {

class TranscriptionModelSheet : public QWidget {
  Q_OBJECT
 public:
  // Loads at once (tidy, the downloaded models, the choice) on the event loop.
  explicit TranscriptionModelSheet(QString documentsDir, QWidget* parent = nullptr);

  // Opens the sheet over `context` on the app documents folder; completes when it closes.
  static QCoro::Task<> show(QWidget* context);

  bool isLoading() const { return _loading; }
  const std::optional<QString>& selectedId() const { return _selectedId; }
  const std::optional<QString>& downloadingId() const { return _downloadingId; }

  // Test hook: every message shown.
  std::function<void(const QString&)> notice;

 private:
  void load();
  void rebuild();
  void pick(const QString& id);
  QCoro::Task<> download(QString id);
  void setProgress(double progress);
  QWidget* catalogueTrailing(const AsrModel& model, bool downloaded);

  QString _documentsDir;
  bool _loading = true;
  std::optional<AsrModelStore> _store;
  QStringList _downloadedIds;
  std::optional<QString> _selectedId;
  std::optional<QString> _downloadingId;
  double _progress = 0;

  QVBoxLayout* _body = nullptr;
  QPointer<QWidget> _content;
  QPointer<QProgressBar> _progressBar;
  QPointer<QLabel> _progressLabel;
};

}  // namespace corvelle::app
