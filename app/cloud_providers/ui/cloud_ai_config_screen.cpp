/*
 * Draws the page where a person picks a cloud provider, enters its key or server address, and
 * chooses a model and its settings. rebuild draws the whole page from member state such as
 * _activeId, _configs and _openTile, so a change shows only after the state is updated and rebuild
 * runs again. Actions write to the provider manager, the preferences and the inference config,
 * then either reload through _loadConfiguration or patch the state and redraw. Many of them are
 * coroutines or run modal dialogs during which the page can be destroyed, so they hold a QPointer
 * to it and test that before touching the page again.
 */
#include "cloud_providers/ui/cloud_ai_config_screen.h"

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/openrouter_provider.h"
#include "cloud_providers/ui/cloud_ai_dialogs.h"
#include "cloud_providers/verovizo_provider.h"
#include "local_inference/inference_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/start_aligned_labels.h"

#include <QCoroTimer>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <numeric>

#include "l10n/localization.h"

namespace corvelle::app {

using platform::Preferences;

namespace {

const AppLocalizations& L() { return AppLocalizations::current(); }

QLabel* label(const QString& text, QWidget* parent, const QString& style = {}, const QString& name = {}) {
  auto* l = new QLabel(text, parent);
  if (!style.isEmpty()) l->setStyleSheet(style);
  if (!name.isEmpty()) l->setObjectName(name);
  return l;
}

// The alpha of 45 out of 255 leaves about 18% of the colour, so the icon stays readable on it:
// 0xFF9800 becomes rgba(255,152,0,45).
QString tint(const QColor& c) {
  return QStringLiteral("background:rgba(%1,%2,%3,45);border-radius:10px;").arg(c.red()).arg(c.green()).arg(c.blue());
}

// The 'g' format drops trailing zeros and 15 digits hide binary rounding, so 0.7 prints as "0.7"
// and 1.0 as "1".
QString shortest(double v) { return QString::number(v, 'g', 15); }

// Makes a plain widget clickable. The filter is a child of its target, so nobody keeps a pointer
// to it and it is deleted with the target. It returns false, so the target still handles the event
// itself.
class ClickFilter : public QObject {
 public:
  ClickFilter(QWidget* target, std::function<void()> action) : QObject(target), _action(std::move(action)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease) _action();
    return false;
  }

 private:
  std::function<void()> _action;
};

// Blocks in the box's own event loop. Only the Remove button gives true; Cancel, Escape and
// closing the window all give false.
bool askRemove(QWidget* parent, CloudProvider* provider) {
  QMessageBox box(parent);
  box.setWindowTitle(L().cloudRemoveKeyTitle());
  box.setText(L().cloudRemoveKeyTitle());
  box.setInformativeText(L().cloudRemoveKeyText(provider->providerName()));
  box.addButton(L().cloudCancel(), QMessageBox::RejectRole);
  auto* remove = box.addButton(L().cloudRemove(), QMessageBox::AcceptRole);
  remove->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  box.exec();
  return box.clickedButton() == remove;
}

// An empty optional means the person cancelled, an empty string that they accepted without typing
// anything. _showAddAgentDialog treats both as nothing to add.
std::optional<QString> askAgent(QWidget* parent) {
  bool ok = false;
  const QString text =
      QInputDialog::getText(parent, L().cloudAddAgent(), L().cloudAgentIdPrompt(), QLineEdit::Normal, QString(), &ok);
  if (!ok) return std::nullopt;
  return text.trimmed();
}

}  // namespace

// Takes the first run of digits and dots and ignores the text around it: "$15.00 / 1M" gives 15.0.
// Text with no such run, or a run that is no number such as "1.2.3", gives an empty optional.
std::optional<double> parsePricePerMillion(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  static const QRegularExpression run(QStringLiteral("[0-9.]+"));
  const auto match = run.match(*text);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = match.captured().toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

// Names up to three models with the highest output price, joined by commas. It sorts indexes, not
// the models, and the sort is stable, so equal prices keep their list order. A missing or
// unreadable price counts as 0: prices 15, none, 60, 15 give the order 2, 0, 3 and leave out index
// 1.
QString topModelsSummary(const QList<CloudModel>& models) {
  if (models.isEmpty()) return {};
  QList<int> order(models.size());
  std::iota(order.begin(), order.end(), 0);
  auto price = [&](int i) { return parsePricePerMillion(models[i].outputPricing).value_or(0.0); };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return price(a) > price(b); });
  QStringList names;
  for (int i = 0; i < std::min<int>(3, order.size()); ++i) names << models[order[i]].name;
  return names.join(QStringLiteral(", "));
}

CloudAIConfigScreen::CloudAIConfigScreen(QWidget* parent)
    : QWidget(parent), _manager(CloudProviderManager::instance()) {
  setObjectName(QStringLiteral("cloudAIConfigScreen"));
  // The two blocking questions are reached through these fields, so they can be replaced; their
  // callers do nothing when a field is empty.
  confirmRemove = &askRemove;
  askAgentId = &askAgent;
  auto* column = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  auto* back = new QPushButton(QStringLiteral("←"), this);
  back->setFlat(true);
  back->setObjectName(QStringLiteral("cloudAIBack"));
  connect(back, &QPushButton::clicked, this, [this]() { Navigator::of(this).pop(ownProviderReady()); });
  // Shown only where there is a page to go back to (not as the first page of a settings
  // section).
  back->hide();
  // The constructor runs before the page is placed in a navigator, so the test waits for the next
  // turn of the event loop. With back as the context object, the call is dropped if the page is
  // destroyed first.
  QTimer::singleShot(0, back, [this, back]() {
    Navigator& navigator = Navigator::of(this);
    // Climbs to the ancestor that is a direct child of the navigator, since this screen may sit
    // deeper inside a page. It ends as null when the screen is not under that navigator, and the
    // button then stays hidden.
    QWidget* page = this;
    while (page && page->parentWidget() != &navigator) page = page->parentWidget();
    back->setVisible(page && navigator.indexOf(page) > 0);
  });
  titleRow->addWidget(back);
  titleRow->addWidget(label(L().cloudTitle(), this, QStringLiteral("font-size:20px;font-weight:bold;")), 1);
  column->addLayout(titleRow);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  column->addWidget(_scroll, 1);
  rebuild();
  platform::detach(_loadConfiguration(), "cloud configuration load");
}

// True only when a provider is active, it is not "managed", and the manager reports the cloud as
// ready. It initializes the manager first, so it can be asked before this page has loaded
// anything.
bool CloudAIConfigScreen::ownProviderReady() {
  auto& manager = CloudProviderManager::instance();
  manager.initialize();
  const auto id = manager.activeProviderId();
  return id && *id != QLatin1String("managed") && manager.isCloudReady();
}

// The answer is read from the manager after the dialog closes, not taken from the value the back
// button pops, so it is the same however the dialog was closed.
QCoro::Task<bool> CloudAIConfigScreen::openForResult(QWidget* context) {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new CloudAIConfigScreen(); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
  co_return ownProviderReady();
}

void CloudAIConfigScreen::showMessage(const QString& text, int durationMs) {
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// An id outside the table, such as "managed", gets the grey.
QColor CloudAIConfigScreen::_getProviderColor(const QString& id) {
  static const QHash<QString, QColor> colors{{"anthropic", QColor(0xFF9800)}, {"openai", QColor(0x4CAF50)},
                                             {"google", QColor(0x2196F3)},    {"openrouter", QColor(0x009688)},
                                             {"verovizo", QColor(0x673AB7)},  {"groq", QColor(0xFF5722)}};
  return colors.value(id, QColor(0x9E9E9E));
}

QString CloudAIConfigScreen::_getProviderDescription(CloudProvider* provider) {
  if (provider->providerId() == QLatin1String("openrouter")) return L().cloudOpenRouterDescription();
  if (provider->providerId() == QLatin1String("verovizo")) return L().cloudVeroVizoDescription();
  const QString summary = topModelsSummary(provider->getKnownModels());
  return summary.isEmpty() ? L().cloudGenericDescription() : summary;
}

// Shows the loading label, gives the event loop one turn, then reads everything in one go without
// waiting again. That is why a single test of self after the wait is enough. It can be called
// again at any time to bring the page in line with the manager.
QCoro::Task<> CloudAIConfigScreen::_loadConfiguration() {
  QPointer<CloudAIConfigScreen> self(this);
  _loading = true;
  rebuild();
  // The reads below block the thread, so without this pause the loading label would be replaced
  // before it could be painted.
  auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await std::move(turn);
  if (!self) co_return;
  try {
    _manager.initialize();
    for (auto* p : _manager.byokProviders())
      _configs.insert(p->providerId(), _manager.getProviderConfig(p->providerId()));
    _activeId = _manager.activeProviderId();
    const auto& config = InferenceManager::instance().config();
    _temperature = config.cloudTemperature;
    _maxTokens = config.cloudMaxTokens;
    // These three values belong to one provider, with keys such as cloud.advanced.openai.top_p.
    // _saveAdvancedSetting builds the same keys, so change both together. Without an active
    // provider the fields keep what they held, and the settings sheet does not open.
    if (_activeId) {
      auto& prefs = Preferences::instance();
      const QString prefix = QStringLiteral("cloud.advanced.") + *_activeId + QStringLiteral(".");
      _topP = prefs.getDouble(prefix + QStringLiteral("top_p"));
      _frequencyPenalty = prefs.getDouble(prefix + QStringLiteral("frequency_penalty"));
      _presencePenalty = prefs.getDouble(prefix + QStringLiteral("presence_penalty"));
      if (auto* vero = _manager.provider<VeroVizoProvider>(*_activeId)) vero->loadAgents();
    }
  } catch (const std::exception&) {
    // What loaded before the failure stays; the page shows it.
  }
  // Reached after an exception too, so the page cannot stay on the loading label.
  _loading = false;
  rebuild();
}

// Gives the name of the selected model. The copy in _configs is preferred to asking the manager,
// so code that changes the selection has to refresh _configs before it redraws. A selected id that
// is not among the known models shows the first known model's name; with no known models the id
// itself is shown, or nothing if none is selected.
QString CloudAIConfigScreen::displayModelText() const {
  if (!_activeId) return {};
  auto* provider = _manager.getProvider(*_activeId);
  if (!provider) return {};
  const auto models = provider->getKnownModels();
  const std::optional<QString> selected =
      _configs.contains(*_activeId) ? _configs[*_activeId].selectedModel : _manager.getSelectedModel(*_activeId);
  for (const auto& m : models)
    if (selected && m.id == *selected) return m.name;
  if (!models.isEmpty()) return models.first().name;
  return selected.value_or(QString());
}

// Needs _activeId to be set and its provider to be known, because neither is tested here; rebuild
// checks both before calling.
QWidget* CloudAIConfigScreen::buildHero(QWidget* parent) {
  auto* provider = _manager.getProvider(*_activeId);
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("heroCard"));
  card->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(card);
  auto* head = new QHBoxLayout();
  auto* icon = label(provider->providerIcon(), card,
                     tint(_getProviderColor(provider->providerId())) + QStringLiteral("font-size:26px;padding:8px;"));
  head->addWidget(icon);
  auto* texts = new QVBoxLayout();
  auto* nameRow = new QHBoxLayout();
  nameRow->addWidget(label(provider->providerName(), card, QStringLiteral("font-size:18px;font-weight:bold;"),
                           QStringLiteral("heroName")));
  nameRow->addWidget(
      label(L().cloudActiveBadge(), card,
            QStringLiteral("background:#4CAF50;color:white;border-radius:4px;padding:1px 6px;font-size:10px;")));
  // The note is for a stored key that has not been checked yet. Providers reached through a server
  // address never show it.
  if (!provider->usesServerAddress() && _manager.hasApiKey(provider->providerId()) &&
      !_manager.isApiKeyChecked(provider->providerId())) {
    auto* unchecked =
        label(L().cloudKeyNotChecked(), card, QStringLiteral("font-style:italic;"), QStringLiteral("keyNotChecked"));
    unchecked->setToolTip(L().cloudKeyNotCheckedHint());
    nameRow->addWidget(unchecked);
  }
  nameRow->addStretch();
  texts->addLayout(nameRow);
  texts->addWidget(label(L().cloudHeroSubtitle(displayModelText(), shortest(_temperature)), card,
                         QStringLiteral("color:grey;"), QStringLiteral("heroSubtitle")));
  head->addLayout(texts, 1);
  column->addLayout(head);
  auto* actions = new QHBoxLayout();
  auto action = [&](const QString& text, const QString& name, std::function<void()> run) {
    auto* b = new QPushButton(text, card);
    b->setObjectName(name);
    connect(b, &QPushButton::clicked, this, std::move(run));
    actions->addWidget(b);
  };
  action(L().cloudActionSettings(), QStringLiteral("heroSettings"), [this]() { _showSettingsSheet(); });
  // The "managed" provider gets neither button, as this page offers no key or address to edit for
  // it.
  if (provider->providerId() != QLatin1String("managed")) {
    if (provider->usesServerAddress())
      action(L().cloudActionServer(), QStringLiteral("heroServer"),
             [this]() { platform::detach(_showVeroVizoConfigDialog(), "gateway dialog"); });
    else
      action(L().cloudActionEditKey(), QStringLiteral("heroEditKey"),
             [this, provider]() { platform::detach(_showApiKeyDialog(provider), "key dialog"); });
  }
  action(L().cloudActionSwitch(), QStringLiteral("heroSwitch"), [this]() { openTile(std::nullopt); });
  column->addLayout(actions);
  return card;
}

// Draws one provider that is not active. Whether it counts as configured comes from the copy in
// _configs, so the tile follows a key change only once that copy has been reloaded.
QWidget* CloudAIConfigScreen::buildProviderTile(CloudProvider* provider, QWidget* parent) {
  const QString id = provider->providerId();
  const bool configured = _configs.contains(id) && _configs[id].hasApiKey;
  const bool open = _openTile == id;
  auto* tile = new QFrame(parent);
  tile->setObjectName(QStringLiteral("tile_") + id);
  tile->setFrameShape(QFrame::StyledPanel);
  // The selector names this frame alone; a bare background rule would also reach the labels and
  // buttons inside it.
  if (open) tile->setStyleSheet(QStringLiteral("#tile_%1{background:palette(alternate-base);}").arg(id));
  auto* column = new QVBoxLayout(tile);
  auto* row = new QHBoxLayout();
  row->addWidget(label(provider->providerIcon(), tile,
                       tint(_getProviderColor(id)) + QStringLiteral("font-size:20px;padding:6px;")));
  auto* texts = new QVBoxLayout();
  texts->addWidget(label(provider->providerName(), tile, QStringLiteral("font-weight:bold;")));
  auto* description =
      label(QString(), tile, QStringLiteral("color:grey;font-size:11px;"), QStringLiteral("tileDescription"));
  // The label is created empty first because eliding needs its font metrics. The text is cut to
  // 300 pixels, and the tooltip holds it in full.
  description->setText(description->fontMetrics().elidedText(_getProviderDescription(provider), Qt::ElideRight, 300));
  description->setToolTip(_getProviderDescription(provider));
  texts->addWidget(description);
  row->addLayout(texts, 1);
  const bool server = provider->usesServerAddress();
  auto* chip = new QPushButton(tile);
  chip->setObjectName(QStringLiteral("tileChip"));
  if (configured && !server && !_manager.isApiKeyChecked(id)) {
    auto* unchecked =
        label(L().cloudKeyNotChecked(), tile, QStringLiteral("font-style:italic;"), QStringLiteral("keyNotChecked"));
    unchecked->setToolTip(L().cloudKeyNotCheckedHint());
    row->addWidget(unchecked);
  } else if (configured) {
    row->addWidget(label(QStringLiteral("✔"), tile, QStringLiteral("color:#4CAF50;")));
    chip->setText(L().cloudUse());
    connect(chip, &QPushButton::clicked, this,
            [this, id]() { platform::detach(_setActiveProvider(id), "use provider"); });
  } else {
    chip->setText(server ? L().cloudConfigure() : L().cloudAddKey());
    connect(chip, &QPushButton::clicked, this, [this, provider, server]() {
      if (server)
        platform::detach(_showVeroVizoConfigDialog(), "gateway dialog");
      else
        platform::detach(_showApiKeyDialog(provider), "key dialog");
    });
  }
  row->addWidget(chip);
  column->addLayout(row);
  // The second row needs a configured provider. An open tile without a key only changes its
  // background.
  if (open && configured) {
    auto* buttons = new QHBoxLayout();
    auto* use = new QPushButton(L().cloudUseAsActive(), tile);
    connect(use, &QPushButton::clicked, this,
            [this, id]() { platform::detach(_setActiveProvider(id), "use provider"); });
    auto* edit = new QPushButton(server ? L().cloudEditServer() : L().cloudEditKey(), tile);
    connect(edit, &QPushButton::clicked, this, [this, provider, server]() {
      if (server)
        platform::detach(_showVeroVizoConfigDialog(), "gateway dialog");
      else
        platform::detach(_showApiKeyDialog(provider), "key dialog");
    });
    auto* remove = new QPushButton(L().cloudRemove(), tile);
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setStyleSheet(QStringLiteral("color:#D32F2F;"));
    connect(remove, &QPushButton::clicked, this, [this, provider]() { _confirmRemoveApiKey(provider); });
    buttons->addWidget(use);
    buttons->addWidget(edit);
    buttons->addWidget(remove);
    column->addLayout(buttons);
  }
  // A click on the open tile closes it, and a click on another tile opens that one instead.
  // _openTile is compared at the time of the click, not when the tile is built. Left clicks on the
  // tile's buttons are taken by the buttons and do not reach this filter.
  new ClickFilter(tile, [this, id]() { openTile(_openTile == id ? std::nullopt : std::optional<QString>(id)); });
  return tile;
}

// _openTile holds a single id, so opening one tile closes the one that was open; an empty optional
// closes it without opening another.
void CloudAIConfigScreen::openTile(const std::optional<QString>& id) {
  _openTile = id;
  rebuild();
}

// Builds a complete new body from the current state and swaps it into the scroll area. It loads
// and saves nothing, so it can be called after any change of state. Pointers to widgets of the
// previous body must not be kept across a call.
void CloudAIConfigScreen::rebuild() {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  if (_loading) {
    auto* spinner = label(L().cloudLoading(), body, {}, QStringLiteral("loadingIndicator"));
    spinner->setAlignment(Qt::AlignCenter);
    column->addWidget(spinner, 1);
  } else {
    // There are three cases: no active id shows the empty card, an active id with a known provider
    // shows the hero, the model row and the chat button, and an id the manager has no provider for
    // shows only the list below.
    CloudProvider* active = _activeId ? _manager.getProvider(*_activeId) : nullptr;
    if (!_activeId) {
      auto* hero = new QFrame(body);
      hero->setObjectName(QStringLiteral("emptyHero"));
      hero->setFrameShape(QFrame::StyledPanel);
      auto* h = new QVBoxLayout(hero);
      for (auto* l : {label(QStringLiteral("☁"), hero, QStringLiteral("font-size:40px;")),
                      label(L().cloudNoProvider(), hero, QStringLiteral("font-weight:bold;font-size:16px;")),
                      label(L().cloudNoProviderHint(), hero)}) {
        l->setAlignment(Qt::AlignCenter);
        h->addWidget(l);
      }
      column->addWidget(hero);
    } else if (active) {
      column->addWidget(buildHero(body));
      auto* modelRow = new QFrame(body);
      modelRow->setObjectName(QStringLiteral("modelRow"));
      modelRow->setFrameShape(QFrame::StyledPanel);
      modelRow->setCursor(Qt::PointingHandCursor);
      auto* m = new QHBoxLayout(modelRow);
      const bool vero = *_activeId == QLatin1String("verovizo");
      m->addWidget(
          label(vero ? L().cloudAgentLabel() : L().cloudModelLabel(), modelRow, QStringLiteral("color:grey;")));
      m->addWidget(label(displayModelText(), modelRow, QStringLiteral("font-weight:bold;")), 1);
      m->addWidget(label(QStringLiteral("▾"), modelRow));
      new ClickFilter(modelRow, [this]() { _showModelPickerSheet(); });
      column->addWidget(modelRow);
      auto* start = new QPushButton(L().cloudStartChatting(), body);
      start->setObjectName(QStringLiteral("startChatting"));
      connect(start, &QPushButton::clicked, this, [this]() {
        auto& nav = Navigator::of(this);
        // Pops page after page until the navigator has none left to pop, which leaves its first
        // page showing.
        while (nav.pop()) {
        }
      });
      column->addWidget(start);
    }
    // Spaced letters would break the joined letters of right-to-left scripts.
    const QString spacing = layoutDirection() == Qt::RightToLeft ? QString() : QStringLiteral("letter-spacing:1px;");
    column->addWidget(label(_activeId ? L().cloudOtherProviders() : L().cloudAvailableProviders(), body,
                            QStringLiteral("color:grey;font-size:11px;font-weight:bold;") + spacing,
                            QStringLiteral("sectionLabel")));
    for (auto* p : _manager.byokProviders())
      if (!_activeId || p->providerId() != *_activeId) column->addWidget(buildProviderTile(p, body));
    column->addStretch();
  }
  // Runs last, once the labels of the new body exist.
  alignLabelsToStart(body);
  // setWidget would delete the previous body at once, but rebuild is often called from a click on
  // a widget inside that body. Taking it out first and using deleteLater keeps it alive until the
  // handler has returned.
  if (QWidget* old = _scroll->takeWidget()) old->deleteLater();
  _scroll->setWidget(body);
}

// Makes a provider active, switches inference to cloud mode if needed, and settles which model it
// uses. The id is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<> CloudAIConfigScreen::_setActiveProvider(QString id) {
  QPointer<CloudAIConfigScreen> self(this);
  _fetchingOpenRouter = false;
  _manager.setActiveProvider(id);
  auto& inference = InferenceManager::instance();
  if (inference.config().mode != InferenceMode::Cloud) {
    auto switching = inference.setMode(InferenceMode::Cloud);
    co_await std::move(switching);
  }
  if (auto* provider = _manager.getProvider(id)) {
    const auto stored = _manager.getSelectedModel(id);
    if (auto* vero = dynamic_cast<VeroVizoProvider*>(provider)) vero->loadAgents();
    const auto models = provider->getKnownModels();
    // With no known models there is nothing to select, so the page only reloads and no message
    // appears.
    if (models.isEmpty()) {
      if (self) platform::detach(_loadConfiguration(), "cloud configuration load");
      co_return;
    }
    // A stored selection wins over the first known model, even when it is not in the list. In that
    // case the stored id is saved and the first model supplies the display name, as in
    // displayModelText.
    const QString chosenId = stored.value_or(models.first().id);
    CloudModel chosen = models.first();
    for (const auto& m : models)
      if (m.id == chosenId) chosen = m;
    Preferences::instance().setString(QStringLiteral("cloud_model"), chosenId);
    _manager.setSelectedModel(id, chosenId);
    // Copied only after the mode switch. A copy taken before setMode would still hold the old
    // mode, and saving it would write that back.
    InferenceConfig config = inference.config();
    config.cloudModel = chosenId;
    auto saving = inference.saveConfig(config);
    co_await std::move(saving);
    session().currentModelName = chosenId;
    session().currentModelDisplayName = chosen.name;
    // The session is updated before this test, so the choice counts even if the page was closed
    // while the config was being saved. Only the reload and the message need the page.
    if (!self) co_return;
    platform::detach(_loadConfiguration(), "cloud configuration load");
    showMessage(L().cloudNowActive(provider->providerName()));
  }
}

// Stores the chosen model for the active provider, in the inference config, in the preferences and
// in the session. Unlike _setActiveProvider it does not reload, so the loading label does not
// flash after a choice in the picker.
QCoro::Task<> CloudAIConfigScreen::_selectModel(QString modelId) {
  if (!_activeId) co_return;
  QPointer<CloudAIConfigScreen> self(this);
  // Copied because _activeId can change while the coroutine waits, and the rest must refer to the
  // provider the model was picked for.
  const QString id = *_activeId;
  _manager.setSelectedModel(id, modelId);
  auto& inference = InferenceManager::instance();
  if (inference.config().mode != InferenceMode::Cloud) {
    auto switching = inference.setMode(InferenceMode::Cloud);
    co_await std::move(switching);
  }
  InferenceConfig config = inference.config();
  config.cloudModel = modelId;
  auto saving = inference.saveConfig(config);
  co_await std::move(saving);
  Preferences::instance().setString(QStringLiteral("cloud_model"), modelId);
  if (auto* provider = _manager.getProvider(id)) {
    const auto models = provider->getKnownModels();
    QString name = models.isEmpty() ? modelId : models.first().name;
    for (const auto& m : models)
      if (m.id == modelId) name = m.name;
    session().currentModelName = modelId;
    session().currentModelDisplayName = name;
  }
  if (!self) co_return;
  // displayModelText reads this copy first, so the redraw would show the former model without the
  // refresh.
  _configs.insert(id, _manager.getProviderConfig(id));
  rebuild();
}

void CloudAIConfigScreen::_showModelPickerSheet() {
  if (!_activeId) return;
  auto* provider = _manager.getProvider(*_activeId);
  if (!provider) return;
  const auto models = provider->getKnownModels();
  // Preselects the stored model, else the first known one; with no known models it stays empty.
  QString initial = _configs.contains(*_activeId) ? _configs[*_activeId].selectedModel.value_or(QString()) : QString();
  if (initial.isEmpty() && !models.isEmpty()) initial = models.first().id;
  CloudModelPickerSheet::Actions actions;
  QPointer<CloudAIConfigScreen> self(this);
  // The callbacks hold the QPointer and not this, so each one does nothing once the page is gone.
  actions.refresh = [self]() {
    if (self) platform::detach(self->_fetchOpenRouterModels(), "OpenRouter models");
  };
  actions.addAgent = [self]() {
    // Adding an agent opens a blocking input dialog. The zero timer lets the sheet's own handler
    // return first, so the dialog's event loop does not run inside it.
    if (self) QTimer::singleShot(0, self, [self]() { self->_showAddAgentDialog(); });
  };
  // Captures live in the lambda object, not in the coroutine, so self is read only before the
  // wait. Keep it that way, as the lambda may be gone when the coroutine resumes.
  actions.confirm = [self](QString id) -> QCoro::Task<> {
    if (!self) co_return;
    auto selecting = self->_selectModel(id);
    co_await std::move(selecting);
  };
  auto* sheet = new CloudModelPickerSheet(provider, initial, *_activeId == QLatin1String("verovizo"),
                                          *_activeId == QLatin1String("openrouter"), _fetchingOpenRouter,
                                          std::move(actions), this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  _picker = sheet;
  // open returns at once, unlike exec, so the sheet is allocated on the heap and deletes itself
  // when closed.
  sheet->open();
}

QCoro::Task<> CloudAIConfigScreen::_fetchOpenRouterModels() {
  auto* openRouter = _manager.provider<OpenRouterProvider>(QStringLiteral("openrouter"));
  if (!openRouter) co_return;
  QPointer<CloudAIConfigScreen> self(this);
  const auto key = _manager.getApiKey(QStringLiteral("openrouter"));
  // The request needs a key, so without one the person is told and neither the flag nor the picker
  // is touched.
  if (!key || key->isEmpty()) {
    showMessage(L().cloudOpenRouterKeyFirst(), 4000);
    co_return;
  }
  // The flag outlives any one sheet: a picker opened during the fetch is given it by
  // _showModelPickerSheet, and one already open is told directly.
  _fetchingOpenRouter = true;
  if (_picker) _picker->setRefreshing(true);
  showMessage(L().cloudFetchingModels(), 4000);
  auto fetching = openRouter->fetchModelsFromApi(*key);
  const auto models = co_await std::move(fetching);
  if (!self) co_return;
  _fetchingOpenRouter = false;
  // Tested again because the picker may have been closed or opened during the wait.
  if (_picker) _picker->setRefreshing(false);
  showMessage(L().cloudLoadedModels(models.size()));
}

void CloudAIConfigScreen::_showSettingsSheet() {
  if (!_activeId) return;
  auto* provider = _manager.getProvider(*_activeId);
  if (!provider) return;
  // The sheet works on a copy; the page's own values change only when the sheet calls back into
  // _saveSettings.
  CloudSettingsSheet::Values values{_temperature, _maxTokens, _topP, _frequencyPenalty, _presencePenalty};
  QPointer<CloudAIConfigScreen> self(this);
  auto* sheet = new CloudSettingsSheet(
      provider->providerName(), values, provider->supportedAdvancedSettings(),
      [self](CloudSettingsSheet::Values v) -> QCoro::Task<> {
        if (!self) co_return;
        auto saving = self->_saveSettings(v);
        co_await std::move(saving);
      },
      this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
}

// The page's fields are set and redrawn first, so the new temperature shows in the hero without
// waiting for the save. Temperature and token limit go into the shared inference config and apply
// to whichever provider is active; the other three are stored for the active provider alone.
QCoro::Task<> CloudAIConfigScreen::_saveSettings(CloudSettingsSheet::Values values) {
  _temperature = values.temperature;
  _maxTokens = values.maxTokens;
  _topP = values.topP;
  _frequencyPenalty = values.frequencyPenalty;
  _presencePenalty = values.presencePenalty;
  rebuild();
  auto& inference = InferenceManager::instance();
  // Starts from the current config so that the fields this sheet does not edit are saved
  // unchanged.
  InferenceConfig config = inference.config();
  config.cloudTemperature = values.temperature;
  config.cloudMaxTokens = values.maxTokens;
  auto saving = inference.saveConfig(config);
  co_await std::move(saving);
  _saveAdvancedSetting(QStringLiteral("top_p"), values.topP);
  _saveAdvancedSetting(QStringLiteral("frequency_penalty"), values.frequencyPenalty);
  _saveAdvancedSetting(QStringLiteral("presence_penalty"), values.presencePenalty);
}

void CloudAIConfigScreen::_saveAdvancedSetting(const QString& name, std::optional<double> value) {
  if (!_activeId) return;
  const QString key = QStringLiteral("cloud.advanced.") + *_activeId + QStringLiteral(".") + name;
  // A value reset on the sheet removes the stored one, so the provider's default applies.
  if (value)
    Preferences::instance().setDouble(key, *value);
  else
    Preferences::instance().remove(key);
}

QCoro::Task<> CloudAIConfigScreen::_showApiKeyDialog(CloudProvider* provider) {
  QPointer<CloudAIConfigScreen> self(this);
  const auto stored = _manager.getApiKey(provider->providerId());
  ApiKeyDialog dialog(provider, stored, _getProviderDescription(provider), this);
  connect(&dialog, &ApiKeyDialog::openUrlRequested, this, [this](const QString& url) { _openApiKeyUrl(url); });
  // exec runs its own event loop, in which the page can be destroyed, so self is tested before
  // anything else is used.
  const int answer = dialog.exec();
  if (!self) co_return;
  const auto key = dialog.keyToStore();
  if (answer != QDialog::Accepted || !key) {
    // A test of the stored key may have checked it.
    rebuild();
    co_return;
  }
  // The flag from the dialog travels with the key; a key saved without a passed check can then be
  // marked as not checked on the page.
  _manager.setApiKey(provider->providerId(), *key, dialog.keyChecked());
  // The first provider to get a key becomes the active one. If another is already active it stays
  // so, whereas saving a VeroVizo server switches to it every time.
  if (!_manager.activeProviderId()) _manager.setActiveProvider(provider->providerId());
  cloud_analytics::logCloudProviderConfigured(provider->providerId());
  platform::detach(_loadConfiguration(), "cloud configuration load");
  showMessage(L().cloudKeySaved(provider->providerName()));
}

void CloudAIConfigScreen::_openApiKeyUrl(const QString& url) {
  const QUrl parsed(url);
  // An address that does not parse is not handed to the desktop; it leads to the same message as
  // one the desktop could not open.
  if (!parsed.isValid() || !QDesktopServices::openUrl(parsed)) showMessage(L().cloudCouldNotOpen(url));
}

QCoro::Task<> CloudAIConfigScreen::_showVeroVizoConfigDialog() {
  auto* vero = _manager.provider<VeroVizoProvider>(QStringLiteral("verovizo"));
  if (!vero) co_return;
  QPointer<CloudAIConfigScreen> self(this);
  const auto url = vero->getBaseUrl();
  const auto token = _manager.getApiKey(QStringLiteral("verovizo"));
  // Stored values that are empty are passed on as absent, so the dialog has one form of "nothing
  // stored" to deal with.
  VeroVizoServerDialog dialog(vero, url && !url->isEmpty() ? url : std::nullopt,
                              token && !token->isEmpty() ? token : std::nullopt, this);
  // The order matters: exec has to finish before self is tested, because the page can go away
  // while the dialog is open.
  if (dialog.exec() != QDialog::Accepted || !self) co_return;
  vero->setBaseUrl(dialog.urlField()->text().trimmed());
  const QString newToken = dialog.tokenField()->text().trimmed();
  // An empty token field leaves the stored token as it was; the address above is written in any
  // case.
  if (!newToken.isEmpty()) _manager.setApiKey(QStringLiteral("verovizo"), newToken);
  _manager.setActiveProvider(QStringLiteral("verovizo"));
  // loadAgents takes no arguments, so the address and token have to be stored before it is called.
  const auto agents = vero->loadAgents();
  // The first agent is only a default; a selection stored earlier is kept.
  if (!agents.isEmpty() && !_manager.getSelectedModel(QStringLiteral("verovizo")))
    _manager.setSelectedModel(QStringLiteral("verovizo"), agents.first().id);
  cloud_analytics::logCloudProviderConfigured(QStringLiteral("verovizo"));
  platform::detach(_loadConfiguration(), "cloud configuration load");
  const int n = int(agents.size());
  // The second argument picks the plural form: 1 gives "one", while 0 and 2 give "other".
  showMessage(L().cloudVeroVizoConnected(n, n == 1 ? QStringLiteral("one") : QStringLiteral("other")));
}

// Forgets a provider's key after the person agrees. For a VeroVizo server the stored address and
// the cached models go too, so that its agents do not linger without a server.
void CloudAIConfigScreen::_confirmRemoveApiKey(CloudProvider* provider) {
  if (!confirmRemove || !confirmRemove(this, provider)) return;
  const QString id = provider->providerId();
  _manager.deleteApiKey(id);
  if (provider->usesServerAddress()) {
    if (auto* vero = dynamic_cast<VeroVizoProvider*>(provider)) {
      Preferences::instance().remove(QString::fromLatin1(VeroVizoProvider::kBaseUrlKey));
      vero->clearModelCache();
    }
  }
  // An empty optional never equals an id, so this clears the active provider only when it is the
  // one removed. The reload then shows the empty card and refreshes the copies in _configs.
  if (_manager.activeProviderId() == id) _manager.setActiveProvider(std::nullopt);
  platform::detach(_loadConfiguration(), "cloud configuration load");
  showMessage(L().cloudKeyRemoved(provider->providerName()));
}

// Adds an agent by an id typed by hand and selects it at once. _configs is refreshed before the
// redraw because displayModelText looks there first. Cancelling or entering only spaces changes
// nothing.
void CloudAIConfigScreen::_showAddAgentDialog() {
  auto* vero = _manager.provider<VeroVizoProvider>(QStringLiteral("verovizo"));
  if (!vero || !askAgentId) return;
  const auto text = askAgentId(this);
  if (!text || text->isEmpty()) return;
  vero->addAgentId(*text);
  _manager.setSelectedModel(QStringLiteral("verovizo"), *text);
  _configs.insert(QStringLiteral("verovizo"), _manager.getProviderConfig(QStringLiteral("verovizo")));
  rebuild();
}

}  // namespace corvelle::app
