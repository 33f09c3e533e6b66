#include "image_studio/ui/image_model_views.h"

#include "image_studio/ui/focus_keeper.h"
#include "image_studio/ui/studio_estimates.h"
#include "l10n/gen/app_localizations.h"
#include "model_library/local_model_manager.h"
#include "platform/detach.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/rebuilt_content.h"

#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

void lightTap() {}

// One model: reacts to a click, Enter and Space when it can be chosen, and opens its menu on
// a right-click or the menu key.
class ModelRow : public QFrame {
 public:
  std::function<void()> activate;
  std::function<void(QPoint)> menu;
  explicit ModelRow(QWidget* parent) : QFrame(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && activate && isEnabled())
      activate();
    QFrame::mouseReleaseEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
        activate) {
      activate();
      return;
    }
    if (event->key() == Qt::Key_Menu && menu) {
      menu(mapToGlobal(QPoint(width() / 2, height() / 2)));
      return;
    }
    if ((event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) && focusSibling(event->key() == Qt::Key_Down))
      return;
    QFrame::keyPressEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (menu) menu(event->globalPos());
  }

 private:
  // The arrows go from row to row, over rows that cannot take the focus (a download running).
  bool focusSibling(bool down) {
    if (!parentWidget()) return false;
    QList<ModelRow*> rows = parentWidget()->findChildren<ModelRow*>(Qt::FindDirectChildrenOnly);
    const qsizetype at = rows.indexOf(this);
    for (qsizetype i = at + (down ? 1 : -1); at >= 0 && i >= 0 && i < rows.size(); i += down ? 1 : -1) {
      if (rows[i]->isEnabled() && !rows[i]->isHidden()) {
        rows[i]->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
    }
    return false;
  }
};

QLabel* textLabel(const QString& text, QWidget* parent, const char* name, bool muted = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (muted) label->setProperty("secondary", true);
  return label;
}

QProgressBar* progressBar(QWidget* parent, int percent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("modelProgress"));
  bar->setRange(0, 100);
  bar->setValue(std::clamp(percent, 0, 100));
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  return bar;
}

}  // namespace

ImageModelView::ImageModelView(Config config, QWidget* parent)
    : QWidget(parent), _config(std::move(config)), _alive(std::make_shared<bool>(true)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  _body = new QVBoxLayout(page);
  _body->setContentsMargins(16, 12, 16, 16);
  _body->addStretch(1);
  scroll->setWidget(page);
  outer->addWidget(scroll);
  std::weak_ptr<bool> alive = _alive;
  _listener =
      std::make_unique<ModelDownloadListener>([this, alive](const QString& id, int percent, DownloadTaskStatus status) {
        if (!alive.expired()) onProgress(id, percent, status);
      });
}

ImageModelView::~ImageModelView() = default;

std::optional<LocalModel> ImageModelView::modelById(const QString& id) const {
  for (const LocalModel& m : _config.models)
    if (m.id == id) return m;
  return std::nullopt;
}

void ImageModelView::say(const QString& text) {
  if (notice) notice(text);
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

void ImageModelView::trackProgress(const QString& id, QProgressBar* bar, QLabel* label) {
  _parts.insert(id, ProgressParts{bar, label});
}

QCoro::Task<> ImageModelView::download(LocalModel model) {
  lightTap();
  QPointer<ImageModelView> self(this);
  const QString id = model.id;
  _downloading.insert(id);
  _progress.insert(id, 0);
  rebuild();
  // Its transfer still runs (started from an earlier opening of a view): a second one would
  // write the same partial file. This view follows the running one through its reports.
  for (const LocalModel& m : LocalModelManager::instance().availableModelsList())
    if (m.id == id && m.taskId &&
        (m.downloadStatus == DownloadTaskStatus::Running || m.downloadStatus == DownloadTaskStatus::Enqueued))
      co_return;
  std::optional<QString> error;
  bool started = false;
  try {
    auto task = LocalModelManager::instance().downloadModel(std::move(model), std::nullopt, false);
    started = (co_await std::move(task)).has_value();
  } catch (const InsufficientStorageException& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (error || !started) {
    // The report of a transfer that ended at once may have come first and done this already.
    _downloading.remove(id);
    rebuild();
  }
  if (error) say(AppLocalizations::current().imageStudioDownloadStartFailed(*error));
}

void ImageModelView::onProgress(const QString& id, int percent, DownloadTaskStatus status) {
  const auto& l = AppLocalizations::current();
  // A transfer that failed or was cancelled (the library then reports 0, or 100 for a file
  // that failed its check) is no completion: its row gets its Download button back.
  if (status == DownloadTaskStatus::Failed || status == DownloadTaskStatus::Canceled) {
    const bool ours = _downloading.remove(id);
    _progress.remove(id);
    if (ours) {
      rebuild();
      const QString name = modelById(id) ? modelById(id)->name : id;
      const QString reason = LocalModelManager::instance().lastDownloadErrors.value(id);
      say(status == DownloadTaskStatus::Canceled ? l.imageStudioDownloadCancelled(name)
          : reason.isEmpty()                     ? l.imageStudioDownloadFailed(name)
                                                 : l.imageStudioDownloadFailedBecause(name, reason));
    }
    return;
  }
  const int clamped = std::clamp(percent, 0, 100);
  _progress.insert(id, clamped);
  if (clamped > 99) {
    _downloading.remove(id);
    rebuild();
    downloadCompleted(id);
    return;
  }
  const auto parts = _parts.value(id);
  if (parts.bar) parts.bar->setValue(clamped);
  if (parts.label) parts.label->setText(l.imageStudioDownloading(clamped));
}

QCoro::Task<> ImageModelView::confirmDeleteModel(LocalModel model) {
  const auto& l = AppLocalizations::current();
  QPointer<ImageModelView> self(this);
  DeleteQuestion question{l.imageStudioDeleteModelTitle(),
                          model.name,
                          l.imageStudioDeleteModelBody(),
                          l.imageStudioCancel(),
                          l.imageStudioDelete(),
                          QStringLiteral("deleteImageModelDialog"),
                          QStringLiteral("deleteImageModel")};
  const bool yes = co_await askDeleteQuestion(this, std::move(question));
  if (!yes || !self) co_return;
  try {
    const auto downloaded = LocalModelManager::instance().getDownloadedModel(model.id);
    LocalModelManager::instance().deleteModel(downloaded.value_or(model));
  } catch (const std::exception& e) {
    say(l.imageStudioDeleteFailed(QString::fromUtf8(e.what())));
    co_return;
  }
  if (_config.refresh) {
    auto refresh = _config.refresh();
    co_await std::move(refresh);
  }
}

void ImageModelView::showRowMenu(const LocalModel& model, const QPoint& globalPos) {
  const auto& l = AppLocalizations::current();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("imageModelMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (model.isDownloaded) {
    connect(menu->addAction(l.imageStudioUseModel()), &QAction::triggered, this,
            [this, model] { chooseFromMenu(model); });
    connect(menu->addAction(l.imageStudioDelete()), &QAction::triggered, this,
            [this, model] { platform::detach(confirmDeleteModel(model), "delete image model"); });
  } else if (!_downloading.contains(model.id)) {
    connect(menu->addAction(l.imageStudioDownload()), &QAction::triggered, this,
            [this, model] { platform::detach(download(model), "image model download"); });
  } else {
    menu->deleteLater();
    return;
  }
  menu->popup(globalPos);
}

// ---- the picker ----

ModelPickerSheet::ModelPickerSheet(Config config, Choice choice, QWidget* parent)
    : ImageModelView(std::move(config), parent), _choice(std::move(choice)) {
  setObjectName(QStringLiteral("imageModelPicker"));
  rebuild();
}

void ModelPickerSheet::chooseFromMenu(const LocalModel& model) { platform::detach(choose(model), "choose model"); }

QCoro::Task<> ModelPickerSheet::choose(LocalModel model) {
  lightTap();
  QPointer<ModelPickerSheet> self(this);
  if (_choice.choose) {
    auto chosen = _choice.choose(std::move(model));
    co_await std::move(chosen);
  }
  if (self && _choice.close) _choice.close();
}

void ModelPickerSheet::downloadCompleted(const QString& id) {
  QPointer<ModelPickerSheet> self(this);
  const std::optional<LocalModel> model = modelById(id);
  auto choose = _choice.choose;
  auto refresh = _config.refresh;
  auto close = _choice.close;
  // Not held up here: the handler returns to the library at once.
  platform::detach(
      [](QPointer<ModelPickerSheet> self, std::optional<LocalModel> model, decltype(choose) choose,
         decltype(refresh) refresh, decltype(close) close) -> QCoro::Task<> {
        if (model && choose) {
          LocalModel done = *model;
          done.isDownloaded = true;
          auto chosen = choose(std::move(done));
          co_await std::move(chosen);
        }
        if (refresh) {
          auto again = refresh();
          co_await std::move(again);
        }
        if (self && close) close();
      }(self, model, choose, refresh, close),
      "picker download done");
}

void ModelPickerSheet::rebuild() {
  const auto& l = AppLocalizations::current();
  const FocusKeeper keep(this);
  _parts.clear();
  QVBoxLayout* column = replaceRebuiltContent(_body, _content, 6);
  auto* title = textLabel(l.imageStudioPickerTitle(), _content, "pickerTitle");
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  column->addWidget(title);
  column->addWidget(textLabel(l.imageStudioPickerNote(), _content, "pickerNote", true));
  column->addSpacing(6);
  for (const LocalModel& model : _config.models) {
    const bool selected = _choice.selectedId && *_choice.selectedId == model.id;
    const bool loading = _downloading.contains(model.id);
    auto* row = new ModelRow(_content);
    row->setObjectName(QStringLiteral("pickerRow_") + model.id);
    row->setProperty("selected", selected);
    row->setStyleSheet(selected ? QStringLiteral("QFrame#pickerRow_%1{background:rgba(103,80,164,0.16);"
                                                 "border-radius:10px;}")
                                      .arg(model.id)
                                : QString());
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 8, 10, 8);
    auto* radio = new QLabel(selected ? QStringLiteral("\u25C9") : QStringLiteral("\u25CB"), row);
    radio->setObjectName(QStringLiteral("pickerRadio"));
    radio->setStyleSheet(QStringLiteral("font-size:18px;color:palette(highlight);"));
    h->addWidget(radio);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLabel(model.name, row, "pickerName"));
    QString subtitle;
    if (loading) {
      subtitle = l.imageStudioDownloading(progressOf(model.id));
    } else {
      const int seconds = studio_estimates::estimateSeconds(model.id, _choice.preset);
      subtitle = QStringList{studio_estimates::speedLabel(seconds), studio_estimates::estimateText(seconds),
                             studio_estimates::sizeText(model.sizeBytes), model.license}
                     .join(QStringLiteral(" · "));
    }
    auto* sub = textLabel(subtitle, row, "pickerSubtitle", true);
    texts->addWidget(sub);
    h->addLayout(texts, 1);
    if (loading) {
      auto* bar = progressBar(row, progressOf(model.id));
      bar->setFixedWidth(48);
      h->addWidget(bar);
      trackProgress(model.id, bar, sub);
    } else if (!model.isDownloaded) {
      auto* button = new QPushButton(QStringLiteral("\u2193 ") + l.imageStudioDownload(), row);
      button->setObjectName(QStringLiteral("pickerDownload_") + model.id);
      button->setFlat(true);
      connect(button, &QPushButton::clicked, this,
              [this, model] { platform::detach(download(model), "image model download"); });
      h->addWidget(button);
    }
    // Only a downloaded model is chosen; a downloading one is greyed and does nothing.
    row->setEnabled(model.isDownloaded || !loading);
    if (model.isDownloaded) row->activate = [this, model] { platform::detach(choose(model), "choose model"); };
    row->menu = [this, model](QPoint at) { showRowMenu(model, at); };
    column->addWidget(row);
  }
  keep.restore(_content);
}

// ---- the set-up list ----

ModelDownloadList::ModelDownloadList(Config config, QWidget* parent) : ImageModelView(std::move(config), parent) {
  setObjectName(QStringLiteral("imageModelDownloadList"));
  rebuild();
}

void ModelDownloadList::downloadCompleted(const QString&) {
  if (_config.refresh) platform::detach(_config.refresh(), "studio refresh");
}

void ModelDownloadList::rebuild() {
  const auto& l = AppLocalizations::current();
  const FocusKeeper keep(this);
  _parts.clear();
  QVBoxLayout* column = replaceRebuiltContent(_body, _content, 10);
  if (_config.models.isEmpty()) {
    auto* none = textLabel(l.imageStudioNoModels(), _content, "downloadListEmpty");
    none->setAlignment(Qt::AlignCenter);
    column->addStretch(1);
    column->addWidget(none);
    column->addStretch(1);
    return;
  }
  auto* heading = textLabel(l.imageStudioDownloadHeading(), _content, "downloadHeading");
  heading->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  column->addWidget(heading);
  column->addWidget(textLabel(l.imageStudioDownloadNote(), _content, "downloadNote", true));
  for (const LocalModel& model : _config.models) {
    auto* card = new ModelRow(_content);
    card->setObjectName(QStringLiteral("downloadCard_") + model.id);
    card->setCursor(Qt::ArrowCursor);
    card->setStyleSheet(
        QStringLiteral("QFrame#downloadCard_%1{border:1px solid palette(mid);border-radius:12px;}").arg(model.id));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(14, 12, 14, 12);
    auto* top = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->addWidget(textLabel(model.name, card, "downloadName"));
    texts->addWidget(textLabel(studio_estimates::sizeText(model.sizeBytes) + QStringLiteral(" · ") + model.license,
                               card, "downloadDetails", true));
    top->addLayout(texts, 1);
    v->addLayout(top);
    if (_downloading.contains(model.id)) {
      auto* bar = progressBar(card, progressOf(model.id));
      auto* label = textLabel(l.imageStudioDownloading(progressOf(model.id)), card, "downloadPercent", true);
      v->addWidget(bar);
      v->addWidget(label);
      trackProgress(model.id, bar, label);
    } else {
      auto* button = new QPushButton(QStringLiteral("\u2193 ") + l.imageStudioDownload(), card);
      button->setObjectName(QStringLiteral("download_") + model.id);
      // Enter presses it too where the list is no dialog's (the shell's pane).
      button->setAutoDefault(true);
      connect(button, &QPushButton::clicked, this,
              [this, model] { platform::detach(download(model), "image model download"); });
      top->addWidget(button, 0, Qt::AlignVCenter);
    }
    card->menu = [this, model](QPoint at) { showRowMenu(model, at); };
    column->addWidget(card);
  }
  keep.restore(_content);
}

}  // namespace corvelle::app
