#include "image_studio/ui/screen_image_studio.h"

#include "image_studio/image_history.h"
#include "image_studio/ui/focus_keeper.h"
#include "image_studio/ui/image_model_views.h"
#include "image_studio/ui/image_studio_policy_dialog.h"
#include "image_studio/ui/studio_estimates.h"
#include "l10n/gen/app_localizations.h"
#include "model_library/local_model_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/generated_images.h"
#include "widgets/image_viewer.h"
#include "widgets/navigator.h"
#include "widgets/rebuilt_content.h"
#include "widgets/text_fields.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <atomic>
#include <memory>

namespace corvelle::app {

namespace {

const QString kSelectedModelKey = QStringLiteral("image_gen_selected_model");
const QString kUseGpuKey = QStringLiteral("image_gen_use_gpu");

QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name, bool wrap = true) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

QLabel* sectionLabel(const QString& text, QWidget* parent, const QString& name) {
  auto* label = plainLabel(text.toUpper(), parent, name, false);
  label->setStyleSheet(QStringLiteral("color:palette(highlight);font-weight:600;font-size:12px;letter-spacing:1px;"));
  return label;
}

// history.json may name anything: only a regular file is opened, as a pipe or a device would
// block the reader on this thread.
bool isRegularFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// A cell of the gallery: the image cropped to cover the square, or a broken-image mark; it
// grows a little under the pointer. Click opens, right-click and the menu key open its menu.
class HistoryThumb : public QWidget {
 public:
  std::function<void()> open;
  std::function<void(QPoint)> menu;
  HistoryThumb(const QString& path, const QString& prompt, int side, QWidget* parent)
      : QWidget(parent), _prompt(prompt), _alive(std::make_shared<std::atomic<bool>>(true)) {
    setFixedSize(side, side);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setToolTip(prompt);
    _grow = new QVariantAnimation(this);
    connect(_grow, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setScale(v.toReal()); });
    // A gallery holds as many cells as the history has entries: each is read on a worker, at
    // the cell's size, so the screen stays free whatever the history holds.
    QPointer<HistoryThumb> self(this);
    QThreadPool::globalInstance()->start([alive = _alive, self, path, side] {
      if (!alive->load()) return;
      QImage image = readThumb(path, side);
      QMetaObject::invokeMethod(
          qApp,
          [alive, self, image = std::move(image)]() mutable {
            if (alive->load() && self) self->setImage(std::move(image));
          },
          Qt::QueuedConnection);
    });
  }
  ~HistoryThumb() override { _alive->store(false); }
  bool read() const { return _read; }
  bool broken() const { return _read && _image.isNull(); }
  qreal scale() const { return _scale; }
  void setScale(qreal s) {
    _scale = s;
    update();
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) {
      // 1.03 × under the pointer, over 120 ms.
      _grow->stop();
      _grow->setDuration(120);
      _grow->setStartValue(_scale);
      _grow->setEndValue(e->type() == QEvent::HoverEnter ? 1.03 : 1.0);
      _grow->start();
    }
    return QWidget::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Grows inside its cell: the inset shrinks as the scale rises.
    const qreal inset = width() * (1.03 - _scale) / 2.06;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath clip;
    clip.addRoundedRect(box, 10, 10);
    p.setClipPath(clip);
    if (!_read) {
      p.fillRect(box, palette().color(QPalette::AlternateBase));
    } else if (_image.isNull()) {
      p.fillRect(box, palette().color(QPalette::AlternateBase));
      p.setPen(palette().color(QPalette::PlaceholderText));
      QFont f = font();
      f.setPixelSize(int(box.height() / 3));
      p.setFont(f);
      p.drawText(box, Qt::AlignCenter, QStringLiteral("\u26A0"));
    } else {
      const QSizeF cover = QSizeF(_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
      const QRectF target(box.center() - QPointF(cover.width() / 2, cover.height() / 2), cover);
      p.drawImage(target, _image);
    }
    if (hasFocus()) {
      p.setClipping(false);
      p.setPen(QPen(palette().color(QPalette::Highlight), 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 10, 10);
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && open) open();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && open) {
      open();
      return;
    }
    if (e->key() == Qt::Key_Menu && menu) {
      menu(mapToGlobal(rect().center()));
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (menu) menu(e->globalPos());
  }

 private:
  // Read once at the cell's size: the file is ours, but a cell never holds a full image.
  static QImage readThumb(const QString& path, int side) {
    if (!isRegularFile(path)) return {};
    QImageReader reader(path);
    const QSize size = reader.size();
    if (!size.isValid() || qint64(size.width()) * size.height() > generated_images::kMaxPixels) return {};
    reader.setAllocationLimit(int(generated_images::kMaxPixels * 4 / (1024 * 1024)) + 1);
    reader.setScaledSize(size.scaled(QSize(side * 2, side * 2), Qt::KeepAspectRatioByExpanding));
    return reader.read();
  }
  void setImage(QImage image) {
    _image = std::move(image);
    _read = true;
    if (_image.isNull()) setToolTip(AppLocalizations::current().imageStudioBrokenImage());
    update();
  }
  QImage _image;
  QString _prompt;
  bool _read = false;
  std::shared_ptr<std::atomic<bool>> _alive;
  qreal _scale = 1.0;
  QVariantAnimation* _grow;
};

// The start of `text`, at most `room` characters, never cut inside a surrogate pair.
QString cutText(const QString& text, qsizetype room) {
  if (text.size() <= room) return text;
  if (room > 0 && text.at(room - 1).isHighSurrogate()) --room;
  return text.left(std::max<qsizetype>(room, 0));
}

// The prompt field: a paste keeps at most what the studio uses of a prompt (the engine reads
// no more, the history keeps no more), so a pasted megabyte never holds the screen while it is
// laid out. `cut` says that the paste was cut.
class PromptEdit : public QPlainTextEdit {
 public:
  std::function<void()> cut;
  explicit PromptEdit(QWidget* parent) : QPlainTextEdit(parent) {}

 protected:
  void insertFromMimeData(const QMimeData* source) override {
    if (!source || !source->hasText()) {
      QPlainTextEdit::insertFromMimeData(source);
      return;
    }
    const QString text = source->text();
    QTextCursor cursor = textCursor();
    const qsizetype kept = document()->characterCount() - 1 - cursor.selectedText().size();
    const qsizetype room = std::max<qsizetype>(0, ImageStudioHistory::kMaxPromptChars - kept);
    if (text.size() <= room) {
      QPlainTextEdit::insertFromMimeData(source);
      return;
    }
    cursor.insertText(cutText(text, room));
    setTextCursor(cursor);
    ensureCursorVisible();
    if (cut) cut();
  }
};

// The studio's set-up again, from a model view (which may close meanwhile).
QCoro::Task<> refreshStudio(QPointer<ScreenImageStudio> self) {
  if (!self) co_return;
  auto again = self->init();
  co_await std::move(again);
}

// The finished image, whole, with rounded corners; a 240-high placeholder when unreadable.
QLabel* resultImage(const QString& path, QSize box, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("resultImage"));
  label->setAlignment(Qt::AlignCenter);
  QImageReader reader;
  if (isRegularFile(path)) reader.setFileName(path);
  const QSize size = reader.size();
  QImage image;
  if (size.isValid() && qint64(size.width()) * size.height() <= generated_images::kMaxPixels) {
    reader.setAllocationLimit(int(generated_images::kMaxPixels * 4 / (1024 * 1024)) + 1);
    if (size.width() > box.width() || size.height() > box.height())
      reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio));
    image = reader.read();
  }
  if (image.isNull()) {
    label->setObjectName(QStringLiteral("resultImageBroken"));
    label->setFixedHeight(240);
    label->setText(QStringLiteral("\u26A0"));
    label->setStyleSheet(
        QStringLiteral("font-size:48px;color:palette(placeholder-text);"
                       "background:palette(alternate-base);border-radius:12px;"));
    return label;
  }
  QPixmap rounded(image.size());
  rounded.fill(Qt::transparent);
  QPainter p(&rounded);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(image.size())), 14, 14);
  p.setClipPath(clip);
  p.drawImage(0, 0, image);
  p.end();
  label->setPixmap(rounded);
  return label;
}

}  // namespace

// ---- set-up ----

ScreenImageStudio::ScreenImageStudio(QString initialPrompt, bool embedded, QWidget* parent)
    : QWidget(parent),
      _initialPrompt(std::move(initialPrompt)),
      _embedded(embedded),
      _alive(std::make_shared<bool>(true)) {
  setObjectName(QStringLiteral("screenImageStudio"));
  const auto& l = AppLocalizations::current();
  auto* prompt = new PromptEdit(this);
  prompt->cut = [this] { say(AppLocalizations::current().imageStudioPromptCut()); };
  _prompt = prompt;
  _prompt->setObjectName(QStringLiteral("studioPrompt"));
  _prompt->setPlainText(cutText(_initialPrompt, ImageStudioHistory::kMaxPromptChars));
  _prompt->setPlaceholderText(l.imageStudioPromptHint());
  _prompt->setTabChangesFocus(true);
  _prompt->hide();
  _negative = new QLineEdit(this);
  _negative->setObjectName(QStringLiteral("studioNegative"));
  _negative->setPlaceholderText(l.imageStudioNegativeHint());
  _negative->hide();
  _seed = new QLineEdit(this);
  _seed->setObjectName(QStringLiteral("studioSeed"));
  _seed->setInputMethodHints(Qt::ImhDigitsOnly);
  _seed->hide();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  if (!_embedded) {
    auto* head = new QWidget(this);
    head->setObjectName(QStringLiteral("studioHead"));
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(8, 6, 8, 6);
    auto* back = new QToolButton(head);
    back->setObjectName(QStringLiteral("studioBack"));
    back->setAutoRaise(true);
    back->setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
    back->setToolTip(l.imageStudioBack());
    back->setAccessibleName(l.imageStudioBack());
    connect(back, &QToolButton::clicked, this, [this] {
      if (onClose) onClose();
    });
    auto* title = plainLabel(l.imageStudioTitle(), head, QStringLiteral("studioTitle"), false);
    title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
    row->addWidget(back);
    row->addWidget(title, 1);
    outer->addWidget(head);
  }
  auto* holder = new QWidget(this);
  _body = new QVBoxLayout(holder);
  _body->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(holder, 1);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &ScreenImageStudio::onApplicationState);
  rebuild();
  QPointer<ScreenImageStudio> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) platform::detach(self->init(), "image studio set-up");
  });
}

void ScreenImageStudio::openAsPage(QWidget* context, QString initialPrompt) {
  SurfaceBuilder builder = [initialPrompt](QDialog*) -> QWidget* {
    auto* screen = new ScreenImageStudio(initialPrompt, false);
    QPointer<ScreenImageStudio> guard(screen);
    screen->onClose = [guard] {
      if (guard) Navigator::of(guard).pop();
    };
    return screen;
  };
  platform::detach(
      [](QPointer<QWidget> context, SurfaceBuilder builder) -> QCoro::Task<> {
        auto pushed = Navigator::of(context).push(std::move(builder));
        co_await std::move(pushed);
      }(QPointer<QWidget>(context), std::move(builder)),
      "image studio page");
}

// The generation goes on into the history; only this screen stops listening.
ScreenImageStudio::~ScreenImageStudio() {
  _subscription.reset();
  if (auto& backend = ImageStudioBackend::instance(); backend.studioClosed) backend.studioClosed();
}

QList<LocalModel> ScreenImageStudio::reconcileWithDisk(QList<LocalModel> models, const QString& modelsDirectory) {
  for (LocalModel& model : models) {
    if (model.isDownloaded) continue;
    const ModelFormat format = model.selectedFormat.value_or(model.modelFormat);
    const QString path = modelsDirectory + QLatin1Char('/') + model.id + QLatin1Char('.') + modelFileExtension(format);
    if (QFileInfo(path).isFile()) {
      model.filePath = path;
      model.isDownloaded = true;
    }
  }
  return models;
}

qint64 ScreenImageStudio::seedFromText(const QString& text) {
  bool ok = false;
  const qint64 seed = text.trimmed().toLongLong(&ok);
  return ok ? seed : -1;
}

QCoro::Task<> ScreenImageStudio::init() {
  QPointer<ScreenImageStudio> self(this);
  auto& backend = ImageStudioBackend::instance();
  // Whatever the device is, the studio offers its presets (the detection decides nothing).
  const bool canGenerate = true;
  QList<LocalModel> models;
  if (backend.imageModels) {
    auto listed = backend.imageModels();
    models = co_await std::move(listed);
  }
  if (!canGenerate) models.clear();
  models = reconcileWithDisk(std::move(models), backend.modelsDirectory ? backend.modelsDirectory() : QString());
  QList<StudioHistoryItem> history;
  if (backend.loadHistory) {
    auto loaded = backend.loadHistory();
    history = co_await std::move(loaded);
  }
  if (!self) co_return;
  const std::optional<QString> saved =
      platform::Preferences::isOpen() ? platform::Preferences::instance().getString(kSelectedModelKey) : std::nullopt;
  std::optional<LocalModel> selected;
  for (const LocalModel& m : models)
    if (m.isDownloaded && saved && m.id == *saved) {
      selected = m;
      break;
    }
  if (!selected)
    for (const LocalModel& m : models)
      if (m.isDownloaded) {
        selected = m;
        break;
      }
  _canGenerate = canGenerate;
  _models = models;
  _selected = selected;
  _history = history;
  _initialised = true;
  // A generation runs on (a model deleted meanwhile is still in the engine): its progress and
  // Cancel stay on show.
  if (_state != State::generating) _state = idleState();
  rebuild();
}

// ---- generating ----

ImageGenPreset ScreenImageStudio::currentPreset() const {
  const QList<ImageGenPreset> presets = studio_estimates::presets(_canGenerate);
  if (presets.isEmpty()) return {};
  return presets[std::clamp(_presetIndex, 0, int(presets.size()) - 1)];
}

std::optional<int> ScreenImageStudio::currentEstimate() const {
  if (!_selected || !_canGenerate) return std::nullopt;
  return studio_estimates::estimateSeconds(_selected->id, currentPreset());
}

QCoro::Task<> ScreenImageStudio::startGenerate(qint64 seed) {
  // A second click or Enter while the first is still checked or loading starts nothing.
  if (_starting || _state == State::generating) co_return;
  _starting = true;
  QPointer<ScreenImageStudio> self(this);
  struct Started {
    QPointer<ScreenImageStudio> screen;
    ~Started() {
      if (screen) screen->_starting = false;
    }
  } started{self};
  auto& backend = ImageStudioBackend::instance();
  if (!backend.policyAccepted || !backend.policyAccepted()) {
    auto asked = ImageStudioPolicyDialog::ask(this, backend.acceptPolicy);
    const bool accepted = co_await std::move(asked);
    if (!accepted || !self) co_return;
  }
  auto checked = startGenerateChecked(seed);
  co_await std::move(checked);
}

QCoro::Task<> ScreenImageStudio::startGenerateChecked(qint64 seed) {
  QPointer<ScreenImageStudio> self(this);
  if (!_selected) co_return;
  auto& backend = ImageStudioBackend::instance();
  StudioPreflight checked;
  if (backend.preflight) {
    auto pre = backend.preflight(_prompt->toPlainText(), _negative->text());
    checked = co_await std::move(pre);
  }
  if (!self) co_return;
  if (checked.message) {
    handleBlocked(checked);
    co_return;
  }
  if (!checked.removedTerms.isEmpty()) say(AppLocalizations::current().imageStudioRemovedTerms());
  _loadingModel = true;
  rebuild();
  std::optional<QString> error;
  const LocalModel model = *_selected;
  if (backend.ensureModelLoaded) {
    // A library that cannot be opened throws, in the person's words; the button comes back.
    try {
      auto loaded = backend.ensureModelLoaded(model);
      error = co_await std::move(loaded);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  if (!self) co_return;
  _loadingModel = false;
  rebuild();
  if (error) {
    say(*error);
    // Its file went since set-up (deleted in the model library): set-up again, so the studio
    // offers its download instead of the same error on every press.
    if (!model.filePath || !QFileInfo(*model.filePath).isFile())
      platform::detach(refreshStudio(self), "studio refresh");
    co_return;
  }
  generate(checked.cleanedNegativePrompt, seed);
}

void ScreenImageStudio::handleBlocked(const StudioPreflight& result) {
  const QString text = result.message.value_or(QString());
  if (!result.zeroTolerance) {
    say(text);
    return;
  }
  const auto& l = AppLocalizations::current();
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("notAllowedDialog"));
  dialog->setWindowTitle(l.imageStudioNotAllowed());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* title = plainLabel(l.imageStudioNotAllowed(), dialog, QStringLiteral("notAllowedTitle"), false);
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  column->addWidget(title);
  column->addWidget(plainLabel(text, dialog, QStringLiteral("notAllowedText")));
  auto* buttons = new QDialogButtonBox(dialog);
  auto* ok = buttons->addButton(l.imageStudioOk(), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("notAllowedOk"));
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  column->addWidget(buttons);
  dialog->setMinimumWidth(360);
  dialog->open();
}

void ScreenImageStudio::generate(const QString& negativePrompt, qint64 seed) {
  const ImageGenPreset preset = currentPreset();
  _state = State::generating;
  _progress = ImageGenProgressPanel::State{};
  _progress.totalSteps = preset.steps;
  _progress.presetName = studio_estimates::presetLabel(preset.name);
  _error.reset();
  _subscription.reset();
  rebuild();
  auto& backend = ImageStudioBackend::instance();
  if (!backend.generate) return;
  std::weak_ptr<bool> alive = _alive;
  QPointer<ScreenImageStudio> self(this);
  _subscription = backend.generate(_prompt->toPlainText(), negativePrompt, preset, seed,
                                   [alive, self, name = preset.name](StudioEvent event) {
                                     if (alive.expired() || !self) return;
                                     if (event.kind == StudioEvent::Kind::Done) self->_resultPreset = name;
                                     self->onEvent(event);
                                   });
}

void ScreenImageStudio::onEvent(const StudioEvent& event) {
  const auto& l = AppLocalizations::current();
  switch (event.kind) {
    case StudioEvent::Kind::Step:
      _progress.step = event.step;
      _progress.totalSteps = event.totalSteps;
      _progress.elapsed = event.elapsed;
      _progress.timeLeft = event.timeLeft;
      _progress.thermal = event.thermal;
      _progress.paused = event.thermal == ThermalStatus::severe;
      if (_panel)
        _panel->setState(_progress);
      else
        rebuild();
      return;
    case StudioEvent::Kind::Done: {
      QPointer<ScreenImageStudio> self(this);
      const StudioEvent done = event;
      platform::detach(
          [](QPointer<ScreenImageStudio> self, StudioEvent done) -> QCoro::Task<> {
            QList<StudioHistoryItem> history;
            auto& backend = ImageStudioBackend::instance();
            if (backend.loadHistory) {
              auto loaded = backend.loadHistory();
              history = co_await std::move(loaded);
            }
            if (!self) co_return;
            self->_result = done;
            self->_history = history;
            self->_state = State::result;
            self->rebuild();
          }(self, done),
          "image studio done");
      return;
    }
    case StudioEvent::Kind::Error:
      _error = event.message;
      _state = idleState();
      rebuild();
      return;
    case StudioEvent::Kind::Aborted: {
      const bool background = std::exchange(_stoppedForBackground, false);
      switch (event.reason) {
        case StudioAbortReason::thermalTimeout:
          _error = l.imageStudioStoppedTimeout();
          break;
        case StudioAbortReason::thermalCritical:
          _error = l.imageStudioStoppedHot();
          break;
        case StudioAbortReason::userCancel:
          if (background)
            _error = l.imageStudioStoppedGpu();
          else
            _error.reset();
          break;
      }
      _state = idleState();
      rebuild();
      return;
    }
  }
}

void ScreenImageStudio::onApplicationState(Qt::ApplicationState state) {
  if (_state != State::generating) return;
  if (state != Qt::ApplicationSuspended && state != Qt::ApplicationHidden) return;
  const bool gpu = platform::Preferences::isOpen() && platform::Preferences::instance().getBool(kUseGpuKey, false);
  if (!gpu) return;
  _stoppedForBackground = true;
  if (auto& backend = ImageStudioBackend::instance(); backend.cancel) platform::detach(backend.cancel(), "studio stop");
}

// ---- results and history ----

void ScreenImageStudio::newImage() {
  _state = idleState();
  rebuild();
}

// Compose while a model is selected; else the download list (the model went meanwhile).
ScreenImageStudio::State ScreenImageStudio::idleState() const { return _selected ? State::compose : State::setup; }

QCoro::Task<> ScreenImageStudio::saveResult() {
  if (!_result) co_return;
  QPointer<ScreenImageStudio> self(this);
  QFile file(_result->imagePath);
  QByteArray bytes;
  if (isRegularFile(file.fileName()) && file.open(QIODevice::ReadOnly)) bytes = file.read(256LL * 1024 * 1024);
  try {
    if (bytes.isEmpty()) throw std::runtime_error(file.errorString().toStdString());
    auto saved = generated_images::saveImageAs(this, bytes, QFileInfo(_result->imagePath).fileName());
    co_await std::move(saved);
  } catch (const std::exception& e) {
    if (self) self->say(AppLocalizations::current().imageStudioSaveFailed(QString::fromUtf8(e.what())));
  }
}

void ScreenImageStudio::revealInFolder(const QString& path) {
  if (const auto error = revealInFileManager(path)) say(AppLocalizations::current().imageStudioRevealFailed(*error));
}

void ScreenImageStudio::reportResult() {
  const auto& l = AppLocalizations::current();
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("reportImageDialog"));
  dialog->setWindowTitle(l.imageStudioReportTitle());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* title = plainLabel(l.imageStudioReportTitle(), dialog, QStringLiteral("reportTitle"), false);
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  column->addWidget(title);
  column->addWidget(plainLabel(l.imageStudioReportBody(), dialog, QStringLiteral("reportBody")));
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(l.imageStudioCancel(), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("reportCancel"));
  auto* send = buttons->addButton(l.imageStudioReport(), QDialogButtonBox::AcceptRole);
  send->setObjectName(QStringLiteral("reportSend"));
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QPointer<ScreenImageStudio> self(this);
  connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, self] {
    if (self) {
      auto& backend = ImageStudioBackend::instance();
      if (backend.report) backend.report(self->_selected ? self->_selected->id : QStringLiteral("unknown"));
    }
    dialog->accept();
    if (self) self->say(AppLocalizations::current().imageStudioReportDone());
  });
  column->addWidget(buttons);
  dialog->setMinimumWidth(380);
  dialog->open();
}

QCoro::Task<> ScreenImageStudio::confirmDeleteHistory(StudioHistoryItem entry) {
  const auto& l = AppLocalizations::current();
  QPointer<ScreenImageStudio> self(this);
  DeleteQuestion question{l.imageStudioDeleteTitle(),   entry.prompt,          l.imageStudioDeleteBody(),
                          l.imageStudioCancel(),        l.imageStudioDelete(), QStringLiteral("deleteImageDialog"),
                          QStringLiteral("deleteImage")};
  const bool yes = co_await askDeleteQuestion(this, std::move(question));
  if (!yes || !self) co_return;
  auto& backend = ImageStudioBackend::instance();
  try {
    if (backend.deleteHistory) {
      auto deleted = backend.deleteHistory(entry.id);
      co_await std::move(deleted);
    }
  } catch (const std::exception& e) {
    if (self) self->say(l.imageStudioDeleteFailed(QString::fromUtf8(e.what())));
    co_return;
  }
  QList<StudioHistoryItem> history;
  if (backend.loadHistory) {
    auto loaded = backend.loadHistory();
    history = co_await std::move(loaded);
  }
  if (!self) co_return;
  self->_history = history;
  self->rebuild();
}

void ScreenImageStudio::openHistoryEntry(const StudioHistoryItem& entry) {
  // The picture is decoded full size (up to the cap) off the UI thread; the viewer opens
  // when it is done, with its actions even when the file is no image any more. Clicks while
  // it decodes open no second viewer.
  if (_openingHistoryViewer) return;
  _openingHistoryViewer = true;
  platform::detach(
      [](QPointer<ScreenImageStudio> self, StudioHistoryItem entry) -> QCoro::Task<> {
        auto decoding = generated_images::decodeFileOffThread(entry.imagePath);
        const DecodedImage decoded = co_await std::move(decoding);
        if (!self) co_return;
        self->_openingHistoryViewer = false;
        self->showHistoryViewer(entry, decoded.image);
      }(QPointer<ScreenImageStudio>(this), entry),
      "open history image");
}

void ScreenImageStudio::showHistoryViewer(const StudioHistoryItem& entry, const QImage& image) {
  const auto& l = AppLocalizations::current();
  QPointer<ScreenImageStudio> self(this);
  const QString path = entry.imagePath;
  QList<ImageViewer::Action> actions{
      {QStringLiteral("viewerSave"), l.imageStudioSaveAs(),
       [self, path] {
         if (!self) return;
         platform::detach(
             [](QPointer<ScreenImageStudio> self, QString path) -> QCoro::Task<> {
               QFile file(path);
               QByteArray bytes;
               if (isRegularFile(path) && file.open(QIODevice::ReadOnly)) bytes = file.read(256LL * 1024 * 1024);
               try {
                 if (bytes.isEmpty()) throw std::runtime_error(file.errorString().toStdString());
                 auto saved = generated_images::saveImageAs(self, bytes, QFileInfo(path).fileName());
                 co_await std::move(saved);
               } catch (const std::exception& e) {
                 if (self) self->say(AppLocalizations::current().imageStudioSaveFailed(QString::fromUtf8(e.what())));
               }
             }(self, path),
             "save history image");
       },
       false},
      {QStringLiteral("viewerReveal"), l.imageStudioShowInFolder(),
       [self, path] {
         if (self) self->revealInFolder(path);
       },
       false},
      {QStringLiteral("viewerDelete"), l.imageStudioDelete(),
       [self, entry] {
         if (self) platform::detach(self->confirmDeleteHistory(entry), "delete history image");
       },
       true}};
  auto* viewer = new ImageViewer(image, actions, this);
  viewer->open();
}

void ScreenImageStudio::showModelPicker() {
  QPointer<ScreenImageStudio> self(this);
  ImageModelView::Config config;
  config.models = _models;
  config.refresh = [self] { return refreshStudio(self); };
  ModelPickerSheet::Choice choice;
  choice.selectedId = _selected ? std::optional<QString>(_selected->id) : std::nullopt;
  choice.canGenerate = _canGenerate;
  choice.preset = currentPreset();
  // Stored first; the screen takes the choice only while it is still shown.
  choice.choose = [self](LocalModel model) -> QCoro::Task<> {
    if (platform::Preferences::isOpen()) platform::Preferences::instance().setString(kSelectedModelKey, model.id);
    if (self) {
      self->_selected = model;
      self->rebuild();
    }
    return []() -> QCoro::Task<> { co_return; }();
  };
  SurfaceBuilder builder = [config, choice](QDialog* surface) mutable -> QWidget* {
    QPointer<QDialog> shown(surface);
    choice.close = [shown] {
      if (shown) closeSurface(shown, {});
    };
    auto* sheet = new ModelPickerSheet(config, choice);
    sheet->setMinimumSize(440, 420);
    return sheet;
  };
  platform::detach(
      [](QPointer<ScreenImageStudio> self, SurfaceBuilder builder) -> QCoro::Task<> {
        auto shown = showDesktopSheetOrDialog(self, std::move(builder));
        co_await std::move(shown);
      }(self, std::move(builder)),
      "image model picker");
}

void ScreenImageStudio::say(const QString& text) {
  if (notice) notice(text);
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

// ---- views ----

bool ScreenImageStudio::twoPanes() const { return width() >= kTwoPaneWidth; }

void ScreenImageStudio::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && onClose) {
    onClose();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ScreenImageStudio::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (twoPanes() != _twoPanesShown) rebuild();
}

void ScreenImageStudio::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void ScreenImageStudio::rebuild() {
  const FocusKeeper keep(this);
  rebuildContent();
  keep.restore(_content);
}

void ScreenImageStudio::rebuildContent() {
  // The fields outlive every rebuild (their text and cursor stay).
  for (QWidget* field : std::initializer_list<QWidget*>{_prompt, _negative, _seed}) {
    field->hide();
    field->setParent(this);
  }
  _panel.clear();
  _twoPanesShown = twoPanes();
  QVBoxLayout* column = replaceRebuiltContent(_body, _content, 0);
  if (!_initialised) {
    // Until set-up's one update: a quiet busy bar, no download list yet.
    auto* busy = new QProgressBar(_content);
    busy->setObjectName(QStringLiteral("studioLoading"));
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 4);
    column->addStretch(1);
    column->addWidget(busy, 0, Qt::AlignCenter);
    column->addStretch(1);
    return;
  }
  if (_state == State::setup) {
    column->addWidget(setupView(_content), 1);
    return;
  }
  if (_twoPanesShown) {
    auto* panes = new QHBoxLayout;
    panes->setSpacing(0);
    auto* scroll = new QScrollArea(_content);
    scroll->setObjectName(QStringLiteral("composePane"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedWidth(380);
    scroll->setWidget(composeControls(scroll));
    panes->addWidget(scroll);
    auto* divider = new QWidget(_content);
    divider->setObjectName(QStringLiteral("studioDivider"));
    divider->setFixedWidth(1);
    divider->setAttribute(Qt::WA_StyledBackground, true);
    divider->setStyleSheet(QStringLiteral("background:palette(mid);"));
    panes->addWidget(divider);
    QWidget* preview = nullptr;
    if (_state == State::generating)
      preview = progressView(_content);
    else if (_state == State::result && _result)
      preview = resultView(_content, false);
    else {
      auto* galleryScroll = new QScrollArea(_content);
      galleryScroll->setWidgetResizable(true);
      galleryScroll->setFrameShape(QFrame::NoFrame);
      galleryScroll->setWidget(gallery(galleryScroll, 4, true));
      preview = galleryScroll;
    }
    preview->setObjectName(preview->objectName().isEmpty() ? QStringLiteral("previewPane") : preview->objectName());
    panes->addWidget(preview, 1);
    column->addLayout(panes, 1);
    return;
  }
  if (_state == State::generating) {
    column->addWidget(progressView(_content), 1);
    return;
  }
  if (_state == State::result && _result) {
    column->addWidget(resultView(_content, true), 1);
    return;
  }
  auto* scroll = new QScrollArea(_content);
  scroll->setObjectName(QStringLiteral("composeList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 16);
  v->addWidget(composeControls(page));
  v->addWidget(gallery(page, 3, false));
  v->addStretch(1);
  scroll->setWidget(page);
  column->addWidget(scroll, 1);
}

QWidget* ScreenImageStudio::setupView(QWidget* parent) {
  const auto& l = AppLocalizations::current();
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("setupView"));
  auto* h = new QHBoxLayout(box);
  if (!_canGenerate) {
    auto* text = plainLabel(l.imageStudioUnavailable(), box, QStringLiteral("studioUnavailable"));
    text->setAlignment(Qt::AlignCenter);
    h->addWidget(text);
    return box;
  }
  QPointer<ScreenImageStudio> self(this);
  ImageModelView::Config config;
  config.models = _models;
  config.refresh = [self] { return refreshStudio(self); };
  auto* list = new ModelDownloadList(config, box);
  list->notice = [self](const QString& text) {
    if (self && self->notice) self->notice(text);
  };
  if (width() >= kTwoPaneWidth) {
    list->setMaximumWidth(640);
    h->addStretch(1);
    h->addWidget(list, 4);
    h->addStretch(1);
  } else {
    h->addWidget(list);
  }
  return box;
}

QWidget* ScreenImageStudio::composeControls(QWidget* parent) {
  const auto& l = AppLocalizations::current();
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("composeControls"));
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(10);
  if (_error) {
    auto* card = plainLabel(QStringLiteral("\u26A0  ") + *_error, box, QStringLiteral("studioError"));
    card->setContentsMargins(12, 10, 12, 10);
    card->setStyleSheet(QStringLiteral("background:#fde7e9;color:#8c1d18;border-radius:10px;"));
    v->addWidget(card);
  }
  v->addWidget(plainLabel(l.imageStudioPromptLabel(), box, QStringLiteral("promptLabel"), false));
  _prompt->setParent(box);
  _prompt->setPlaceholderText(l.imageStudioPromptHint());
  fitTextEditToLines(_prompt, 4);
  _prompt->show();
  v->addWidget(_prompt);

  v->addWidget(sectionLabel(l.imageStudioQuality(), box, QStringLiteral("qualityLabel")));
  auto* chips = new QHBoxLayout;
  chips->setSpacing(6);
  const QList<ImageGenPreset> presets = studio_estimates::presets(_canGenerate);
  for (int i = 0; i < presets.size(); ++i) {
    auto* chip = new QPushButton(studio_estimates::presetLabel(presets[i].name), box);
    chip->setObjectName(QStringLiteral("preset_") + presets[i].name);
    chip->setCheckable(true);
    chip->setChecked(i == std::clamp(_presetIndex, 0, int(presets.size()) - 1));
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(
        QStringLiteral("QPushButton{border:1px solid palette(mid);border-radius:14px;padding:4px 14px;}"
                       "QPushButton:checked{background:palette(highlight);color:palette(highlighted-text);"
                       "border-color:palette(highlight);}"));
    connect(chip, &QPushButton::clicked, this, [this, i] {
      _presetIndex = i;
      rebuild();
    });
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  v->addLayout(chips);

  v->addWidget(sectionLabel(l.imageStudioModel(), box, QStringLiteral("modelLabel")));
  if (_selected) {
    auto* card = new QPushButton(box);
    card->setObjectName(QStringLiteral("modelCard"));
    card->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(12, 8, 12, 8);
    auto* icon = new QLabel(QStringLiteral("\U0001F5BC"), card);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* name = plainLabel(_selected->name, card, QStringLiteral("modelCardName"), false);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(name);
    QString line = _selected->license;
    bool slow = false;
    if (const auto seconds = currentEstimate()) {
      line = QStringList{studio_estimates::speedLabel(*seconds), studio_estimates::estimateText(*seconds),
                         _selected->license}
                 .join(QStringLiteral(" · "));
      slow = studio_estimates::isSlow(*seconds);
    }
    auto* detail = plainLabel(line, card, QStringLiteral("modelCardLine"), false);
    detail->setAttribute(Qt::WA_TransparentForMouseEvents);
    detail->setStyleSheet(slow ? QStringLiteral("color:#ef6c00;") : QStringLiteral("color:palette(placeholder-text);"));
    texts->addWidget(detail);
    h->addLayout(texts, 1);
    auto* fold = new QLabel(QStringLiteral("\u25BE"), card);
    fold->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(fold);
    card->setMinimumHeight(card->sizeHint().height() + 8);
    card->setMinimumHeight(std::max(56, h->sizeHint().height()));
    connect(card, &QPushButton::clicked, this, &ScreenImageStudio::showModelPicker);
    v->addWidget(card);
  }

  auto* advanced = new QPushButton(box);
  advanced->setObjectName(QStringLiteral("advancedToggle"));
  advanced->setFlat(true);
  advanced->setCursor(Qt::PointingHandCursor);
  advanced->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:4px 2px;border:none;}"));
  const QString fold = _advancedOpen                          ? QStringLiteral("\u25BE  ")
                       : layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u25C2  ")
                                                              : QStringLiteral("\u25B8  ");
  advanced->setText(fold + l.imageStudioAdvanced());
  connect(advanced, &QPushButton::clicked, this, [this] {
    _advancedOpen = !_advancedOpen;
    rebuild();
  });
  v->addWidget(advanced);
  if (_advancedOpen) {
    if (!_selected || studio_estimates::usesNegativePrompt(_selected->id)) {
      v->addWidget(plainLabel(l.imageStudioNegativeLabel(), box, QStringLiteral("negativeLabel"), false));
      _negative->setParent(box);
      _negative->setPlaceholderText(l.imageStudioNegativeHint());
      _negative->show();
      v->addWidget(_negative);
    }
    v->addWidget(plainLabel(l.imageStudioSeedLabel(), box, QStringLiteral("seedLabel"), false));
    _seed->setParent(box);
    _seed->show();
    v->addWidget(_seed);
  }

  auto* go = new QPushButton(box);
  go->setObjectName(QStringLiteral("generateButton"));
  go->setFixedHeight(48);
  go->setDefault(true);
  go->setCursor(Qt::PointingHandCursor);
  go->setEnabled(!_loadingModel);
  go->setText(_loadingModel ? QStringLiteral("\u231B  ") + l.imageStudioLoadingModel()
                            : QStringLiteral("\u2728  ") + l.imageStudioGenerate());
  go->setStyleSheet(QStringLiteral("QPushButton#generateButton{font-weight:600;font-size:15px;border-radius:12px;}"));
  connect(go, &QPushButton::clicked, this,
          [this] { platform::detach(startGenerate(seedFromText(_seed->text())), "image generation"); });
  v->addWidget(go);
  // Packed at the top: a tall pane leaves its room below the button.
  v->addStretch(1);
  return box;
}

QWidget* ScreenImageStudio::progressView(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("generatingView"));
  auto* v = new QVBoxLayout(box);
  v->addStretch(1);
  auto* panel = new ImageGenProgressPanel(
      [] {
        auto& backend = ImageStudioBackend::instance();
        if (backend.cancel) platform::detach(backend.cancel(), "image studio cancel");
      },
      box);
  // The preset's name as chosen now.
  ImageGenProgressPanel::State state = _progress;
  state.presetName = studio_estimates::presetLabel(currentPreset().name);
  state.paused = state.thermal == ThermalStatus::severe;
  panel->setState(state);
  panel->setMinimumWidth(std::min(440, std::max(280, width() - 48)));
  v->addWidget(panel, 0, Qt::AlignHCenter);
  v->addStretch(1);
  _panel = panel;
  return box;
}

QWidget* ScreenImageStudio::resultView(QWidget* parent, bool withNewImage) {
  const auto& l = AppLocalizations::current();
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("resultView"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(10);
  const int side = std::clamp(std::min(width() - (_twoPanesShown ? 420 : 32), height() - 160), 160, 640);
  v->addWidget(resultImage(_result->imagePath, QSize(side, side), page), 0, Qt::AlignHCenter);
  const QString seed = QString::number(_result->seed);
  auto* caption =
      plainLabel(_resultPreset ? l.imageStudioCaptionPreset(seed, studio_estimates::presetLabel(*_resultPreset))
                               : l.imageStudioCaption(seed),
                 page, QStringLiteral("resultCaption"), false);
  caption->setAlignment(Qt::AlignCenter);
  v->addWidget(caption);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  const QString path = _result->imagePath;
  auto add = [&](const QString& name, const QString& text, std::function<void()> run) {
    auto* b = new QPushButton(text, page);
    b->setObjectName(name);
    connect(b, &QPushButton::clicked, this, std::move(run));
    buttons->addWidget(b);
  };
  add(QStringLiteral("resultSave"), l.imageStudioSaveAs(), [this] { platform::detach(saveResult(), "save result"); });
  add(QStringLiteral("resultRegenerate"), l.imageStudioRegenerate(),
      [this] { platform::detach(startGenerate(-1), "image generation"); });
  add(QStringLiteral("resultReveal"), l.imageStudioShowInFolder(), [this, path] { revealInFolder(path); });
  add(QStringLiteral("resultReport"), l.imageStudioReport(), [this] { reportResult(); });
  if (withNewImage) add(QStringLiteral("resultNewImage"), l.imageStudioNewImage(), [this] { newImage(); });
  buttons->addStretch(1);
  v->addLayout(buttons);
  v->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

QWidget* ScreenImageStudio::gallery(QWidget* parent, int columns, bool emptyText) {
  const auto& l = AppLocalizations::current();
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("studioGallery"));
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(16, 16, 16, 16);
  if (_history.isEmpty()) {
    if (emptyText) {
      v->addStretch(1);
      auto* icon = new QLabel(QStringLiteral("\U0001F5BC"), box);
      icon->setAlignment(Qt::AlignCenter);
      icon->setStyleSheet(QStringLiteral("font-size:56px;color:palette(placeholder-text);"));
      v->addWidget(icon);
      auto* title = plainLabel(l.imageStudioEmptyGallery(), box, QStringLiteral("galleryEmpty"));
      title->setAlignment(Qt::AlignCenter);
      title->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
      v->addWidget(title);
      auto* hint = plainLabel(l.imageStudioEmptyGalleryHint(), box, QStringLiteral("galleryEmptyHint"));
      hint->setAlignment(Qt::AlignCenter);
      hint->setProperty("secondary", true);
      v->addWidget(hint);
      v->addStretch(1);
    }
    return box;
  }
  v->addWidget(sectionLabel(l.imageStudioHistory(), box, QStringLiteral("historyLabel")));
  auto* grid = new QGridLayout;
  grid->setSpacing(10);
  // Inside the pane's margins and beside its scroll bar, so no row is wider than the pane.
  const int available = (_twoPanesShown ? width() - 381 : width()) - 32 - 20;
  const int side = std::max(64, (available - 10 * (columns - 1)) / columns);
  // Each cell is a widget: a history of thousands shows a page at a time, newest first.
  const int shown = int(std::min<qsizetype>(_history.size(), _galleryShown));
  for (int i = 0; i < shown; ++i) {
    const StudioHistoryItem entry = _history[i];
    auto* thumb = new HistoryThumb(entry.imagePath, entry.prompt, side, box);
    thumb->setObjectName(QStringLiteral("historyThumb_") + entry.id);
    QPointer<ScreenImageStudio> self(this);
    thumb->open = [self, entry] {
      if (self) self->openHistoryEntry(entry);
    };
    thumb->menu = [self, entry, thumb](QPoint at) {
      if (!self) return;
      const auto& l = AppLocalizations::current();
      auto* menu = new QMenu(thumb);
      menu->setObjectName(QStringLiteral("historyMenu"));
      menu->setAttribute(Qt::WA_DeleteOnClose);
      QObject::connect(menu->addAction(l.imageStudioOpen()), &QAction::triggered, self, [self, entry] {
        if (self) self->openHistoryEntry(entry);
      });
      QObject::connect(menu->addAction(l.imageStudioShowInFolder()), &QAction::triggered, self, [self, entry] {
        if (self) self->revealInFolder(entry.imagePath);
      });
      QObject::connect(menu->addAction(l.imageStudioDelete()), &QAction::triggered, self, [self, entry] {
        if (self) platform::detach(self->confirmDeleteHistory(entry), "delete history image");
      });
      menu->popup(at);
    };
    grid->addWidget(thumb, i / columns, i % columns);
  }
  grid->setColumnStretch(columns, 1);
  v->addLayout(grid);
  if (shown < _history.size()) {
    auto* more = new QPushButton(l.imageStudioShowMoreImages(), box);
    more->setObjectName(QStringLiteral("galleryShowMore"));
    connect(more, &QPushButton::clicked, this, [this] {
      _galleryShown += kGalleryPage;
      rebuild();
    });
    v->addWidget(more, 0, Qt::AlignLeft);
  }
  v->addStretch(1);
  return box;
}

}  // namespace corvelle::app
