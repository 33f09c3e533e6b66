/*
 * Decides which screen the app opens on and which model the session starts with. The coroutines
 * reach the managers through a ModelSources, whose production version here wraps the library,
 * engine and provider singletons, and they write their result into the shared session and the
 * preferences. autoSelectModel picks a model and may load it, while loadModelDisplayName only
 * brings the title in line with what is selected or loaded. Both ask the mounted callback before
 * they put a model name into the session, because the screen can be gone after a wait, and both
 * end with a log line on a standard exception.
 */
#include "shell/main_app_startup.h"

#include "chat_session/session_state.h"
#include "chat_store/model_picker.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "model_library/custom_model_manager.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "shell/shell_texts.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>

namespace corvelle::app {

using namespace std::chrono_literals;

// The welcome flow is settled first, and only a person past it can reach the download check. This
// may write a preference, so a call is not a pure query.
OnboardingRoute onboardingRoute(platform::Preferences& prefs, const std::function<bool()>& hasStoredChat) {
  if (!prefs.getBool(QStringLiteral("welcomeFinished"), false)) {
    // Homes made before the welcome flow existed never stored its end: a chosen model or a
    // stored chat says the person is past it, and they go on to their chats.
    const bool chosenModel = !prefs.getString(QStringLiteral("model"), QString()).trimmed().isEmpty();
    // The chat lookup runs only when no model is chosen, and an empty function counts as no stored
    // chat.
    if (chosenModel || (hasStoredChat && hasStoredChat())) {
      // There is no return here: the download check below still applies, so a home with a chosen
      // model and a download under way goes to GettingStarted.
      prefs.setBool(QStringLiteral("welcomeFinished"), true);
    } else {
      return prefs.getBool(QStringLiteral("welcomeSlidesShown"), false) ? OnboardingRoute::InstantStart
                                                                        : OnboardingRoute::Welcome;
    }
  }
  if (prefs.getBool(QStringLiteral("onboarding_download_in_progress"), false)) return OnboardingRoute::GettingStarted;
  return OnboardingRoute::MainScreen;
}

CrashDialogTexts crashDialogTexts(const PendingCrash& crash) {
  const auto& l = AppLocalizations::current();
  // Only the load phase has its own wording; any other phase gets the run text.
  if (crash.phase == CrashPhase::load) return {l.shellCrashLoadTitle(), l.shellCrashLoadText(crash.modelName)};
  return {l.shellCrashRunTitle(), l.shellCrashRunText(crash.modelName)};
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. The wait can overrun the limit by part of a poll: with a poll of 100 ms and a
// limit of 250 ms the tests fall at about 0, 100, 200 and 300 ms, and the last one can still
// return true.
QCoro::Task<bool> waitBounded(std::function<bool()> done, std::chrono::milliseconds poll,
                              std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) co_return false;
    co_await QCoro::sleepFor(poll);
  }
  co_return true;
}

namespace {

platform::Preferences& prefs() {
  // The session's own preferences win when they are set, so reads and writes here go to the same
  // store as the rest of the session.
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

// Downloaded catalogue models first, then the files a person imported (their file name is
// their id, as the library's own load stores it).
QList<LocalModelChoice> localChoices() {
  QList<LocalModelChoice> out;
  for (const auto& m : LocalModelManager::instance().downloadedTextModels()) {
    // An entry without a file cannot be loaded, so it is not offered as a choice.
    if (!m.filePath || m.filePath->isEmpty()) continue;
    out << LocalModelChoice{m.id, m.name, m.filePath, effectiveFormatName(m), m.downloadedAt};
  }
  auto& custom = CustomModelManager::instance();
  custom.initialize();
  for (const auto& m : custom.customModels())
    out << LocalModelChoice{m.fileName, m.fileName, m.filePath, QStringLiteral("gguf"), m.addedAt};
  return out;
}

class ProductionModelSources : public ModelSources {
 public:
  QCoro::Task<InferenceMode> activeMode() override {
    auto init = InferenceManager::instance().initialize();
    co_await std::move(init);
    auto mode = InferenceManager::instance().getActiveMode();
    co_return co_await std::move(mode);
  }
  QCoro::Task<QList<LocalModelChoice>> downloadedModels() override {
    auto init = LocalModelManager::instance().initialize();
    co_await std::move(init);
    co_return localChoices();
  }
  // An empty result means no active provider; both callers turn it into the "not configured"
  // title.
  QCoro::Task<std::optional<CloudProviderChoice>> activeCloudProvider() override {
    auto init = CloudInference::instance().initialize();
    co_await std::move(init);
    auto& manager = CloudProviderManager::instance();
    manager.initialize();
    auto* provider = manager.activeProvider();
    if (!provider) co_return std::nullopt;
    CloudProviderChoice choice;
    choice.name = provider->providerName();
    choice.selectedModelId = manager.getSelectedModel(provider->providerId());
    for (const auto& m : provider->getKnownModels()) choice.models << CloudModelChoice{m.id, m.name, m.supportsVision};
    co_return choice;
  }
  QCoro::Task<> storeCloudSelection(QString modelId) override {
    auto& manager = CloudProviderManager::instance();
    // With no active provider the choice is dropped, since a selection is stored per provider.
    if (auto id = manager.activeProviderId()) manager.setSelectedModel(*id, modelId);
    co_return;
  }
  // A bad address or a failed request throws and ends the caller's selection, while an answer of
  // an unexpected shape gives an empty list.
  QCoro::Task<QStringList> onlineModels(QString host) override {
    QUrl url(host);
    if (!url.isValid() || url.scheme().isEmpty()) throw std::runtime_error("the server address is not a URL");
    // Keeps a base path and avoids a double slash: "/base" and "/base/" both become
    // "/base/api/tags", and an empty path becomes "/api/tags".
    url.setPath(url.path().endsWith(QLatin1Char('/')) ? url.path() + QStringLiteral("api/tags")
                                                      : url.path() + QStringLiteral("/api/tags"));
    // Declared before the reply so that it is destroyed after it. The other way round, the manager
    // would delete its child reply and the unique_ptr would delete it again.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // In milliseconds. A stalled server makes the reply finish with an error, which is thrown
    // below, so start-up does not hang on it.
    request.setTransferTimeout(5000);
    // Parsing with exceptions off yields a discarded value for malformed text, which is not an
    // object, so the request then goes out without extra headers. Header values that are not
    // strings are skipped.
    const auto headers = nlohmann::json::parse(session().hostHeadersJson.toStdString(), nullptr, false);
    if (headers.is_object())
      for (const auto& [key, value] : headers.items())
        if (value.is_string())
          request.setRawHeader(QByteArray::fromStdString(key), QByteArray::fromStdString(value.get<std::string>()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
    const auto body = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
    QStringList names;
    if (body.is_object() && body.contains("models") && body["models"].is_array())
      for (const auto& model : body["models"])
        if (model.is_object() && model.contains("name") && model["name"].is_string())
          names << QString::fromStdString(model["name"].get<std::string>());
    co_return names;
  }
  // The engine knows a model by its file; the selection by the library's id.
  std::optional<QString> loadedLocalModelId() override {
    auto& engine = LocalInference::instance();
    if (!engine.isModelLoaded() || !engine.loadedModelPath()) return std::nullopt;
    // Matching by path gives the id that the selection code compares with; a loaded file outside
    // the lists falls back to the engine's own id.
    for (const auto& model : localChoices())
      if (model.path == engine.loadedModelPath()) return model.id;
    return engine.loadedModelId();
  }
  // Without a screen there is no loading dialog: the engine's own load, failures logged.
  QCoro::Task<> loadLocalModel(LocalModelChoice model) override {
    // A standard exception from the load stops here, so the selection the caller has already
    // stored stays in place.
    if (!model.path) co_return;
    try {
      LoadModelOptions options;
      options.downloadedAt = model.downloadedAt;
      auto load = LocalInference::instance().loadModel(*model.path, InferenceManager::instance().config(), options);
      co_await std::move(load);
    } catch (const std::exception& e) {
      qInfo().noquote() << "Start-up model load failed:" << e.what();
    }
  }
};

// An id the provider does not list is still selected: the title becomes the provider's name and
// vision is assumed. A listed model brings its own name and vision flag.
void setCloudSelection(const CloudProviderChoice& provider, const QString& id) {
  auto& s = session();
  s.currentModelName = id;
  const CloudModelChoice* found = nullptr;
  for (const auto& model : provider.models)
    if (model.id == id) found = &model;
  s.currentModelDisplayName = found ? found->name : provider.name;
  s.currentModelMultimodal = found ? found->vision : true;
}

}  // namespace

ModelSources& productionModelSources() {
  // Built on the first call and kept until the program ends, so a suspended coroutine can go on
  // holding the reference.
  static ProductionModelSources sources;
  return sources;
}

// The sources are held by reference across each wait and must outlive the task; the callback is
// copied into it. Each mode has its own branch, and a branch that finds nothing to choose from
// returns with the session's model unchanged.
QCoro::Task<> autoSelectModel(ModelSources& sources, std::function<bool()> mounted) {
  try {
    auto modeTask = sources.activeMode();
    const InferenceMode mode = co_await std::move(modeTask);
    auto& s = session();
    if (mode == InferenceMode::Cloud) {
      auto providerTask = sources.activeCloudProvider();
      auto provider = co_await std::move(providerTask);
      if (!provider) {
        if (mounted()) s.currentModelDisplayName = shellTexts().cloudNotConfigured;
        co_return;
      }
      std::optional<QString> id = provider->selectedModelId;
      // With no stored selection the provider's first model becomes the choice and is stored even
      // if the screen has gone meanwhile; only the session write depends on mounted.
      if (!id && !provider->models.isEmpty()) {
        id = provider->models.front().id;
        auto store = sources.storeCloudSelection(*id);
        co_await std::move(store);
      }
      if (id && mounted()) setCloudSelection(*provider, *id);
      co_return;
    }
    if (mode == InferenceMode::Offline) {
      const QString preferred = prefs().getString(QStringLiteral("defaultLocalModel"), QString());
      auto listTask = sources.downloadedModels();
      const QList<LocalModelChoice> downloaded = co_await std::move(listTask);
      if (downloaded.isEmpty()) co_return;
      // Points into the downloaded list, which is const and lives to the end of this branch.
      const LocalModelChoice* current = nullptr;
      for (const auto& model : downloaded)
        if (s.currentModelName && model.id == *s.currentModelName) current = &model;
      LocalModelChoice chosen;
      if (!current) {
        // The order is the session's model, then the preferred one, then the first in the list.
        // With a and b downloaded and c in the session, a preference for b gives b, and no
        // preference gives a.
        chosen = downloaded.front();
        for (const auto& model : downloaded)
          if (model.id == preferred) chosen = model;
        // Leaves before both the session and the preferences are written, so the two do not drift
        // apart.
        if (!mounted()) co_return;
        s.currentModelName = chosen.id;
        s.currentModelDisplayName = chosen.name;
        s.currentModelMultimodal = false;
        auto& p = prefs();
        p.setString(QStringLiteral("model"), chosen.id);
        p.setString(QStringLiteral("selected_local_model_id"), chosen.id);
        p.setString(QStringLiteral("selected_local_model_format"), chosen.format);
        p.setBool(QStringLiteral("multimodal"), false);
      } else {
        // The session's model is still downloaded and stays chosen; the id and format are stored
        // again so that the local selection matches it.
        chosen = *current;
        // The name lookup before found no model loaded yet: the title names the model, not its id.
        if (!chosen.name.isEmpty() && mounted()) s.currentModelDisplayName = chosen.name;
        auto& p = prefs();
        p.setString(QStringLiteral("selected_local_model_id"), chosen.id);
        p.setString(QStringLiteral("selected_local_model_format"), chosen.format);
        if (s.currentModelMultimodal) {
          s.currentModelMultimodal = false;
          p.setBool(QStringLiteral("multimodal"), false);
        }
      }
      // An empty result compares unequal to an id, so with nothing loaded this goes on to load. A
      // model already in the engine is not loaded twice.
      if (sources.loadedLocalModelId() == chosen.id || !chosen.path) co_return;
      auto load = sources.loadLocalModel(chosen);
      co_await std::move(load);
      co_return;
    }
    // Online (auto resolves to online or offline above).
    const QString preferred = prefs().getString(QStringLiteral("defaultOnlineModel"), QString());
    if (!s.ollamaHost || s.ollamaHost->isEmpty()) co_return;
    auto listTask = sources.onlineModels(*s.ollamaHost);
    const QStringList listed = co_await std::move(listTask);
    if (listed.isEmpty()) co_return;
    // A current model that the server still lists is kept, even when another one is preferred.
    if (s.currentModelName && listed.contains(*s.currentModelName)) co_return;
    const QString pick = listed.contains(preferred) ? preferred : listed.front();
    if (!mounted()) co_return;
    s.currentModelName = pick;
    // Clears the title of an earlier selection, which would otherwise stand beside the new model's
    // name.
    s.currentModelDisplayName = std::nullopt;
    prefs().setString(QStringLiteral("model"), pick);
  } catch (const std::exception& e) {
    qInfo().noquote() << "Model selection stopped:" << e.what();
  }
}

// Chooses and loads nothing. Offline, the title follows the model the engine holds, so with none
// loaded the session stays as it is.
QCoro::Task<> loadModelDisplayName(ModelSources& sources, std::function<bool()> mounted) {
  try {
    auto modeTask = sources.activeMode();
    const InferenceMode mode = co_await std::move(modeTask);
    auto& s = session();
    if (mode == InferenceMode::Cloud) {
      auto providerTask = sources.activeCloudProvider();
      auto provider = co_await std::move(providerTask);
      if (!mounted()) co_return;
      if (!provider) {
        s.currentModelDisplayName = shellTexts().cloudNotConfigured;
        co_return;
      }
      std::optional<QString> id = provider->selectedModelId;
      // The first model is shown as the default but not stored; autoSelectModel does the storing.
      if (!id && !provider->models.isEmpty()) id = provider->models.front().id;
      if (id) setCloudSelection(*provider, *id);
      co_return;
    }
    if (mode == InferenceMode::Offline) {
      const auto loaded = sources.loadedLocalModelId();
      if (!loaded) co_return;
      const QString custom = prefs().getString(QStringLiteral("selected_custom_model_name"), QString());
      // A stored imported model name takes precedence over the library lookup below.
      if (!custom.isEmpty()) {
        // The model's own name, as the picker shows it; the file's name only without one.
        GGUFMetadata imported;
        imported.fileName = custom;
        imported.filePath = prefs().getString(QStringLiteral("selected_custom_model_path"), QString());
        if (mounted()) s.currentModelDisplayName = importedModelName(imported);
        co_return;
      }
      auto listTask = sources.downloadedModels();
      const auto downloaded = co_await std::move(listTask);
      for (const auto& model : downloaded) {
        // If no downloaded model has the loaded id, the title is left alone.
        if (model.id != *loaded) continue;
        if (!mounted()) co_return;
        s.currentModelDisplayName = model.name;
        s.currentModelMultimodal = false;
        prefs().setBool(QStringLiteral("multimodal"), false);
      }
      co_return;
    }
    if (mounted()) s.currentModelDisplayName = std::nullopt;
  } catch (const std::exception& e) {
    qInfo().noquote() << "Model name lookup stopped:" << e.what();
  }
}

// The match is exact and case-sensitive, so "/notes/" or an unknown route gives None.
WhatsNewTarget whatsNewTarget(const QString& route) {
  if (route == QLatin1String("/tutorial")) return WhatsNewTarget::Tutorial;
  if (route == QLatin1String("/notes")) return WhatsNewTarget::Notes;
  if (route == QLatin1String("/wiki")) return WhatsNewTarget::Wiki;
  if (route == QLatin1String("/settings/help")) return WhatsNewTarget::SettingsHelp;
  if (route == QLatin1String("/settings/behavior")) return WhatsNewTarget::SettingsBehavior;
  return WhatsNewTarget::None;
}

void storeOnboardingLocalModel(platform::Preferences& p, const QString& modelId) {
  // Saved as the enum's number, so renumbering InferenceMode would change the meaning of homes
  // already stored.
  p.setInt(QStringLiteral("inference_mode"), static_cast<int>(InferenceMode::Offline));
  p.setString(QStringLiteral("model"), modelId);
  // The running manager is told as well, since the lines around this one only write preferences.
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  p.setBool(QStringLiteral("onboarding_complete"), true);
  p.setBool(QStringLiteral("onboarding_start_local_download"), false);
}

}  // namespace corvelle::app
