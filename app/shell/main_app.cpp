/*
 * Runs the main chat screen. It builds long-lived slots for the title, actions, sidebar and chat,
 * and places them in one of three frames chosen by width; buildFrame moves the slots over whenever
 * the mode changes. What is shown comes mostly from the shared session(): code changes a value
 * there and calls refresh(), which brings the parts into line. The first show starts startup(),
 * which leads to onboarding, a crash question or the choice of a model. Hooks and coroutines can
 * outlast the screen, so they hold it by QPointer and test that before use.
 */
#include "shell/main_app.h"

#include "image_studio/ui/screen_image_studio.h"
#include "l10n/desktop_texts.h"
#include "radio/ui/radio_pane.h"

#include "accounts/email_preference_service.h"
#include "agents/agent_chat_handoff.h"
#include "agents/ui/task_launch_sheet.h"
#include "app_services/desktop_updater.h"
#include "app_services/wake_lock_guard.h"
#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "characters/ui/character_mascot.h"
#include "chat_session/destinations.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/model_selector_sheet.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/ui/turn_view.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/context_usage_indicator.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/localization.h"
#include "local_api/local_api_server.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/safe_mode.h"
#include "memory/ui/memory_chip_bay.h"
#include "model_library/local_model_manager.h"
#include "model_library/ui/screen_local_models.h"
#include "notes/ui/screen_notes.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/screen_instant_start.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "onboarding/ui/tutorial_dialog.h"
#include "onboarding/ui/tutorial_targets.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/ui/whats_new_dialog.h"
#include "onboarding/whats_new_manager.h"
#include "personas/persona_manager.h"
#include "personas/ui/persona_indicator.h"
#include "personas/ui/persona_sheet.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "schedules/scheduled_prompt_manager.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_settings.h"
#include "shell/app_lifecycle.h"
#include "shell/desktop_shell.h"
#include "shell/offline_chip.h"
#include "shell/shell_icons.h"
#include "shell/shell_texts.h"
#include "shell/sidebar/chat_actions.h"
#include "shell/sidebar/chat_export_actions.h"
#include "shell/sidebar/chat_search_dialog.h"
#include "shell/sidebar/sidebar_view.h"
#include "shell/themes/app_theme.h"
#include "shell/themes/theme_catalogue.h"
#include "shell/tours_wiring.h"
#include "skills/slash_commands.h"
#include "skills/ui/skill_launch_sheet.h"
#include "skills/ui/skill_suggester_chip.h"
#include "skills/ui/slash_command_routes.h"
#include "telemetry/crash_breadcrumbs.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"
#include "widgets/wheel_guard.h"
#include "wiki/ui/screen_wiki.h"

#include <QApplication>
#include <QDebug>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <exception>
#include <utility>

namespace corvelle::app {

using namespace std::chrono_literals;

// The shell is tested first, so a width that passes both tests gets Shell. Wide is left for widths
// that need the desktop layout while the shell is not active.
FrameMode frameModeFor(double width) {
  if (desktopShellActive(width)) return FrameMode::Shell;
  if (desktopLayoutRequired(width)) return FrameMode::Wide;
  return FrameMode::Narrow;
}

namespace {

// Returns a reference to the static pointer, so the same function serves for reading and for
// setting. The pointer is not owned: whoever sets it keeps the object alive and sets null again
// when done.
ModelSources*& testSources() {
  static ModelSources* sources = nullptr;
  return sources;
}

// The preferences already opened by the session win; the singleton is asked only while the session
// has none.
platform::Preferences& prefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

// "llama3:8b" gives "llama3"; a name without a colon comes back whole, and one that starts with a
// colon gives an empty string.
QString beforeColon(const QString& name) { return name.section(QLatin1Char(':'), 0, 0); }

// The object-name selector keeps the background on the screen itself, where a bare rule would
// reach its children too. The screen needs WA_StyledBackground for it to be painted, and refresh()
// compares this text with the sheet in force.
QString screenStyleSheet() {
  return QStringLiteral("#mainChatScreen{background:%1;}").arg(cssColor(AppTheme::current().scheme.surface));
}

// The loading dialog cannot be closed by the person: only the load closes it.
class LoadingDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // QDialog sends both Escape and the window's close button through reject(), so an empty override
  // turns both off. finish() calls done() directly and is therefore the way out.
  void reject() override {}
  void finish() { QDialog::done(Accepted); }
};

// The screen's own sources: production answers, with loads behind the loading dialog.
class ScreenModelSources : public ModelSources {
 public:
  // Keeps `base` by reference, so it must outlive this object. The screen is held weakly, because
  // a load can be asked for by a coroutine that is still running when the screen goes.
  ScreenModelSources(ModelSources& base, MainApp* screen) : _base(base), _screen(screen) {}
  QCoro::Task<InferenceMode> activeMode() override { return _base.activeMode(); }
  QCoro::Task<QList<LocalModelChoice>> downloadedModels() override { return _base.downloadedModels(); }
  QCoro::Task<std::optional<CloudProviderChoice>> activeCloudProvider() override { return _base.activeCloudProvider(); }
  QCoro::Task<> storeCloudSelection(QString id) override { return _base.storeCloudSelection(std::move(id)); }
  QCoro::Task<QStringList> onlineModels(QString host) override { return _base.onlineModels(std::move(host)); }
  std::optional<QString> loadedLocalModelId() override { return _base.loadedLocalModelId(); }
  // A model without a path, or a screen that is gone, ends the task quietly: the caller sees no
  // error and must not take completion as proof that a model was loaded.
  QCoro::Task<> loadLocalModel(LocalModelChoice model) override {
    if (!_screen || !model.path) co_return;
    // The load sequence may not have registered the runtimes yet.
    auto& registry = RuntimeRegistry::instance();
    if (registry.runtimes().isEmpty()) registerDefaultRuntimes(registry);
    auto load = _screen->loadModelWithProgress(*model.path, model.downloadedAt);
    co_await std::move(load);
  }

 private:
  ModelSources& _base;
  QPointer<MainApp> _screen;
};

// The widgets Tab stops at inside `area` (itself included), in their present order.
QList<QWidget*> tabStops(QWidget* area) {
  QList<QWidget*> stops;
  if (!area) return stops;
  if (area->focusPolicy() & Qt::TabFocus) stops << area;
  int guard = 0;
  for (QWidget* w = area->nextInFocusChain(); w && w != area && guard < 100000; w = w->nextInFocusChain(), ++guard)
    if (area->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) stops << w;
  return stops;
}

}  // namespace

// The model's name in the title: the part before the first ":", a format badge for a
// loaded local model in offline mode, and a chevron.
class ModelSelector : public QWidget {
 public:
  explicit ModelSelector(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("modelSelector"));
    setCursor(Qt::PointingHandCursor);
    // The first stop of the keyboard: Enter or Space opens the picker.
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("modelSelectorLabel"));
    // A character's or model's name is shown as written, never as markup.
    _label->setTextFormat(Qt::PlainText);
    _label->setProperty("textStyle", QStringLiteral("titleSmall"));
    _label->setAlignment(Qt::AlignCenter);
    _label->setMaximumWidth(420);
    _badge = new QLabel(this);
    _badge->setObjectName(QStringLiteral("modelFormatBadge"));
    _chevron = new QLabel(this);
    // Leads the row in a chat without a character; its taps are its own.
    _persona = new PersonaIndicator(this);
    row->addWidget(_persona);
    row->addWidget(_label);
    row->addWidget(_badge);
    row->addWidget(_chevron);
    // Filled by the screen's refresh once it stands in its frame: measured here, it would be
    // styled and measured again there.
  }
  // Set by MainApp and used by click, key and the select-model shortcut alike, so all three open
  // the picker the same way. It may be empty, and each caller tests it.
  std::function<void()> onTap;
  PersonaIndicator* personaIndicator() const { return _persona; }

  // Picks the display name, else the model name, else the "no model" text, and cuts it at the
  // first colon. With no display name, the model "llama3:8b" and a chat bound to a character
  // called "Guide", the label reads "Guide · llama3". Without an open chat no character is looked
  // up.
  void refresh() {
    const auto& s = session();
    _persona->refresh();
    QString name = s.currentModelDisplayName.value_or(s.currentModelName.value_or(QString()));
    if (name.isEmpty()) name = shellTexts().noSelectedModel;
    name = beforeColon(name);
    // A character chat shows the character with the model, and the persona chip gives way.
    const auto character = s.currentChatUuid ? CharacterManager::boundCharacter(*s.currentChatUuid) : std::nullopt;
    // Only the head of a long name is laid out: eliding megabytes would hold the UI.
    if (character) name = cutAtCodePoint(character->name, 300) + QStringLiteral(" · ") + name;
    _persona->setVisible(!character);
    // The text is cut to 400 px, measured in this widget's font, which is 20 px under the maximum
    // width the constructor gave the label.
    _label->setText(fontMetrics().elidedText(name, Qt::ElideRight, 400));
    // The engine is asked only once a model is loaded: creating it is not free.
    const auto& manager = InferenceManager::instance();
    std::optional<QString> format;
    if (manager.localModelLoaded && manager.config().mode == InferenceMode::Offline)
      format = LocalInference::instance().formatLabel();
    _badge->setVisible(format.has_value());
    if (format) _badge->setText(*format);
    const auto& scheme = AppTheme::current().scheme;
    const QString badgeSheet =
        QStringLiteral("background:%1;color:%2;border-radius:4px;padding:1px 5px;font-size:10px;")
            .arg(cssColor(scheme.primaryContainer), cssColor(scheme.onPrimaryContainer));
    if (_badge->styleSheet() != badgeSheet) _badge->setStyleSheet(badgeSheet);
    // Drawn again only when its colour or ratio changed.
    const QString chevronKey = QString::number(scheme.onSurfaceVariant) + QString::number(devicePixelRatioF());
    if (chevronKey != _chevronKey) {
      _chevronKey = chevronKey;
      _chevron->setPixmap(
          shellPixmap(ShellIcon::ChevronDown, QColor::fromRgba(scheme.onSurfaceVariant), 14, devicePixelRatioF()));
    }
    // The name's length may have changed, so the widget takes its new preferred size; the screen's
    // refresh then tells the shell's title bar that its geometry changed.
    adjustSize();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release outside the widget counts as a cancelled click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) onTap();
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && onTap) {
      onTap();
      return;
    }
    // Other keys go to the base class, which leaves them unaccepted, so a parent can still handle
    // them.
    QWidget::keyPressEvent(event);
  }

 private:
  PersonaIndicator* _persona;
  QLabel* _label;
  QLabel* _badge;
  QLabel* _chevron;
  QString _chevronKey;
};

// The order of the steps matters. The slots must exist before buildFrame moves them; buildFrame
// runs while _column is still null and therefore skips its own refresh; and the refresh at the end
// uses _modelSelector, _column and _memoryChips without a test, so all three must be there by
// then.
MainApp::MainApp(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("mainChatScreen"));
  setAttribute(Qt::WA_StyledBackground, true);
  trackScreenForCrashes(QStringLiteral("MainChat"));
  installWheelGuard();
  installFocusRing();
  // The screen's own style sheet comes before its widgets: set later, it would style every
  // one of them again.
  setStyleSheet(screenStyleSheet());

  _modelSelector = new ModelSelector(this);
  // Walkthrough steps point at these by name.
  TutorialTargetKeys::registerTarget(QString::fromLatin1(TutorialTargetKeys::modelSelector), _modelSelector);
  // Whatever the mode and with no server: the picker is where every back end is set up.
  auto openPicker = [self = QPointer<MainApp>(this)]() {
    if (!self) return;
    ModelPickerSession::open(self, [self]() {
      if (self) self->refresh();
    });
  };
  _modelSelector->onTap = [openPicker]() {
    lightHaptic();
    openPicker();
  };
  _modelSelector->personaIndicator()->onTap = [self = QPointer<MainApp>(this)]() {
    if (!self) return;
    lightHaptic();
    platform::detach(openPersonaSheet(self,
                                      [self]() {
                                        if (self) self->refresh();
                                      }),
                     "persona sheet");
  };
  // A send that no back end can take offers the picker.
  sender::setBackendSetupOpener(openPicker);
  // Typing goes to the composer again once a sheet or dialog is closed.
  setSurfaceClosedHook([self = QPointer<MainApp>(this)]() {
    // The visibility test keeps the focus where it is while a page covers this screen.
    if (self && self->_column && self->isVisible()) self->_column->composer()->focusField();
  });
  _chatActions = new QWidget(this);
  _chatActions->setObjectName(QStringLiteral("chatActions"));
  auto* actionsRow = new QHBoxLayout(_chatActions);
  actionsRow->setContentsMargins(0, 0, 4, 0);
  actionsRow->setSpacing(4);
  // Stays empty until buildHiddenParts fills it, so the first frame does not wait for the action
  // buttons. The frame can be built around it all the same.
  _chatActionsSlot = new QWidget(_chatActions);
  _chatActionsSlot->setObjectName(QStringLiteral("chatActionsSlot"));
  new QHBoxLayout(_chatActionsSlot);
  _chatActionsSlot->layout()->setContentsMargins(0, 0, 0, 0);
  actionsRow->addWidget(_chatActionsSlot);

  // The sidebar slots stay empty until ensureSidebar. A screen that opens narrow or collapsed can
  // show its first frame without paying for the chat list.
  _sidebarItems = new QWidget(this);
  _sidebarItems->setObjectName(QStringLiteral("sidebarItemsSlot"));
  new QVBoxLayout(_sidebarItems);
  _sidebarFooter = new QWidget(this);
  _sidebarFooter->setObjectName(QStringLiteral("sidebarFooterSlot"));
  new QVBoxLayout(_sidebarFooter);
  _sidebarFooter->layout()->setContentsMargins(0, 0, 0, 0);

  _sidebarItems->layout()->setContentsMargins(0, 0, 0, 0);

  _chatColumn = new QWidget(this);
  TutorialTargetKeys::registerTarget(QString::fromLatin1(TutorialTargetKeys::chatArea), _chatColumn);
  _chatColumn->setObjectName(QStringLiteral("chatColumnSlot"));
  auto* chatLayout = new QVBoxLayout(_chatColumn);
  chatLayout->setContentsMargins(0, 0, 0, 0);
  auto* messageList = new QWidget(_chatColumn);
  messageList->setObjectName(QStringLiteral("messageListSlot"));
  new QVBoxLayout(messageList);
  auto* composer = new QWidget(_chatColumn);
  composer->setObjectName(QStringLiteral("composerSlot"));
  new QVBoxLayout(composer);
  // Only the list stretches: it takes all the spare height, while the memory chips and the
  // composer keep what they ask for.
  chatLayout->addWidget(messageList, 1);
  // Memory proposals of the open chat stand directly above the composer.
  _memoryChips = new MemoryChipBay(
      session().currentChatUuid,
      [](const QString& chatId) -> std::optional<QString> {
        // An installed scope hook decides alone; the active persona is asked only when there is no
        // hook.
        const auto& scope = TurnHooks::instance().memoryScope;
        return scope ? scope(chatId) : PersonaManager::activePersonaId();
      },
      _chatColumn);
  chatLayout->addWidget(_memoryChips);
  chatLayout->addWidget(composer);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The frame first, around the empty slots: their parts are then built where they stay, as
  // a built part moved into the frame would be styled and laid out again.
  buildFrame(frameModeFor(contextWidth(this)));

  // An open sidebar belongs to the first frame, so it is filled now. Otherwise it waits for the
  // first opening or for buildHiddenParts.
  if (sidebarShown()) ensureSidebar();
  wireTours();
  wireToursForMainScreen(this);
  // From here on buildFrame refreshes the screen and ensureSidebar puts the tab stops in order;
  // both take a null _column as a sign that construction is still under way.
  _column = new ChatColumn(this, _chatColumn, messageList, composer, columnTheme());
  SlashCommandContext slashContext;
  slashContext.systemPrefersDark = []() { return AppTheme::systemPrefersDark(); };
  slashContext.themeChanged = []() {
    if (session().appRootRefresh) session().appRootRefresh();
  };
  slashContext.openModelPicker = openPicker;
  slashContext.openSettings = [self = QPointer<MainApp>(this)]() {
    if (self) self->openSettings();
  };
  // The captured pointer is read only before the first wait. Captures live in the lambda object
  // and not in the coroutine's frame, so after a suspension they are valid only if that object
  // still exists; what is needed later is kept in locals, as `sheet` is here.
  slashContext.openAgentSheet = [self = QPointer<MainApp>(this)](QString request) -> QCoro::Task<> {
    if (!self) co_return;
    TaskLaunchPrefill prefill;
    prefill.request = std::move(request);
    auto sheet = runTaskLaunchSheet(self, std::move(prefill));
    co_await std::move(sheet);
  };
  slashContext.openSkillSheet = [self = QPointer<MainApp>(this)](Skill skill) -> QCoro::Task<> {
    if (!self) co_return;
    auto sheet = showSkillLaunchSheet(self, std::move(skill), AgentModelTier::skillCapable);
    co_await std::move(sheet);
  };
  slashContext.openImageStudio = [self = QPointer<MainApp>(this)](QString prompt) {
    if (self) ScreenImageStudio::openAsPage(self, std::move(prompt));
  };
  slashContext.openTutorials = [self = QPointer<MainApp>(this)]() -> QCoro::Task<std::optional<QString>> {
    if (!self) co_return std::nullopt;
    auto shown = runTutorialCommand(self);
    co_return co_await std::move(shown);
  };
  installSlashCommandRoutes(*_column, std::move(slashContext));
  installSkillSuggesterRoutes(*_column);

  QPointer<MainApp> self(this);
  _column->rebuildScreen = [self]() {
    if (self) self->refresh();
  };
  // A chat handed over by an agent task opens here, once.
  connect(&AgentChatHandoff::instance(), &AgentChatHandoff::pendingOpenChatUuidChanged, this,
          &MainApp::consumeChatHandoff);
  // The change is applied before the screen is redrawn, and also when the screen is gone: the
  // update belongs to the session, and only the redraw needs the widget.
  session().mainScreenRefresh = [self](std::function<void()> update) {
    if (update) update();
    if (self) self->refresh();
  };
  // The message actions (regenerate, continue, branch) stream into this screen's list.
  session().mainChatSetState = [self]() {
    if (self) self->refresh();
  };
  ScheduledPromptManager::setScheduledPromptHook([self](const ScheduledPrompt& prompt) {
    if (self) self->onScheduledPromptDue(prompt);
  });
  destinations().openModelLibrary = [self]() {
    if (!self) return;
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenLocalModels(false); };
    platform::detach(showDesktopScreenDialog(self, std::move(builder)), "model library");
  };
  destinations().openCloudSettings = [self]() {
    if (self) self->openSettings(4);
  };

  // AppLifecycle knows nothing of this screen and reaches it through these closures alone. The
  // wake lock, local API and engine hooks work without the screen; the others go through the weak
  // pointer.
  LifecycleHooks hooks;
  hooks.desktop = []() { return desktopFeature(); };
  hooks.mounted = [self]() { return !self.isNull(); };
  hooks.keepAwake = []() { platform::detach(safeWakelockEnable(), "wake lock"); };
  hooks.releaseWakeLock = []() { platform::detach(safeWakelockDisable(), "wake lock"); };
  hooks.startLocalApi = []() { platform::detach(LocalApiServer::instance().startIfEnabled(), "local API start"); };
  hooks.rebuild = [self]() {
    if (self) self->refresh();
  };
  hooks.saveEngineState = []() {
    // Only offline mode with a loaded model keeps the open chat's engine state.
    if (prefs().getInt(QStringLiteral("inference_mode"), 0) != 1) return;
    const auto chat = session().currentChatUuid;
    if (!LocalInference::instance().isModelLoaded() || !chat || chat->isEmpty()) return;
    platform::detach(LocalInference::instance().saveKvSessionToDisk(*chat), "engine state save");
  };
  hooks.scheduleRefresh = [self](int delayMs) {
    // Asks for a repaint with update() and not for a refresh. With `self` as the timer's context,
    // Qt drops the call if the screen is destroyed during the delay.
    QTimer::singleShot(delayMs, self, [self]() {
      if (self) self->update();
    });
  };
  _lifecycle = std::make_unique<AppLifecycle>(std::move(hooks));
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainApp::onApplicationStateChanged);

  // A new theme: the frame's colours are drawn from it.
  connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this]() {
    applyColumnTheme();
    buildFrame(_mode);
  });
  installShortcuts();
  platform::detach(update::initUpdater(), "update check");
  // The first frame names the stored model, as the start-up's first rebuild after it does;
  // after a crash nothing is chosen before the person answered whether to use safe mode.
  if (auto* p = session().sharedPrefs;
      p && !session().currentModelName &&
      !(p->containsKey(QLatin1String(CrashSentinel::kModelKey)) &&
        p->getString(QLatin1String(CrashSentinel::kPhaseKey)) == crashPhaseName(CrashPhase::load))) {
    // Only fills the name and the multimodal flag for the first frame; chooseModel reads the same
    // two keys again. When the stored marks show a crash in the load phase both stay unset, so the
    // selector shows the "no model" text until the question is answered.
    session().currentModelName = p->getString(QStringLiteral("model"));
    session().currentModelMultimodal = p->getBool(QStringLiteral("multimodal"), false);
  }
  refresh();
}

// Clears the process-wide hooks that hold closures of this screen. It does not check whose hooks
// they are, and it resets all of destinations(), so a following main screen has to be constructed
// after this has run or it would lose the hooks it just set.
MainApp::~MainApp() {
  session().mainScreenRefresh = nullptr;
  session().mainChatSetState = nullptr;
  ScheduledPromptManager::setScheduledPromptHook(nullptr);
  ScheduledPromptManager::dispose();
  destinations() = {};
  platform::detach(safeWakelockDisable(), "wake lock");
}

// The test override is looked up on every call and returned as it is, so loads through it show no
// loading dialog. Otherwise the wrapper around the production sources is made at first use and
// kept as long as the screen.
ModelSources& MainApp::sources() {
  if (testSources()) return *testSources();
  if (!_screenSources) _screenSources = std::make_unique<ScreenModelSources>(productionModelSources(), this);
  return *_screenSources;
}

void MainApp::setModelSourcesForTesting(ModelSources* sources) { testSources() = sources; }

// Every state but Active counts as leaving. On opening, Active comes first and returns early;
// switching away then gives left() and sets _leftOnce; the next Active refreshes the teaser and
// calls resumed().
void MainApp::onApplicationStateChanged(Qt::ApplicationState state) {
  if (state == Qt::ApplicationActive) {
    // The activation as the window first opens is no return to the app: the screen was just
    // built, and its first frame should not wait for a second build.
    if (!_leftOnce) return;
    _column->refreshUsageTeaser();
    _lifecycle->resumed();
  } else {
    _leftOnce = true;
    _lifecycle->left();
  }
}

// ---- the frame ----

void MainApp::releaseSlots() {
  // Qt deletes children along with their parent, so the five slots are handed back to the screen
  // before buildFrame deletes the old frame or drawer. setParent also leaves a widget hidden until
  // it is shown again, which buildFrame does at its end.
  for (QWidget* w : {static_cast<QWidget*>(_modelSelector), _chatActions, _sidebarItems, _sidebarFooter, _chatColumn}) {
    w->hide();
    w->setParent(this);
  }
}

// Builds a whole new frame around the existing slots. It runs from the constructor, when the width
// crosses into another mode, on a theme change, and on each sidebar toggle outside the shell.
// Anything that must survive these calls has to live in a slot or in session(), not in a widget
// created here.
void MainApp::buildFrame(FrameMode mode) {
  releaseSlots();
  if (_frame) {
    layout()->removeWidget(_frame);
    delete _frame;
  }
  // The drawer is a child of the screen, laid over the frame, so deleting the frame does not
  // remove it.
  if (_drawer) delete _drawer;
  _mode = mode;
  _built = true;
  const auto& texts = shellTexts();
  const auto& scheme = AppTheme::current().scheme;
  auto& s = session();

  if (mode == FrameMode::Shell) {
    auto* shell = new DesktopShell(texts.appTitle, this);
    _shell = shell;
    _frame = shell;
    // Takes the stored state without the animation; only a toggle by the person slides the
    // sidebar.
    shell->setCollapsed(s.sidebarCollapsed, false);
    _appTitle = shell->sidebar()->titleLabel();
    shell->sidebar()->setItems(_sidebarItems);
    shell->sidebar()->setFooter(_sidebarFooter);
    // The last 1 is the separator. A context width of 1200 with an open sidebar gives 1200 - 270 -
    // 1 = 929, and 1199 with it collapsed. With this the title can be placed before the bar has
    // its real width.
    shell->titlebar()->setExpectedWidth(int(contextWidth(this)) - (s.sidebarCollapsed ? 0 : kShellSidebarWidth) - 1);
    shell->titlebar()->setCenterTitle(_modelSelector);
    auto* actions = new QWidget(shell->titlebar()->actionsSlot());
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(_chatActions);
    row->addWidget(desktopControls(actions));
    shell->titlebar()->setActions(actions);
    shell->setBody(_chatColumn);
    connect(shell, &DesktopShell::toggleSidebar, this, &MainApp::toggleSidebar);
  } else {
    // The other methods read _shell to learn which kind of frame stands: set, they drive the
    // shell's title bar and sidebar; null, toggleSidebar rebuilds the frame and refresh uses
    // _progress instead.
    _shell = nullptr;
    auto* frame = new QWidget(this);
    frame->setObjectName(mode == FrameMode::Wide ? QStringLiteral("wideFrame") : QStringLiteral("narrowFrame"));
    _frame = frame;
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QWidget(frame);
    title->setObjectName(QStringLiteral("mainTitleBar"));
    title->setFixedHeight(48);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(0);
    const QColor iconColor = QColor::fromRgba(scheme.onSurface);
    const QString divider = QStringLiteral("background:%1;").arg(cssColor(withAlpha(scheme.onSurface, 16).rgba()));
    auto* toggle = new QToolButton(title);
    toggle->setObjectName(QStringLiteral("sidebarToggle"));
    toggle->setIconSize(QSize(20, 20));
    if (mode == FrameMode::Wide) {
      const bool collapsed = s.sidebarCollapsed;
      auto* header = new SafeMoveWindow(title);
      header->setObjectName(QStringLiteral("sidebarHeader"));
      // The header and the sidebar column below it share their widths: 300 px and a 2 px line when
      // open, 0 and 0 when collapsed. The divider runs straight from title to body only while both
      // places use the same numbers.
      header->setFixedWidth(collapsed ? 0 : 300);
      auto* headerRow = new QHBoxLayout(header);
      headerRow->setContentsMargins(16, 0, 8, 0);
      headerRow->setSpacing(8);
      auto* logo = new QLabel(header);
      logo->setPixmap(appLogo(28, QColor::fromRgba(scheme.primary), QColor::fromRgba(scheme.onPrimary), 8));
      // Mouse presses pass through the logo and the name to the header beneath, so the window can
      // be dragged by them too.
      logo->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* name = new QLabel(texts.appTitle, header);
      name->setObjectName(QStringLiteral("appTitle"));
      _appTitle = name;
      name->setStyleSheet(QStringLiteral("font-size:14pt;font-weight:600;"));
      name->setAttribute(Qt::WA_TransparentForMouseEvents);
      headerRow->addWidget(logo);
      headerRow->addWidget(name);
      headerRow->addStretch();
      titleRow->addWidget(header);
      auto* line = new QWidget(title);
      line->setFixedWidth(collapsed ? 0 : 2);
      line->setStyleSheet(divider);
      titleRow->addWidget(line);
      toggle->setIcon(shellIcon(collapsed ? ShellIcon::Menu : ShellIcon::MenuOpen, iconColor, 20));
      toggle->setToolTip(collapsed ? texts.showSidebar : texts.hideSidebar);
      connect(toggle, &QToolButton::clicked, this, &MainApp::toggleSidebar);
      titleRow->addSpacing(6);
      titleRow->addWidget(toggle);
      titleRow->addWidget(_modelSelector);
      titleRow->addWidget(new SafeMoveWindow(title), 1);
    } else {
      toggle->setIcon(shellIcon(ShellIcon::Menu, iconColor, 20));
      toggle->setToolTip(texts.openSidebar);
      connect(toggle, &QToolButton::clicked, this, [this]() { setDrawerOpen(true); });
      titleRow->addSpacing(6);
      titleRow->addWidget(toggle);
      auto* drag = new SafeMoveWindow(title);
      drag->setFixedWidth(desktopFeature() ? 90 : 0);
      titleRow->addWidget(drag);
      // The equal stretches on both sides keep the selector in the middle of what the fixed parts
      // leave. The 90 px region to the left has a width only where desktopFeature() holds, the
      // same test that adds the window controls on the right.
      titleRow->addWidget(new SafeMoveWindow(title), 1);
      titleRow->addWidget(_modelSelector);
      titleRow->addWidget(new SafeMoveWindow(title), 1);
    }
    titleRow->addWidget(_chatActions);
    if (desktopFeature()) titleRow->addWidget(desktopControls(title));
    column->addWidget(title);
    auto* progressSlot = new QWidget(frame);
    // The slot keeps its 2 px whether the line in it is shown or hidden, so the chat does not jump
    // when a reply starts or ends.
    progressSlot->setFixedHeight(2);
    auto* progressLayout = new QVBoxLayout(progressSlot);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto* progress = makeProgressLine(progressSlot);
    progressLayout->addWidget(progress);
    _progress = progress;
    if (desktopLayout(contextWidth(this))) progressSlot->setStyleSheet(divider);
    column->addWidget(progressSlot);
    auto* body = new QWidget(frame);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(0, 0, 0, 0);
    bodyRow->setSpacing(0);
    if (mode == FrameMode::Wide) {
      auto* sidebar = new QWidget(body);
      sidebar->setObjectName(QStringLiteral("sidebarColumn"));
      sidebar->setAttribute(Qt::WA_StyledBackground, true);
      sidebar->setStyleSheet(
          QStringLiteral("#sidebarColumn{background:%1;}").arg(cssColor(scheme.surfaceContainerLow)));
      sidebar->setFixedWidth(s.sidebarCollapsed ? 0 : 300);
      auto* sideColumn = new QVBoxLayout(sidebar);
      sideColumn->setContentsMargins(0, 0, 0, 0);
      auto* scroll = new QScrollArea(sidebar);
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      // The scroll area takes the items slot as its own and would delete it along with the frame;
      // releaseSlots takes it back before that happens.
      scroll->setWidget(_sidebarItems);
      sideColumn->addWidget(scroll, 1);
      sideColumn->addWidget(_sidebarFooter);
      bodyRow->addWidget(sidebar);
      auto* line = new QWidget(body);
      line->setFixedWidth(s.sidebarCollapsed ? 0 : 2);
      line->setStyleSheet(divider);
      bodyRow->addWidget(line);
      _wideSidebar = sidebar;
      s.sidebarMenuVisible = !s.sidebarCollapsed;
    } else {
      // The sidebar lives in a drawer over the chat.
      auto* scrim = new QWidget(this);
      // The scrim is a child of the screen and in no layout, so it can cover the title bar as
      // well. Its size is therefore set by hand: in setDrawerOpen on opening, and in resizeEvent
      // while it is visible.
      scrim->setObjectName(QStringLiteral("sidebarDrawer"));
      scrim->setAttribute(Qt::WA_StyledBackground, true);
      scrim->setStyleSheet(QStringLiteral("#sidebarDrawer{background:rgba(0,0,0,80);}"));
      auto* panel = new QWidget(scrim);
      panel->setObjectName(QStringLiteral("sidebarDrawerPanel"));
      panel->setAttribute(Qt::WA_StyledBackground, true);
      panel->setStyleSheet(
          QStringLiteral("#sidebarDrawerPanel{background:%1;}").arg(cssColor(scheme.surfaceContainerLow)));
      panel->setFixedWidth(300);
      auto* panelColumn = new QVBoxLayout(panel);
      auto* panelHeader = new QHBoxLayout();
      panelHeader->setContentsMargins(8, 6, 8, 6);
      panelHeader->setSpacing(8);
      auto* panelLogo = new QLabel(panel);
      panelLogo->setPixmap(appLogo(24, QColor::fromRgba(scheme.primary), QColor::fromRgba(scheme.onPrimary), 6));
      auto* panelTitle = new QLabel(texts.appTitle, panel);
      panelTitle->setObjectName(QStringLiteral("appTitle"));
      panelTitle->setStyleSheet(QStringLiteral("font-size:13pt;font-weight:600;"));
      // _appTitle follows the label of the present frame, which refresh() fills again, for
      // instance after a change of language.
      _appTitle = panelTitle;
      panelHeader->addWidget(panelLogo);
      panelHeader->addWidget(panelTitle);
      panelHeader->addStretch();
      panelColumn->addLayout(panelHeader);
      auto* scroll = new QScrollArea(panel);
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidget(_sidebarItems);
      panelColumn->addWidget(scroll, 1);
      panelColumn->addWidget(_sidebarFooter);
      auto* scrimRow = new QHBoxLayout(scrim);
      scrimRow->setContentsMargins(0, 0, 0, 0);
      scrimRow->addWidget(panel);
      scrimRow->addStretch();
      scrim->installEventFilter(this);
      scrim->hide();
      _drawer = scrim;
    }
    bodyRow->addWidget(_chatColumn, 1);
    column->addWidget(body, 1);
  }
  layout()->addWidget(_frame);
  // Undoes the hiding in releaseSlots. If a radio or studio pane is open in the shell, the refresh
  // below hides the selector and the actions again.
  for (QWidget* w : {static_cast<QWidget*>(_modelSelector), _chatActions, _sidebarItems, _sidebarFooter, _chatColumn})
    w->show();
  _frame->show();
  if (_column && sidebarShown()) ensureSidebar();
  // While the screen is being built its parts are not there yet; it refreshes once they are.
  if (_column) refresh();
}

void MainApp::orderTabStops() {
  // Tab runs through the title bar, the sidebar, the messages and the composer. The areas
  // themselves take no focus (and setTabOrder ignores such widgets), so their stops are
  // chained one by one.
  QWidget* previous = nullptr;
  // The order of this list is the order Tab follows. Each area's stops are read only when its turn
  // comes, after the areas before it were chained.
  for (QWidget* area :
       {static_cast<QWidget*>(_modelSelector), _chatActions, _sidebarItems, _sidebarFooter, _chatColumn})
    for (QWidget* stop : tabStops(area)) {
      // Puts `stop` directly behind `previous`. Since `previous` carries over from one area to the
      // next, the last stop of the title bar leads to the first one after it, and an area without
      // stops is simply passed over.
      if (previous) QWidget::setTabOrder(previous, stop);
      previous = stop;
    }
}

// Does nothing outside the narrow frame, where no drawer exists, so callers need not ask for the
// mode first. Opening fills the sidebar if that has not happened yet, fits the scrim to the screen
// and raises it above the frame.
void MainApp::setDrawerOpen(bool open) {
  if (!_drawer) return;
  if (open) {
    ensureSidebar();
    _drawer->setGeometry(rect());
    _drawer->show();
    _drawer->raise();
  } else {
    _drawer->hide();
  }
}

bool MainApp::eventFilter(QObject* watched, QEvent* event) {
  // The window paints its first frame while it handles this expose: the parts it does not
  // show are built right after that.
  if (watched == _firstFrameWatch && event->type() == QEvent::Expose) {
    // Expose events also arrive when a window stops being visible. Those leave the filter in
    // place, and only the first real exposure removes it.
    if (auto* handle = qobject_cast<QWindow*>(watched); handle && handle->isExposed()) {
      handle->removeEventFilter(this);
      QTimer::singleShot(0, this, [self = QPointer<MainApp>(this)]() {
        if (self) self->buildHiddenParts();
      });
    }
    // False lets the window go on to handle the expose, without which it would not paint.
    return false;
  }
  // A click on the scrim beside the drawer closes it.
  if (watched == _drawer && event->type() == QEvent::MouseButtonPress) {
    setDrawerOpen(false);
    // The press is used up here, so it reaches nothing else besides closing the drawer.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Flips the flag in session() first, because sidebarShown() and buildFrame read it. In the shell
// the content is made before setCollapsed, so it is there while the sidebar slides open; the other
// frames have no animation and are built anew with the other widths.
void MainApp::toggleSidebar() {
  auto& s = session();
  s.sidebarCollapsed = !s.sidebarCollapsed;
  if (_shell) {
    if (sidebarShown()) ensureSidebar();
    _shell->setCollapsed(s.sidebarCollapsed);
    refresh();
  } else {
    buildFrame(_mode);
  }
}

// Needs _column, but the context indicator may not exist yet: buildHiddenParts creates it and
// gives it the same colour itself.
void MainApp::applyColumnTheme() {
  const ChatColumnTheme t = columnTheme();
  _column->setTheme(t);
  if (_contextIndicator) _contextIndicator->setTrackColor(t.surfaceContainerHighest);
}

ChatColumnTheme MainApp::columnTheme() const {
  const auto& theme = AppTheme::current();
  const auto& sc = theme.scheme;
  ChatColumnTheme t;
  t.dark = theme.dark;
  t.surface = QColor::fromRgba(sc.surface);
  t.onSurface = QColor::fromRgba(sc.onSurface);
  t.onSurfaceVariant = secondaryTextColor(theme);
  t.primary = QColor::fromRgba(sc.primary);
  t.onPrimary = QColor::fromRgba(sc.onPrimary);
  t.primaryContainer = QColor::fromRgba(sc.primaryContainer);
  t.onPrimaryContainer = QColor::fromRgba(sc.onPrimaryContainer);
  t.surfaceContainerHigh = QColor::fromRgba(sc.surfaceContainerHigh);
  t.surfaceContainerHighest = QColor::fromRgba(sc.surfaceContainerHighest);
  t.outline = QColor::fromRgba(sc.outline);
  t.error = QColor::fromRgba(sc.error);
  // The bubble colour comes from PremiumThemes, by darkness and layout, and not from the scheme
  // like its neighbours.
  t.userBubble = QColor::fromRgba(PremiumThemes::userBubbleColor(theme.dark, desktopLayoutRequired(this)));
  t.composerSurface = QColor::fromRgba(sc.surfaceContainerHigh);
  t.logo = appLogo(56, t.primary, t.onPrimary, 14);
  return t;
}

// False for the narrow frame whatever the flag says: there the sidebar stands in the drawer, which
// is opened separately.
bool MainApp::sidebarShown() const { return _mode != FrameMode::Narrow && !session().sidebarCollapsed; }

// Creates the sidebar and its footer together, once; later calls return at the first line, so any
// path that is about to show the sidebar may call it. They live in slots and thus survive every
// change of frame.
void MainApp::ensureSidebar() {
  if (_sidebar) return;
  _sidebar = new SidebarView(_sidebarItems);
  _sidebarItems->layout()->addWidget(_sidebar);
  // The plain `this` is enough here: the sidebar sits in a slot of this screen and is destroyed
  // with it.
  _sidebar->openSettings = [this]() { openSettings(); };
  _sidebar->closeDrawer = [this]() { setDrawerOpen(false); };
  _footer = new SidebarFooter(_sidebarFooter);
  _sidebarFooter->layout()->addWidget(_footer);
  // Help and support is a page of its own; the settings' help section holds the tutorials.
  _footer->openHelp = [self = QPointer<MainApp>(this)]() {
    if (!self) return;
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenHelpSupport(); };
    platform::detach(showDesktopScreenDialog(self, std::move(builder)), "help and support");
  };
  // Tab reaches the new stops in their place.
  if (_column) orderTabStops();
}

// Puts the hidden parts off until the window has been drawn. With no native window, or one already
// exposed, they come at the next turn of the event loop; otherwise eventFilter waits for the first
// expose.
void MainApp::buildAfterFirstFrame() {
  QWindow* handle = window()->windowHandle();
  // Shown again, or in a window that is already on the screen: nothing waits for a frame.
  if (!handle || handle->isExposed()) {
    QTimer::singleShot(0, this, [self = QPointer<MainApp>(this)]() {
      if (self) self->buildHiddenParts();
    });
    return;
  }
  _firstFrameWatch = handle;
  handle->installEventFilter(this);
}

void MainApp::buildHiddenParts() {
  if (_hiddenPartsBuilt) return;
  // Set before any of the work, so that a second call finds the parts taken care of and adds no
  // duplicates to the layouts.
  _hiddenPartsBuilt = true;
  if (_firstFrameWatch) _firstFrameWatch->removeEventFilter(this);
  ensureSidebar();
  // Position 0 puts the chip to the left of the actions slot. The cast relies on the constructor
  // having given _chatActions a QHBoxLayout.
  static_cast<QHBoxLayout*>(_chatActions->layout())->insertWidget(0, new OfflineChip(_chatActions));
  _actions = new ChatActions(_chatActionsSlot);
  _chatActionsSlot->layout()->addWidget(_actions);
  _actions->openDrawer = [this]() { setDrawerOpen(true); };
  _actions->sendPrompt = [this](const QString& text) { sendPromptText(text); };
  _contextIndicator = new ContextUsageIndicator(_chatActionsSlot);
  _contextIndicator->setStatsSource([]() { return currentContextStats(); });
  _contextIndicator->setTrackColor(QColor::fromRgba(AppTheme::current().scheme.surfaceContainerHighest));
  _chatActionsSlot->layout()->addWidget(_contextIndicator);
  _contextIndicator->refresh();
  orderTabStops();
}

// The radio takes the chat's place in the shell's main area while it is open; closing the pane
// ends the radio.
void MainApp::showRadioPane(bool shown) {
  const QList<QWidget*> chatParts{_chatColumn->findChild<QWidget*>(QStringLiteral("messageListSlot")),
                                  _chatColumn->findChild<QWidget*>(QStringLiteral("composerSlot")), _memoryChips};
  // Compares with the pane that really exists, so refresh() can call this each time and only a
  // change does any work.
  if (shown == bool(_radioPane)) return;
  if (shown) {
    _radioPane = new RadioPane(true, {}, _chatColumn);
    // Closing goes through the flag: refresh() then calls showRadioPane(false), which takes the
    // pane down. Code elsewhere that clears the flag and refreshes gets the same result.
    _radioPane->onClose = [this]() {
      session().radioOpen = false;
      refresh();
    };
    static_cast<QVBoxLayout*>(_chatColumn->layout())->insertWidget(0, _radioPane, 1);
    _hiddenForRadio.clear();
    // Only parts that are not already hidden are noted. Memory chips that were hidden before the
    // radio opened are thus not brought up when it closes.
    for (QWidget* part : chatParts)
      if (part && !part->isHidden()) {
        _hiddenForRadio << part;
        part->hide();
      }
    _radioPane->show();
    _radioPane->setFocus();
    return;
  }
  // Closed from inside its own key or click handler: it goes once that has returned.
  RadioPane* pane = _radioPane;
  // Cleared before the pane is hidden, so that a nested call made meanwhile returns at the
  // comparison above and does not close the pane twice.
  _radioPane = nullptr;
  pane->hide();
  pane->deleteLater();
  // exchange() empties the member and hands the old list to the loop. The weak pointers skip a
  // part that was destroyed while the radio was open.
  for (const QPointer<QWidget>& part : std::exchange(_hiddenForRadio, {}))
    if (part) part->show();
}

// The image studio takes the chat's place in the shell's main area while its flag is set; a
// generation it started still finishes into the history after it closes.
void MainApp::showImageStudioPane(bool shown) {
  const QList<QWidget*> chatParts{_chatColumn->findChild<QWidget*>(QStringLiteral("messageListSlot")),
                                  _chatColumn->findChild<QWidget*>(QStringLiteral("composerSlot")), _memoryChips};
  // Works like showRadioPane: the comparison makes repeated calls cheap, and onClose comes back
  // here through the session flag and refresh().
  if (shown == bool(_studioPane)) return;
  if (shown) {
    _studioPane = new ScreenImageStudio(QString(), true, _chatColumn);
    _studioPane->onClose = [this]() {
      session().imageStudioOpen = false;
      refresh();
    };
    static_cast<QVBoxLayout*>(_chatColumn->layout())->insertWidget(0, _studioPane, 1);
    _hiddenForStudio.clear();
    // If the radio is already open, it has hidden the chat parts and holds them in its own list.
    // None are noted here then, and closing the studio does not bring the chat up beneath the
    // radio.
    for (QWidget* part : chatParts)
      if (part && !part->isHidden()) {
        _hiddenForStudio << part;
        part->hide();
      }
    _studioPane->show();
    _studioPane->setFocus();
    return;
  }
  ScreenImageStudio* pane = _studioPane;
  _studioPane = nullptr;
  // Hidden at once but deleted later, because the call may come from one of the pane's own
  // handlers, which still has to return.
  pane->hide();
  pane->deleteLater();
  for (const QPointer<QWidget>& part : std::exchange(_hiddenForStudio, {}))
    if (part) part->show();
}

// Brings every part into line with session(). It runs very often, so the costly steps compare
// before they write. The selector, the column and the memory chips must exist; the parts that are
// built late or belong to one kind of frame are tested first.
void MainApp::refresh() {
  auto& s = session();
  _modelSelector->refresh();
  _column->refresh();
  _memoryChips->setChatId(s.currentChatUuid);
  if (_contextIndicator) _contextIndicator->refresh();
  if (_appTitle) _appTitle->setText(shellTexts().appTitle);
  // The line stands for a running reply: replyIdle false, a model chosen and no load in progress.
  // During a load the loading dialog has a progress bar of its own.
  const bool generating = !s.replyIdle && s.currentModelName && !s.modelLoading;
  if (_shell) {
    const auto& texts = shellTexts();
    if (s.imageStudioOpen || s.radioOpen) {
      auto* paneTitle = new QLabel(s.imageStudioOpen ? texts.imageStudio : texts.radio);
      paneTitle->setObjectName(QStringLiteral("paneTitle"));
      paneTitle->setProperty("textStyle", QStringLiteral("titleLarge"));
      // The selector goes back to the screen before another title takes its place, so it lives on
      // whatever the bar does with the title it replaces, and the branch below can put it back.
      _modelSelector->hide();
      _modelSelector->setParent(this);
      _shell->titlebar()->setCenterTitle(paneTitle);
      _chatActions->hide();
    } else if (_shell->titlebar()->centerTitle() != _modelSelector) {
      // Runs when the last pane has closed. Further refreshes find the selector in its place and
      // leave it and the actions alone.
      _shell->titlebar()->setCenterTitle(_modelSelector);
      _modelSelector->show();
      _chatActions->show();
    }
    _shell->setProgressVisible(generating && !s.imageStudioOpen && !s.radioOpen);
    // The selector may have become wider or narrower with the new name, so the layout is told to
    // ask for sizes again.
    _shell->titlebar()->updateGeometry();
  } else if (_progress) {
    _progress->setVisible(generating);
  }
  // Panes stand only in the shell. Narrowing the window takes an open pane down but leaves its
  // flag set, so widening it back to the shell builds a new pane.
  showRadioPane(_shell && s.radioOpen);
  showImageStudioPane(_shell && s.imageStudioOpen);
  // A new style sheet styles every widget of the screen again: set it only when it changed.
  if (const QString sheet = screenStyleSheet(); styleSheet() != sheet) setStyleSheet(sheet);
  refreshMascot();
  if (_sidebar) _sidebar->refresh();
  if (_footer) _footer->refresh();
  if (_actions) _actions->refresh();
  // A refresh may have made new stops (they join the window's chain at its end).
  orderTabStops();
  // A running walkthrough shows over the whole window; it goes once none runs.
  syncWalkthroughOverlay(this);
  // A hand-off that came while a reply ran opens once the reply is done.
  if (s.replyIdle && AgentChatHandoff::instance().pendingOpenChatUuid()) {
    // Put off to the event loop because consumeChatHandoff calls refresh() itself and would
    // otherwise run inside this one. Several timers may be queued; the first clears the pending id
    // and the rest find nothing to do.
    QPointer<MainApp> self(this);
    QTimer::singleShot(0, this, [self]() {
      if (self) self->consumeChatHandoff();
    });
  }
}

// Called by refresh, by a visible mascot's resize and by a change of the mascot settings. The
// character is looked up only while a chat is open and the preferences are, as refresh can run
// before they are ready.
void MainApp::refreshMascot() {
  const auto& s = session();
  const auto card = s.currentChatUuid && platform::Preferences::isOpen()
                        ? CharacterManager::boundCharacter(*s.currentChatUuid)
                        : std::nullopt;
  // The lines below read card->id without a test, so they depend on mascotEnabled answering false
  // when there is no card.
  if (!MascotPrefs::mascotEnabled(card)) {
    if (_mascot) _mascot->hide();
    return;
  }
  if (!_mascot) {
    _mascot = new CharacterMascot(_chatColumn);
    connect(&MascotPrefs::instance(), &MascotPrefs::changed, this, &MainApp::refreshMascot);
  }
  // The card is passed on only when the chat's character changed; other refreshes just update
  // activity and place.
  if (_mascotCardId != card->id) {
    _mascot->setCard(*card);
    _mascotCardId = card->id;
  }
  _mascot->setActive(!s.replyIdle);
  // No layout places the mascot: it stands 8 px from the right edge and 96 px above the bottom of
  // the chat column, which is why a resize has to come back here.
  _mascot->move(_chatColumn->width() - CharacterMascot::kSize - 8, _chatColumn->height() - CharacterMascot::kSize - 96);
  _mascot->raise();
  _mascot->show();
}

void MainApp::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (_mascot && _mascot->isVisible()) refreshMascot();
  const FrameMode mode = frameModeFor(contextWidth(this));
  // The frame is rebuilt only when the width crosses into another mode. Dragging the window edge
  // within one mode costs no rebuild.
  if (mode != _mode) buildFrame(mode);
  if (_drawer && _drawer->isVisible()) _drawer->setGeometry(rect());
  if (mode != FrameMode::Narrow) setDrawerOpen(false);
}

void MainApp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && _built) refresh();
}

void MainApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A page pushed over this screen hides it, and a hidden widget's shortcuts do not fire: the
  // window itself takes Escape.
  QWidget* host = window();
  // The object name marks the shortcut on the window, so being shown again after a page adds no
  // second one; two shortcuts on the same key would make Escape ambiguous, and neither would fire
  // as activated.
  if (host != this && !host->findChild<QShortcut*>(QStringLiteral("closeDialogsShortcut"))) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), host);
    escape->setObjectName(QStringLiteral("closeDialogsShortcut"));
    escape->setContext(Qt::WindowShortcut);
    QPointer<MainApp> self(this);
    connect(escape, &QShortcut::activated, this, [self]() {
      if (self) self->trigger(ShortcutAction::CloseDialogs);
    });
  }
  // The width may have changed between construction and this show, so the mode is taken again
  // before anything is painted.
  const FrameMode mode = frameModeFor(contextWidth(this));
  if (mode != _mode) buildFrame(mode);
  // A show follows every return from a page that covered the screen; start-up and the hidden parts
  // belong to the first one alone.
  if (_started) return;
  _started = true;
  // After the window's own show: its first expose is watched from here on.
  QTimer::singleShot(0, this, [self = QPointer<MainApp>(this)]() {
    if (self && !self->_hiddenPartsBuilt) self->buildAfterFirstFrame();
  });
  // The start-up runs after the first frame.
  QTimer::singleShot(0, this, [this]() { platform::detach(startup(), "main screen start-up"); });
}

// ---- shortcuts ----

ShortcutState MainApp::shortcutState() const {
  const auto& s = session();
  // Filled by position: replyIdle, modelSelected, desktopLayoutRequired. All three are bool, so
  // reordering the fields of ShortcutState would swap their meaning here without an error.
  return ShortcutState{s.replyIdle, s.currentModelName.has_value(), desktopLayoutRequired(contextWidth(this))};
}

void MainApp::installShortcuts() {
  for (ShortcutAction action : KeyboardShortcutsManager::boundActions()) {
    // Escape is bound on the window when it shows: it must work while a page covers this screen.
    if (action == ShortcutAction::CloseDialogs) continue;
    for (const QKeySequence& keys : KeyboardShortcutsManager::keysFor(action)) {
      auto* shortcut = new QShortcut(keys, this);
      shortcut->setContext(Qt::WindowShortcut);
      // Close dialogs was skipped above, so this turns repeating off for every action here:
      // holding Ctrl+N down starts one chat and not a row of them.
      shortcut->setAutoRepeat(action == ShortcutAction::CloseDialogs);
      auto run = [this, action]() {
        if (isVisible() || action == ShortcutAction::CloseDialogs) trigger(action);
      };
      connect(shortcut, &QShortcut::activated, this, run);
      // The keys of one action may match the same key press on some layouts ("?" with and
      // without Shift): the action runs all the same.
      if (KeyboardShortcutsManager::keysFor(action).size() > 1)
        connect(shortcut, &QShortcut::activatedAmbiguously, this, run);
    }
  }
}

// Runs one action and tells whether anything was done. An action that is not enabled returns false
// without a message, and the shortcut handlers ignore the answer.
bool MainApp::trigger(ShortcutAction action) {
  if (!KeyboardShortcutsManager::isEnabled(action, shortcutState())) return false;
  auto& s = session();
  switch (action) {
    case ShortcutAction::NewChat:
      s.selectedSuggestionCategory.reset();
      startNewChat();
      refresh();
      FirebaseAnalyticsManager::instance().logNewChat();
      return true;
    case ShortcutAction::SelectModel:
      if (_modelSelector->onTap) _modelSelector->onTap();
      return true;
    case ShortcutAction::SearchChats:
      platform::detach(showChatSearchDialog(this), "find in chat");
      return true;
    case ShortcutAction::SaveChat:
      // Chats are stored as they change; this stores the open one now and says so.
      if (s.currentChatUuid && !messages().isEmpty()) {
        saveChat(*s.currentChatUuid);
        showSnackBarIfPossible(this, SnackBar{desktop_texts::shellChatSaved(), 2000, {}, {}});
      } else {
        showSnackBarIfPossible(this, SnackBar{desktop_texts::shellNothingToSave(), 4000, {}, {}});
      }
      return true;
    case ShortcutAction::ExportChat:
      platform::detach(showShareExportSheet(this), "export chat");
      return true;
    case ShortcutAction::OpenTemplates:
      // The pointer is a parameter of the coroutine and not a capture. Parameters are copied into
      // the coroutine's frame, while the lambda object is a temporary that is gone after this
      // statement, along with anything it captured.
      platform::detach(
          [](QPointer<MainApp> self) -> QCoro::Task<> {
            if (!self) co_return;
            // 11 is a position in desktopSettingsSections(). Inserting or moving a section before
            // it makes this shortcut open another page.
            SurfaceBuilder builder = [](QDialog*) { return desktopSettingsSections()[11].builder(); };
            auto shown = showDesktopScreenDialog(self, builder);
            co_await std::move(shown);
          }(this),
          "templates");
      return true;
    case ShortcutAction::RestartChat:
      platform::detach(restartChat(this), "restart chat");
      return true;
    case ShortcutAction::OpenSettings:
      openSettings();
      return true;
    case ShortcutAction::ToggleSidebar:
      toggleSidebar();
      return true;
    case ShortcutAction::ShowShortcuts:
      KeyboardShortcutsHelp::show(this);
      return true;
    case ShortcutAction::CloseDialogs:
      // Escape closes one thing per press, from the top down. With the drawer open over a running
      // reply, the first press closes the drawer and, if no page is left to pop, the second stops
      // the reply.
      if (_drawer && _drawer->isVisible()) {
        setDrawerOpen(false);
        return true;
      }
      if (Navigator::of(this).pop()) return true;
      // With nothing to close, Escape stops the reply as the stop button does.
      if (!s.replyIdle && _column) {
        _column->router().stop();
        return true;
      }
      return false;
  }
  return false;
}

void MainApp::openSettings(int section) {
  auto& s = session();
  // Both flags are set before the refresh, so the chat is already drawn as covered when the
  // settings come up.
  s.mainChatCovered = true;
  s.emptyChatLogoVisible = false;
  refresh();
  QPointer<MainApp> self(this);
  if (desktopShellActive(contextWidth(this))) {
    showDesktopSettingsDialog(
        this,
        [self]() {
          if (self) self->refresh();
        },
        section);
    return;
  }
  platform::detach(
      [](QPointer<MainApp> self, int section) -> QCoro::Task<> {
        // Without the desktop shell the hub is a page of its own; a named section opens on it.
        QPointer<ScreenSettings> hub;
        // Capturing `hub` by reference is allowed because it lives in the coroutine's frame, which
        // stays until the push has finished.
        SurfaceBuilder builder = [&hub](QDialog*) -> QWidget* {
          auto* page = new ScreenSettings();
          hub = page;
          return page;
        };
        // A QCoro task starts running at the call, so the builder can fill `hub` before the wait
        // below. Waiting first would put off opening the section until the page had been closed
        // again. If no page was made, `hub` is null and the section is skipped.
        auto pushed = Navigator::of(self).push(builder);
        if (hub && section > 0) hub->open(hubEntryForSection(section));
        co_await std::move(pushed);
        // The flag belongs to the session and is reset even when the screen was destroyed
        // meanwhile; only the refresh needs the screen.
        session().mainChatCovered = false;
        if (self) self->refresh();
      }(self, section),
      "settings page");
}

// ---- start-up ----

QCoro::Task<> MainApp::startup() {
  QPointer<MainApp> self(this);
  auto prefsReady = waitBounded([]() { return session().sharedPrefs != nullptr; }, 50ms, 10s);
  if (!co_await std::move(prefsReady)) {
    qWarning().noquote() << "Main screen: the preferences did not open within 10 s";
    co_return;
  }
  // The wait can last seconds, in which the screen may be destroyed; members must not be touched
  // before this test.
  if (!self) co_return;
  auto& p = *session().sharedPrefs;
  // The order in the lambda matters: the store is created and counted only when something has been
  // stored.
  const OnboardingRoute route =
      onboardingRoute(p, []() { return !ChatListStore::nothingStoredYet() && ChatListStore::instance().count() > 0; });
  if (route != OnboardingRoute::MainScreen) {
    // Only the app's own main screen hands its place to the first-run screens, and only when
    // they can hand it back; one built on its own (a test, a preview) stays.
    auto* nav = qobject_cast<Navigator*>(parentWidget());
    if (nav && nav->count() > 0 && nav->widget(0) == this && onboarding_flow::canShowMainScreen()) {
      QWidget* next = nullptr;
      switch (route) {
        case OnboardingRoute::Welcome:
          next = new ScreenWelcomeEnhanced();
          break;
        case OnboardingRoute::InstantStart:
          next = new ScreenInstantStart();
          break;
        case OnboardingRoute::GettingStarted:
          next = new ScreenGettingStarted();
          break;
        case OnboardingRoute::MainScreen:
          break;
      }
      // The screen gives up its place here, so nothing of it is used afterwards. If the test above
      // fails, the start-up goes on as if no onboarding were due.
      onboarding_flow::replace(this, next);
      co_return;
    }
  }

  initializeSlashCommands();
  TutorialManager::instance().initialize(&p);
  WhatsNewManager::instance().initialize(&p);
  // A fault outside engine work (a screen) asks nothing: the person is only told.
  if (const auto fault = CrashSentinel::consumeFault(platform::AppPaths::dataDir())) {
    const QString where = fault->isEmpty() ? QStringLiteral("(unknown)") : *fault;
    qWarning().noquote() << "Main screen: the last run died of a fault on the screen" << where;
    showSnackBarIfPossible(this, SnackBar{AppLocalizations::current().crashFaultNotice(), 8000, {}, {}});
  }
  const auto crash = CrashSentinel::consumePending();
  if (crash) {
    FirebaseAnalyticsManager::instance().logLocalModelNativeCrash(crash->availMb, crash->modelName,
                                                                  crashPhaseName(crash->phase));
  }
  // Only a load proves the model brought the process down; a marker of a reply (an older
  // run wrote those) may as well be a kill or a closed session, and asks nothing.
  if (crash && crash->phase == CrashPhase::load) {
    // The model is chosen only once the person answered, so that a load already runs in
    // safe mode when they asked for it.
    askCrashDialog(*crash, [self](bool enable) {
      if (enable) SafeMode::setEnabled(true);
      if (self) platform::detach(self->chooseModel(), "model selection");
    });
    // The dialog's answer carries on from here; going on as well would choose the model twice.
    co_return;
  }
  auto choosing = chooseModel();
  co_await std::move(choosing);
  if (self) self->setupOnboardingLocalModel();
}

// Finishes the local model asked for during onboarding, as long as its flag is set. A model
// already on disk is loaded at once; otherwise the download is started and its completion leads to
// the same method.
void MainApp::setupOnboardingLocalModel() {
  auto* p = session().sharedPrefs;
  if (!p || !p->getBool(QStringLiteral("onboarding_start_local_download"), false)) return;
  QPointer<MainApp> self(this);
  platform::detach(
      [](QPointer<MainApp> self) -> QCoro::Task<> {
        auto& library = LocalModelManager::instance();
        auto init = library.initialize();
        co_await std::move(init);
        // The id comes from the onboarding configuration, and one that the catalogue does not know
        // ends this quietly.
        const QString id = ManagedOnboardingService::instance().config().localModelId;
        if (const auto model = library.getDownloadedModel(id);
            model && model->filePath && !model->filePath->isEmpty()) {
          if (self) co_await self->onOnboardingModelReady(id, *model->filePath, model->downloadedAt);
          co_return;
        }
        const auto entry = library.catalogueEntry(id);
        if (!entry) co_return;
        // The library has one listener; the screens' own stays in front of this one.
        auto previous = library.onDownloadUpdate;
        // Installed before the download starts, so that a quick completion is not missed. The old
        // listener is copied in and called first for every model; only the completion of this id
        // goes further. onOnboardingModelReady reads the flag again, so a completion after it was
        // cleared changes nothing.
        library.onDownloadUpdate = [self, id, previous](const QString& modelId, int percent,
                                                        DownloadTaskStatus status) {
          if (previous) previous(modelId, percent, status);
          if (modelId != id || status != DownloadTaskStatus::Complete || !self) return;
          const auto done = LocalModelManager::instance().getDownloadedModel(id);
          if (done && done->filePath && !done->filePath->isEmpty())
            platform::detach(self->onOnboardingModelReady(id, *done->filePath, done->downloadedAt), "onboarding model");
        };
        FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_local_download_started"));
        try {
          auto start = library.downloadModel(*entry);
          co_await std::move(start);
        } catch (const std::exception& e) {
          // A failed start is only logged. The flag is not cleared here, so while it stays set the
          // next start-up tries again.
          qWarning("Main screen: the onboarding model did not start downloading: %s", e.what());
        }
      }(self),
      "onboarding model download");
}

// Needs open preferences, which startup() has waited for before either path leads here. It takes
// over the stored model, fetches its display name if there is one, and then lets autoSelectModel
// settle the choice, which may load a model through sources().
QCoro::Task<> MainApp::chooseModel() {
  QPointer<MainApp> self(this);
  auto mounted = [self]() { return !self.isNull(); };
  auto& p = *session().sharedPrefs;
  // Counted from here and not from the show, so the late steps do not begin while a crash question
  // is still unanswered.
  QTimer::singleShot(2000, this, [this]() { platform::detach(lateSteps(), "main screen late steps"); });

  auto& s = session();
  s.currentModelName = p.getString(QStringLiteral("model"));
  s.replyIdle = true;
  s.currentModelMultimodal = p.getBool(QStringLiteral("multimodal"), false);
  refresh();
  // What is typed from the first frame on goes to the composer, not to the model picker.
  if (_column) _column->composer()->focusField();
  if (s.currentModelName) {
    auto names = loadModelDisplayName(sources(), mounted);
    co_await std::move(names);
  }
  auto select = autoSelectModel(sources(), mounted);
  co_await std::move(select);
  if (self) {
    refresh();
    // The focus is left alone while a modal dialog is up, as one may have opened during the waits.
    // The signal below comes whether or not a model was found.
    if (_column && !QApplication::activeModalWidget()) _column->composer()->focusField();
    Q_EMIT startupFinished();
  }
}

// Returns at once; the answer arrives through `answered` when the box finishes. Enter takes
// "Enable safe mode", the default button, and Escape takes "Not now".
void MainApp::askCrashDialog(const PendingCrash& crash, std::function<void(bool)> answered) {
  const auto texts = crashDialogTexts(crash);
  auto* box = new QMessageBox(QMessageBox::Warning, texts.title, texts.text, QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("crashDialog"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* notNow = box->addButton(shellTexts().notNow, QMessageBox::RejectRole);
  auto* enable = box->addButton(shellTexts().enableSafeMode, QMessageBox::AcceptRole);
  enable->setProperty("emphasis", QStringLiteral("primary"));
  box->setDefaultButton(enable);
  box->setEscapeButton(notNow);
  // Closing it any other way counts as "Not now".
  connect(box, &QDialog::finished, this,
          [box, enable, answered = std::move(answered)](int) { answered(box->clickedButton() == enable); });
  box->open();
}

QCoro::Task<> MainApp::lateSteps() {
  QPointer<MainApp> self(this);
  // Ends as soon as no load dialog is open or the screen is gone, with a limit of 30 s. The result
  // is not used: after 30 s the steps go on even over a load that is still running.
  auto wait = waitBounded([self]() { return !self || !self->_loadingDialogOpen; }, 500ms, 30s);
  co_await std::move(wait);
  if (!self) co_return;
  // The notes' dialog stays open as long as the person reads: the other late steps do not wait.
  platform::detach(offerWhatsNew(), "what's new");
  // The model-upgrade banner joins here when its service is part of the build.
  if (auto* p = session().sharedPrefs) {
    try {
      // The service lives in this coroutine's frame, so it stays valid through the wait. An error
      // ends here with a log line, as nobody waits for these steps.
      EmailPreferenceService service(*p);
      auto retry = service.retrySyncIfNeeded();
      co_await std::move(retry);
    } catch (const std::exception& e) {
      qInfo().noquote() << "E-mail preference sync not retried:" << e.what();
    }
  }
}

QCoro::Task<> MainApp::offerWhatsNew() {
  QPointer<MainApp> self(this);
  WhatsNewManager& whatsNew = WhatsNewManager::instance();
  // Only over the main screen as it is shown: not behind onboarding or a closed window.
  if (!isVisible() || !whatsNew.hasNewFeatures()) co_return;
  const QString none = QStringLiteral("0.0.0");
  FirebaseAnalyticsManager::instance().logAppUpdate(whatsNew.lastSeenVersion().value_or(none),
                                                    whatsNew.currentVersion().value_or(none));
  auto dialog = showWhatsNewDialog(this, [self](const QString& route) {
    if (self) self->openWhatsNewRoute(route);
  });
  co_await std::move(dialog);
}

// Loads a model behind a dialog that the person cannot close, and turns a failure into a message
// instead of passing it on. The path is taken by value because a reference could dangle once the
// coroutine is suspended.
QCoro::Task<> MainApp::loadModelWithProgress(QString path, std::optional<QDateTime> downloadedAt) {
  QPointer<MainApp> self(this);
  auto& s = session();
  // This flag holds back lateSteps, and modelLoading keeps refresh() from showing the reply's
  // progress line. Both are taken back after the load, whether it worked or threw.
  _loadingDialogOpen = true;
  s.modelLoading = true;
  platform::detach(safeWakelockEnable(QStringLiteral("model_load")), "wake lock");
  // The dialog is a child of the window and may be destroyed with it during the load, so it is
  // held weakly here and the progress label likewise.
  QPointer<LoadingDialog> dialog = new LoadingDialog(window());
  dialog->setObjectName(QStringLiteral("loading_model_dialog"));
  dialog->setWindowTitle(shellTexts().loadingModelTitle);
  dialog->setModal(true);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(28, 20, 28, 20);
  auto* title = new QLabel(shellTexts().loadingModelTitle, dialog);
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  auto* spinner = new QProgressBar(dialog);
  // A range of 0 to 0 makes Qt show a busy bar without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedHeight(6);
  QPointer<QLabel> progressText = new QLabel(shellTexts().initializing, dialog);
  progressText->setObjectName(QStringLiteral("loadingProgressText"));
  progressText->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addWidget(spinner);
  column->addSpacing(16);
  column->addWidget(progressText);
  dialog->setMinimumWidth(320);
  dialog->show();

  const auto chat = s.currentChatUuid;
  // Has to be set before the load starts, as it names the chat whose engine state is restored
  // afterwards. Without an open chat it is cleared, so no id from an earlier load is left.
  LocalInference::instance().setKvRestoreChatIdAfterLoad(chat && !chat->isEmpty() ? chat : std::nullopt);
  std::optional<QString> error;
  try {
    LoadModelOptions options;
    options.downloadedAt = downloadedAt;
    options.onProgress = [progressText](ModelLoadingState, const QString& text) {
      // An empty text keeps the last message in place, so the label does not flicker to nothing
      // between steps.
      if (progressText && !text.isEmpty()) progressText->setText(text);
    };
    auto config = InferenceManager::instance().config();
    auto load = LocalInference::instance().loadModel(path, config, options);
    co_await std::move(load);
  } catch (const std::exception& e) {
    // Only the text is kept; the message is shown after the dialog has gone, where the person can
    // see it.
    error = QString::fromUtf8(e.what());
  }
  _loadingDialogOpen = false;
  s.modelLoading = false;
  // Released under the same name it was taken with at the start, as the lifecycle takes and
  // releases one without that name.
  platform::detach(safeWakelockDisable(QStringLiteral("model_load")), "wake lock");
  if (dialog) {
    // The dialog ignores reject(), so it has to be closed through finish(), and it has no
    // delete-on-close, so it is deleted explicitly.
    dialog->finish();
    dialog->deleteLater();
  }
  if (!self) co_return;
  refresh();
  if (error) showSnackBarIfPossible(this, SnackBar{shellTexts().errorLoadingModel + *error, 5000, {}, {}});
}

// Switches the app to the onboarding model. It can be called from start-up and from the download
// listener, so the flag is read again here. Mode and model are written before the load, and
// storeOnboardingLocalModel runs after it has ended.
QCoro::Task<> MainApp::onOnboardingModelReady(QString modelId, QString path, std::optional<QDateTime> downloadedAt) {
  auto* p = session().sharedPrefs;
  if (!p || !p->getBool(QStringLiteral("onboarding_start_local_download"), false)) co_return;
  QPointer<MainApp> self(this);
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_local_model_ready"));
  // Stored as the enumerator's number, which the engine-state hook in the constructor compares
  // with 1, so the enumerators must keep their values.
  p->setInt(QStringLiteral("inference_mode"), static_cast<int>(InferenceMode::Offline));
  p->setString(QStringLiteral("model"), modelId);
  // The stored value alone would count only from the next start; this switches the running manager
  // too, before the load reads its configuration.
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  auto load = loadModelWithProgress(path, downloadedAt);
  co_await std::move(load);
  storeOnboardingLocalModel(*p, modelId);
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_switched_to_local"));
  if (self) showSnackBarIfPossible(self, SnackBar{shellTexts().nowRunningPrivately, 4000, {}, {}});
}

// ---- the outside's entries ----

namespace {

// A dialog that only its own buttons close: Escape and the window's close button do nothing.
class AnswerOnlyDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // accept() does not go through here, so the buttons can still close the dialog.
  void reject() override {}
};

}  // namespace

void MainApp::onScheduledPromptDue(const ScheduledPrompt& prompt) {
  QPointer<MainApp> self(this);
  // After the current frame, never in the middle of a rebuild.
  QTimer::singleShot(0, this, [self, prompt]() {
    if (!self) return;
    const auto& texts = shellTexts();
    auto* dialog = new AnswerOnlyDialog(self->window());
    dialog->setObjectName(QStringLiteral("scheduledPromptDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(texts.scheduledPrompt);
    dialog->setMinimumWidth(360);
    auto* column = new QVBoxLayout(dialog);
    auto* headingRow = new QHBoxLayout();
    auto* icon = new QLabel(dialog);
    icon->setObjectName(QStringLiteral("scheduledPromptIcon"));
    icon->setPixmap(shellPixmap(ShellIcon::Clock, AppTheme::current().scheme.primary, 24, dialog->devicePixelRatioF()));
    auto* heading = new QLabel(texts.scheduledPrompt, dialog);
    heading->setProperty("textStyle", QStringLiteral("titleLarge"));
    headingRow->addWidget(icon);
    headingRow->addWidget(heading, 1);
    auto* title = new QLabel(prompt.title, dialog);
    title->setObjectName(QStringLiteral("scheduledPromptTitle"));
    title->setStyleSheet(QStringLiteral("font-weight:600;"));
    title->setWordWrap(true);
    title->setTextFormat(Qt::PlainText);
    auto* text = new QLabel(prompt.prompt, dialog);
    text->setObjectName(QStringLiteral("scheduledPromptText"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setProperty("card", true);
    text->setContentsMargins(10, 8, 10, 8);
    auto* when = new QLabel(
        AppLocalizations::current().shellScheduledFor(prompt.formattedTime(), prompt.formattedDate()), dialog);
    when->setObjectName(QStringLiteral("scheduledPromptWhen"));
    when->setProperty("textStyle", QStringLiteral("bodySmall"));
    when->setForegroundRole(QPalette::PlaceholderText);
    column->addLayout(headingRow);
    column->addWidget(title);
    column->addWidget(text);
    column->addWidget(when);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* dismiss = new QPushButton(texts.dismiss, dialog);
    dismiss->setObjectName(QStringLiteral("scheduledDismiss"));
    auto* send = new QPushButton(texts.sendNow, dialog);
    send->setObjectName(QStringLiteral("scheduledSendNow"));
    send->setProperty("emphasis", QStringLiteral("primary"));
    buttons->addWidget(dismiss);
    buttons->addWidget(send);
    column->addLayout(buttons);
    // The id is copied, so dismissing does not depend on the manager's own object. The manager is
    // told first, then the dialog closes and deletes itself.
    QObject::connect(dismiss, &QPushButton::clicked, dialog, [dialog, id = prompt.id]() {
      ScheduledPromptManager::dismissNotification(id);
      dialog->accept();
    });
    QObject::connect(send, &QPushButton::clicked, dialog, [self, dialog, prompt]() {
      // Closed before sending, so a message such as "select a model first" is not covered by a
      // modal dialog. Deletion on close comes later through the event loop, which keeps the
      // captured prompt valid for the next line.
      dialog->accept();
      if (self) self->sendScheduledPromptNow(prompt);
    });
    dialog->show();
  });
}

void MainApp::sendScheduledPromptNow(const ScheduledPrompt& prompt) {
  if (!sendPromptText(prompt.prompt)) {
    // Not sent, so not completed: it comes back at the next check.
    ScheduledPromptManager::releaseNotification(prompt.id);
    return;
  }
  // Marks the prompt as done once its turn has started, not when the reply is complete, because
  // sendPromptText does not wait for it.
  ScheduledPromptManager::executeNotification(prompt.id);
}

// Shared by the scheduled prompts and the chat actions. False means nothing was sent, with the
// same message for a missing model and for a reply still running; true means only that the turn
// was started.
bool MainApp::sendPromptText(const QString& text) {
  const auto& s = session();
  if (!canSendScheduledPrompt(s.currentModelName.has_value(), s.replyIdle)) {
    showSnackBarIfPossible(this, SnackBar{shellTexts().selectModelFirst, 4000, {}, {}});
    return false;
  }
  QPointer<MainApp> self(this);
  TurnView view = makeTurnView(this, [self]() {
    if (self) self->refresh();
  });
  platform::detach(sender::send(text, std::move(view)), "scheduled prompt turn");
  return true;
}

// Called when a hand-off arrives and again from refresh(). While a reply runs it leaves the id
// pending, and that is what lets a later refresh find it.
void MainApp::consumeChatHandoff() {
  auto& handoff = AgentChatHandoff::instance();
  const auto uuid = handoff.pendingOpenChatUuid();
  if (!uuid) return;
  auto& s = session();
  // Opening another chat under a streaming reply would let the reply land in it.
  if (!s.replyIdle) return;
  // Cleared before loading, so a chat that cannot be loaded is tried once and not again on each
  // refresh.
  handoff.setPendingOpenChatUuid(std::nullopt);
  QPointer<MainApp> self(this);
  const auto rebuild = [self]() {
    if (self) self->refresh();
  };
  if (!loadChat(*uuid, rebuild)) {
    qWarning().noquote() << "Main screen: the handed-over chat" << *uuid << "is not stored";
    return;
  }
  s.currentChatUuid = *uuid;
  // The extra tokens counted for the previous chat do not apply to this one, and the thinking
  // switch is read under the new chat's own key, with the general default where nothing is stored
  // or the preferences are not open.
  s.extraContextTokens = 0;
  s.chatThinkingEnabled = s.sharedPrefs ? s.sharedPrefs->getBool(thinkingEnabledKey(*uuid), defaultThinkingEnabled())
                                        : defaultThinkingEnabled();
  refresh();
}

// Follows a link from the release notes. The numbers given to openSettings are section numbers, so
// they have to follow the order of the settings sections; a route without a target does nothing.
void MainApp::openWhatsNewRoute(const QString& route) {
  switch (whatsNewTarget(route)) {
    case WhatsNewTarget::SettingsHelp:
      openSettings(16);
      return;
    case WhatsNewTarget::SettingsBehavior:
      openSettings(1);
      return;
    case WhatsNewTarget::Wiki:
      platform::detach(openWikiScreen(this), "wiki");
      return;
    case WhatsNewTarget::Notes:
      platform::detach(openNotesScreen(this), "voice notes");
      return;
    case WhatsNewTarget::Tutorial:
      platform::detach(
          [](QPointer<MainApp> self) -> QCoro::Task<> {
            auto run = runTutorialCommand(self);
            const std::optional<QString> said = co_await std::move(run);
            // The command may answer with a text instead of a dialog, which is then shown if the
            // screen still exists.
            if (self && said) showSnackBarIfPossible(self, SnackBar{*said, 4000, {}, {}});
          }(this),
          "tutorial dialog");
      return;
    case WhatsNewTarget::None:
      return;
  }
}

}  // namespace corvelle::app
