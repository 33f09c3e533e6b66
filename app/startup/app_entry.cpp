#include "startup/app_entry.h"

#include "app_services/http_client.h"
#include "chat_session/session_state.h"
#include "chat_store/ui/model_selector_sheet.h"
#include "chat_turns/openai_compatible_turn.h"
#include "cloud_services/cloud_backend.h"
#include "cloud_services/macos_firebase_flag_remote.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "local_api/local_api_server.h"
#include "local_inference/local_llm_kv_cache.h"
#include "onboarding/managed_onboarding_service.h"
#include "personas/persona_manager.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "platform/window_chrome.h"
#include "servers/ollama_profiles.h"
#include "startup/app_quit.h"
#include "startup/auth_gate.h"
#include "startup/frameless_window.h"
#include "telemetry/crash_sentinel.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDebug>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace corvelle::app {

using namespace std::chrono_literals;
using platform::Preferences;
using platform::WindowChrome;

QSizeF initialWindowSize(std::optional<QSizeF> display) {
  if (!display || display->width() <= 0 || display->height() <= 0) return kFallbackWindowSize;
  const QSizeF wanted(std::clamp(display->width() * 0.92, 900.0, 2200.0),
                      std::clamp(display->height() * 0.9, 600.0, 1400.0));
  // Never larger than the display: on a small screen the title bar's controls stay on it.
  return wanted.boundedTo(*display);
}

void placeWindow(WindowChrome& chrome) {
  try {
    chrome.setMinimumSize(kMinimumWindowSize);
    chrome.setSize(initialWindowSize(chrome.displayLogicalSize()));
    chrome.centerOnDisplay();
    auto* prefs = session().sharedPrefs;
    if (!prefs || prefs->getBool(QStringLiteral("maximizeOnStart"), true)) chrome.maximize();
    session().windowReady = true;
  } catch (const std::exception& e) {
    qWarning().noquote() << "Startup: window placement failed:" << e.what();
  }
}

QCoro::Task<> showDesktopWindow() {
  auto& s = session();
  if (s.windowShown) co_return;
  QDeadlineTimer deadline(3s);
  // The placement is usually queued right behind this: one turn of the loop before polling.
  if (!s.windowReady) co_await QCoro::sleepFor(0ms);
  while (!s.windowReady && !deadline.hasExpired()) co_await QCoro::sleepFor(16ms);
  if (s.windowShown) co_return;
  s.windowShown = true;  // before showing, so that it happens at most once
  if (auto* chrome = WindowChrome::instance()) {
    chrome->show();
    qInfo().noquote() << "Corvelle: window shown";
  }
}

QCoro::Task<> waitForFirstFrame() {
  // The show waits at most 3 s for the placement; a window that is never exposed (on
  // another desktop, minimised) holds nothing up for longer than that.
  QDeadlineTimer deadline(4s);
  while (!deadline.hasExpired()) {
    auto* chrome = WindowChrome::instance();
    if (!chrome || (session().windowShown && chrome->hasShownFrame())) co_return;
    co_await QCoro::sleepFor(16ms);
  }
  qInfo().noquote() << "Startup: the window's first frame did not come; the load goes on";
}

QCoro::Task<> deferredInit() {
  // The desktop has no background download service to configure.
  // Stale engine-state files go without waiting; the prune swallows its own failures.
  platform::detach(LocalLlmKvCache::prune(), "engine state prune");
  // Last: the local API server, when the person switched it on; it never fails start-up.
  auto startingApi = LocalApiServer::instance().startIfEnabled();
  co_await std::move(startingApi);
}

void prepareOffUiThread() {
  // A thread-safe static: the UI thread finds the list built, or builds it (and meets any
  // failure) itself.
  try {
    PersonaManager::builtInPersonas();
  } catch (const std::exception&) {
  }
}

QCoro::Task<> appMain() {
  // First, so that a fault anywhere later is known at the next start.
  CrashSentinel::installFaultHandler(platform::AppPaths::dataDir());
  Preferences::setPrefix(QStringLiteral("ollama."));
  auto& s = session();
  if (!s.sharedPrefs) s.sharedPrefs = &Preferences::instance();

  const bool cloudOn = co_await resolveMacosFirebaseEnabled(*s.sharedPrefs);
  if (cloudOn) {
    // One guard for the chain: a failure skips the rest of it, start-up goes on.
    try {
      auto* cloud = CloudBackend::instance();
      if (!cloud) throw std::runtime_error("no cloud back end is linked into this build");
      auto start = cloud->initializeApp();
      co_await std::move(start);
      s.firebaseReady = true;
      auto analytics = FirebaseAnalyticsManager::instance().initialize();
      co_await std::move(analytics);
      // Not awaited: the hosted onboarding chat is offered once its settings came.
      platform::detach(ManagedOnboardingService::instance().refresh(), "hosted onboarding settings");
      // The device-profile log joins the chain when that service is part of the build.
    } catch (const std::exception& e) {
      qInfo().noquote() << "Startup: cloud services not started:" << e.what();
    }
  }

  OllamaHttpOverrides::install();
  installServerCertificateRule();
  installModelPickerOpeners();
  openai_compatible_turn::install();
  // Replies in the chat column render as rich text from the first frame.
  RichMessagePainter::install();

  s.sharedPrefs = &Preferences::instance();

  // The window is placed (still hidden) before the root view is built, so that the main
  // screen is laid out once, for the width it opens at.
  if (desktopFeature()) {
    if (auto* chrome = WindowChrome::instance()) chrome->waitUntilReadyToShow([chrome]() { placeWindow(*chrome); });
  }

  if (auto* chrome = WindowChrome::instance()) {
    // The desktop draws its own title bar and window buttons.
    if (desktopFeature() && chrome->window()) FramelessWindow::install(chrome->window()->window());
    if (chrome->window()) AppQuit::install(chrome->window()->window());
    // Built inside the window: moving a built view into it would style it all again.
    chrome->setContentView(new AuthGate(chrome->contentParent()));
  }

  platform::detach(deferredInit(), "deferred start-up");
}

}  // namespace corvelle::app

extern "C" void corvelle_app_main() { corvelle::app::appMain(); }

extern "C" void corvelle_app_prepare() { corvelle::app::prepareOffUiThread(); }
