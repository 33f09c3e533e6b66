/*
 * Defines the value that carries one analytics event and declares the functions that build such
 * values. A caller picks the function for what happened, passes plain Qt and integer values, and
 * gets back an event that owns its name and parameters. The small conversion helpers are declared
 * alongside, so callers and tests can apply the same rules to a value as the builders do. Two
 * functions return only a parameter map, and the event builders of the same name without "Params"
 * wrap those maps.
 */
#pragma once

#include "cloud_services/cloud_backend.h"

#include <QString>

#include <optional>

namespace corvelle::app {

// One analytics event: its name and its parameters.
struct AnalyticsEvent {
  // Names are short lower-case identifiers such as "app_open", fixed in the builders and not taken
  // from the caller.
  QString name;
  // Starts as an empty object, so an event without parameters still holds an object and not a null
  // value.
  AnalyticsParams params = AnalyticsParams::object();
};

// The event catalogue: pure builders of each event's name and parameters. The facade
// hands what they build to the back end; tests check them without any back end.
namespace analytics_events {

// Shared conventions of the parameter values.
QString cut(const QString& text, int maxUnits);         // leading UTF-16 units, never half a surrogate pair
// Expects a byte count. Several builders take sizes already in megabytes; their parameter names
// end in Mb, and such values must not be converted again.
qint64 megabytes(qint64 bytes);                         // bytes / 1,048,576, halves away from zero
qint64 kilobytes(qint64 bytes);                         // bytes / 1024, halves away from zero
// For rates that may come from a division by zero; the caller doesn't need to test for that.
qint64 roundedRate(double value);                       // 0 when not finite
// Use it where the key must be present even without a name.
QString orUnknown(const std::optional<QString>& name);  // absent -> "unknown"
// Takes whole seconds, not milliseconds: passing 45000 for a note of 45 seconds would give the
// longest bucket.
QString voiceNoteDurationBucket(qint64 seconds);
QString codeExportFileCount(int files);

// App, account and settings.
AnalyticsEvent appOpen();
AnalyticsEvent signIn(const QString& method);
AnalyticsEvent signOut();
AnalyticsEvent guestModeEntered();
// Previous comes before current. Both have the same type, so swapped arguments would compile and
// report the update backwards.
AnalyticsEvent appUpdate(const std::optional<QString>& previousVersion, const std::optional<QString>& currentVersion);
// Memory figures are in megabytes. Pass 0 for the available memory when it can't be read, and the
// event leaves it out.
AnalyticsEvent deviceCapabilities(const QString& deviceModel, const QString& totalMemoryMb, qint64 availableMemoryMb,
                                  qint64 cpuCores, const QString& performanceTier);
AnalyticsEvent inferenceModeChanged(const QString& mode);
AnalyticsEvent themeChanged(const QString& theme);
AnalyticsEvent dataExported();

// Chat.
AnalyticsEvent newChat();
// The length is only a number for the builder, which never sees the message itself.
AnalyticsEvent messageSent(bool hasImage, qint64 messageLength, const std::optional<QString>& modelName,
                           const QString& modelType);
// The duration is in milliseconds. The rate may be fractional or not finite; it is rounded while
// the event is built.
AnalyticsEvent messageReceived(qint64 durationMs, const std::optional<QString>& modelName, const QString& modelType,
                               qint64 responseTokens, double tokensPerSecond);
// Gives exactly the parameters that chatInterrupted sends, without the event name.
AnalyticsParams chatInterruptedParams(const QString& modelType, qint64 partialLength);
AnalyticsEvent chatInterrupted(const QString& modelType, qint64 partialLength);
AnalyticsEvent chatResumed(const QString& modelType);
// The text comes before the type, while the event lists the type first. Only the text is
// shortened, so the type should be a short, fixed word.
AnalyticsEvent onlineModelApiError(const QString& errorText, const QString& errorType,
                                   const std::optional<QString>& modelName);
AnalyticsEvent messageFeedback(const QString& feedbackType);
AnalyticsEvent shareAction();
AnalyticsEvent conversationBranchCreated();
AnalyticsEvent templateUsed(const QString& templateName);
AnalyticsEvent slashCommandUsed(const QString& commandName, bool success);
AnalyticsEvent attachmentAdded(const QString& attachmentType);
AnalyticsEvent codeExport(int fileCount);
AnalyticsEvent podcastExported(qint64 messageCount);
// All three arguments are strings, so the compiler can't notice a wrong order; the tool name comes
// last here but first in toolExecuted's string arguments.
AnalyticsEvent chatToolCall(const QString& outcome, const QString& surface, const QString& toolName);
// Leave out the duration or the message when there is none. An empty message counts as given and
// would be sent as an empty value.
AnalyticsEvent toolExecuted(bool success, const QString& toolName, std::optional<qint64> durationMs = std::nullopt,
                            const std::optional<QString>& errorMessage = std::nullopt);
AnalyticsEvent modelSelected(const QString& modelName, const QString& modelType);
AnalyticsEvent defaultModelSet(const QString& modelName);

// Local models.
AnalyticsEvent localModelDownloadStarted(const QString& modelName, qint64 sizeBytes);
AnalyticsEvent localModelDownloadCompleted(const QString& modelName);
// Gives exactly the parameters that localModelDownloadFailed sends; the reason isn't shortened, so
// pass a short one.
AnalyticsParams downloadFailedParams(const QString& modelName, const QString& errorReason, qint64 progress);
AnalyticsEvent localModelDownloadFailed(const QString& modelName, const QString& errorReason, qint64 progress);
AnalyticsEvent localModelDownloadCanceled(const QString& modelName, qint64 progress);
// Pass an empty optional for an unknown size or runtime, not 0 or an empty string, as any value
// that is present is sent.
AnalyticsEvent localModelLoaded(const std::optional<QString>& modelName, qint64 contextSize, qint64 gpuLayers,
                                qint64 loadingDurationMs, std::optional<qint64> modelSizeMb,
                                const std::optional<QString>& runtime, qint64 threads);
AnalyticsEvent localModelLoadFailed(const QString& modelName, const QString& errorText);
AnalyticsEvent modelLoadPhases(qint64 modelSizeMb, qint64 gpuLayers, qint64 warmupMs);
AnalyticsEvent localModelUnloaded(const QString& modelName);
AnalyticsEvent localModelInferenceFailed(const QString& errorText, const QString& errorType,
                                         const std::optional<QString>& modelName);
// Context size and model size are both optional integers with the name between them, so take care
// not to swap them.
AnalyticsEvent localModelOutOfMemory(std::optional<qint64> contextSize, const std::optional<QString>& modelName,
                                     std::optional<qint64> modelSizeMb);
AnalyticsEvent localModelNativeCrash(std::optional<qint64> availableMemoryMb, const QString& modelName,
                                     const QString& phase);
// Nine of the ten arguments are numbers that convert into one another without an error, so check a
// call against the parameter names. The speed is given twice, as time per token and as tokens per
// second, and the builder doesn't check that the two agree.
AnalyticsEvent localInferencePerformance(qint64 contextSize, qint64 gpuLayers, const std::optional<QString>& modelName,
                                         qint64 promptTokens, qint64 responseTokens, double msPerToken,
                                         double tokensPerSecond, qint64 threads, qint64 totalDurationMs, qint64 ttftMs);
// Values are passed as text, so a numeric setting has to be formatted by the caller, in the same
// way for the old and the new value.
AnalyticsEvent localModelConfigChange(const QString& parameter, const QString& oldValue, const QString& newValue);
AnalyticsEvent customModelImported(const QString& fileName, qint64 fileSizeMb, const QString& quantization,
                                   const std::optional<QString>& architecture,
                                   const std::optional<QString>& parameterCount, const QString& source);
// The error may be absent; the event then carries a fixed default text.
AnalyticsEvent customModelValidationFailed(const std::optional<QString>& errorText, const QString& fileName);
AnalyticsEvent customModelTermsAccepted();
AnalyticsEvent customModelUrlDownloadStarted(const QString& fileName, const QString& url);
AnalyticsEvent customModelUrlDownloadFailed(const QString& errorText, const std::optional<QString>& fileName,
                                            const QString& url);
AnalyticsEvent customModelRemoved(const QString& fileName);
AnalyticsEvent customModelLoaded(const QString& fileName);
AnalyticsEvent modelReported(const QString& modelName, const QString& reason);

// Model browser.
AnalyticsEvent hfBrowserOpened();
// The query is passed in full but only its length ends up in the event.
AnalyticsEvent hfBrowserSearch(const QString& filter, const QString& query, const QString& sort);
AnalyticsEvent hfBrowserModelViewed(const QString& modelId);
AnalyticsEvent hfBrowserDownloadStarted(const QString& fileName, qint64 fileSizeMb, const QString& modelId);
AnalyticsEvent hfBookmarkToggled(bool added, const QString& modelId);

// Knowledge, tools and MCP.
AnalyticsEvent knowledgeBaseCreated(const QString& name);
AnalyticsEvent knowledgeBaseDeleted(const QString& name);
// The size is in bytes, unlike the megabyte sizes of the model events.
AnalyticsEvent ragDocumentAdded(qint64 fileSizeBytes, const QString& fileType);
AnalyticsEvent ragSearchPerformed(qint64 resultCount);
AnalyticsEvent mcpServerConnected(const QString& serverId, const QString& serverName, qint64 toolCount);
AnalyticsEvent mcpServerDisconnected(const QString& serverId);
// Pass the full error message; it is reduced to a fingerprint while the event is built.
AnalyticsEvent mcpServerError(const QString& errorMessage, const QString& serverId);

// Agents and skills.
AnalyticsEvent agentTaskComplete(std::optional<qint64> criteriaPassed, std::optional<qint64> criteriaTotal,
                                 const QString& outcome, const QString& source, qint64 stepCount);
AnalyticsEvent agentStep(bool success, const QString& type);
AnalyticsEvent skillRun(const QString& skillId, bool supervised);
AnalyticsEvent skillSuggesterShown(const QString& skillId);
AnalyticsEvent skillSuggesterLaunched(const QString& skillId);

// Characters.
AnalyticsEvent characterCreated();
AnalyticsEvent characterChatStarted(const QString& characterId, bool isBuiltin);
// The reason may be left out, which is the usual call for an import that worked.
AnalyticsEvent characterImported(const QString& source, bool success,
                                 const std::optional<QString>& errorReason = std::nullopt);
AnalyticsEvent rpIdentityPrompt(const QString& outcome);

// Voice, notes and wiki.
AnalyticsEvent voiceModeEnabled();
AnalyticsEvent voiceModeDisabled();
AnalyticsEvent voiceInputUsed();
AnalyticsEvent voiceOutputUsed();
// Takes the duration in seconds; the event carries only the bucket it falls into.
AnalyticsEvent voiceNoteRecorded(qint64 durationSeconds, const QString& outcome);
AnalyticsEvent voiceNoteAction(const QString& action, const QString& outcome);
AnalyticsEvent wikiPageSaved(bool isNew);
AnalyticsEvent wikiExport(const QString& format);

// Images and benchmarks.
AnalyticsEvent imageGenReport(const std::optional<QString>& modelId);
AnalyticsEvent benchmarkStarted();
// Both arguments are whole numbers of the same type, with the duration first, so swapping them
// would go unnoticed.
AnalyticsEvent benchmarkCompleted(qint64 durationSeconds, qint64 tokensPerSecond);

}  // namespace analytics_events

}  // namespace corvelle::app
