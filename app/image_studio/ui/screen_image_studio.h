#pragma once

#include "image_studio/ui/image_gen_progress_panel.h"
#include "image_studio/ui/image_studio_backend.h"

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace corvelle::app {

// Where a person writes a prompt and generates an image on this machine: the download list
// until an image model is on disk, then the compose controls, the progress of a running
// generation, the finished image with its actions, and the gallery of earlier images.
// Embedded in the shell's main pane it has no title of its own; as a page it has a back
// control, and Escape leaves it.
class ScreenImageStudio : public QWidget {
  Q_OBJECT
 public:
  enum class State { setup, compose, generating, result };
  static constexpr int kTwoPaneWidth = 900;
  // Gallery cells shown at first and added by each "Show more images".
  static constexpr int kGalleryPage = 60;

  explicit ScreenImageStudio(QString initialPrompt = {}, bool embedded = false, QWidget* parent = nullptr);
  ~ScreenImageStudio() override;

  // Pushes the studio as a page of its own over `context`, with the prompt filled in.
  static void openAsPage(QWidget* context, QString initialPrompt);

  // Set-up: the models on disk, the history and the choice; also the refresh of the model views.
  QCoro::Task<> init();
  // Models whose file lies in the models folder under their id count as downloaded.
  static QList<LocalModel> reconcileWithDisk(QList<LocalModel> models, const QString& modelsDirectory);
  // The seed field as a number: −1 when blank or not a whole number.
  static qint64 seedFromText(const QString& text);

  QCoro::Task<> startGenerate(qint64 seed);
  void showModelPicker();
  QCoro::Task<> confirmDeleteHistory(StudioHistoryItem entry);
  // Opens the full-size viewer once the picture is decoded off the UI thread.
  void openHistoryEntry(const StudioHistoryItem& entry);
  QCoro::Task<> saveResult();
  void revealInFolder(const QString& path);
  void reportResult();
  void newImage();

  State state() const { return _state; }
  bool initialised() const { return _initialised; }
  const std::optional<LocalModel>& selectedModel() const { return _selected; }
  const QList<LocalModel>& imageModels() const { return _models; }
  const QList<StudioHistoryItem>& history() const { return _history; }
  const std::optional<QString>& errorMessage() const { return _error; }
  const std::optional<StudioEvent>& result() const { return _result; }
  bool twoPanes() const;
  // Every message the screen shows in its message bar (tests read them).
  std::function<void(const QString&)> notice;
  // Leaves the page, or the shell's pane (set by whoever showed it); Escape runs it too.
  std::function<void()> onClose;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void showHistoryViewer(const StudioHistoryItem& entry, const QImage& image);
  bool _openingHistoryViewer = false;
  QCoro::Task<> startGenerateChecked(qint64 seed);
  void handleBlocked(const StudioPreflight& result);
  void generate(const QString& negativePrompt, qint64 seed);
  void onEvent(const StudioEvent& event);
  void onApplicationState(Qt::ApplicationState state);
  ImageGenPreset currentPreset() const;
  std::optional<int> currentEstimate() const;
  void say(const QString& text);
  void rebuild();
  void rebuildContent();
  State idleState() const;
  QWidget* composeControls(QWidget* parent);
  QWidget* gallery(QWidget* parent, int columns, bool emptyText);
  QWidget* resultView(QWidget* parent, bool withNewImage);
  QWidget* setupView(QWidget* parent);
  QWidget* progressView(QWidget* parent);
  QWidget* thumbnail(const StudioHistoryItem& entry, int side, QWidget* parent);

  QString _initialPrompt;
  bool _embedded;
  State _state = State::setup;
  bool _canGenerate = false;
  bool _initialised = false;
  QList<LocalModel> _models;
  std::optional<LocalModel> _selected;
  QPlainTextEdit* _prompt;
  QLineEdit* _negative;
  QLineEdit* _seed;
  int _presetIndex = 1;
  bool _advancedOpen = false;
  bool _loadingModel = false;
  int _galleryShown = kGalleryPage;
  bool _starting = false;  // a click is being checked and loaded
  ImageGenProgressPanel::State _progress;
  std::optional<StudioEvent> _result;
  std::optional<QString> _resultPreset;
  std::optional<QString> _error;
  QList<StudioHistoryItem> _history;
  bool _stoppedForBackground = false;
  std::shared_ptr<void> _subscription;
  bool _twoPanesShown = false;
  QVBoxLayout* _body;
  QPointer<QWidget> _content;
  QPointer<ImageGenProgressPanel> _panel;
  std::shared_ptr<bool> _alive;
};

}  // namespace corvelle::app
