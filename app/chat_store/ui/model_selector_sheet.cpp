/*
 * Shows a popup for choosing a model and carries out the choice. ModelPickerSession::open() shows
 * a spinner while gather() loads the first data and hands it to ModelSelectorSheet; the online
 * rows follow in a second step. The sheet only draws _data filtered by _query and reports clicks
 * through onSelect and onRetryOnline, and the session's handleSelect() turns a row id into a
 * screen, a model load or a setting. The session belongs to its dialog, so its coroutines test a
 * QPointer before touching it after a wait, and work that outlasts the popup uses copies.
 */
#include "chat_store/ui/model_selector_sheet.h"

#include "chat_session/session_state.h"
#include "chat_store/ui/add_model_sheet.h"
#include "cloud_providers/ui/cloud_ai_config_screen.h"
#include "l10n/localization.h"
#include "model_library/ui/screen_local_models.h"
#include "platform/detach.h"
#include "servers/ui/ollama_models_settings.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "servers/ui/start_aligned_labels.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

// Makes a plain widget clickable. It is a child of the widget and so goes when the widget goes,
// and it returns false to let the release event travel on. Labels inside a row ignore mouse
// events, which therefore reach the row and its filter.
class ClickFilter : public QObject {
 public:
  ClickFilter(QWidget* target, std::function<void()> action) : QObject(target), _action(std::move(action)) {
    target->installEventFilter(this);
    target->setCursor(Qt::PointingHandCursor);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease) _action();
    return false;
  }

 private:
  std::function<void()> _action;
};

QLabel* avatar(const QColor& color, const std::optional<FamilyMark>& mark, QWidget* parent) {
  auto* a = new QLabel(parent);
  a->setFixedSize(34, 34);
  a->setAlignment(Qt::AlignCenter);
  // name() leaves alpha out, so a fully transparent colour would come out solid; it is replaced by
  // a dark blue.
  const QColor fill = color.alpha() == 0 ? QColor(0x28, 0x35, 0x93) : color;
  a->setStyleSheet(QStringLiteral("background:%1;border-radius:8px;color:white;font-weight:bold;").arg(fill.name()));
  // An SVG wins over a letter, and a row with neither gets a diamond.
  if (mark && !mark->svgResource.isEmpty()) {
    QPixmap pix(20, 20);
    pix.fill(Qt::transparent);
    QSvgRenderer renderer(mark->svgResource);
    QPainter painter(&pix);
    renderer.render(&painter);
    if (mark->tintWhite) {
      // SourceIn keeps the transparency of the drawn mark and replaces its colours with white, so
      // only the shape remains.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(pix.rect(), Qt::white);
    }
    painter.end();
    a->setPixmap(pix);
  } else if (mark && !mark->letter.isEmpty()) {
    a->setText(mark->letter);
  } else {
    a->setText(QStringLiteral("◆"));
  }
  return a;
}

QLabel* badge(const QString& text, const QString& bg, const QString& fg, QWidget* parent) {
  auto* b = new QLabel(text, parent);
  b->setStyleSheet(
      QStringLiteral("background:%1;color:%2;border-radius:4px;padding:0 4px;font-size:10px;").arg(bg, fg));
  return b;
}

}  // namespace

// ---- View -------------------------------------------------------------------------------

ModelSelectorSheet::ModelSelectorSheet(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("modelSelectorSheet"));
  auto* column = new QVBoxLayout(this);
  auto* handle = new QFrame(this);
  handle->setFixedSize(40, 4);
  handle->setStyleSheet(QStringLiteral("background:palette(mid);border-radius:2px;"));
  column->addWidget(handle, 0, Qt::AlignHCenter);
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("modelSearchField"));
  _search->setPlaceholderText(QStringLiteral("🔍  ") + AppLocalizations::current().localModelsSearchHint());
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& t) {
    _query = t.toLower();
    rebuild();
  });
  column->addWidget(_search);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  column->addWidget(_scroll, 1);
  rebuild();
}

void ModelSelectorSheet::setData(const ModelSelectorData& data) {
  _data = data;
  rebuild();
}

// Goes through the field, so its textChanged signal does the filtering. Setting the text that is
// already there emits nothing and rebuilds nothing.
void ModelSelectorSheet::setQuery(const QString& text) { _search->setText(text); }

void ModelSelectorSheet::focusSearch() { _search->setFocus(Qt::PopupFocusReason); }

// Builds the whole list anew from _data and _query. Beside the widgets it records in _shown what
// was placed, in order: headings as "# " plus text, rows by id, the active row as "active:" plus
// id and the retry row as "retry". Dividers and the loading bar leave no entry.
void ModelSelectorSheet::rebuild() {
  _shown.clear();
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setSpacing(4);
  auto heading = [&](const QString& text, bool primary = false) {
    auto* h = new QLabel(text, body);
    h->setStyleSheet(primary ? QStringLiteral("font-weight:bold;color:palette(highlight);margin-top:6px;")
                             : QStringLiteral("font-weight:bold;color:grey;margin-top:6px;"));
    column->addWidget(h);
    _shown << QStringLiteral("# ") + text;
  };
  auto divider = [&]() {
    auto* line = new QFrame(body);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
  };
  // Action rows pass whatever the query is, so their section keeps its heading even if no model
  // matches. An empty query is contained in every label; "tiny" keeps "My Tiny Model".
  auto filtered = [&](const QList<ModelRow>& rows) {
    QList<ModelRow> out;
    for (const auto& r : rows)
      if (r.isAction || r.label.toLower().contains(_query)) out << r;
    return out;
  };
  auto addRow = [&](const ModelRow& row) {
    _shown << row.id;
    auto* w = new QFrame(body);
    w->setObjectName(row.isAction ? QStringLiteral("actionRow") : QStringLiteral("modelRow"));
    w->setProperty("rowId", row.id);
    auto* layout = new QHBoxLayout(w);
    if (row.isAction) {
      w->setStyleSheet(
          QStringLiteral("#actionRow{border:1px solid palette(link);border-radius:8px;}"
                         "#actionRow QLabel{color:palette(link);}"));
      const bool settings = row.id.contains(QLatin1String("configure")) || row.id.contains(QLatin1String("cloud_ai"));
      layout->addWidget(new QLabel(settings ? QStringLiteral("⚙") : QStringLiteral("＋"), w));
      layout->addWidget(new QLabel(row.label, w), 1);
    } else {
      layout->addWidget(avatar(row.color, row.icon, w));
      auto* texts = new QVBoxLayout();
      auto* title = new QLabel(row.label, w);
      title->setTextFormat(Qt::PlainText);
      title->setStyleSheet(QStringLiteral("font-weight:600;"));
      texts->addWidget(title);
      if (row.subtitle || row.formatLabel || row.isReasoning || row.isGpu || row.supportsVision) {
        auto* line = new QHBoxLayout();
        if (row.subtitle) {
          auto* s = new QLabel(*row.subtitle, w);
          s->setTextFormat(Qt::PlainText);
          s->setStyleSheet(QStringLiteral("font-size:11px;color:grey;"));
          line->addWidget(s);
        }
        if (row.formatLabel)
          line->addWidget(
              badge(*row.formatLabel, QStringLiteral("rgba(136,136,136,51)"), QStringLiteral("#AAAAAA"), w));
        if (row.isReasoning)
          line->addWidget(badge(AppLocalizations::current().serversPickerReasoning(),
                                QStringLiteral("rgba(74,20,140,51)"), QStringLiteral("#CE93D8"), w));
        if (row.isGpu)
          line->addWidget(badge(AppLocalizations::current().serversPickerGpu(), QStringLiteral("rgba(230,81,0,84)"),
                                QStringLiteral("#FFCC80"), w));
        if (row.supportsVision)
          line->addWidget(badge(AppLocalizations::current().serversCapabilityVision(),
                                QStringLiteral("rgba(21,101,192,51)"), QStringLiteral("#64B5F6"), w));
        line->addStretch();
        texts->addLayout(line);
      }
      layout->addLayout(texts, 1);
    }
    // The id is copied, as row is a reference that does not last until the click. onSelect is
    // looked up at click time, so it may be assigned after the rows were built.
    new ClickFilter(w, [this, id = row.id]() {
      if (onSelect) onSelect(id);
    });
    column->addWidget(w);
  };

  // Needs both an id and a label. The query is not applied here, so the active model stays in view
  // during a search.
  const bool active = _data.activeId && _data.activeLabel;
  if (active) {
    heading(AppLocalizations::current().serversPickerActive(), true);
    auto* w = new QFrame(body);
    w->setObjectName(QStringLiteral("activeRow"));
    w->setStyleSheet(QStringLiteral("#activeRow{background:rgba(25,118,210,25);border-radius:8px;}"));
    auto* layout = new QHBoxLayout(w);
    layout->addWidget(avatar(QColor(0x19, 0x76, 0xD2), std::nullopt, w));
    auto* l = new QLabel(*_data.activeLabel, w);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("font-weight:bold;color:palette(highlight);"));
    layout->addWidget(l, 1);
    auto* dot = new QLabel(QStringLiteral("●"), w);
    dot->setStyleSheet(QStringLiteral("color:palette(highlight);"));
    layout->addWidget(dot);
    new ClickFilter(w, [this, id = *_data.activeId]() {
      if (onSelect) onSelect(id);
    });
    _shown << QStringLiteral("active:") + *_data.activeId;
    column->addWidget(w);
  }
  const auto local = filtered(_data.localRows);
  if (!local.isEmpty()) {
    if (active) divider();
    heading(AppLocalizations::current().settingsTitleLocalModels());
    for (const auto& r : local) addRow(r);
  }
  const auto cloud = filtered(_data.cloudRows);
  if (!_data.cloudRows.isEmpty() && !cloud.isEmpty()) {
    divider();
    heading(AppLocalizations::current().serversPickerCloudAi());
    for (const auto& r : cloud) addRow(r);
  }
  // The online heading appears even with no rows. Below it one of four states is drawn, tested in
  // this order: loading shows a bar, no error shows the rows, an error with onlineDefaultHost
  // offers to configure online models, and other errors offer a retry.
  divider();
  heading(AppLocalizations::current().serversPickerOnline());
  if (_data.onlineLoading) {
    auto* bar = new QProgressBar(body);
    bar->setObjectName(QStringLiteral("onlineLoading"));
    bar->setRange(0, 0);
    bar->setFixedHeight(4);
    bar->setTextVisible(false);
    column->addWidget(bar);
  } else if (!_data.onlineError) {
    for (const auto& r : filtered(_data.onlineRows)) addRow(r);
  } else if (_data.onlineDefaultHost) {
    ModelRow row = actionRow(model_row_ids::kConfigureOnline);
    row.label = AppLocalizations::current().serversPickerConfigureOnlineModels();
    addRow(row);
  } else {
    auto* w = new QFrame(body);
    w->setObjectName(QStringLiteral("retryRow"));
    auto* layout = new QHBoxLayout(w);
    auto* icon = new QLabel(QStringLiteral("☁̸"), w);
    icon->setStyleSheet(QStringLiteral("color:#D32F2F;font-size:18px;"));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout();
    auto* t = new QLabel(AppLocalizations::current().serversPickerCouldNotReach(), w);
    t->setStyleSheet(QStringLiteral("color:#D32F2F;font-weight:bold;"));
    texts->addWidget(t);
    texts->addWidget(new QLabel(AppLocalizations::current().serversPickerTapToRetry(), w));
    layout->addLayout(texts, 1);
    new ClickFilter(w, [this]() {
      if (onRetryOnline) onRetryOnline();
    });
    _shown << QStringLiteral("retry");
    column->addWidget(w);
  }
  column->addStretch();
  // A click on a row of the old body, such as the retry row, can be what started this rebuild.
  // setWidget() would delete that body at once, so it is taken out first and deleted after the
  // event is over.
  if (QWidget* old = _scroll->takeWidget()) old->deleteLater();
  _scroll->setWidget(body);
  alignLabelsToStart(body);
}

// ---- One opening -----------------------------------------------------------------------

ModelPickerSession::Openers& ModelPickerSession::openers() {
  // One set for the whole program, living until exit; the delayed actions in handleSelect() can
  // therefore keep a reference to it.
  static Openers o;
  return o;
}

ModelPickerSession::ModelPickerSession(QWidget* context, std::function<void()> setState)
    : QObject(nullptr), _context(context), _setState(std::move(setState)) {}

namespace {
QPointer<ModelPickerSession>& openSession() {
  static QPointer<ModelPickerSession> open;
  return open;
}
// When a press outside last closed the picker: that press then lands on the title that
// opened it, which must not open it again.
QElapsedTimer& lastClose() {
  static QElapsedTimer timer;
  return timer;
}
constexpr qint64 kReopenGuardMs = 300;

// Under the model title of `window`, inside the window.
QRect pickerGeometry(QWidget* window, QSize wanted) {
  if (!window) return QRect(QPoint(0, 0), wanted);
  const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
  // In a window 1000 wide and 800 high at the screen's origin, without a visible title, a wanted
  // size of 420 by 560 gives left 290 and top 48, and both fit unchanged. A visible title takes
  // precedence: the picker is then centred under it with a gap of 4.
  QPoint top = inside.topLeft() + QPoint((inside.width() - wanted.width()) / 2, 48);
  if (auto* title = window->findChild<QWidget*>(QStringLiteral("modelSelector")); title && title->isVisible())
    top = title->mapToGlobal(QPoint(title->width() / 2 - wanted.width() / 2, title->height() + 4));
  const int margin = 8;
  const int width = std::min(wanted.width(), inside.width() - 2 * margin);
  // Measured from the top edge down: in a window 500 high at the origin, bottom() is 499, so with
  // top 48 and margin 8 only 443 of 560 remain.
  const int height = std::min(wanted.height(), inside.bottom() - margin - top.y());
  const int x = std::clamp(top.x(), inside.left() + margin, inside.right() - margin - width);
  const int y =
      std::clamp(top.y(), inside.top() + margin, std::max(inside.top() + margin, inside.bottom() - margin - height));
  return QRect(x, y, width, std::max(height, 160));
}
}  // namespace

ModelPickerSession* ModelPickerSession::current() { return openSession().data(); }

// Works as a toggle: if a picker is open it is closed and null is returned, so callers must expect
// null. Null also comes back within 300 ms of a press outside; after 120 ms, for instance, the
// call is taken for that same press, after 400 ms a new picker opens.
ModelPickerSession* ModelPickerSession::open(QWidget* context, std::function<void()> setState) {
  if (ModelPickerSession* open = openSession().data(); open && open->_dialog) {
    open->_dialog->close();
    return nullptr;
  }
  if (lastClose().isValid() && lastClose().elapsed() < kReopenGuardMs) return nullptr;
  auto* session_ = new ModelPickerSession(context, std::move(setState));
  // The flag is set before the callback so that a view redrawn by it sees the new value; close()
  // sets it back in the same order.
  session().modelSelectorShown = false;
  if (session_->_setState) session_->_setState();
  QWidget* window = context ? context->window() : nullptr;
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("modelPickerDialog"));
  dialog->setWindowTitle(AppLocalizations::current().serversSelectModel());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // A popup: a press outside or Escape closes it, and it opens over its window only.
  dialog->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  dialog->setAttribute(Qt::WA_StyledBackground, true);
  dialog->setStyleSheet(
      QStringLiteral("QDialog#modelPickerDialog { background: palette(window); border: 1px solid palette(mid); }"));
  dialog->setGeometry(pickerGeometry(window, QSize(420, 560)));
  openSession() = session_;
  auto* column = new QVBoxLayout(dialog);
  session_->_stack = new QStackedWidget(dialog);
  auto* spinner = new QProgressBar(session_->_stack);
  spinner->setRange(0, 0);
  spinner->setFixedHeight(6);
  spinner->setTextVisible(false);
  auto* spinnerBox = new QWidget(session_->_stack);
  spinnerBox->setFixedHeight(80);
  auto* sb = new QVBoxLayout(spinnerBox);
  sb->addWidget(spinner);
  session_->_stack->addWidget(spinnerBox);
  session_->_sheet = new ModelSelectorSheet(session_->_stack);
  session_->_sheet->onSelect = [session_](const QString& id) { session_->handleSelect(id); };
  session_->_sheet->onRetryOnline = [session_]() { session_->retryOnline(); };
  session_->_stack->addWidget(session_->_sheet);
  column->addWidget(session_->_stack);
  session_->_dialog = dialog;
  // From here the dialog owns the session; deleting the dialog ends both.
  session_->setParent(dialog);
  connect(dialog, &QDialog::finished, session_, [session_]() { session_->close(); });
  dialog->installEventFilter(session_);
  dialog->show();
  session_->_sheet->focusSearch();
  platform::detach(session_->gather(), "model picker");
  return session_;
}

// A popup receives presses made outside it as well, with a position outside its own rect, such as
// x = -10; that is how they are recognised here.
bool ModelPickerSession::eventFilter(QObject* watched, QEvent* event) {
  // The press outside that closes the popup; the title under it then must not reopen it.
  if (watched == _dialog && event->type() == QEvent::MouseButtonPress &&
      !_dialog->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
    lastClose().start();
  if (watched == _dialog && event->type() == QEvent::Hide) {
    // A popup closed from outside is hidden without finishing: it is done all the same.
    close();
    // Hidden by a press outside: nothing else deletes it.
    if (_dialog && !_dialog->isVisible()) _dialog->deleteLater();
  }
  return QObject::eventFilter(watched, event);
}

void ModelPickerSession::close() {
  // The finished signal, the Hide event and handleSelect() can all lead here for one closing; the
  // flag and callback must run once.
  if (_closed) return;
  _closed = true;
  session().modelSelectorShown = true;
  if (_setState) _setState();
}

// A failed load is swallowed and leaves data empty: the sheet then appears with default data, and
// no online request is made.
QCoro::Task<> ModelPickerSession::gather() {
  QPointer<ModelPickerSession> self(this);
  std::optional<ModelSelectorData> data;
  try {
    auto loading = ModelPicker::loadAllModels();
    data = co_await std::move(loading);
  } catch (const std::exception&) {
  }
  // self must be tested first: if the dialog died during the wait, reading _closed would touch a
  // destroyed object. _closed covers a session that is finished but not deleted yet.
  if (!self || _closed) co_return;
  _loaded = true;
  _data = data;
  _sheet->setData(data.value_or(ModelSelectorData{}));
  _stack->setCurrentWidget(_sheet);
  _sheet->focusSearch();
  if (data) {
    auto online = loadOnlineInBackground();
    co_await std::move(online);
  }
}

// Used by gather() for the first fetch and by retryOnline() for later ones. Only the four online
// fields are overwritten, so local and cloud rows stay.
QCoro::Task<> ModelPickerSession::loadOnlineInBackground() {
  QPointer<ModelPickerSession> self(this);
  auto fetching = ModelPicker::fetchOnlineRows();
  const OnlineRowsResult result = co_await std::move(fetching);
  if (!self || _closed || !_data) co_return;
  _data->onlineRows = result.rows;
  _data->onlineLoading = false;
  _data->onlineError = result.error;
  _data->onlineDefaultHost = result.defaultHost;
  _sheet->setData(*_data);
}

// Clears the old outcome and shows the loading bar before the fetch starts. That also takes the
// retry row away, so a second fetch cannot be started from it meanwhile. Without first data there
// is nothing to update.
void ModelPickerSession::retryOnline() {
  if (_closed || !_data) return;
  _data->onlineRows.clear();
  _data->onlineLoading = true;
  _data->onlineError.reset();
  _data->onlineDefaultHost = false;
  _sheet->setData(*_data);
  platform::detach(loadOnlineInBackground(), "model picker online rows");
}

// Ends the session first, then acts. The data, callback and context are copied before that;
// close() also makes fetches still under way drop their results. Screens open in a later turn of
// the event loop, while cloud and online choices apply at once and model loads run detached.
void ModelPickerSession::handleSelect(const QString& id) {
  if (_closed) return;
  const ModelSelectorData data = _data.value_or(ModelSelectorData{});
  auto setState = _setState;
  QPointer<QWidget> context = _context;
  close();
  // This object dies with its dialog; everything below keeps its own copies.
  const ParsedModelRowId parsed = parseModelRowId(id);
  // Resolved when the action runs, not at the click: the root navigator if there is one, otherwise
  // the asking view, which may be null by then.
  auto rootOf = [context]() -> QWidget* {
    if (auto* nav = Navigator::rootNavigator()) return nav;
    return context.data();
  };
  // The zero timer lets this function reach its end and close the popup before a new screen opens;
  // with no root left the action is dropped.
  auto later = [rootOf](std::function<void(QWidget*)> action) {
    QTimer::singleShot(0, [rootOf, action]() {
      if (QWidget* root = rootOf()) action(root);
    });
  };
  auto push = [](QWidget* root, SurfaceBuilder builder) {
    // The coroutine takes its values as parameters because those are copied into its frame.
    // Captures would live in the lambda object, a temporary that is gone at the end of the
    // statement.
    platform::detach(
        [](QPointer<QWidget> r, SurfaceBuilder b) -> QCoro::Task<> {
          if (!r) co_return;
          auto pushed = Navigator::of(r).push(std::move(b));
          co_await std::move(pushed);
        }(root, std::move(builder)),
        "picker screen");
  };
  auto& o = openers();
  switch (parsed.kind) {
    case ModelRowKind::ManageLocal:
      // An opener that was installed takes precedence over the built-in screen. This holds for the
      // two cases below as well, while the add rows have no fallback and do nothing without an
      // opener.
      later([push, &o](QWidget* root) {
        if (o.manageLocal)
          o.manageLocal(root);
        else
          push(root, [](QDialog*) { return new ScreenLocalModels(false); });
      });
      break;
    case ModelRowKind::ConfigureCloud:
      later([push, &o](QWidget* root) {
        if (o.configureCloud)
          o.configureCloud(root);
        else
          push(root, [](QDialog*) { return new CloudAIConfigScreen(); });
      });
      break;
    case ModelRowKind::ConfigureOnline:
      later([push, &o](QWidget* root) {
        if (o.configureOnline)
          o.configureOnline(root);
        else
          push(root, [](QDialog*) { return new OllamaServerProfilesScreen(); });
      });
      break;
    case ModelRowKind::AddCompat:
      later([&o, setState](QWidget* root) {
        if (o.addCompat) o.addCompat(root, setState);
      });
      break;
    case ModelRowKind::AddOllama:
      later([&o, setState](QWidget* root) {
        if (o.addOllama) o.addOllama(root, setState);
      });
      break;
    case ModelRowKind::Cloud:
      ModelPicker::applyCloud(parsed, data);
      if (setState) setState();
      break;
    case ModelRowKind::Local: {
      // The names are set and announced before the load begins, not after it succeeds.
      session().currentModelDisplayName = parsed.displayName;
      session().currentModelName = parsed.modelId;
      if (setState) setState();
      platform::detach(
          [](ParsedModelRowId p, QPointer<QWidget> ctx, std::function<void()> refresh) -> QCoro::Task<> {
            QWidget* parent = ctx ? ctx->window() : nullptr;
            QPointer<QDialog> loading = new QDialog(parent);
            loading->setObjectName(QStringLiteral("loading_model_dialog"));
            loading->setWindowTitle(AppLocalizations::current().loadingModelTitle());
            loading->setModal(true);
            auto* column = new QVBoxLayout(loading);
            auto* title = new QLabel(AppLocalizations::current().loadingModelTitle(), loading);
            title->setStyleSheet(QStringLiteral("font-size:16px;font-weight:bold;"));
            auto* bar = new QProgressBar(loading);
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            QPointer<QLabel> status = new QLabel(AppLocalizations::current().serversPickerInitializing(), loading);
            status->setAlignment(Qt::AlignCenter);
            column->addWidget(title);
            column->addWidget(bar);
            column->addWidget(status);
            loading->setMinimumWidth(320);
            ModelPicker::LocalLoadHooks hooks;
            // Lives in the coroutine's frame, which lasts across the wait, so the hook may refer
            // to it.
            bool shown = false;
            hooks.onStatus = [status, loading, &shown](const QString& text) {
              // The dialog appears with the first status text, so a load that reports none never
              // shows it. The shown flag keeps a dialog the person closed from popping up again.
              if (loading && !shown) {
                loading->show();
                shown = true;
              }
              if (status) status->setText(text);
            };
            auto running = ModelPicker::loadLocalAfterSelection(p.modelId, p.format, p.displayName, hooks);
            const auto result = co_await std::move(running);
            if (loading) loading->deleteLater();
            if (refresh) refresh();
            using O = ModelPicker::LocalLoadResult::Outcome;
            // refresh has had its turn by now; only the message needs the view. An outcome other
            // than the three below is passed over in silence.
            if (!ctx) co_return;
            if (result.outcome == O::Loaded)
              showSnackBarIfPossible(
                  ctx, SnackBar{AppLocalizations::current().serversPickerLoaded(result.modelName), 2000, {}, {}});
            else if (result.outcome == O::Failed)
              showSnackBarIfPossible(
                  ctx, SnackBar{AppLocalizations::current().serversPickerLoadFailed(result.error), 5000, {}, {}});
            else if (result.outcome == O::NotFound)
              showSnackBarIfPossible(ctx, SnackBar{result.error, 5000, {}, {}});
          }(parsed, context, setState),
          "local model load");
      break;
    }
    // For this kind modelId is handed on as the path. Unlike a local row, this load shows no
    // progress dialog here and only reports its result.
    case ModelRowKind::Imported:
      platform::detach(
          [](QString path, QPointer<QWidget> ctx, std::function<void()> refresh) -> QCoro::Task<> {
            auto loading = ModelPicker::loadImported(path);
            const auto result = co_await std::move(loading);
            if (refresh) refresh();
            if (!ctx) co_return;
            using O = ModelPicker::LocalLoadResult::Outcome;
            const auto& l = AppLocalizations::current();
            if (result.outcome == O::Loaded)
              showSnackBarIfPossible(ctx, SnackBar{l.serversPickerLoaded(result.modelName), 2000, {}, {}});
            else if (result.outcome == O::Failed)
              showSnackBarIfPossible(ctx, SnackBar{l.serversPickerLoadFailed(result.error), 5000, {}, {}});
            else if (result.outcome == O::NotFound)
              showSnackBarIfPossible(ctx, SnackBar{result.error, 5000, {}, {}});
          }(parsed.modelId, context, setState),
          "imported model load");
      break;
    case ModelRowKind::Online:
      ModelPicker::applyOnline(parsed.modelId, data);
      if (setState) setState();
      break;
  }
  // Ends the session too, by way of WA_DeleteOnClose; the finished handler finds _closed set and
  // does nothing more.
  if (_dialog) _dialog->close();
}

}  // namespace corvelle::app

namespace corvelle::app {

// Fills the two openers that have no fallback, so it must run before the picker's add rows can do
// anything. The other three are left as they are, and without them handleSelect() uses its
// built-in screens.
void installModelPickerOpeners() {
  auto& o = ModelPickerSession::openers();
  o.addCompat = [](QWidget* root, std::function<void()> setState) {
    showAddCompatModelDialog(root, std::move(setState));
  };
  o.addOllama = [](QWidget* root, std::function<void()> setState) {
    platform::detach(
        [](QPointer<QWidget> r, std::function<void()> s) -> QCoro::Task<> {
          if (!r) co_return;
          auto opening = AddModelSheet::open(r, std::move(s));
          co_await std::move(opening);
        }(root, std::move(setState)),
        "add model sheet");
  };
  OllamaModelsSettings::setAddModelOpener([](QWidget* context, std::function<void()> onDismissParent) {
    platform::detach(
        [](QPointer<QWidget> c, std::function<void()> dismiss) -> QCoro::Task<> {
          if (!c) co_return;
          auto opening = AddModelSheet::open(
              c, [] {}, std::move(dismiss));
          co_await std::move(opening);
        }(context, std::move(onDismissParent)),
        "add model sheet");
  });
}

}  // namespace corvelle::app
