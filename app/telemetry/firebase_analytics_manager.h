/*
 * Declares the single object through which the app reports usage, crash-report data and errors to
 * the cloud back ends. It holds two back-end pointers, a ready flag and a generation counter,
 * which initialize() and resetForTesting() manage and the sending calls read. Callers can use
 * general senders such as logEvent() and setCustomKey(), hooks that classify an error before it is
 * recorded, or a long catalogue of typed calls. The typed calls keep event and parameter names out
 * of the calling code.
 */
#pragma once

#include "cloud_services/cloud_backend.h"
#include "telemetry/analytics_errors.h"
#include "telemetry/analytics_events.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// The one facade for analytics events, user properties, crash-report keys, breadcrumbs and
// error records. Inert until initialize() found the cloud services: every call then
// returns at once and does nothing. Calls never throw; back-end failures are dropped.
// UI thread only; callers do not wait for it.
class FirebaseAnalyticsManager {
 public:
  // Bind the result with auto&: the class can be copied, and plain auto would make a second object
  // with its own flag and pointers.
  static FirebaseAnalyticsManager& instance();

  // Takes the back ends of CloudBackend::instance() and switches collection on; "app_open"
  // follows 1500 ms later. A second call does nothing; no back end leaves the facade inert.
  QCoro::Task<> initialize();
  // True says that a cloud back end was found, not that both of its services exist.
  bool isInitialized() const { return _initialized; }

  // The name is not checked against the catalogue, so a misspelt one goes out as a new event.
  void logEvent(const QString& name, const AnalyticsParams& parameters = AnalyticsParams::object());
  // Unlike an event parameter, a user property stays in force for later events until it is set
  // again.
  void setUserProperty(const QString& name, const QString& value);
  // Analytics first, then the crash-report id; none clears it (sign-out, account deletion).
  void setUserId(const std::optional<QString>& id);
  // A key holds one value and setting it again replaces the last; where the sequence matters, use
  // logBreadcrumb().
  void setCustomKey(const QString& key, const QString& value);
  void logBreadcrumb(const QString& message);
  // Sends the event alone; trackScreenForCrashes() also updates the "current_screen" key.
  void logScreenView(const QString& screenName);

  // The error hooks: record one error as fatal or as known-harmless with its reason.
  void reportViewError(const analytics_errors::ErrorReport& report);
  // Judges by other rules than reportViewError() and leaves the custom keys alone.
  void reportUncaughtError(const analytics_errors::ErrorReport& report);

  // Static and independent of the facade's state, so it also works before initialize().
  static QString errorReasonFingerprint(const QString& errorText, std::optional<int> statusCode = std::nullopt) {
    return analytics_errors::errorReasonFingerprint(errorText, statusCode);
  }
  // Returns the pairs without setting them; reportViewError() is what feeds them to
  // setCustomKey().
  static QList<QPair<QString, QString>> errorDiagnosticKeys(const std::optional<QString>& context,
                                                            const QString& library,
                                                            const std::optional<QString>& stack) {
    return analytics_errors::errorDiagnosticKeys(context, library, stack);
  }

  // The event catalogue (see analytics_events.h for the parameters of each).
  void logAppOpen();
  void logSignIn(const QString& method);
  void logSignOut();
  void logGuestModeEntered();
  void logAppUpdate(const std::optional<QString>& previousVersion, const std::optional<QString>& currentVersion);
  // The total memory is text because it also becomes a user property, which takes a string; the
  // available memory is a number.
  void logDeviceCapabilities(const QString& deviceModel, const QString& totalMemoryMb, qint64 availableMemoryMb,
                             qint64 cpuCores, const QString& performanceTier);
  void setInferenceModeProperty(const QString& mode);
  void logInferenceModeChanged(const QString& mode);
  void logThemeChanged(const QString& theme);
  void logDataExported();

  void logNewChat();
  // Pass none when no model name is at hand, rather than a made-up one.
  void logMessageSent(bool hasImage, qint64 messageLength, const std::optional<QString>& modelName,
                      const QString& modelType);
  void logMessageReceived(qint64 durationMs, const std::optional<QString>& modelName, const QString& modelType,
                          qint64 responseTokens, double tokensPerSecond);
  void logChatInterrupted(const QString& modelType, qint64 partialLength);
  void logChatResumed(const QString& modelType);
  void logOnlineModelApiError(const QString& errorText, const QString& errorType,
                              const std::optional<QString>& modelName);
  void logMessageFeedback(const QString& feedbackType);
  void logShareAction();
  void logConversationBranchCreated();
  void logTemplateUsed(const QString& templateName);
  // Name first, then success; logToolExecuted() and logAgentStep() have the flag in front.
  void logSlashCommandUsed(const QString& commandName, bool success);
  void logAttachmentAdded(const QString& attachmentType);
  void logCodeExport(int fileCount);
  void logPodcastExported(qint64 messageCount);
  void logChatToolCall(const QString& outcome, const QString& surface, const QString& toolName);
  // The last two arguments can be left out: logToolExecuted(true, name) logs a success without a
  // timing.
  void logToolExecuted(bool success, const QString& toolName, std::optional<qint64> durationMs = std::nullopt,
                       const std::optional<QString>& errorMessage = std::nullopt);
  void logModelSelected(const QString& modelName, const QString& modelType);
  void logDefaultModelSet(const QString& modelName);

  void logLocalModelDownloadStarted(const QString& modelName, qint64 sizeBytes);
  void logLocalModelDownloadCompleted(const QString& modelName);
  // Has a reason between name and progress; logLocalModelDownloadCanceled() goes straight from
  // name to progress.
  void logLocalModelDownloadFailed(const QString& modelName, const QString& errorReason, qint64 progress);
  void logLocalModelDownloadCanceled(const QString& modelName, qint64 progress);
  // Units are mixed: the loading time is in milliseconds and the model size in megabytes, or none
  // when unknown.
  void logLocalModelLoaded(const std::optional<QString>& modelName, qint64 contextSize, qint64 gpuLayers,
                           qint64 loadingDurationMs, std::optional<qint64> modelSizeMb,
                           const std::optional<QString>& runtime, qint64 threads);
  void logLocalModelLoadFailed(const QString& modelName, const QString& errorText);
  void logModelLoadPhases(qint64 modelSizeMb, qint64 gpuLayers, qint64 warmupMs);
  void logLocalModelUnloaded(const QString& modelName);
  void logLocalModelInferenceFailed(const QString& errorText, const QString& errorType,
                                    const std::optional<QString>& modelName);
  // The two optional integers stand on either side of the name: context size first, model size
  // last.
  void logLocalModelOutOfMemory(std::optional<qint64> contextSize, const std::optional<QString>& modelName,
                                std::optional<qint64> modelSizeMb);
  // Also records a non-fatal crash report of the kill.
  void logLocalModelNativeCrash(std::optional<qint64> availableMemoryMb, const QString& modelName,
                                const QString& phase);
  // Ten arguments matched by position alone. qint64 and double convert into each other silently,
  // so a value in the wrong place still compiles.
  void logLocalInferencePerformance(qint64 contextSize, qint64 gpuLayers, const std::optional<QString>& modelName,
                                    qint64 promptTokens, qint64 responseTokens, double msPerToken,
                                    double tokensPerSecond, qint64 threads, qint64 totalDurationMs, qint64 ttftMs);
  void logLocalModelConfigChange(const QString& parameter, const QString& oldValue, const QString& newValue);
  void logCustomModelImported(const QString& fileName, qint64 fileSizeMb, const QString& quantization,
                              const std::optional<QString>& architecture, const std::optional<QString>& parameterCount,
                              const QString& source);
  void logCustomModelValidationFailed(const std::optional<QString>& errorText, const QString& fileName);
  void logCustomModelTermsAccepted();
  void logCustomModelUrlDownloadStarted(const QString& fileName, const QString& url);
  void logCustomModelUrlDownloadFailed(const QString& errorText, const std::optional<QString>& fileName,
                                       const QString& url);
  void logCustomModelRemoved(const QString& fileName);
  void logCustomModelLoaded(const QString& fileName);
  void logModelReported(const QString& modelName, const QString& reason);

  void logHFBrowserOpened();
  void logHFBrowserSearch(const QString& filter, const QString& query, const QString& sort);
  void logHFBrowserModelViewed(const QString& modelId);
  void logHFBrowserDownloadStarted(const QString& fileName, qint64 fileSizeMb, const QString& modelId);
  void logHFBookmarkToggled(bool added, const QString& modelId);

  void logKnowledgeBaseCreated(const QString& name);
  void logKnowledgeBaseDeleted(const QString& name);
  // The size is in bytes, not in megabytes as for the model files above that take fileSizeMb.
  void logRAGDocumentAdded(qint64 fileSizeBytes, const QString& fileType);
  void logRAGSearchPerformed(qint64 resultCount);
  void logMCPServerConnected(const QString& serverId, const QString& serverName, qint64 toolCount);
  void logMCPServerDisconnected(const QString& serverId);
  void logMCPServerError(const QString& errorMessage, const QString& serverId);

  // Passed comes before total: 3 of 5 criteria is (3, 5, ...).
  void logAgentTaskComplete(std::optional<qint64> criteriaPassed, std::optional<qint64> criteriaTotal,
                            const QString& outcome, const QString& source, qint64 stepCount);
  void logAgentStep(bool success, const QString& type);
  void logSkillRun(const QString& skillId, bool supervised);
  void logSkillSuggesterShown(const QString& skillId);
  void logSkillSuggesterLaunched(const QString& skillId);

  void logCharacterCreated();
  void logCharacterChatStarted(const QString& characterId, bool isBuiltin);
  // Leave errorReason out for a successful import.
  void logCharacterImported(const QString& source, bool success,
                            const std::optional<QString>& errorReason = std::nullopt);
  void logRpIdentityPrompt(const QString& outcome);

  void logVoiceModeEnabled();
  void logVoiceModeDisabled();
  void logVoiceInputUsed();
  void logVoiceOutputUsed();
  void logVoiceNoteRecorded(qint64 durationSeconds, const QString& outcome);
  void logVoiceNoteAction(const QString& action, const QString& outcome);
  void logWikiPageSaved(bool isNew);
  void logWikiExport(const QString& format);

  void logImageGenReport(const std::optional<QString>& modelId);
  // The image studio's own events, handed through unchanged.
  void logImageGenEvent(const QString& name, const AnalyticsParams& parameters);
  // Sent on its own, so a start without a later logBenchmarkCompleted() points to a run that did
  // not finish.
  void logBenchmarkStarted();
  void logBenchmarkCompleted(qint64 durationSeconds, qint64 tokensPerSecond);

  // Tests only: back to the inert state.
  void resetForTesting();

 private:
  // Private, so that new objects come from instance() and share one state.
  FirebaseAnalyticsManager() = default;
  void _logEvent(const AnalyticsEvent& event);
  // Outside code gets here through the error hooks or logLocalModelNativeCrash(), which settle the
  // fatal flag.
  void recordError(const QString& error, const QString& stack, const QString& reason, bool fatal);

  // Both pointers come from CloudBackend and are not deleted here, so the back ends have to
  // outlive their use by the facade. Null means that the service is absent or initialize() has not
  // succeeded.
  AnalyticsBackend* _analytics = nullptr;
  CrashReportBackend* _crashReports = nullptr;
  // Set after the pointers, so code that sees true also sees their final values.
  bool _initialized = false;
  quint64 _generation = 0;  // drops a scheduled "app_open" of an earlier state
};

}  // namespace corvelle::app
