/*
 * Lets the person pick a model from a catalogue or type a name, then pulls it through the
 * session's Ollama server and shows the progress. The sheet keeps its state in members, and
 * rebuild() makes a new body from them for the current view, so handlers change state first and
 * rebuild after. A pull runs as a detached coroutine that may outlive the sheet; it checks a weak
 * pointer, the closed flag and a generation number before it touches the view. A separate small
 * dialog takes a typed model name and applies it as a selection without pulling anything.
 */
#include "chat_store/ui/add_model_sheet.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "servers/ollama_server_api.h"
#include "servers/server_http.h"
#include "servers/ui/start_aligned_labels.h"
#include "widgets/desktop_surfaces.h"

#include <QCoroAsyncGenerator>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Makes a plain widget clickable by watching its events from outside. The filter is a child of its
// target, so it needs no owner of its own and goes when the card or row is deleted. Labels inside
// the target ignore mouse events, so a release over them is passed up and reaches the filter too.
class ClickFilter : public QObject {
 public:
  ClickFilter(QWidget* target, std::function<void()> action) : QObject(target), _action(std::move(action)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // The action often ends in rebuild(), which replaces the view that holds the target. That
    // works because rebuild() uses deleteLater(): the target and this filter must still exist when
    // the action returns, since the event goes on to the target afterwards.
    if (e->type() == QEvent::MouseButtonRelease) _action();
    return false;
  }

 private:
  std::function<void()> _action;
};

QLabel* label(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// Gives the style sheet of one capability badge. For example "code" in the light table gives
// background #FFF3E0 with text #E65100. A capability found in neither table still gets a readable
// badge, as it falls back to palette colours that follow the theme.
QString capabilityStyle(const QString& capability, bool dark) {
  static const QHash<QString, QPair<QString, QString>> light{{"general", {"#E8F5E9", "#2E7D32"}},
                                                             {"code", {"#FFF3E0", "#E65100"}},
                                                             {"tools", {"#E3F2FD", "#1565C0"}},
                                                             {"vision", {"#F3E5F5", "#7B1FA2"}},
                                                             {"reasoning", {"#EDE7F6", "#512DA8"}}};
  static const QHash<QString, QPair<QString, QString>> darkColors{{"general", {"#2D4A2D", "#7EC87E"}},
                                                                  {"code", {"#4A3A2D", "#C8A87E"}},
                                                                  {"tools", {"#2D3A4A", "#7EAEC8"}},
                                                                  {"vision", {"#4A2D4A", "#C87EC8"}},
                                                                  {"reasoning", {"#3A2D4A", "#A87EC8"}}};
  const auto& table = dark ? darkColors : light;
  const auto colors = table.value(capability, {QStringLiteral("palette(midlight)"), QStringLiteral("palette(text)")});
  return QStringLiteral("background:%1;color:%2;border-radius:6px;padding:1px 6px;font-size:10px;")
      .arg(colors.first, colors.second);
}

// Asks in a modal box before a model is pulled by typed name. exec() runs a nested event loop, so
// other events are handled while the box is open. Only a click on the add button gives true;
// cancelling or pressing Escape gives false.
bool askCustomPull(QWidget* parent, const QString& name) {
  QMessageBox box(parent);
  box.setWindowTitle(AppLocalizations::current().modelDialogAddAssuranceTitle(name));
  box.setText(AppLocalizations::current().modelDialogAddAssuranceTitle(name));
  box.setInformativeText(AppLocalizations::current().modelDialogAddAssuranceDescription(name));
  box.addButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), QMessageBox::RejectRole);
  auto* add = box.addButton(AppLocalizations::current().modelDialogAddAssuranceAdd(), QMessageBox::AcceptRole);
  box.exec();
  return box.clickedButton() == add;
}

}  // namespace

// Builds only the frame with an empty scroll area. The content comes from the first rebuild(),
// which open() calls once the installed names and the failure flag are set, so code that
// constructs the sheet directly has to call rebuild() itself.
AddModelSheet::AddModelSheet(QWidget* parent, std::function<void()> setState, std::function<void()> onDismissParent)
    : QDialog(parent), _setState(std::move(setState)), _onDismissParent(std::move(onDismissParent)) {
  setObjectName(QStringLiteral("addModelSheet"));
  setWindowTitle(AppLocalizations::current().serversAddModel());
  setMaximumSize(500, 600);
  resize(500, 600);
  // The question is held in a member so that it can be replaced. An empty function counts as a
  // refusal: tapCustomPull() then starts no pull.
  confirmCustomPull = &askCustomPull;
  auto* column = new QVBoxLayout(this);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  column->addWidget(_scroll);
}

// Fetches the installed names first and shows the sheet afterwards, so the cards are marked
// correctly from the start. The result is null when the context widget went away during the
// request. The sheet deletes itself on closing, so a caller that keeps the returned pointer should
// guard it.
QCoro::Task<AddModelSheet*> AddModelSheet::open(QWidget* context, std::function<void()> setState,
                                                std::function<void()> onDismissParent) {
  QPointer<QWidget> ctx(context);
  QStringList installed;
  bool failed = false;
  try {
    auto api = OllamaServerApi::forSession();
    // Having no server is turned into an exception so that it takes the same path as a failed
    // request. The sheet opens in both cases, with a warning and an empty installed list.
    if (!api) throw std::runtime_error("no server");
    auto listing = api->listModelNames(ollamaRequestTimeout());
    const auto models = co_await std::move(listing);
    // Names are stored as withoutLatest() gives them. tapCustomPull() puts the typed name through
    // the same function, so the two can be compared as plain strings.
    for (const auto& m : models) installed << withoutLatest(m.name);
  } catch (const std::exception&) {
    failed = true;
  }
  // The context may have been destroyed while the list was loading, and its window is needed as
  // the parent.
  if (!ctx) co_return nullptr;
  auto* sheet = new AddModelSheet(ctx->window(), std::move(setState), std::move(onDismissParent));
  sheet->_installed = installed;
  sheet->_listFailed = failed;
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->rebuild();
  sheet->show();
  co_return sheet;
}

// Closing a visible dialog leads here through reject(), so the close button, Escape and close()
// from code all stop the updates in this one place. The flag is set before the base call so that a
// rebuild() during closing does nothing.
void AddModelSheet::done(int result) {
  _closed = true;
  ++_generation;  // every running pull ignores what still arrives
  QDialog::done(result);
}

void AddModelSheet::setSearchText(const QString& text) {
  // With a field on screen the text goes through it, and its textChanged handler updates the
  // search and queues the rebuild. Without a field, or when the text is already the same, the
  // search is set directly below.
  if (_searchField && _searchField->text() != text) {
    _searchField->setText(text);
    return;
  }
  _search = text.trimmed();
  rebuild();
}

void AddModelSheet::tapCard(const OllamaCatalogModel& model) {
  // A tap on an installed model does nothing, so the size view is reached only for models that are
  // not installed yet.
  if (isCatalogueModelInstalled(model, _installed)) return;
  _selectedModel = model;
  // The default size is chosen in advance, so the download button can be used without picking a
  // row first.
  _selectedVariant = model.defaultVariant();
  _view = View::sizeChoice;
  rebuild();
}

void AddModelSheet::backToCatalogue() {
  _view = View::catalogue;
  rebuild();
}

void AddModelSheet::selectVariant(const OllamaModelVariant& variant) {
  _selectedVariant = variant;
  rebuild();
}

// Pulls a model by the typed name. The cheap local check for an installed model comes first, then
// the registry is asked, and the person is asked to confirm only when the registry knows the name.
// Every other outcome sets an error that the catalogue view shows.
QCoro::Task<> AddModelSheet::tapCustomPull() {
  QPointer<AddModelSheet> self(this);
  // The name is copied before the wait, so typing on in the search field does not change which
  // model is checked and confirmed.
  const QString name = withoutLatest(_search);
  // A pull by name must not show or retry a catalogue size picked before going back.
  _selectedModel.reset();
  _selectedVariant.reset();
  if (_installed.contains(name)) {
    _error = AppLocalizations::current().serversAddAlreadyExists();
    rebuild();
    co_return;
  }
  auto checking = checkOllamaRegistry(name);
  const RegistryCheck check = co_await std::move(checking);
  // The sheet may have been closed or deleted during the wait. The pointer is tested first because
  // the flag is a member of the sheet.
  if (!self || _closed) co_return;
  switch (check) {
    case RegistryCheck::Found:
      if (confirmCustomPull && confirmCustomPull(this, name)) startPull(name);
      co_return;
    case RegistryCheck::RateLimited:
      _error = AppLocalizations::current().settingsHostInvalid(QStringLiteral("ratelimit"));
      break;
    case RegistryCheck::NotFound:
      _error = AppLocalizations::current().serversAddNotOnRegistry();
      break;
    case RegistryCheck::Failed:
      _error = AppLocalizations::current().settingsHostInvalid(QStringLiteral("other"));
      break;
  }
  rebuild();
}

// Starts a pull, or starts it again after a failure. All state is reset before runPull() is
// called, because that coroutine runs at once up to its first wait: without a server it sets the
// error straight away, and a later reset would wipe it out.
void AddModelSheet::startPull(const QString& name) {
  _view = View::downloading;
  _progress.reset();
  _status.clear();
  _completed = _total = 0;
  _error.reset();
  _closed = false;
  _pulledName = name;
  // The new number silences earlier pulls. If the counter goes from 4 to 5, a pull started with 4
  // no longer counts as live and stops at its next line.
  const int generation = ++_generation;
  rebuild();
  platform::detach(runPull(name, generation), "model pull");
}

// Reads the pull's progress lines and copies each one into the state of the view. The parameters
// are taken by value because the coroutine goes on after startPull() has returned, when references
// to the caller's strings could be dangling.
QCoro::Task<> AddModelSheet::runPull(QString name, int generation) {
  QPointer<AddModelSheet> self(this);
  // Tells whether this pull may still touch the sheet. The order of the tests matters: the pointer
  // must be valid before the members are read.
  auto live = [self, generation]() { return self && !self->_closed && self->_generation == generation; };
  auto api = OllamaServerApi::forSession();
  if (!api) {
    if (live()) {
      _error = AppLocalizations::current().modelDialogAddDownloadFailed();
      rebuild();
    }
    co_return;
  }
  // Failures while connecting and while reading both end in the handler below. It shows the error
  // with a retry button if the sheet still shows this pull, and otherwise ends quietly.
  try {
    auto stream = api->pull(name, ollamaRequestTimeout());
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      // A line for a closed sheet ends the pull: leaving the loop drops the connection.
      if (!live()) co_return;
      // The reference is used only before the iterator advances, since the next step may replace
      // the line.
      const auto& line = *it;
      const PullStatus status = pullStatus(line.status, line.completed, line.total);
      // The fraction drives the bar and may be absent, while the raw byte counts are kept apart
      // for the text beside the status.
      _progress = status.fraction;
      _status = status.text;
      _completed = line.completed;
      _total = line.total;
      rebuild();
      co_await ++it;
    }
  } catch (const std::exception&) {
    if (live()) {
      _error = AppLocalizations::current().modelDialogAddDownloadFailed();
      rebuild();
    }
    co_return;
  }
  if (!live()) co_return;
  // The end of the stream alone is not reported as success. The result of this step decides
  // between the success and the failure message; the sheet closes in either case.
  auto completing = completeOllamaPull(name);
  const bool found = co_await std::move(completing);
  if (_setState) _setState();
  // The parent and the callback are read before close(), because the sheet deletes itself on
  // closing. After that the sheet closes first, then the parent is dismissed, and the message
  // appears last on the parent window.
  QWidget* host = self ? self->parentWidget() : nullptr;
  auto onDismiss = self ? self->_onDismissParent : std::function<void()>{};
  if (self) {
    Q_EMIT self->finishedPull(found);
    self->close();
  }
  if (onDismiss) onDismiss();
  if (host)
    showSnackBarIfPossible(host, SnackBar{found ? AppLocalizations::current().modelDialogAddDownloadSuccess()
                                                : AppLocalizations::current().serversAddDownloadFailedSnack(),
                                          4000,
                                          {},
                                          {}});
}

void AddModelSheet::cancelDownload() {
  // The callback is copied first because closing the sheet lets it be deleted. The catalogue's
  // close button uses this method too, so leaving from there also dismisses the parent.
  auto onDismiss = _onDismissParent;
  close();
  if (onDismiss) onDismiss();
}

// Replaces the whole body with a new one for the current view. Widgets from an earlier body must
// not be kept across this call, so the builders set the search field pointer afresh: the catalogue
// to its new field, the other views to null.
void AddModelSheet::rebuild() {
  if (_closed) return;
  QWidget* body = nullptr;
  switch (_view) {
    case View::catalogue:
      body = buildCatalogue();
      break;
    case View::sizeChoice:
      body = buildSizeChoice();
      break;
    case View::downloading:
      body = buildDownloading();
      break;
  }
  // The old body is taken out before the new one is set, as setWidget() would delete it at once.
  // It often holds the button or card whose click is being handled, so its deletion has to wait
  // for the event loop.
  if (QWidget* old = _scroll->takeWidget()) old->deleteLater();
  _scroll->setWidget(body);
  alignLabelsToStart(body);
}

QWidget* AddModelSheet::buildCatalogue() {
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("catalogueView"));
  auto* column = new QVBoxLayout(body);
  auto* head = new QHBoxLayout();
  head->addWidget(
      label(AppLocalizations::current().serversAddModel(), body, QStringLiteral("font-size:18px;font-weight:bold;")),
      1);
  auto* close = new QPushButton(QStringLiteral("✕"), body);
  close->setObjectName(QStringLiteral("closeButton"));
  close->setFlat(true);
  connect(close, &QPushButton::clicked, this, [this]() { cancelDownload(); });
  head->addWidget(close);
  column->addLayout(head);
  // The text is passed in before the signal is connected, so filling the new field does not
  // trigger another rebuild.
  _searchField = new QLineEdit(_search, body);
  _searchField->setObjectName(QStringLiteral("searchField"));
  _searchField->setPlaceholderText(QStringLiteral("🔍  ") + AppLocalizations::current().serversAddSearchHint());
  // The search is updated at once, but the rebuild is queued with the sheet as context, so it is
  // dropped if the sheet is destroyed first. The cursor position is read from the old field and
  // set on the new one, so typing can go on in the middle of a word.
  connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& t) {
    _search = t.trimmed();
    // Rebuilding would take the field away under the cursor: refresh the list after it.
    QMetaObject::invokeMethod(
        this,
        [this]() {
          const int cursor = _searchField ? _searchField->cursorPosition() : 0;
          rebuild();
          // By the time the queued call runs, another view may be showing, and then there is no
          // field to focus.
          if (_searchField) {
            _searchField->setFocus();
            _searchField->setCursorPosition(cursor);
          }
        },
        Qt::QueuedConnection);
  });
  column->addWidget(_searchField);
  if (_listFailed)
    column->addWidget(label(QStringLiteral("⚠  ") + AppLocalizations::current().serversAddCouldNotConnect(), body,
                            QStringLiteral("background:#FFF8E1;color:#8D6E00;border-radius:6px;padding:6px;")));
  if (_error) column->addWidget(label(*_error, body, QStringLiteral("color:#D32F2F;font-size:12px;")));
  const auto shown = catalogueMatches(_search);
  if (showsCustomPull(_search)) {
    auto* tile = new QFrame(body);
    tile->setObjectName(QStringLiteral("customPullTile"));
    tile->setFrameShape(QFrame::StyledPanel);
    auto* t = new QHBoxLayout(tile);
    t->addWidget(label(QStringLiteral("⬇"), tile));
    t->addWidget(label(AppLocalizations::current().serversAddPullCustom(_search), tile), 1);
    t->addWidget(label(tile->layoutDirection() == Qt::RightToLeft ? QStringLiteral("←") : QStringLiteral("→"), tile));
    new ClickFilter(tile, [this]() { platform::detach(tapCustomPull(), "custom pull"); });
    column->addWidget(tile);
  }
  if (_search.isEmpty() && !shown.isEmpty())
    column->addWidget(label(AppLocalizations::current().serversAddPopularModels(), body,
                            QStringLiteral("font-weight:bold;color:grey;")));
  // The theme is judged by the window colour on a scale of 0 to 255: a #202020 window has
  // lightness 32 and counts as dark, #F0F0F0 has 240 and counts as light.
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  for (const auto& model : shown) {
    const bool installed = isCatalogueModelInstalled(model, _installed);
    auto* card = new QFrame(body);
    card->setObjectName(QStringLiteral("catalogueCard"));
    card->setProperty("modelName", model.name);
    card->setFrameShape(QFrame::StyledPanel);
    auto* c = new QVBoxLayout(card);
    auto* top = new QHBoxLayout();
    top->addWidget(label(model.displayName + (installed ? QStringLiteral("  ✔") : QString()), card,
                         QStringLiteral("font-weight:bold;")),
                   1);
    top->addWidget(
        label(model.defaultSize(), card,
              QStringLiteral("background:palette(midlight);border-radius:8px;padding:1px 8px;font-size:11px;")));
    c->addLayout(top);
    auto* d = new QLabel(card);
    // The description is cut to one line of 420 pixels to fit the 500-pixel sheet. The size view
    // shows it in full.
    d->setText(d->fontMetrics().elidedText(model.description, Qt::ElideRight, 420));
    d->setStyleSheet(QStringLiteral("color:grey;font-size:11px;"));
    c->addWidget(d);
    auto* badges = new QHBoxLayout();
    for (const auto& cap : model.capabilities) {
      auto* b = new QLabel(cap, card);
      b->setStyleSheet(capabilityStyle(cap, dark));
      badges->addWidget(b);
    }
    badges->addStretch();
    c->addLayout(badges);
    // The model is captured by value, since the list of matches is local to this method and gone
    // by the time of a tap.
    new ClickFilter(card, [this, model]() { tapCard(model); });
    column->addWidget(card);
  }
  column->addStretch();
  return body;
}

QWidget* AddModelSheet::buildSizeChoice() {
  // This view has no search field, and the old one is deleted soon. Clearing the pointer makes
  // setSearchText() and a queued refresh skip it.
  _searchField = nullptr;
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("sizeChoiceView"));
  auto* column = new QVBoxLayout(body);
  // The back arrow points against the reading direction, so it is mirrored for right-to-left
  // layouts.
  auto* back =
      new QPushButton(body->layoutDirection() == Qt::RightToLeft ? QStringLiteral("→") : QStringLiteral("←"), body);
  back->setObjectName(QStringLiteral("backButton"));
  back->setFlat(true);
  connect(back, &QPushButton::clicked, this, [this]() { backToCatalogue(); });
  column->addWidget(back, 0, Qt::AlignLeft);
  // Without a selected model there is nothing to list, so only the way back is offered.
  if (!_selectedModel) return body;
  column->addWidget(label(_selectedModel->displayName, body, QStringLiteral("font-size:18px;font-weight:bold;")));
  column->addWidget(label(_selectedModel->description, body, QStringLiteral("color:grey;")));
  column->addWidget(
      label(AppLocalizations::current().serversAddChooseSize(), body, QStringLiteral("font-weight:bold;")));
  for (const auto& v : _selectedModel->variants) {
    const bool chosen = _selectedVariant && _selectedVariant->tag == v.tag;
    auto* row = new QFrame(body);
    row->setObjectName(QStringLiteral("variantRow"));
    // The selector by object name keeps the border on the row itself; a plain border rule would
    // also apply to the labels inside it.
    row->setStyleSheet(chosen ? QStringLiteral("#variantRow{border:2px solid palette(highlight);border-radius:8px;"
                                               "background:rgba(25,118,210,20);}")
                              : QStringLiteral("#variantRow{border:1px solid palette(mid);border-radius:8px;}"));
    auto* r = new QVBoxLayout(row);
    auto* top = new QHBoxLayout();
    top->addWidget(label(v.tag.toUpper(), row, QStringLiteral("font-weight:bold;")));
    if (v.recommended)
      top->addWidget(label(AppLocalizations::current().serversAddRecommended(), row,
                           QStringLiteral("color:#2E7D32;font-size:11px;")));
    top->addStretch();
    top->addWidget(label(v.size, row));
    r->addLayout(top);
    if (v.description) r->addWidget(label(*v.description, row, QStringLiteral("color:grey;font-size:11px;")));
    new ClickFilter(row, [this, v]() { selectVariant(v); });
    column->addWidget(row);
  }
  auto* download = new QPushButton(body);
  download->setObjectName(QStringLiteral("downloadButton"));
  if (_selectedVariant) {
    download->setText(AppLocalizations::current().serversAddDownloadVariant(
        _selectedModel->displayName, _selectedVariant->tag.toUpper(), _selectedVariant->size));
    // The full name is fixed when the button is built. It stays current because selectVariant()
    // rebuilds the view, and with it the button, after every choice.
    const QString full = _selectedModel->fullName(*_selectedVariant);
    connect(download, &QPushButton::clicked, this, [this, full]() { startPull(full); });
  } else {
    download->setText(AppLocalizations::current().serversAddSelectSize());
    download->setEnabled(false);
  }
  column->addWidget(download);
  column->addStretch();
  return body;
}

QWidget* AddModelSheet::buildDownloading() {
  _searchField = nullptr;
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("downloadingView"));
  auto* column = new QVBoxLayout(body);
  // A catalogue pull shows the model's display name. tapCustomPull() clears the selection, so a
  // pull by name shows the search text and no size.
  const QString name = _selectedModel ? _selectedModel->displayName : _search;
  const QString title = _selectedVariant
                            ? AppLocalizations::current().serversAddDownloadingVariant(name, _selectedVariant->tag)
                            : AppLocalizations::current().serversAddDownloading(name);
  column->addWidget(label(title, body, QStringLiteral("font-size:16px;font-weight:bold;")));
  if (_selectedVariant) column->addWidget(label(_selectedVariant->size, body, QStringLiteral("color:grey;")));
  auto* bar = new QProgressBar(body);
  bar->setObjectName(QStringLiteral("pullProgress"));
  bar->setFixedHeight(8);
  bar->setTextVisible(false);
  if (_progress) {
    bar->setRange(0, 1000);
    // The bar counts in thousandths so that it moves smoothly; the value is cut, not rounded: a
    // fraction of 0.4567 gives 456.
    bar->setValue(int(*_progress * 1000));
  } else {
    // A range of 0 to 0 makes Qt show a busy bar, used as long as no fraction is known, as right
    // after startPull().
    bar->setRange(0, 0);
  }
  column->addWidget(bar);
  auto* row = new QHBoxLayout();
  auto* status = label(_status.isEmpty() ? AppLocalizations::current().serversAddPreparing() : _status, body);
  status->setObjectName(QStringLiteral("pullStatus"));
  row->addWidget(status, 1);
  // Byte counts appear only once a total is known, so steps without sizes show just their status
  // text.
  if (_total > 0)
    row->addWidget(label(formatPullBytes(_completed) + QStringLiteral(" / ") + formatPullBytes(_total), body));
  column->addLayout(row);
  if (_error) {
    column->addWidget(label(*_error, body, QStringLiteral("color:#D32F2F;font-size:13px;")));
    auto* retry = new QPushButton(AppLocalizations::current().localModelsRetry(), body);
    retry->setObjectName(QStringLiteral("retryButton"));
    connect(retry, &QPushButton::clicked, this, [this]() {
      // The name is put together again by the kind of pull: model and size for a catalogue pull,
      // the search text for a pull by name.
      startPull(_selectedModel && _selectedVariant ? _selectedModel->fullName(*_selectedVariant)
                                                   : withoutLatest(_search));
    });
    column->addWidget(retry);
  }
  auto* cancel = new QPushButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), body);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  connect(cancel, &QPushButton::clicked, this, [this]() { cancelDownload(); });
  column->addWidget(cancel);
  column->addStretch();
  return body;
}

// Lets the person type a model name for selection, starting with the current one if there is one.
// The dialog is shown without blocking and deletes itself on closing, so this function returns
// before anything has been chosen.
void showAddCompatModelDialog(QWidget* context, std::function<void()> setState) {
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("addCompatModelDialog"));
  dialog->setWindowTitle(AppLocalizations::current().serversEnterModelNameTitle());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(label(AppLocalizations::current().serversEnterModelNameTitle(), dialog,
                          QStringLiteral("font-size:16px;font-weight:bold;")));
  column->addWidget(
      label(AppLocalizations::current().serversEnterModelNameText(), dialog, QStringLiteral("font-size:13px;")));
  column->addWidget(label(AppLocalizations::current().serversEnterModelNameExamples(), dialog,
                          QStringLiteral("font-size:12px;color:grey;")));
  auto* field = new QLineEdit(session().currentModelName.value_or(QString()), dialog);
  field->setObjectName(QStringLiteral("modelIdField"));
  field->setPlaceholderText(AppLocalizations::current().serversEnterModelNameHint());
  column->addWidget(field);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), QDialogButtonBox::RejectRole);
  auto* select = buttons->addButton(AppLocalizations::current().serversSelect(), QDialogButtonBox::AcceptRole);
  select->setObjectName(QStringLiteral("selectButton"));
  // Everything is captured by value because the handler runs after this function has returned.
  // When the name is not accepted, the dialog stays open with the text kept; otherwise the
  // caller's state is refreshed before the dialog closes.
  auto apply = [dialog, field, setState]() {
    if (!applyCompatModelSelection(field->text())) return;
    if (setState) setState();
    dialog->accept();
  };
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, apply);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(field, &QLineEdit::returnPressed, dialog, apply);
  column->addWidget(buttons);
  field->setFocus();
  alignLabelsToStart(dialog);
  dialog->show();
}

}  // namespace corvelle::app
