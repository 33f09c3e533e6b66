/*
 * Builds the settings page that shows a server's models and lets the person choose, inspect,
 * delete or unload them. The state sits in fields such as _loading, _error, _models, _compatMode
 * and _loaded; coroutines change these and then call rebuild(), which discards the old body and
 * makes a new one from them. A load has two stages: the model list, fetched the Ollama or the
 * OpenAI-compatible way, then a probe for remote management that leads on to the loaded models.
 * Clicks start the coroutines through platform::detach, so the widget can go away while one waits,
 * and a QPointer is tested after waiting.
 */
#include "servers/ui/ollama_models_settings.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "servers/openai_compatible_client.h"
#include "servers/server_http.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "servers/ui/start_aligned_labels.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using platform::Preferences;

namespace {

// One opener for the whole process, shared by the instances of this page. It is empty until
// setAddModelOpener runs, and the add button does nothing until then.
OllamaModelsSettings::AddModelOpener& addModelOpener() {
  static OllamaModelsSettings::AddModelOpener opener;
  return opener;
}

// Labels wrap by default because translated texts vary in length; callers that need one line
// switch wrapping off again. Empty name and style arguments leave the label's defaults alone.
QLabel* label(const QString& text, QWidget* parent, const QString& name = {}, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  if (!name.isEmpty()) l->setObjectName(name);
  if (!style.isEmpty()) l->setStyleSheet(style);
  l->setWordWrap(true);
  return l;
}

// The colour is used twice, as text colour and split into its parts for fill and border, so it
// must be a form QColor can read. "#1976D2" gives 25, 118 and 210; alpha 38 of 255 makes a fill of
// about 15 percent and 77 a border of about 30 percent. Each arg() replaces all places of its
// marker, so the three numbers serve both rgba() values.
QWidget* badge(const QString& text, const QString& color, QWidget* parent) {
  QColor c(color);
  auto* b = label(text, parent, QStringLiteral("badge"),
                  QStringLiteral("color:%1;background:rgba(%2,%3,%4,38);border:1px solid rgba(%2,%3,%4,77);"
                                 "border-radius:6px;padding:1px 6px;font-size:10px;")
                      .arg(color)
                      .arg(c.red())
                      .arg(c.green())
                      .arg(c.blue()));
  // A badge sits in a row beside other labels and has to stay on one line.
  b->setWordWrap(false);
  return b;
}

QString textOr(const json& object, const char* key) {
  // The object test comes first because [] with a key throws on a constant value that is not an
  // object. A missing key or a value that is not a string ends in the translated word for unknown.
  if (object.is_object() && object.contains(key) && object[key].is_string())
    return QString::fromStdString(object[key].get<std::string>());
  return AppLocalizations::current().serversUnknown();
}

// Blocks in its own event loop until the dialog closes, and returns true just for the delete
// button. Cancel and Escape both count as a refusal. The dialog lives on the stack and its child
// widgets go with it.
bool askDeleteModel(QWidget* parent, const OllamaModel& model) {
  QDialog dialog(parent);
  dialog.setWindowTitle(AppLocalizations::current().serversDeleteModelTitle());
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(label(QStringLiteral("⚠  ") + AppLocalizations::current().serversDeleteModelTitle(), &dialog, {},
                          QStringLiteral("font-weight:bold;font-size:16px;")));
  layout->addWidget(label(AppLocalizations::current().serversDeleteModelText(), &dialog));
  auto* box = new QFrame(&dialog);
  box->setFrameShape(QFrame::StyledPanel);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->addWidget(label(model.name, box, {}, QStringLiteral("font-weight:bold;")));
  boxLayout->addWidget(label(AppLocalizations::current().serversModelSize(model.sizeFormatted()), box));
  layout->addWidget(box);
  layout->addWidget(
      label(AppLocalizations::current().serversDeleteModelWarning(), &dialog, {}, QStringLiteral("font-size:11px;")));
  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), QDialogButtonBox::RejectRole);
  // The role, not the text, decides which signal the button box emits, so the labels can be
  // translated freely.
  buttons->addButton(AppLocalizations::current().deleteDialogDelete(), QDialogButtonBox::AcceptRole)
      ->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  alignLabelsToStart(&dialog);
  return dialog.exec() == QDialog::Accepted;
}

// Shows the details of one model and blocks until closed. Name, capabilities, size and date come
// from the list entry already at hand; the reply adds the format details and the modelfile, and
// either part is left out when the reply lacks it.
void detailsDialog(QWidget* parent, const OllamaModel& model, const json& reply) {
  QDialog dialog(parent);
  dialog.setWindowTitle(model.name);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(
      label(QStringLiteral("ⓘ  ") + model.name, &dialog, {}, QStringLiteral("font-weight:bold;font-size:16px;")));
  auto* scroll = new QScrollArea(&dialog);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  // Adds one line with a caption of fixed width, so that the values line up in a column across
  // separate layouts.
  auto row = [&](const QString& name, const QString& value) {
    auto* line = new QHBoxLayout();
    auto* l = label(name, body, {}, QStringLiteral("color:grey;"));
    l->setFixedWidth(110);
    line->addWidget(l);
    line->addWidget(label(value, body), 1);
    column->addLayout(line);
  };
  const auto caps = model.capabilities();
  if (!caps.isEmpty()) {
    column->addWidget(label(AppLocalizations::current().serversCapabilities(), body,
                            QStringLiteral("capabilitiesHeading"), QStringLiteral("font-weight:bold;")));
    for (const auto& c : caps) {
      QColor color(c.color);
      // The form of arg() with two strings fills both markers in one pass, so a percent sign
      // followed by a digit inside a label is not taken for the next marker.
      auto* card = label(QStringLiteral("<b>%1</b><br><span style='opacity:0.8'>%2</span>").arg(c.label, c.description),
                         body, {},
                         QStringLiteral("color:%1;background:rgba(%2,%3,%4,38);border:1px solid rgba(%2,%3,%4,102);"
                                        "border-radius:8px;padding:6px;")
                             .arg(c.color)
                             .arg(color.red())
                             .arg(color.green())
                             .arg(color.blue()));
      column->addWidget(card);
    }
  }
  row(AppLocalizations::current().serversSize(), model.sizeFormatted());
  row(AppLocalizations::current().serversModified(), model.modifiedFormatted());
  // A null "details" counts as absent. Another value that is not an object still gets the heading,
  // and textOr then shows unknown in the four rows.
  if (reply.is_object() && reply.contains("details") && !reply["details"].is_null()) {
    const json& d = reply["details"];
    column->addWidget(
        label(AppLocalizations::current().localModelsModelDetails(), body, {}, QStringLiteral("font-weight:bold;")));
    row(AppLocalizations::current().serversFormat(), textOr(d, "format"));
    row(AppLocalizations::current().serversFamily(), textOr(d, "family"));
    row(AppLocalizations::current().serversParameterSize(), textOr(d, "parameter_size"));
    row(AppLocalizations::current().serversQuantization(), textOr(d, "quantization_level"));
  }
  if (reply.is_object() && reply.contains("modelfile") && reply["modelfile"].is_string()) {
    column->addWidget(
        label(AppLocalizations::current().serversModelfile(), body, {}, QStringLiteral("font-weight:bold;")));
    // A plain-text editor shows the modelfile literally, line breaks and angle brackets included;
    // read-only still allows selecting and copying.
    auto* text = new QPlainTextEdit(QString::fromStdString(reply["modelfile"].get<std::string>()), body);
    text->setReadOnly(true);
    text->setFont(QFont(QStringLiteral("monospace")));
    column->addWidget(text);
  }
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);
  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(AppLocalizations::current().serversClose(), QDialogButtonBox::AcceptRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialog.resize(480, 560);
  // Comes after the last label has been added, so that it covers the whole dialog.
  alignLabelsToStart(&dialog);
  dialog.exec();
}

}  // namespace

void OllamaModelsSettings::setAddModelOpener(AddModelOpener opener) { addModelOpener() = std::move(opener); }

OllamaModelsSettings::OllamaModelsSettings(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ollamaModelsSettings"));
  // Both dialogs are hooks that can be replaced after construction, for instance to answer without
  // blocking. Their callers test them for being empty: without confirmDelete nothing is deleted,
  // and without showDetails nothing is shown.
  confirmDelete = &askDeleteModel;
  showDetails = &detailsDialog;
  auto* column = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  _title = label(AppLocalizations::current().serversOllamaModelsTitle(), this, QStringLiteral("title"),
                 QStringLiteral("font-size:20px;font-weight:bold;"));
  _refresh = new QPushButton(QStringLiteral("⟳"), this);
  _refresh->setObjectName(QStringLiteral("refreshButton"));
  _refresh->setToolTip(AppLocalizations::current().commonRefresh());
  connect(_refresh, &QPushButton::clicked, this, [this]() { platform::detach(_loadModels(), "server models load"); });
  titleRow->addWidget(_title, 1);
  titleRow->addWidget(_refresh);
  column->addLayout(titleRow);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  column->addWidget(_scroll, 1);
  _addButton = new QPushButton(QStringLiteral("+"), this);
  _addButton->setObjectName(QStringLiteral("addModelButton"));
  _addButton->setToolTip(AppLocalizations::current().serversAddModel());
  _addButton->setFixedSize(48, 48);
  connect(_addButton, &QPushButton::clicked, this, [this]() {
    if (!addModelOpener()) return;
    // The opener may call back long after this click, when the page could be gone, so the callback
    // holds a QPointer and not a bare pointer.
    QPointer<OllamaModelsSettings> self(this);
    addModelOpener()(this, [self]() {
      if (self) platform::detach(self->_loadModels(), "server models reload");
    });
  });
  column->addWidget(_addButton, 0, Qt::AlignRight);
  // Fills the field for typing a name by hand with the model in use. From here on the text lives
  // in this member, since the field itself is made anew on each rebuild.
  _modelNameText = session().currentModelName.value_or(QString());
  // rebuild() uses the title, both buttons and the scroll area, so it must not run before they
  // exist.
  rebuild();
  // The task runs up to its first suspension right here. Without a configured server, the help
  // view is thus in place before the constructor returns.
  platform::detach(_loadModels(), "server models load");
}

void OllamaModelsSettings::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The two tooltips belong to widgets that outlive a rebuild, so they are translated again by
    // hand; the title and the body get their new texts from rebuild().
    _refresh->setToolTip(AppLocalizations::current().commonRefresh());
    _addButton->setToolTip(AppLocalizations::current().serversAddModel());
    rebuild();
  }
  QWidget::changeEvent(event);
}

void OllamaModelsSettings::showMessage(const QString& text, int durationMs, bool error) {
  // The error flag has no effect on how the message looks; callers express urgency through the
  // duration.
  Q_UNUSED(error);
  // Recorded before the attempt to show it, so the text is kept even when no snack bar can appear.
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// Loads the list and then looks for remote management. Both list helpers clear _loading and
// rebuild on their own, so the models are visible while the slower management probe is still
// running.
QCoro::Task<> OllamaModelsSettings::_loadModels() {
  QPointer<OllamaModelsSettings> self(this);
  auto api = OllamaServerApi::forSession();
  // Ends before _loading is set and before a request is made; the error text makes rebuild()
  // choose the help view unless the page is in compatible mode.
  if (!api) {
    _error = AppLocalizations::current().serversNoHostConfigured();
    _loading = false;
    rebuild();
    co_return;
  }
  _loading = true;
  _error.reset();
  rebuild();
  const auto profile = OllamaProfileManager::getActiveProfile();
  // No active profile is treated like an Ollama server, so just an explicit openaiCompatible
  // profile takes the other way.
  if (!profile || profile->backendType != OnlineBackendType::openaiCompatible) {
    auto listing = _loadOllamaModels(*api);
    co_await std::move(listing);
  } else {
    auto listing = _loadCompatModels(*profile);
    co_await std::move(listing);
  }
  // The helper returns normally when the page was destroyed during its wait, so the pointer has to
  // be tested again here before a member is called.
  if (!self) co_return;
  auto management = _initRemoteManagement();
  co_await std::move(management);
}

// The api object is taken by value and so lives in this coroutine's frame for the whole request,
// whatever the caller does with its own.
QCoro::Task<> OllamaModelsSettings::_loadOllamaModels(OllamaServerApi api) {
  QPointer<OllamaModelsSettings> self(this);
  std::optional<QList<OllamaModel>> models;
  std::optional<QString> error;
  try {
    auto listing = api.listModels(serverWireLimits().modelList);
    models = co_await std::move(listing);
  } catch (const ModelListStatusError& e) {
    error = QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    error = AppLocalizations::current().serversErrorConnecting(QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  // After a failure the earlier _models stay in place, but _error is set, and rebuild() looks at
  // it before it shows the list.
  if (models) {
    _models = *models;
    _compatMode = false;
  }
  // Written on success too, where it is empty and so clears an earlier error.
  _error = error;
  _loading = false;
  rebuild();
}

QCoro::Task<> OllamaModelsSettings::_loadCompatModels(OllamaProfile profile) {
  QPointer<OllamaModelsSettings> self(this);
  QStringList ids;
  bool failed = false;
  try {
    auto fetching = OpenAICompatibleClient::fetchModels(profile.host, OllamaProfileManager::getActiveHeaders());
    ids = co_await std::move(fetching);
  } catch (const std::exception&) {
    // A failed listing is not put in _error. The server may still answer chats, so the page offers
    // a field to type the model name in place of the help view.
    failed = true;
  }
  if (!self) co_return;
  _compatMode = true;
  // Old ids are dropped on failure so that no card from an earlier server remains; _compatFailed
  // tells this case from a server that reports an empty list.
  _compatIds = failed ? QStringList{} : ids;
  _compatFailed = failed;
  _loading = false;
  rebuild();
}

// Asks whether the active server can list and unload its loaded models, and keeps a manager just
// when it can. Runs after each load, so a change of profile replaces the manager as well.
QCoro::Task<> OllamaModelsSettings::_initRemoteManagement() {
  QPointer<OllamaModelsSettings> self(this);
  const auto profile = OllamaProfileManager::getActiveProfile();
  if (!profile) co_return;
  // Held in a local variable until the probe is over; the section for loaded models goes on using
  // the earlier _manager until then.
  auto manager = RemoteModelManager::forProfile(*profile, OllamaProfileManager::getActiveHeaders());
  auto probing = manager->supportsManagement();
  const bool supported = co_await std::move(probing);
  if (!self) co_return;
  _managementSupported = supported;
  // A negative answer also frees the earlier manager. The methods that talk to it test for null
  // first, so a click that comes late does nothing.
  _manager = supported ? std::move(manager) : nullptr;
  // Shows or hides the section at once, before the listing starts.
  rebuild();
  if (supported) {
    auto refreshing = _refreshLoaded();
    co_await std::move(refreshing);
  }
}

// Fetches the loaded models and clears _loadedBusy at the end. The unload methods rely on that:
// after a success they leave the flag set and finish by calling this method.
QCoro::Task<> OllamaModelsSettings::_refreshLoaded() {
  if (!_manager) co_return;
  QPointer<OllamaModelsSettings> self(this);
  _loadedBusy = true;
  rebuild();
  try {
    auto listing = _manager->listLoaded();
    auto loaded = co_await std::move(listing);
    if (!self) co_return;
    // Assigned after a complete listing, so a failure leaves the earlier entries on screen beside
    // the error message.
    _loaded = loaded;
  } catch (const RemoteModelException& e) {
    if (!self) co_return;
    showMessage(e.message, 4000, true);
  }
  // Reached after success and after a RemoteModelException. An exception of another type would
  // skip it and leave the buttons disabled, so the manager has to keep to its one exception type.
  _loadedBusy = false;
  rebuild();
}

// The model is taken by value because the button that supplied it is replaced by the first rebuild
// and its name is still needed after the wait.
QCoro::Task<> OllamaModelsSettings::_unloadOne(LoadedModel model) {
  if (!_manager) co_return;
  QPointer<OllamaModelsSettings> self(this);
  _loadedBusy = true;
  rebuild();
  try {
    auto unloading = _manager->unload(model);
    co_await std::move(unloading);
    if (!self) co_return;
    showMessage(AppLocalizations::current().serversUnloaded(model.name), 2000);
  } catch (const RemoteModelException& e) {
    if (!self) co_return;
    // No refresh follows a failure, so the busy flag has to be cleared here or the buttons would
    // stay disabled.
    _loadedBusy = false;
    rebuild();
    showMessage(e.message, 4000, true);
    co_return;
  }
  auto refreshing = _refreshLoaded();
  co_await std::move(refreshing);
}

QCoro::Task<> OllamaModelsSettings::_unloadAll() {
  if (!_manager) co_return;
  QPointer<OllamaModelsSettings> self(this);
  _loadedBusy = true;
  rebuild();
  // Works on a copy, since _loaded can be replaced while an unload is awaited, and the totals in
  // the final message must refer to the list as it was at the click.
  const QList<LoadedModel> models = _loaded;
  QStringList failures;
  for (const auto& model : models) {
    // Tested in each round: between two requests the page can be closed or the manager dropped
    // after a change of server.
    if (!self || !_manager) co_return;
    try {
      auto unloading = _manager->unload(model);
      co_await std::move(unloading);
    } catch (const RemoteModelException& e) {
      // One refusal does not stop the rest. With three models and one failure, the summary below
      // reports 2 of 3 together with the collected text.
      failures << e.message;
    }
  }
  if (!self) co_return;
  // Saying "all" after a failure would tell the person the memory is free when it is not.
  if (failures.isEmpty())
    showMessage(AppLocalizations::current().serversUnloadedAll(), 2000);
  else
    showMessage(AppLocalizations::current().serversUnloadedSome(models.size() - failures.size(), models.size(),
                                                                failures.join(QStringLiteral("; "))),
                6000, true);
  // Runs after failures as well, so the section shows what the server reports now and the busy
  // flag is cleared.
  auto refreshing = _refreshLoaded();
  co_await std::move(refreshing);
}

QCoro::Task<> OllamaModelsSettings::_deleteModel(OllamaModel model) {
  auto api = OllamaServerApi::forSession();
  // Evaluated from left to right: the person is asked just when there is a server to ask and a
  // dialog to ask with.
  if (!api || !confirmDelete || !confirmDelete(this, model)) co_return;
  QPointer<OllamaModelsSettings> self(this);
  // Set for the deletion and the reload after it. Meanwhile the rows show "…" in place of their
  // menus and the refresh button is disabled, which keeps a second deletion from being started
  // there.
  _deleting = true;
  rebuild();
  try {
    auto deleting = api->deleteModel(model.name);
    const int status = co_await std::move(deleting);
    if (!self) co_return;
    if (status == 200) {
      showMessage(AppLocalizations::current().serversModelDeleted(model.name));
      // An unset current model compares unequal to every name. When the deleted model was in use,
      // both the session value and the stored "model" must go, or the stored one would still name
      // a model that no longer exists.
      if (session().currentModelName == model.name) {
        session().currentModelName.reset();
        Preferences::instance().remove(QStringLiteral("model"));
      }
      // Awaited inside the try block, so _deleting stays set until the new list has arrived.
      auto reloading = _loadModels();
      co_await std::move(reloading);
    } else {
      showMessage(AppLocalizations::current().serversDeleteModelFailed(QString::number(status)), 4000, true);
    }
  } catch (const std::exception& e) {
    // The exception can arrive after the page is gone, in which case there is nowhere to show the
    // message.
    if (self) showMessage(AppLocalizations::current().serversError(QString::fromUtf8(e.what())), 4000, true);
  }
  if (!self) co_return;
  _deleting = false;
  rebuild();
}

QCoro::Task<> OllamaModelsSettings::_showModelDetails(OllamaModel model) {
  auto api = OllamaServerApi::forSession();
  if (!api) co_return;
  QPointer<OllamaModelsSettings> self(this);
  try {
    auto showing = api->showModel(model.name);
    const auto reply = co_await std::move(showing);
    if (!self) co_return;
    // An empty reply shows nothing. The default dialog runs its own event loop, in which this page
    // might be closed, so no member should be used after the call.
    if (reply && showDetails) showDetails(this, model, *reply);
  } catch (const std::exception& e) {
    if (self)
      showMessage(AppLocalizations::current().serversModelDetailsFailed(QString::fromUtf8(e.what())), 4000, true);
  }
}

// A single key holds the default, so setting one model replaces the one before it, and unsetting
// needs no name.
void OllamaModelsSettings::_setDefault(const QString& name, bool set) {
  auto& prefs = Preferences::instance();
  if (set) {
    prefs.setString(QStringLiteral("defaultOnlineModel"), name);
    // Follows the write because the rows read the preference while they are built. The name may
    // refer to the copy held by the clicked menu action; rebuild() defers deleting the old row, so
    // it is still valid for the message.
    rebuild();
    showMessage(AppLocalizations::current().serversSetAsDefaultDone(name));
  } else {
    prefs.remove(QStringLiteral("defaultOnlineModel"));
    rebuild();
    showMessage(AppLocalizations::current().serversDefaultCleared(), 4000);
  }
}

void OllamaModelsSettings::_selectCompatModel(const QString& id, bool fromCard) {
  const QString trimmed = id.trimmed();
  // An empty or blank name leaves the earlier choice as it is.
  if (trimmed.isEmpty()) return;
  // The session value is for the running app and the preference for the next start; both get the
  // trimmed name so that they agree.
  session().currentModelName = trimmed;
  Preferences::instance().setString(QStringLiteral("model"), trimmed);
  if (fromCard) {
    // Moves the tick to the chosen card. The typed case shows no tick, so it leaves the body and
    // the field being edited alone.
    rebuild();
    showMessage(AppLocalizations::current().serversSelected(trimmed), 2000);
  } else {
    showMessage(AppLocalizations::current().serversModelSetTo(trimmed), 2000);
  }
}

// Builds the card of loaded models with their unload buttons. rebuild() calls it when the server
// supports management and gives the returned widget its parent by adding it to a layout.
QWidget* OllamaModelsSettings::buildLoadedSection() {
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("loadedSection"));
  card->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(card);
  auto* head = new QHBoxLayout();
  head->addWidget(label(QStringLiteral("◉  ") + AppLocalizations::current().serversLoadedOnServer(), card, {},
                        QStringLiteral("font-weight:bold;")),
                  1);
  auto* refresh = new QPushButton(_loadedBusy ? QStringLiteral("…") : QStringLiteral("⟳"), card);
  refresh->setObjectName(QStringLiteral("refreshLoadedButton"));
  refresh->setToolTip(AppLocalizations::current().commonRefresh());
  // All buttons of this card follow _loadedBusy, so an unload cannot be started here while another
  // unload or a listing is running.
  refresh->setEnabled(!_loadedBusy);
  connect(refresh, &QPushButton::clicked, this, [this]() { platform::detach(_refreshLoaded(), "loaded models"); });
  head->addWidget(refresh);
  if (!_loaded.isEmpty()) {
    auto* all = new QPushButton(AppLocalizations::current().serversUnloadAll(), card);
    all->setObjectName(QStringLiteral("unloadAllButton"));
    all->setEnabled(!_loadedBusy);
    connect(all, &QPushButton::clicked, this, [this]() { platform::detach(_unloadAll(), "unload all"); });
    head->addWidget(all);
  }
  column->addLayout(head);
  // While busy with an empty list the card shows neither rows nor the notice, since it is not yet
  // known that nothing is loaded.
  if (!_loaded.isEmpty() || _loadedBusy) {
    for (const auto& model : _loaded) {
      auto* row = new QHBoxLayout();
      auto* texts = new QVBoxLayout();
      texts->addWidget(label(model.name, card));
      // An empty size text means there is nothing to show, and the row then has just the name.
      const QString size = formatLoadedSize(model.sizeBytes);
      if (!size.isEmpty()) texts->addWidget(label(size, card, {}, QStringLiteral("font-size:11px;color:grey;")));
      row->addLayout(texts, 1);
      auto* unload = new QPushButton(AppLocalizations::current().serversUnload(), card);
      unload->setEnabled(!_loadedBusy);
      // Captures the model by value; _loaded may have been replaced by the time the button is
      // clicked.
      connect(unload, &QPushButton::clicked, this, [this, model]() { platform::detach(_unloadOne(model), "unload"); });
      row->addWidget(unload);
      column->addLayout(row);
    }
  } else {
    column->addWidget(label(AppLocalizations::current().serversNoModelsLoaded(), card));
  }
  return card;
}

// Builds one row for an Ollama model. Being in use and being the default are independent: the
// first comes from the session, the second from a preference, and a row can carry both badges.
QWidget* OllamaModelsSettings::buildModelRow(const OllamaModel& model) {
  const bool current = session().currentModelName == model.name;
  const bool isDefault = Preferences::instance().getString(QStringLiteral("defaultOnlineModel")) == model.name;
  auto* row = new QFrame();
  row->setObjectName(QStringLiteral("modelRow"));
  auto* layout = new QHBoxLayout(row);
  auto* tile =
      label(QStringLiteral("◉"), row, {},
            current ? QStringLiteral("background:palette(highlight);border-radius:8px;padding:6px;font-size:18px;")
                    : QStringLiteral("background:palette(midlight);border-radius:8px;padding:6px;font-size:18px;"));
  tile->setWordWrap(false);
  layout->addWidget(tile);
  auto* texts = new QVBoxLayout();
  auto* titleRow = new QHBoxLayout();
  titleRow->addWidget(
      label(model.name, row, QStringLiteral("modelName"), current ? QStringLiteral("font-weight:bold;") : QString()));
  if (isDefault)
    titleRow->addWidget(badge(QStringLiteral("★ ") + AppLocalizations::current().serversDefaultBadge(),
                              QStringLiteral("#9C27B0"), row));
  if (current)
    titleRow->addWidget(badge(AppLocalizations::current().serversActiveBadge(), QStringLiteral("#1976D2"), row));
  titleRow->addStretch();
  texts->addLayout(titleRow);
  texts->addWidget(
      label(AppLocalizations::current().serversSizeModified(model.sizeFormatted(), model.modifiedFormatted()), row, {},
            QStringLiteral("font-size:11px;")));
  const auto caps = model.capabilities();
  if (!caps.isEmpty()) {
    auto* badges = new QHBoxLayout();
    for (const auto& c : caps) badges->addWidget(badge(c.label, c.color, row));
    badges->addStretch();
    texts->addLayout(badges);
  }
  layout->addLayout(texts, 1);
  // Applies to all rows and not just to the one being deleted, because _deleting is a single flag
  // for the page.
  if (_deleting) {
    layout->addWidget(label(QStringLiteral("…"), row));
  } else {
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName(QStringLiteral("rowMenu"));
    menuButton->setText(QStringLiteral("⋮"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // setMenu() does not take ownership, so the button is made the parent; the menu then goes away
    // with its row.
    auto* menu = new QMenu(menuButton);
    menu->addAction(AppLocalizations::current().serversViewDetails(), this,
                    [this, model]() { platform::detach(_showModelDetails(model), "model details"); });
    // The menu offers one of the two actions, depending on the state when the row was built, which
    // is why _setDefault has to rebuild after each change.
    if (isDefault)
      menu->addAction(AppLocalizations::current().localModelsUnsetDefault(), this,
                      [this, model]() { _setDefault(model.name, false); });
    else
      menu->addAction(AppLocalizations::current().localModelsSetDefault(), this,
                      [this, model]() { _setDefault(model.name, true); });
    menu->addAction(AppLocalizations::current().localModelsDeleteModelTitle(), this,
                    [this, model]() { platform::detach(_deleteModel(model), "delete model"); });
    menuButton->setMenu(menu);
    layout->addWidget(menuButton);
  }
  return row;
}

// Builds the body for OpenAI-compatible servers in one of two forms: a card for each reported id,
// or, when the listing failed or was empty, a notice with a field for typing a name.
QWidget* OllamaModelsSettings::buildCompatBody() {
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("compatBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  if (!_compatFailed && !_compatIds.isEmpty()) {
    for (const QString& id : _compatIds) {
      const bool current = session().currentModelName == id;
      // The tick is part of the button text and is fixed at build time, so a new choice needs a
      // rebuild to show.
      auto* card = new QPushButton(QStringLiteral("◆  ") + id + (current ? QStringLiteral("   ✓") : QString()), body);
      card->setObjectName(QStringLiteral("compatCard"));
      card->setStyleSheet(
          current ? QStringLiteral("text-align:left;padding:10px;font-weight:bold;color:palette(highlight);")
                  : QStringLiteral("text-align:left;padding:10px;"));
      connect(card, &QPushButton::clicked, this, [this, id]() { _selectCompatModel(id, true); });
      column->addWidget(card);
    }
    return body;
  }
  column->addWidget(label(QStringLiteral("ⓘ  ") + (_compatFailed ? AppLocalizations::current().serversCompatListFailed()
                                                                 : AppLocalizations::current().serversCompatNoModels()),
                          body, QStringLiteral("compatNotice"),
                          QStringLiteral("background:palette(alternate-base);border-radius:8px;padding:10px;")));
  column->addWidget(
      label(AppLocalizations::current().serversSelectModel(), body, {}, QStringLiteral("font-weight:bold;")));
  column->addWidget(label(AppLocalizations::current().serversModelName(), body));
  // Starts with the text kept in _modelNameText, so what the person has typed survives a rebuild
  // that replaces the field.
  auto* field = new QLineEdit(_modelNameText, body);
  field->setObjectName(QStringLiteral("modelNameField"));
  field->setPlaceholderText(AppLocalizations::current().serversCompatModelHint());
  // textEdited reports typing but not changes made by code. Each keystroke saves the choice, so
  // the button below is not needed to apply it: typing "m1 " stores "m1", while the member keeps
  // the space. Clearing the field leaves the last stored name in force.
  connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
    _modelNameText = text;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return;
    session().currentModelName = trimmed;
    Preferences::instance().setString(QStringLiteral("model"), trimmed);
  });
  column->addWidget(field);
  column->addWidget(
      label(AppLocalizations::current().serversCompatModelHelp(), body, {}, QStringLiteral("font-size:11px;")));
  auto* use = new QPushButton(AppLocalizations::current().serversUseThisModel(), body);
  use->setObjectName(QStringLiteral("useModelButton"));
  // The bare field pointer holds because field and button share one parent and are deleted
  // together.
  connect(use, &QPushButton::clicked, this, [this, field]() { _selectCompatModel(field->text(), false); });
  column->addWidget(use);
  return body;
}

// Shown when the list could not be loaded: the error text, two guides with numbered steps, and
// buttons to open the server profiles or try again.
QWidget* OllamaModelsSettings::buildHelpView() {
  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("helpView"));
  auto* column = new QVBoxLayout(view);
  auto* icon = label(QStringLiteral("☁"), view, {}, QStringLiteral("font-size:48px;color:grey;"));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* heading = label(AppLocalizations::current().serversCannotConnectTitle(), view, {},
                        QStringLiteral("font-size:18px;font-weight:bold;"));
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);
  // rebuild() comes here just with _error set; the fallback merely avoids reading an empty
  // optional.
  auto* error = label(_error.value_or(QString()), view, QStringLiteral("errorText"));
  error->setAlignment(Qt::AlignCenter);
  column->addWidget(error);
  auto box = [&](const QString& title, const QList<QPair<QString, QString>>& steps) {
    auto* frame = new QFrame(view);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(label(title, frame, {}, QStringLiteral("font-weight:bold;")));
    // Counts within one box, so the second guide starts at 1 again.
    int n = 1;
    for (const auto& [stepTitle, text] : steps) {
      auto* row = new QHBoxLayout();
      auto* number = label(QString::number(n++), frame, {},
                           QStringLiteral("background:palette(highlight);color:palette(highlighted-text);"
                                          "border-radius:11px;min-width:22px;max-width:22px;min-height:22px;"));
      number->setAlignment(Qt::AlignCenter);
      row->addWidget(number, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout();
      texts->addWidget(label(stepTitle, frame, {}, QStringLiteral("font-weight:bold;")));
      texts->addWidget(label(text, frame, {}, QStringLiteral("font-size:11px;")));
      row->addLayout(texts, 1);
      layout->addLayout(row);
    }
    column->addWidget(frame);
  };
  box(QStringLiteral("🖥  ") + AppLocalizations::current().serversOptionLocal(),
      {{AppLocalizations::current().serversInstallOllama(), AppLocalizations::current().serversInstallOllamaText()},
       {AppLocalizations::current().serversStartServer(), AppLocalizations::current().serversStartServerText()},
       {AppLocalizations::current().serversConfigureServer(), AppLocalizations::current().serversConfigureServerText()},
       {AppLocalizations::current().serversPullModels(), AppLocalizations::current().serversPullModelsText()}});
  box(QStringLiteral("☁  ") + AppLocalizations::current().serversOptionCloud(),
      {{AppLocalizations::current().serversGetApiKey(), AppLocalizations::current().serversGetApiKeyText()},
       {AppLocalizations::current().serversCreateProfileStep(),
        AppLocalizations::current().serversCreateProfileStepText()},
       {AppLocalizations::current().serversConfigureConnection(),
        AppLocalizations::current().serversConfigureConnectionText()},
       {AppLocalizations::current().serversActivateProfile(),
        AppLocalizations::current().serversActivateProfileText()}});
  auto* buttons = new QHBoxLayout();
  auto* settings = new QPushButton(QStringLiteral("⚙  ") + AppLocalizations::current().serversServerSettings(), view);
  settings->setObjectName(QStringLiteral("serverSettingsButton"));
  connect(settings, &QPushButton::clicked, this, [this]() {
    // Fetched before pop(), which closes the screen this page is on; from then on just the
    // navigator is used and no longer this widget.
    auto& navigator = Navigator::of(this);
    navigator.pop();
    platform::detach(
        [](Navigator* nav) -> QCoro::Task<> {
          // The navigator comes in as a parameter because parameters are copied into the coroutine
          // frame. A capture would live in the temporary lambda, which is gone once this statement
          // ends, while the pushed screen is still open.
          auto pushed = nav->push([](QDialog*) { return new OllamaServerProfilesScreen(); });
          co_await std::move(pushed);
        }(&navigator),
        "server profiles");
  });
  auto* retry = new QPushButton(QStringLiteral("⟳  ") + AppLocalizations::current().localModelsRetry(), view);
  retry->setObjectName(QStringLiteral("retryButton"));
  connect(retry, &QPushButton::clicked, this, [this]() { platform::detach(_loadModels(), "server models load"); });
  buttons->addWidget(settings);
  buttons->addWidget(retry);
  column->addLayout(buttons);
  column->addStretch();
  return view;
}

// Makes the whole body anew from the fields, so it must be called after each change that should be
// seen. The cases are tried in order: loading hides everything else, then come the compatible
// body, the model list, the empty state and last the help view.
void OllamaModelsSettings::rebuild() {
  _title->setText(_compatMode ? AppLocalizations::current().serversServerModelsTitle()
                              : AppLocalizations::current().serversOllamaModelsTitle());
  _refresh->setEnabled(!_loading && !_deleting);
  // Adding a model needs a configured host and an Ollama server, so the button is hidden in
  // compatible mode.
  _addButton->setVisible(session().ollamaHost.has_value() && !session().ollamaHost->isEmpty() && !_compatMode);
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  if (_loading) {
    auto* spinner = label(AppLocalizations::current().serversLoading(), body, QStringLiteral("loadingIndicator"));
    spinner->setAlignment(Qt::AlignCenter);
    column->addWidget(spinner, 1);
  } else {
    // Stands above whichever body follows, the help view included, since managing loaded models
    // does not depend on the model list.
    if (_managementSupported) column->addWidget(buildLoadedSection());
    if (_compatMode) {
      column->addWidget(buildCompatBody());
    } else if (!_error && !_models.isEmpty()) {
      auto* header = new QFrame(body);
      header->setObjectName(QStringLiteral("modelsHeader"));
      header->setFrameShape(QFrame::StyledPanel);
      auto* h = new QVBoxLayout(header);
      // One model has its own text, because a single pattern with a number does not fit the
      // singular in every language.
      const int n = int(_models.size());
      h->addWidget(label(QStringLiteral("ⓘ  ") + (n == 1 ? AppLocalizations::current().serversOneModelAvailable()
                                                         : AppLocalizations::current().serversModelsAvailable(n)),
                         header, QStringLiteral("modelCount"), QStringLiteral("font-weight:bold;")));
      h->addWidget(
          label(AppLocalizations::current().serversCapabilitiesHelp(), header, {}, QStringLiteral("font-size:11px;")));
      column->addWidget(header);
      for (int i = 0; i < n; ++i) {
        // Lines go between rows and not before the first: three models get two lines.
        if (i > 0) {
          auto* line = new QFrame(body);
          line->setFrameShape(QFrame::HLine);
          column->addWidget(line);
        }
        column->addWidget(buildModelRow(_models[i]));
      }
    } else if (!_error) {
      auto* empty = new QWidget(body);
      empty->setObjectName(QStringLiteral("emptyState"));
      auto* e = new QVBoxLayout(empty);
      for (auto* l :
           {label(QStringLiteral("☁"), empty, {}, QStringLiteral("font-size:40px;color:grey;")),
            label(AppLocalizations::current().serversNoModelsFound(), empty, {}, QStringLiteral("font-weight:bold;")),
            label(AppLocalizations::current().serversPullHelp(), empty)}) {
        l->setAlignment(Qt::AlignCenter);
        e->addWidget(l);
      }
      column->addWidget(empty);
    } else {
      column->addWidget(buildHelpView());
    }
    column->addStretch();
  }
  // The old body may hold the button whose click is running now.
  if (QWidget* old = _scroll->takeWidget()) old->deleteLater();
  // Has to follow takeWidget(), because setWidget() deletes at once a widget that is still
  // installed. From here the scroll area owns the new body.
  _scroll->setWidget(body);
  // Repeated on each rebuild, and last, because the labels in the new body did not exist before.
  alignLabelsToStart(this);
}

}  // namespace corvelle::app
