#pragma once

#include "device/device_capabilities.h"
#include "hub/hugging_face_api.h"
#include "hub/hugging_face_bookmarks.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QVBoxLayout;

namespace corvelle::app {

struct HubDetailInputs {
  HFModel model;
  std::optional<DeviceCapabilities> device;
  std::shared_ptr<HuggingFaceBookmarks> bookmarks;
  std::function<void(QString url, QString fileName)> onDownload;
  QString framework;  // the browser's filter: "gguf", "tflite", "mlx" or "all"
  QSet<QString> downloaded;
  QSet<QString> downloading;
};

// One model of the hub: its full record, the files of the browser's framework with a memory
// fit badge each (or the MLX repository as a whole), bookmarks and downloads. Downloads go to
// the opener's callback; the sheet closes once one was handed over.
class HuggingFaceModelDetailSheet : public QWidget {
  Q_OBJECT
 public:
  HuggingFaceModelDetailSheet(HubDetailInputs inputs, QDialog* surface, QWidget* parent = nullptr);
  ~HuggingFaceModelDetailSheet() override;

  // Shows the sheet over `context`; resolves when it closed, however it closed.
  static QCoro::Task<> show(QWidget* context, HubDetailInputs inputs);

  // The files shown for a framework filter, in the model's order.
  static QList<HFFile> filteredFiles(const HFModel& model, const QString& framework);
  // The download address of a file of a model on the hub.
  static QString fileUrl(const QString& modelId, const QString& fileName);

  // Loads the full record; a failure shows its text and "Retry".
  QCoro::Task<> fetchModelInfo();
  // The memory question first when the file rates too large; then the callback, and the sheet closes.
  void handleDownload(const HFFile& file);
  void handleMlxDownload();
  // Adds the bookmark, or asks before removing it.
  QCoro::Task<> handleBookmarkToggle(HFFile file);

  bool loading() const { return _loading; }
  std::optional<QString> error() const { return _error; }
  const std::optional<HFModel>& fetched() const { return _fetched; }

 Q_SIGNALS:
  void fetchSettled();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  const HFModel& model() const { return _fetched ? *_fetched : _inputs.model; }
  void rebuild();
  QWidget* header(QWidget* parent);
  QWidget* fileRow(const HFFile& file, QWidget* parent);
  QWidget* mlxCard(QWidget* parent);
  bool confirmTooLarge(const QString& text);

  HubDetailInputs _inputs;
  QPointer<QDialog> _surface;
  std::optional<HFModel> _fetched;
  bool _loading = true;
  std::optional<QString> _error;
  QVBoxLayout* _body = nullptr;
  QPointer<QWidget> _content;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app
