#include "startup/auth_gate.h"

#include "agents/agent_runtime.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/ui/device_tools_desktop.h"
#include "app_services/offline_manager.h"
#include "app_services/review_manager.h"
#include "app_services/secure_storage_manager.h"
#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/chat_titles.h"
#include "chat_turns/local_tool_turn.h"
#include "cloud_services/remote_config_gate.h"
#include "export/auto_backup.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"
#include "mcp/mcp_tool.h"
#include "model_library/local_model_manager.h"
#include "onboarding/ui/first_run_wiring.h"
#include "onboarding/ui/onboarding_flow.h"
#include "personas/persona_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "radio/radio_feature.h"
#include "schedules/scheduled_prompt_manager.h"
#include "servers/ollama_profiles.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_settings_about.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app.h"
#include "shell/page_frame.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"
#include "shell/themes/screen_theme_selector.h"
#include "startup/agent_wiring.h"
#include "startup/app_entry.h"
#include "startup/character_wiring.h"
#include "startup/code_run_wiring.h"
#include "startup/hub_wiring.h"
#include "startup/image_studio_wiring.h"
#include "startup/memory_wiring.h"
#include "startup/message_rendering_wiring.h"
#include "startup/notes_wiring.h"
#include "startup/page_context_wiring.h"
#include "startup/persona_turn_wiring.h"
#include "startup/persona_wiring.h"
#include "startup/voice_call_wiring.h"
#include "startup/voice_wiring.h"
#include "telemetry/firebase_analytics_manager.h"
#include "tool_turns/orvik_chat_turn.h"
#include "tools/registry_cloud_tool_host.h"
#include "tools/tools_init.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

platform::Preferences& prefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

// A load step that does its work at once.
LoadStep step(const QString& name, std::function<void()> work) {
  return LoadStep{name, [work]() -> QCoro::Task<> {
                    work();
                    co_return;
                  }};
}

}  // namespace

AuthGate::AuthGate(QWidget* parent) : QWidget(parent), _navigator(new Navigator(this)) {
  setObjectName(QStringLiteral("authGate"));
  // The theme is in place before the first frame.
  AppTheme::apply();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_navigator);
  // Whatever a store fails to write or read reaches the person, from the first view on.
  QPointer<AuthGate> gate(this);
  platform::setStoreProblemHandler([gate](platform::StoreProblem kind, const QString& reason) {
    if (!gate) return;
    const auto& catalogue = AppLocalizations::current();
    QString text;
    switch (kind) {
      case platform::StoreProblem::NotSaved:
        text = catalogue.storesNotSaved().arg(reason);
        break;
      case platform::StoreProblem::Unreadable:
        text = catalogue.storesUnreadable().arg(reason);
        break;
      case platform::StoreProblem::ReadOnly:
        text = catalogue.storesChatUnreadable();
        break;
      case platform::StoreProblem::KeptAside:
        text = catalogue.storesKeptAside().arg(reason);
        break;
    }
    gate->showSnackBar(text, 8000, QString(), {});
  });
  // A settings file that could not be read was kept aside (or left alone) before any view
  // existed: say so now.
  if (const auto kept = platform::Preferences::instance().takeLoadProblem())
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, *kept);
  // The start-up date rule reaches the chats before the sidebar opens the chat store, which
  // moves them out of the preferences; the load's own step then finds nothing to change (or
  // reports a list it cannot read).
  if (session().sharedPrefs) {
    try {
      migrateChatTimestamps(*session().sharedPrefs, QDateTime::currentDateTime());
    } catch (const std::exception&) {
    }
  }
  // The language is settled before the screen is built, so it is built once, in that language.
  rebuild();
  // The persona chip's first frame shows the stored persona: reading it is cheap.
  if (session().sharedPrefs) PersonaManager::initialize();
  // The first-run screens and their links to the chat turn, before the main screen, whose
  // start-up may hand its place to them.
  installFirstRunHooks();
  onboarding_flow::setMainScreenFactory([gate]() -> QWidget* {
    if (!gate) return nullptr;
    // The main screen still stands under a page pushed over it: that one, not a second.
    if (gate->_main && gate->_navigator->count() > 0 && gate->_navigator->widget(0) == gate->_main)
      return gate->_main.data();
    auto* main = new MainApp(gate->_navigator);
    gate->_main = main;
    // The screen that went before stopped the due check of the scheduled prompts.
    if (gate->_schedulesStarted) ScheduledPromptManager::initialize();
    return main;
  });
  // A first-run screen in the main screen's place keeps the window's bar, with no way back.
  onboarding_flow::setRootFrame([](QWidget* page) -> QWidget* {
    page->setProperty("ownsBackControl", true);
    return new PageFrame(page, {}, true);
  });
  // Built inside the navigator: moving a built screen into it would style it all again.
  _main = new MainApp(_navigator);
  _navigator->setRoot(_main);
  Navigator::setRootNavigator(_navigator);
  // Full-window pages keep the window's title bar and a way back.
  Navigator::setPageFrame([](QWidget* page, std::function<void()> back, bool root) -> QWidget* {
    return new PageFrame(page, std::move(back), root);
  });

  // The Interface page's theme row opens the theme selector inside the settings' own navigation.
  setInterfaceSectionExtras([](QWidget* page) -> QWidget* {
    const auto& l = AppLocalizations::current();
    screen_settings::ButtonOptions options;
    options.context = page;
    options.description = QStringLiteral("\n") + l.settingsPremiumThemesDescription();
    options.onlyDesktopDescription = false;
    auto target = std::make_shared<QPointer<QWidget>>();
    auto* row = screen_settings::button(
        l.settingsPremiumThemes(), QIcon(),
        [target]() {
          if (!*target) return;
          lightHaptic();
          SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ThemeSelectorScreen(); };
          platform::detach(Navigator::of(*target).push(builder), "theme selector");
        },
        options, page);
    row->setObjectName(QStringLiteral("openThemeSelector"));
    *target = row;
    return row;
  });

  // The help page shows the shell's shortcut dialog; the About page opens the issue report.
  ScreenHelpSupport::setShortcutsOpener([](QWidget* context) { KeyboardShortcutsHelp::show(context); });
  ScreenSettingsAbout::setIssueReportPage([]() -> QWidget* { return new ScreenReportIssue(); });

  // A language change reaches every open window, not only this root: each view sets its
  // texts again from the catalogue when it gets the change event.
  connect(&Localization::instance(), &Localization::changed, this, []() {
    QEvent change(QEvent::LanguageChange);
    for (QWidget* window : QApplication::topLevelWidgets()) QCoreApplication::sendEvent(window, &change);
  });
  QPointer<AuthGate> self(this);
  session().appRootRefresh = [self]() {
    if (self) self->refreshRoot();
  };
  session().appRootRebuild = [self]() {
    if (self) self->rebuild();
  };
  // The window shows after the first frame; the load runs after it, so no service start
  // delays the first look at the app.
  if (session().sharedPrefs && desktopFeature() && !session().windowShown)
    QTimer::singleShot(0, this, []() { platform::detach(showDesktopWindow(), "window show"); });
  QTimer::singleShot(0, this, [this]() { platform::detach(load(), "root view load"); });
}

AuthGate::~AuthGate() {
  platform::setStoreProblemHandler({});
  onboarding_flow::setMainScreenFactory({});
  onboarding_flow::setRootFrame({});
  if (Navigator::rootNavigator() == _navigator) {
    Navigator::setRootNavigator(nullptr);
    Navigator::setPageFrame(nullptr);
  }
  session().appRootRefresh = nullptr;
  session().appRootRebuild = nullptr;
}

MainApp* AuthGate::mainScreen() const { return _main.data(); }

void AuthGate::rebuild() {
  Localization::instance().apply(resolveAppLocale(appLocaleOverride(session().sharedPrefs), systemPreferredLocales()));
}

void AuthGate::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void AuthGate::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  retranslate();  // the window that hosts the root takes its title from the catalogue
}

void AuthGate::retranslate() {
  if (QWidget* host = window(); host != this) host->setWindowTitle(AppLocalizations::current().appTitle());
}

void AuthGate::refreshRoot() {
  AppTheme::apply();
  if (_main) _main->refresh();
  update();
}

QList<LoadGroup> AuthGate::loadGroups() {
  QPointer<AuthGate> self(this);
  QList<LoadGroup> groups;
  groups << LoadGroup{QStringLiteral("preferences"), {step(QStringLiteral("preferences"), [self]() {
                        auto& s = session();
                        // The entry usually opened them before the root was built: then the
                        // screen already shows them and a rebuild would only delay the first frame.
                        if (s.sharedPrefs) return;
                        s.sharedPrefs = &platform::Preferences::instance();
                        if (self) self->refreshRoot();
                      })}};
  groups << LoadGroup{QStringLiteral("analytics"), {step(QStringLiteral("inference mode property"), []() {
                        if (!session().firebaseReady) return;
                        FirebaseAnalyticsManager::instance().setInferenceModeProperty(
                            inferenceModeAnalyticsName(prefs().getInt(QStringLiteral("inference_mode"), 0)));
                      })}};
  groups << LoadGroup{QStringLiteral("window"), {LoadStep{QStringLiteral("window"), [self]() -> QCoro::Task<> {
                                                            if (!desktopFeature() || !self) co_return;
                                                            // After the frame with the loaded preferences is up.
                                                            if (!session().windowShown)
                                                              QTimer::singleShot(0, self, []() {
                                                                platform::detach(showDesktopWindow(), "window show");
                                                              });
                                                            // The steps below hold this thread for a while: the
                                                            // window's first frame comes before them.
                                                            auto frame = waitForFirstFrame();
                                                            co_await std::move(frame);
                                                          }}}};
  groups << LoadGroup{QStringLiteral("chat timestamps"), {step(QStringLiteral("chat timestamps"), []() {
                        migrateChatTimestamps(prefs(), QDateTime::currentDateTime());
                      })}};
  groups << LoadGroup{
      QStringLiteral("credentials"),
      {LoadStep{QStringLiteral("keychain"),
                []() -> QCoro::Task<> {
                  auto reading = SecureStorageManager::prepareOffUiThread();
                  co_await std::move(reading);
                }},
       step(QStringLiteral("credential store"), []() { SecureStorageManager::initAndMigrate(prefs()); }),
       step(QStringLiteral("server host"),
            []() {
              auto& s = session();
              if (auto host = SecureStorageManager::getHost(); host && !host->isEmpty()) s.ollamaHost = host;
              s.hostHeadersJson = SecureStorageManager::getHostHeaders().value_or(QStringLiteral("{}"));
            }),
       step(QStringLiteral("server profiles"), []() { initializeServerProfiles(); })}};
  // After the credentials and the server profile; a failure here leaves the chat without tools.
  groups << LoadGroup{QStringLiteral("tools"),
                      {LoadStep{QStringLiteral("tools"),
                                []() -> QCoro::Task<> {
                                  RegistryCloudToolHost::install();
                                  local_tool_turn::install();
                                  wireCodeRunning();
                                  installMcpTools();
                                  // A failing tool leaves the others in place.
                                  try {
                                    auto init = initializeTools();
                                    co_await std::move(init);
                                  } catch (const std::exception& e) {
                                    qWarning().noquote() << "tools start-up:" << e.what();
                                  }
                                },
                                std::chrono::seconds(30)}}};
  // Before anything can launch a task: the tasks an earlier process left running are marked first.
  groups << LoadGroup{QStringLiteral("agent tasks"),
                      {step(QStringLiteral("agent runtime"), []() { wireAgentRuntime(); }),
                       step(QStringLiteral("persona turn"), []() { wirePersonaTurn(); })}};
  groups << LoadGroup{QStringLiteral("review"),
                      {step(QStringLiteral("review"), []() { ReviewManager::instance().initialize(); })}};
  // The registrations: each on its own, so that one failing leaves the others in place.
  groups << LoadGroup{QStringLiteral("runtimes"), {step(QStringLiteral("runtimes"), []() {
                        auto& registry = RuntimeRegistry::instance();
                        if (registry.runtimes().isEmpty()) registerDefaultRuntimes(registry);
                      })}};
  // The inference core finds downloaded models through the model library.
  groups << LoadGroup{QStringLiteral("model library"), {step(QStringLiteral("model library"), []() {
                        LocalModelManager::instance().installInferenceHooks();
                        wireModelHub();
                        platform::detach(LocalModelManager::instance().initialize(), "model library start");
                      })}};
  groups << LoadGroup{QStringLiteral("chat titles"), {step(QStringLiteral("chat titles"), []() {
                        TextPromptSheet::setTitleGenerator([](QString uuid) -> QCoro::Task<QString> {
                          auto making = sender::getTitleAi(sender::getHistoryString(uuid));
                          co_return co_await std::move(making);
                        });
                      })}};
  groups << LoadGroup{QStringLiteral("message rendering"),
                      {step(QStringLiteral("message rendering"), []() { wireMessageRendering(); })}};
  groups << LoadGroup{QStringLiteral("page context"),
                      {step(QStringLiteral("page context"), []() { wirePageContext(); })}};
  groups << LoadGroup{QStringLiteral("device tools"),
                      {step(QStringLiteral("device tools"), []() { installDesktopDeviceTools(); })}};
  // Every agent run gets the real tool gate over its task's folders.
  groups << LoadGroup{
      QStringLiteral("agent tools"),
      {step(QStringLiteral("agent tool gate"), []() { AgentToolRegistry::install(AgentRuntime::instance()); })}};
  groups << LoadGroup{QStringLiteral("knowledge bases"),
                      {step(QStringLiteral("knowledge bases"), []() { wireKnowledgeBases(); })}};
  groups << LoadGroup{QStringLiteral("memory"), {step(QStringLiteral("memory"), []() { wireMemory(); })}};
  groups << LoadGroup{QStringLiteral("notes"), {step(QStringLiteral("notes"), []() { wireNotes(); })}};
  groups << LoadGroup{QStringLiteral("image_studio"),
                      {step(QStringLiteral("image_studio"), []() { wireImageStudio(); })}};
  groups << LoadGroup{QStringLiteral("voice call"), {step(QStringLiteral("voice call"), []() { wireVoiceCall(); })}};
  groups << LoadGroup{
      QStringLiteral("engine back ends"),
      {step(QStringLiteral("engine back-end information"), []() { LocalInference::restoreBackendInfo(); })}};
  groups << LoadGroup{QStringLiteral("personas"),
                      {step(QStringLiteral("persona prompt"), []() { wirePersonaPrompt(); }),
                       step(QStringLiteral("personas"), [self]() {
                         const auto shown = PersonaManager::activePersonaId();
                         PersonaManager::initialize();
                         // Read before the screen was built unless the preferences opened
                         // only now: then its chip still shows the default persona.
                         if (self && self->_main && PersonaManager::activePersonaId() != shown) self->_main->refresh();
                       })}};
  groups << LoadGroup{QStringLiteral("characters"),
                      {step(QStringLiteral("character wiring"), []() { wireCharacters(); }),
                       step(QStringLiteral("characters"), []() { CharacterManager::initialize(); }),
                       LoadStep{QStringLiteral("characters flag"), [self]() -> QCoro::Task<> {
                                  const bool shown = CharacterFeature::enabled();
                                  auto refreshing = CharacterFeature::refresh();
                                  co_await std::move(refreshing);
                                  // The sidebar was built before the flag came: its entry follows now.
                                  if (self && self->_main && CharacterFeature::enabled() != shown)
                                    self->_main->refresh();
                                }}}};
  groups << LoadGroup{QStringLiteral("radio"), {LoadStep{QStringLiteral("radio_flag"), [self]() -> QCoro::Task<> {
                                                           const bool shown = RadioFeature::enabled();
                                                           auto refreshing = RadioFeature::refresh();
                                                           co_await std::move(refreshing);
                                                           // The sidebar's entry follows the flag.
                                                           if (self && self->_main && RadioFeature::enabled() != shown)
                                                             self->_main->refresh();
                                                         }}}};
  groups << LoadGroup{QStringLiteral("remote switches"),
                      {LoadStep{QStringLiteral("remote flags"), []() -> QCoro::Task<> {
                                  auto fetch = RemoteConfigGate::ensureFetched();
                                  co_await std::move(fetch);
                                  auto checkpoints = CtxCheckpointFeature::refresh();
                                  co_await std::move(checkpoints);
                                  auto notes = refreshNotesFeature();
                                  co_await std::move(notes);
                                  auto persona = OrvikFeature::refresh();
                                  co_await std::move(persona);
                                  auto studio = refreshImageStudioFeature();
                                  co_await std::move(studio);
                                }}}};
  groups << LoadGroup{QStringLiteral("connectivity"), {LoadStep{QStringLiteral("connectivity"), []() -> QCoro::Task<> {
                                                                  auto init = OfflineManager::instance().initialize();
                                                                  co_await std::move(init);
                                                                }}}};
  // Tags, branches and feedback, after the credentials.
  groups << LoadGroup{QStringLiteral("chat store"),
                      {step(QStringLiteral("chat store"), []() { initializeChatStores(); })}};
  // Starts the 30-s due check; the main screen has set the hook by now.
  groups << LoadGroup{QStringLiteral("scheduled prompts"), {step(QStringLiteral("scheduled prompts"), [self]() {
                        ScheduledPromptManager::initialize();
                        if (self) self->_schedulesStarted = true;
                      })}};
  // After the agent tools: overdue scheduled tasks and due reminders run from here on.
  groups << LoadGroup{QStringLiteral("scheduled tasks"),
                      {step(QStringLiteral("scheduled tasks"), []() { startScheduledRuns(); })}};
  groups << LoadGroup{QStringLiteral("automatic backup"),
                      {step(QStringLiteral("automatic backup"), []() { AutoBackup::instance().start(); })}};
  // Last: it opens the audio module to ask for the installed voices.
  groups << LoadGroup{QStringLiteral("voice"), {step(QStringLiteral("voice"), []() { wireVoice(); })}};
  return groups;
}

QCoro::Task<> AuthGate::load() {
  QPointer<AuthGate> self(this);
  auto running = runLoadSequence(loadGroups(), [self]() { return !self.isNull(); });
  LoadReport report = co_await std::move(running);
  if (!self) co_return;
  _report = report;
  if (!report.failed.isEmpty())
    showSnackBar(shellTexts().startupProblem.arg(report.failed.join(QStringLiteral(", "))), 8000, QString(), {});
  Q_EMIT loaded();
}

void AuthGate::showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                            std::function<void()> action) {
  showDetailedSnackBar(SnackBar{text, durationMs, actionLabel, std::move(action), QString(), QIcon()});
}

void AuthGate::showDetailedSnackBar(const SnackBar& bar) {
  delete _snackBar;
  _snackBar = new QWidget(this);
  _snackBar->setObjectName(QStringLiteral("snackBar"));
  _snackBar->setAttribute(Qt::WA_StyledBackground, true);
  const auto& scheme = AppTheme::current().scheme;
  _snackBar->setStyleSheet(
      QStringLiteral("#snackBar{background:%1;border-radius:8px;}#snackBar QLabel{color:%2;}"
                     "#snackBarIcon{background:%3;border-radius:6px;}")
          .arg(cssColor(scheme.onSurface), cssColor(scheme.surface),
               // An icon's square stays light on a dark bar and shades a light one.
               qGray(scheme.onSurface) < 128 ? cssColor(qRgba(255, 255, 255, 235)) : cssColor(qRgba(0, 0, 0, 28))));
  auto* row = new QHBoxLayout(_snackBar);
  row->setContentsMargins(16, 10, 10, 10);
  const int textWidth = std::max(200, width() - 120 - (bar.icon.isNull() ? 0 : 44));
  if (!bar.icon.isNull()) {
    auto* icon = new QLabel(_snackBar);
    icon->setObjectName(QStringLiteral("snackBarIcon"));
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(bar.icon.pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  if (!bar.title.isEmpty()) {
    auto* title = new QLabel(bar.title, _snackBar);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("snackBarTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setMaximumWidth(textWidth);
    texts->addWidget(title);
  }
  auto* label = new QLabel(bar.text, _snackBar);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("snackBarText"));
  label->setWordWrap(true);
  label->setMaximumWidth(textWidth);
  if (!bar.title.isEmpty()) {
    label->setMinimumWidth(std::min(textWidth, 360));
    // Under a title the text is smaller and holds at most two lines.
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    const QFontMetrics metrics(small);
    label->setText(metrics.elidedText(bar.text, Qt::ElideRight, textWidth * 2 - metrics.averageCharWidth() * 4));
    label->setMaximumHeight(metrics.lineSpacing() * 2 + 2);
  }
  texts->addWidget(label);
  row->addLayout(texts, 1);
  if (!bar.actionLabel.isEmpty()) {
    auto* button = new QPushButton(bar.actionLabel, _snackBar);
    button->setObjectName(QStringLiteral("snackBarAction"));
    QPointer<QWidget> guard(_snackBar);
    connect(button, &QPushButton::clicked, this, [guard, action = bar.action]() {
      if (action) action();
      if (guard) guard->deleteLater();
    });
    row->addWidget(button);
  }
  _snackBar->adjustSize();
  _snackBar->move((width() - _snackBar->width()) / 2, height() - _snackBar->height() - 16);
  _snackBar->show();
  _snackBar->raise();
  QPointer<QWidget> guard(_snackBar);
  QTimer::singleShot(bar.durationMs, this, [guard]() {
    if (guard) guard->deleteLater();
  });
}

}  // namespace corvelle::app
