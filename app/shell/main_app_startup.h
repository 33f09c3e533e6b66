#pragma once

#include "local_inference/inference_config.h"
#include "telemetry/crash_sentinel.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// Where the main screen goes before anything else starts. A home without `welcomeFinished`
// that has a chosen model or a stored chat (`hasStoredChat`, asked only then) was made
// before the welcome flow: `welcomeFinished` is stored and it goes to the main screen.
enum class OnboardingRoute { MainScreen, Welcome, InstantStart, GettingStarted };
OnboardingRoute onboardingRoute(platform::Preferences& prefs, const std::function<bool()>& hasStoredChat = {});

// The crash dialog's title and text for a crash of the last run.
struct CrashDialogTexts {
  QString title;
  QString text;
};
CrashDialogTexts crashDialogTexts(const PendingCrash& crash);

// Polls `done` every `poll` until it holds or `limit` passed; answers whether it holds.
QCoro::Task<bool> waitBounded(std::function<bool()> done, std::chrono::milliseconds poll,
                              std::chrono::milliseconds limit);

// A downloaded local model as the selection sees it.
struct LocalModelChoice {
  QString id;
  QString name;
  std::optional<QString> path;
  QString format;  // the chosen format's name, else the catalogue's
  std::optional<QDateTime> downloadedAt;
};

struct CloudModelChoice {
  QString id;
  QString name;
  bool vision = false;
};

struct CloudProviderChoice {
  QString name;
  std::optional<QString> selectedModelId;
  QList<CloudModelChoice> models;
};

// What the model selection asks of the rest of the app. The production form reads the
// inference manager, the model library (downloaded and imported models), the cloud
// providers, the local engine and the online server.
class ModelSources {
 public:
  virtual ~ModelSources() = default;
  virtual QCoro::Task<InferenceMode> activeMode() = 0;
  virtual QCoro::Task<QList<LocalModelChoice>> downloadedModels() = 0;
  virtual QCoro::Task<std::optional<CloudProviderChoice>> activeCloudProvider() = 0;
  virtual QCoro::Task<> storeCloudSelection(QString modelId) = 0;
  // The online server's model names; throws when the server cannot be asked.
  virtual QCoro::Task<QStringList> onlineModels(QString host) = 0;
  virtual std::optional<QString> loadedLocalModelId() = 0;
  // Loads with the loading dialog; never throws.
  virtual QCoro::Task<> loadLocalModel(LocalModelChoice model) = 0;
};

// The production sources; the online list comes from the server's "/api/tags" with a
// bounded wait. Their local load has no dialog: the main screen wraps it in its own.
ModelSources& productionModelSources();

// Chooses and loads the model for the effective mode. Every failure ends it quietly (and
// is logged). `mounted` says whether the screen still exists.
QCoro::Task<> autoSelectModel(ModelSources& sources, std::function<bool()> mounted);
// Sets the display name of the current model without storing anything.
QCoro::Task<> loadModelDisplayName(ModelSources& sources, std::function<bool()> mounted);

// The routes a what's-new entry can name and what they open.
enum class WhatsNewTarget { None, Tutorial, Notes, Wiki, SettingsHelp, SettingsBehavior };
WhatsNewTarget whatsNewTarget(const QString& route);

// Onboarding's local model is ready: offline mode, the model's id (never its file path)
// as `model`, the download flag cleared and onboarding marked complete.
void storeOnboardingLocalModel(platform::Preferences& prefs, const QString& modelId);

}  // namespace corvelle::app
