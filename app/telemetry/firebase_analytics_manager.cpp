/*
 * Delivers analytics events, user properties and crash-report data to two cloud back ends.
 * initialize() has to run first: it fetches the back-end pointers and sets the flag that the
 * sending methods test, directly or through a method they call. Catalogue methods build an event
 * with a function from analytics_events and hand it to _logEvent(), which passes it to the
 * analytics back end. Keys, breadcrumbs and error records take a second path to the crash-report
 * back end. Calls through the two pointers run inside guarded(), so an exception ends there, and a
 * missing back end silences only its own path.
 */
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>
#include <QTimer>

#include <exception>

namespace corvelle::app {

namespace ev = analytics_events;

namespace {
// Runs one back-end call; its failure never reaches the caller.
template <typename F>
bool guarded(F&& call) {
  // The ellipsis also stops exceptions that do not derive from std::exception. Nothing is logged
  // about the failure; the bool is its sole trace, and just initialize() and setUserId() look at
  // it.
  try {
    call();
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

FirebaseAnalyticsManager& FirebaseAnalyticsManager::instance() {
  // Built on the first call, which C++ makes thread-safe, and destroyed at program exit. The timer
  // callback in initialize() captures this and relies on that lifetime.
  static FirebaseAnalyticsManager manager;
  return manager;
}

// Contains no co_await, and QCoro starts a task at once, so the whole body has run when the call
// returns its task. Anything sent before this call is dropped, not queued.
QCoro::Task<> FirebaseAnalyticsManager::initialize() {
  if (_initialized) co_return;
  auto* cloud = CloudBackend::instance();
  // Leaves _initialized false, so a later call starts over and can succeed once instance() returns
  // a back end.
  if (!cloud) co_return;
  AnalyticsBackend* analytics = nullptr;
  CrashReportBackend* crashReports = nullptr;
  // Both pointers go into locals first. If crashReports() throws after analytics() succeeded,
  // neither member has changed and the facade stays fully inert instead of half connected.
  if (!guarded([&] {
        analytics = cloud->analytics();
        crashReports = cloud->crashReports();
      }))
    co_return;
  // Either pointer may be null here and the facade still counts as initialized. With analytics
  // null and crash reports present, events are dropped while breadcrumbs still go out.
  _analytics = analytics;
  _crashReports = crashReports;
  // A failure to switch collection on is ignored: setup goes on, and events are still handed to
  // the back end.
  if (_analytics) guarded([&] { _analytics->setCollectionEnabled(true); });
  // The hooks read the flag, so they are live from here on; nothing is logged before.
  _initialized = true;
  // Copied into the callback and compared when it fires. Scheduled at generation 0 and then reset
  // to 1 within the 1500 ms, the callback compares 0 with 1 and sends nothing, even if
  // initialize() has run again and set its own timer.
  const quint64 generation = _generation;
  // The callback is run by the event loop of the calling thread, so without a running loop no
  // "app_open" is sent.
  QTimer::singleShot(1500, [this, generation]() {
    if (generation == _generation) logAppOpen();
  });
}

// Forgets the back ends without calling them, so the collection setting made by initialize() is
// not undone there.
void FirebaseAnalyticsManager::resetForTesting() {
  _analytics = nullptr;
  _crashReports = nullptr;
  _initialized = false;
  // Makes a callback that is still waiting stale; otherwise it would fire into the state set up by
  // the next initialize().
  ++_generation;
}

// The one exit for analytics events: the catalogue methods, logEvent() and logScreenView() end
// here, so the tests and the exception guard exist once. The event is complete by now, and its
// name and parameters go out unchanged.
void FirebaseAnalyticsManager::_logEvent(const AnalyticsEvent& event) {
  if (!_initialized || !_analytics) return;
  guarded([&] { _analytics->logEvent(event.name, event.params); });
}

void FirebaseAnalyticsManager::logEvent(const QString& name, const AnalyticsParams& parameters) {
  // Parameters that are not an object, such as an array, are replaced by an empty object: the
  // event still goes out, but carries none of them.
  _logEvent(AnalyticsEvent{name, parameters.is_object() ? parameters : AnalyticsParams::object()});
}

void FirebaseAnalyticsManager::setUserProperty(const QString& name, const QString& value) {
  // Depends on the analytics back end alone; values meant for crash reports go through
  // setCustomKey().
  if (!_initialized || !_analytics) return;
  guarded([&] { _analytics->setUserProperty(name, value); });
}

void FirebaseAnalyticsManager::setUserId(const std::optional<QString>& id) {
  if (!_initialized) return;
  // A null analytics pointer makes the lambda do nothing, which counts as success, so the result
  // is false only when the back end threw.
  const bool first = guarded([&] {
    if (_analytics) _analytics->setUserId(id);
  });
  // After a throw the crash-report id is left as it was, so it does not move ahead of the
  // analytics id.
  if (!first) return;
  guarded([&] {
    // This side is given a plain string, so none is turned into an empty one.
    if (_crashReports) _crashReports->setUserIdentifier(id.value_or(QString()));
  });
}

void FirebaseAnalyticsManager::setCustomKey(const QString& key, const QString& value) {
  // Tests the crash-report pointer, not the analytics one, as logBreadcrumb() and recordError()
  // do: these three keep working when analytics is missing.
  if (!_initialized || !_crashReports) return;
  guarded([&] { _crashReports->setCustomKey(key, value); });
}

void FirebaseAnalyticsManager::logBreadcrumb(const QString& message) {
  if (!_initialized || !_crashReports) return;
  guarded([&] { _crashReports->log(message); });
}

void FirebaseAnalyticsManager::logScreenView(const QString& screenName) {
  // _logEvent() tests the flag again; testing it here first saves the string conversions below
  // while the facade is inert.
  if (!_initialized) return;
  // One text fills both parameters: for "settings", screen_name and screen_class are both
  // "settings". toStdString() yields UTF-8, so names outside ASCII survive.
  _logEvent(AnalyticsEvent{QStringLiteral("screen_view"),
                           {{"screen_name", screenName.toStdString()}, {"screen_class", screenName.toStdString()}}});
}

// Shared last step of reportViewError(), reportUncaughtError() and logLocalModelNativeCrash(). The
// parameters are not optional, so a caller without a stack or a reason passes an empty string.
void FirebaseAnalyticsManager::recordError(const QString& error, const QString& stack, const QString& reason,
                                           bool fatal) {
  if (!_initialized || !_crashReports) return;
  guarded([&] { _crashReports->recordError(error, stack, reason, fatal); });
}

void FirebaseAnalyticsManager::reportViewError(const analytics_errors::ErrorReport& report) {
  if (!_initialized) return;
  // Set before the error is recorded, so that the report can carry them. Nothing here removes them
  // afterwards.
  for (const auto& [key, value] : errorDiagnosticKeys(report.context, report.library, report.stack))
    setCustomKey(key, value);
  const auto verdict = analytics_errors::frameworkErrorVerdict(report);
  // A fatal verdict uses the error text as the reason too, so the record holds it twice. Otherwise
  // the verdict supplies the reason, and nothing is printed.
  if (verdict.fatal) {
    // Does not depend on recordError(): with no crash-report back end the message still shows in
    // the Qt log.
    qWarning().noquote() << "Error:" << report.text;
    recordError(report.text, report.stack.value_or(QString()), report.text, true);
  } else {
    recordError(report.text, report.stack.value_or(QString()), verdict.reason, false);
  }
}

void FirebaseAnalyticsManager::reportUncaughtError(const analytics_errors::ErrorReport& report) {
  if (!_initialized) return;
  // Applies platformErrorVerdict() instead of the framework rules and uses just its fatal flag: no
  // diagnostic keys are set, nothing is printed and the reason stays empty.
  const auto verdict = analytics_errors::platformErrorVerdict(report);
  recordError(report.text, report.stack.value_or(QString()), QString(), verdict.fatal);
}

// The event catalogue.

void FirebaseAnalyticsManager::logAppOpen() { _logEvent(ev::appOpen()); }
// Most methods from here on are plain forwarders. The analytics_events function makes the event,
// so a new parameter is added there as well as to the signature here. It runs before _logEvent()
// tests the flag, so the event is built even while the facade is inert.
void FirebaseAnalyticsManager::logSignIn(const QString& method) { _logEvent(ev::signIn(method)); }
void FirebaseAnalyticsManager::logSignOut() { _logEvent(ev::signOut()); }
void FirebaseAnalyticsManager::logGuestModeEntered() { _logEvent(ev::guestModeEntered()); }
// Either version may be none and is handed on as none; no placeholder is put in here.
void FirebaseAnalyticsManager::logAppUpdate(const std::optional<QString>& previousVersion,
                                            const std::optional<QString>& currentVersion) {
  _logEvent(ev::appUpdate(previousVersion, currentVersion));
}
void FirebaseAnalyticsManager::logDeviceCapabilities(const QString& deviceModel, const QString& totalMemoryMb,
                                                     qint64 availableMemoryMb, qint64 cpuCores,
                                                     const QString& performanceTier) {
  // One test covers all three sends and skips building the event when nothing could be delivered.
  if (!_initialized) return;
  _logEvent(ev::deviceCapabilities(deviceModel, totalMemoryMb, availableMemoryMb, cpuCores, performanceTier));
  // Tier and total memory are also kept as user properties, which Firebase attaches to later
  // events. The available memory, core count and device model are given to this one event alone.
  setUserProperty(QStringLiteral("device_tier"), performanceTier);
  setUserProperty(QStringLiteral("device_ram_mb"), totalMemoryMb);
}
// Sets the property and sends no event; logInferenceModeChanged() does the reverse. A caller that
// wants both has to call both.
void FirebaseAnalyticsManager::setInferenceModeProperty(const QString& mode) {
  setUserProperty(QStringLiteral("inference_mode"), mode);
}
void FirebaseAnalyticsManager::logInferenceModeChanged(const QString& mode) {
  _logEvent(ev::inferenceModeChanged(mode));
}
void FirebaseAnalyticsManager::logThemeChanged(const QString& theme) { _logEvent(ev::themeChanged(theme)); }
void FirebaseAnalyticsManager::logDataExported() { _logEvent(ev::dataExported()); }

void FirebaseAnalyticsManager::logNewChat() { _logEvent(ev::newChat()); }
// Takes the length of the message and not its text, so the content does not enter the event.
void FirebaseAnalyticsManager::logMessageSent(bool hasImage, qint64 messageLength,
                                              const std::optional<QString>& modelName, const QString& modelType) {
  _logEvent(ev::messageSent(hasImage, messageLength, modelName, modelType));
}
// The rate is not worked out here: 200 tokens in 4000 ms go with 50 tokens per second, and the
// caller has to supply all three numbers.
void FirebaseAnalyticsManager::logMessageReceived(qint64 durationMs, const std::optional<QString>& modelName,
                                                  const QString& modelType, qint64 responseTokens,
                                                  double tokensPerSecond) {
  _logEvent(ev::messageReceived(durationMs, modelName, modelType, responseTokens, tokensPerSecond));
}
void FirebaseAnalyticsManager::logChatInterrupted(const QString& modelType, qint64 partialLength) {
  _logEvent(ev::chatInterrupted(modelType, partialLength));
}
void FirebaseAnalyticsManager::logChatResumed(const QString& modelType) { _logEvent(ev::chatResumed(modelType)); }
// Error text comes before error type. Both are plain strings, so swapped arguments would compile
// and mislabel the event; logLocalModelInferenceFailed() has the same order.
void FirebaseAnalyticsManager::logOnlineModelApiError(const QString& errorText, const QString& errorType,
                                                      const std::optional<QString>& modelName) {
  _logEvent(ev::onlineModelApiError(errorText, errorType, modelName));
}
void FirebaseAnalyticsManager::logMessageFeedback(const QString& feedbackType) {
  _logEvent(ev::messageFeedback(feedbackType));
}
void FirebaseAnalyticsManager::logShareAction() { _logEvent(ev::shareAction()); }
void FirebaseAnalyticsManager::logConversationBranchCreated() { _logEvent(ev::conversationBranchCreated()); }
void FirebaseAnalyticsManager::logTemplateUsed(const QString& templateName) {
  _logEvent(ev::templateUsed(templateName));
}
void FirebaseAnalyticsManager::logSlashCommandUsed(const QString& commandName, bool success) {
  _logEvent(ev::slashCommandUsed(commandName, success));
}
void FirebaseAnalyticsManager::logAttachmentAdded(const QString& attachmentType) {
  _logEvent(ev::attachmentAdded(attachmentType));
}
void FirebaseAnalyticsManager::logCodeExport(int fileCount) { _logEvent(ev::codeExport(fileCount)); }
void FirebaseAnalyticsManager::logPodcastExported(qint64 messageCount) { _logEvent(ev::podcastExported(messageCount)); }
void FirebaseAnalyticsManager::logChatToolCall(const QString& outcome, const QString& surface,
                                               const QString& toolName) {
  _logEvent(ev::chatToolCall(outcome, surface, toolName));
}
// A duration of none is handed on as none, which keeps "not measured" apart from 0 ms.
void FirebaseAnalyticsManager::logToolExecuted(bool success, const QString& toolName, std::optional<qint64> durationMs,
                                               const std::optional<QString>& errorMessage) {
  _logEvent(ev::toolExecuted(success, toolName, durationMs, errorMessage));
}
void FirebaseAnalyticsManager::logModelSelected(const QString& modelName, const QString& modelType) {
  _logEvent(ev::modelSelected(modelName, modelType));
}
void FirebaseAnalyticsManager::logDefaultModelSet(const QString& modelName) {
  _logEvent(ev::defaultModelSet(modelName));
}

// The size is in bytes and needs 64 bits: a file of 4000000000 bytes is beyond the 2147483647 that
// a 32-bit int can hold.
void FirebaseAnalyticsManager::logLocalModelDownloadStarted(const QString& modelName, qint64 sizeBytes) {
  _logEvent(ev::localModelDownloadStarted(modelName, sizeBytes));
}
void FirebaseAnalyticsManager::logLocalModelDownloadCompleted(const QString& modelName) {
  _logEvent(ev::localModelDownloadCompleted(modelName));
}
// The progress is a whole number, so a fraction such as 0.45 would be cut to 0 on the way in.
void FirebaseAnalyticsManager::logLocalModelDownloadFailed(const QString& modelName, const QString& errorReason,
                                                           qint64 progress) {
  _logEvent(ev::localModelDownloadFailed(modelName, errorReason, progress));
}
void FirebaseAnalyticsManager::logLocalModelDownloadCanceled(const QString& modelName, qint64 progress) {
  _logEvent(ev::localModelDownloadCanceled(modelName, progress));
}
// Context size, GPU layers and loading time are three integers in a row; the compiler does not
// notice when two of them are swapped.
void FirebaseAnalyticsManager::logLocalModelLoaded(const std::optional<QString>& modelName, qint64 contextSize,
                                                   qint64 gpuLayers, qint64 loadingDurationMs,
                                                   std::optional<qint64> modelSizeMb,
                                                   const std::optional<QString>& runtime, qint64 threads) {
  _logEvent(ev::localModelLoaded(modelName, contextSize, gpuLayers, loadingDurationMs, modelSizeMb, runtime, threads));
}
void FirebaseAnalyticsManager::logLocalModelLoadFailed(const QString& modelName, const QString& errorText) {
  _logEvent(ev::localModelLoadFailed(modelName, errorText));
}
void FirebaseAnalyticsManager::logModelLoadPhases(qint64 modelSizeMb, qint64 gpuLayers, qint64 warmupMs) {
  _logEvent(ev::modelLoadPhases(modelSizeMb, gpuLayers, warmupMs));
}
void FirebaseAnalyticsManager::logLocalModelUnloaded(const QString& modelName) {
  _logEvent(ev::localModelUnloaded(modelName));
}
void FirebaseAnalyticsManager::logLocalModelInferenceFailed(const QString& errorText, const QString& errorType,
                                                            const std::optional<QString>& modelName) {
  _logEvent(ev::localModelInferenceFailed(errorText, errorType, modelName));
}
// Each of the three details may be unknown after such a failure; the event is sent all the same.
void FirebaseAnalyticsManager::logLocalModelOutOfMemory(std::optional<qint64> contextSize,
                                                        const std::optional<QString>& modelName,
                                                        std::optional<qint64> modelSizeMb) {
  _logEvent(ev::localModelOutOfMemory(contextSize, modelName, modelSizeMb));
}
void FirebaseAnalyticsManager::logLocalModelNativeCrash(std::optional<qint64> availableMemoryMb,
                                                        const QString& modelName, const QString& phase) {
  // One test for both sends, which then go separate ways: the event needs the analytics back end
  // and the record the crash-report one, and either can succeed without the other.
  if (!_initialized) return;
  _logEvent(ev::localModelNativeCrash(availableMemoryMb, modelName, phase));
  // The two-argument arg() fills both places in one pass, so a "%1" inside a model name is left
  // alone. Phase "load" and model "abc" give "Native kill during load: abc". There is no stack to
  // pass, since the process that died was an earlier one, and this run goes on, so the record is
  // not fatal.
  recordError(QStringLiteral("Native kill during %1: %2").arg(phase, modelName), QString(),
              QStringLiteral("Local model native kill (detected next launch)"), false);
}
void FirebaseAnalyticsManager::logLocalInferencePerformance(qint64 contextSize, qint64 gpuLayers,
                                                            const std::optional<QString>& modelName,
                                                            qint64 promptTokens, qint64 responseTokens,
                                                            double msPerToken, double tokensPerSecond, qint64 threads,
                                                            qint64 totalDurationMs, qint64 ttftMs) {
  // Both speed figures are passed on as given and not checked against each other: 25 ms per token
  // corresponds to 40 tokens per second.
  _logEvent(ev::localInferencePerformance(contextSize, gpuLayers, modelName, promptTokens, responseTokens, msPerToken,
                                          tokensPerSecond, threads, totalDurationMs, ttftMs));
}
// Old and new value are text, so a caller turns a number such as 4096 into "4096" first. Each call
// covers one parameter.
void FirebaseAnalyticsManager::logLocalModelConfigChange(const QString& parameter, const QString& oldValue,
                                                         const QString& newValue) {
  _logEvent(ev::localModelConfigChange(parameter, oldValue, newValue));
}
void FirebaseAnalyticsManager::logCustomModelImported(const QString& fileName, qint64 fileSizeMb,
                                                      const QString& quantization,
                                                      const std::optional<QString>& architecture,
                                                      const std::optional<QString>& parameterCount,
                                                      const QString& source) {
  _logEvent(ev::customModelImported(fileName, fileSizeMb, quantization, architecture, parameterCount, source));
}
void FirebaseAnalyticsManager::logCustomModelValidationFailed(const std::optional<QString>& errorText,
                                                              const QString& fileName) {
  _logEvent(ev::customModelValidationFailed(errorText, fileName));
}
void FirebaseAnalyticsManager::logCustomModelTermsAccepted() { _logEvent(ev::customModelTermsAccepted()); }
void FirebaseAnalyticsManager::logCustomModelUrlDownloadStarted(const QString& fileName, const QString& url) {
  _logEvent(ev::customModelUrlDownloadStarted(fileName, url));
}
// The file name may be none here, while logCustomModelUrlDownloadStarted() requires one. The error
// text comes first, so the two argument lists do not line up.
void FirebaseAnalyticsManager::logCustomModelUrlDownloadFailed(const QString& errorText,
                                                               const std::optional<QString>& fileName,
                                                               const QString& url) {
  _logEvent(ev::customModelUrlDownloadFailed(errorText, fileName, url));
}
void FirebaseAnalyticsManager::logCustomModelRemoved(const QString& fileName) {
  _logEvent(ev::customModelRemoved(fileName));
}
void FirebaseAnalyticsManager::logCustomModelLoaded(const QString& fileName) {
  _logEvent(ev::customModelLoaded(fileName));
}
void FirebaseAnalyticsManager::logModelReported(const QString& modelName, const QString& reason) {
  _logEvent(ev::modelReported(modelName, reason));
}

void FirebaseAnalyticsManager::logHFBrowserOpened() { _logEvent(ev::hfBrowserOpened()); }
// The query is the second argument, between filter and sort; all three are plain strings, so a
// wrong order compiles.
void FirebaseAnalyticsManager::logHFBrowserSearch(const QString& filter, const QString& query, const QString& sort) {
  _logEvent(ev::hfBrowserSearch(filter, query, sort));
}
void FirebaseAnalyticsManager::logHFBrowserModelViewed(const QString& modelId) {
  _logEvent(ev::hfBrowserModelViewed(modelId));
}
// Takes megabytes, while logLocalModelDownloadStarted() takes bytes; the conversion is up to the
// caller.
void FirebaseAnalyticsManager::logHFBrowserDownloadStarted(const QString& fileName, qint64 fileSizeMb,
                                                           const QString& modelId) {
  _logEvent(ev::hfBrowserDownloadStarted(fileName, fileSizeMb, modelId));
}
void FirebaseAnalyticsManager::logHFBookmarkToggled(bool added, const QString& modelId) {
  _logEvent(ev::hfBookmarkToggled(added, modelId));
}

void FirebaseAnalyticsManager::logKnowledgeBaseCreated(const QString& name) {
  _logEvent(ev::knowledgeBaseCreated(name));
}
void FirebaseAnalyticsManager::logKnowledgeBaseDeleted(const QString& name) {
  _logEvent(ev::knowledgeBaseDeleted(name));
}
void FirebaseAnalyticsManager::logRAGDocumentAdded(qint64 fileSizeBytes, const QString& fileType) {
  _logEvent(ev::ragDocumentAdded(fileSizeBytes, fileType));
}
// Nothing is filtered here: a search without hits is logged too, with a count of 0.
void FirebaseAnalyticsManager::logRAGSearchPerformed(qint64 resultCount) {
  _logEvent(ev::ragSearchPerformed(resultCount));
}
void FirebaseAnalyticsManager::logMCPServerConnected(const QString& serverId, const QString& serverName,
                                                     qint64 toolCount) {
  _logEvent(ev::mcpServerConnected(serverId, serverName, toolCount));
}
// Carries the id and no name, so it has to be the serverId given to logMCPServerConnected() for
// the two events to be matched.
void FirebaseAnalyticsManager::logMCPServerDisconnected(const QString& serverId) {
  _logEvent(ev::mcpServerDisconnected(serverId));
}
void FirebaseAnalyticsManager::logMCPServerError(const QString& errorMessage, const QString& serverId) {
  // Skips building the event while the facade is inert. _logEvent() would drop it anyway, so the
  // outcome is the same.
  if (!_initialized) return;
  _logEvent(ev::mcpServerError(errorMessage, serverId));
}

// None differs from 0 in both counts: 0 of 5 says that no criterion passed, none says that there
// is no count.
void FirebaseAnalyticsManager::logAgentTaskComplete(std::optional<qint64> criteriaPassed,
                                                    std::optional<qint64> criteriaTotal, const QString& outcome,
                                                    const QString& source, qint64 stepCount) {
  _logEvent(ev::agentTaskComplete(criteriaPassed, criteriaTotal, outcome, source, stepCount));
}
void FirebaseAnalyticsManager::logAgentStep(bool success, const QString& type) {
  _logEvent(ev::agentStep(success, type));
}
void FirebaseAnalyticsManager::logSkillRun(const QString& skillId, bool supervised) {
  _logEvent(ev::skillRun(skillId, supervised));
}
// Showing and launching are separate events with the same kind of id: 10 shown and 3 launched for
// one skill make a launch rate of 30 percent.
void FirebaseAnalyticsManager::logSkillSuggesterShown(const QString& skillId) {
  _logEvent(ev::skillSuggesterShown(skillId));
}
void FirebaseAnalyticsManager::logSkillSuggesterLaunched(const QString& skillId) {
  _logEvent(ev::skillSuggesterLaunched(skillId));
}

void FirebaseAnalyticsManager::logCharacterCreated() { _logEvent(ev::characterCreated()); }
void FirebaseAnalyticsManager::logCharacterChatStarted(const QString& characterId, bool isBuiltin) {
  _logEvent(ev::characterChatStarted(characterId, isBuiltin));
}
// Nothing here ties the reason to the outcome; a failure without a reason is sent as well.
void FirebaseAnalyticsManager::logCharacterImported(const QString& source, bool success,
                                                    const std::optional<QString>& errorReason) {
  _logEvent(ev::characterImported(source, success, errorReason));
}
void FirebaseAnalyticsManager::logRpIdentityPrompt(const QString& outcome) { _logEvent(ev::rpIdentityPrompt(outcome)); }

void FirebaseAnalyticsManager::logVoiceModeEnabled() { _logEvent(ev::voiceModeEnabled()); }
void FirebaseAnalyticsManager::logVoiceModeDisabled() { _logEvent(ev::voiceModeDisabled()); }
void FirebaseAnalyticsManager::logVoiceInputUsed() { _logEvent(ev::voiceInputUsed()); }
void FirebaseAnalyticsManager::logVoiceOutputUsed() { _logEvent(ev::voiceOutputUsed()); }
// Takes whole seconds, unlike the millisecond durations of logMessageReceived() and
// logToolExecuted(): a note of 4500 ms is passed as 4 or 5, not as 4500.
void FirebaseAnalyticsManager::logVoiceNoteRecorded(qint64 durationSeconds, const QString& outcome) {
  _logEvent(ev::voiceNoteRecorded(durationSeconds, outcome));
}
void FirebaseAnalyticsManager::logVoiceNoteAction(const QString& action, const QString& outcome) {
  _logEvent(ev::voiceNoteAction(action, outcome));
}
void FirebaseAnalyticsManager::logWikiPageSaved(bool isNew) { _logEvent(ev::wikiPageSaved(isNew)); }
void FirebaseAnalyticsManager::logWikiExport(const QString& format) { _logEvent(ev::wikiExport(format)); }

void FirebaseAnalyticsManager::logImageGenReport(const std::optional<QString>& modelId) {
  _logEvent(ev::imageGenReport(modelId));
}
// Uses the public logEvent() and no analytics_events function, so the name is the caller's own and
// the replacement of non-object parameters applies here too.
void FirebaseAnalyticsManager::logImageGenEvent(const QString& name, const AnalyticsParams& parameters) {
  logEvent(name, parameters);
}
void FirebaseAnalyticsManager::logBenchmarkStarted() { _logEvent(ev::benchmarkStarted()); }
// The rate is an integer, unlike the double in logMessageReceived(): 12.7 tokens per second
// arrives as 12.
void FirebaseAnalyticsManager::logBenchmarkCompleted(qint64 durationSeconds, qint64 tokensPerSecond) {
  _logEvent(ev::benchmarkCompleted(durationSeconds, tokensPerSecond));
}

}  // namespace corvelle::app
