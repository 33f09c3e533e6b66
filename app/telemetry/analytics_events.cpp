#include "telemetry/analytics_events.h"

#include "telemetry/analytics_errors.h"

#include <cmath>

namespace corvelle::app::analytics_events {

namespace {

using Json = AnalyticsParams;

// Converts to UTF-8, as QString::toStdString does. Length limits have to be applied to the QString
// before this step, because they count UTF-16 units and not bytes.
std::string s(const QString& text) { return text.toStdString(); }

// Takes the parameters by value and moves them into the result, so a builder that fills a local
// object can give it away with std::move. The name is read as Latin-1, which is exact for the
// plain ASCII literals used below.
AnalyticsEvent event(const char* name, Json params = Json::object()) {
  return AnalyticsEvent{QString::fromLatin1(name), std::move(params)};
}

// The division is done in double, so the fraction survives until llround, which takes halves away
// from zero. With 1572864 bytes and 1048576.0 the quotient is 1.5 and the result 2; an integer
// division would have given 1.
qint64 roundedDivision(qint64 value, double by) { return std::llround(double(value) / by); }

}  // namespace

// Text that already fits comes back unchanged, and nothing marks a text that was shortened. For 99
// letters followed by one emoji the size is 101 units; with a limit of 100, unit 99 is the high
// half of the emoji, so n drops to 99 and the whole emoji goes.
QString cut(const QString& text, int maxUnits) {
  if (text.size() <= maxUnits) return text;
  int n = maxUnits;
  // Never leave the high half of a pair behind: the text must stay valid UTF-8 when sent.
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  // The result can therefore be one unit shorter than the limit, but not longer.
  return text.left(n);
}

// A size under half a mebibyte gives 0: 524287 bytes round down, while 524288 bytes are exactly
// 0.5 and give 1.
qint64 megabytes(qint64 bytes) { return roundedDivision(bytes, 1048576.0); }
qint64 kilobytes(qint64 bytes) { return roundedDivision(bytes, 1024.0); }

// The check has to come before llround, whose result is unspecified for NaN and infinity. A rate
// divided by a zero duration can be either of these and is reported as 0; 12.5 becomes 13.
qint64 roundedRate(double value) {
  if (!std::isfinite(value)) return 0;
  return std::llround(value);
}

// Only an absent name is replaced. A name that is present but empty passes through as an empty
// string.
QString orUnknown(const std::optional<QString>& name) { return name ? *name : QStringLiteral("unknown"); }

// The tests run upwards and each upper bound is exclusive, so a limit belongs to the next bucket:
// 29 gives "under_30s", 30 gives "30s_2m", 120 gives "2m_10m" and 600 gives "over_10m". Zero and
// negative durations land in the first bucket.
QString voiceNoteDurationBucket(qint64 seconds) {
  if (seconds < 30) return QStringLiteral("under_30s");
  if (seconds < 120) return QStringLiteral("30s_2m");
  if (seconds < 600) return QStringLiteral("2m_10m");
  return QStringLiteral("over_10m");
}

// Here the upper bounds are inclusive, unlike the duration buckets: 5 files give "2_5" and 6 give
// "6_plus". Zero or a negative count is reported as "1".
QString codeExportFileCount(int files) {
  if (files <= 1) return QStringLiteral("1");
  if (files <= 5) return QStringLiteral("2_5");
  return QStringLiteral("6_plus");
}

// App, account and settings.

AnalyticsEvent appOpen() { return event("app_open"); }
AnalyticsEvent signIn(const QString& method) { return event("login", {{"method", s(method)}}); }
AnalyticsEvent signOut() { return event("sign_out"); }
AnalyticsEvent guestModeEntered() { return event("guest_mode_entered"); }

// An absent version becomes "0.0.0" instead of "unknown", so both keys are present and still look
// like version numbers.
AnalyticsEvent appUpdate(const std::optional<QString>& previousVersion, const std::optional<QString>& currentVersion) {
  const QString none = QStringLiteral("0.0.0");
  return event("app_version_updated", {{"previous_version", s(previousVersion.value_or(none))},
                                       {"current_version", s(currentVersion.value_or(none))}});
}

// Total memory arrives as text and is passed on as it is, while the available memory arrives as a
// number and is turned into text here, so both memory values have the same form. The core count
// stays a number.
AnalyticsEvent deviceCapabilities(const QString& deviceModel, const QString& totalMemoryMb, qint64 availableMemoryMb,
                                  qint64 cpuCores, const QString& performanceTier) {
  Json p = {{"device_model", s(deviceModel)}, {"device_brand", "Unknown"}, {"total_memory_mb", s(totalMemoryMb)}};
  // Zero or less counts as not known, and the key is then left out so that it can't be read as a
  // device with no free memory.
  if (availableMemoryMb > 0) p["available_memory_mb"] = std::to_string(availableMemoryMb);
  p["cpu_cores"] = cpuCores;
  p["performance_tier"] = s(performanceTier);
  return event("device_capabilities", std::move(p));
}

AnalyticsEvent inferenceModeChanged(const QString& mode) {
  return event("inference_mode_changed", {{"mode", s(mode)}});
}
AnalyticsEvent themeChanged(const QString& theme) { return event("theme_changed", {{"theme", s(theme)}}); }
AnalyticsEvent dataExported() { return event("data_exported", {{"format", "json"}}); }

// Chat.

AnalyticsEvent newChat() { return event("chat_create"); }

AnalyticsEvent messageSent(bool hasImage, qint64 messageLength, const std::optional<QString>& modelName,
                           const QString& modelType) {
  return event("message_sent", {{"model_type", s(modelType)},
                                {"model_name", s(orUnknown(modelName))},
                                {"has_image", hasImage ? 1 : 0},
                                {"has_attachment", 0},
                                {"message_length", messageLength}});
}

// The three numeric values are sent as text, unlike message_length in messageSent. The rate is
// first rounded to a whole number, so 17.6 becomes "18" and an infinite rate becomes "0".
AnalyticsEvent messageReceived(qint64 durationMs, const std::optional<QString>& modelName, const QString& modelType,
                               qint64 responseTokens, double tokensPerSecond) {
  return event("message_received", {{"model_type", s(modelType)},
                                    {"model_name", s(orUnknown(modelName))},
                                    {"response_tokens", std::to_string(responseTokens)},
                                    {"tokens_per_second", std::to_string(roundedRate(tokensPerSecond))},
                                    {"duration_ms", std::to_string(durationMs)}});
}

// Kept apart from chatInterrupted so that the parameters can be had without the event around them;
// both give the same map because the event is built from this one. The reason is fixed, so this
// event describes only chats interrupted by the app going to the background.
AnalyticsParams chatInterruptedParams(const QString& modelType, qint64 partialLength) {
  return {{"model_type", s(modelType)}, {"partial_length", partialLength}, {"error_reason", "backgrounded"}};
}

AnalyticsEvent chatInterrupted(const QString& modelType, qint64 partialLength) {
  return event("chat_interrupted", chatInterruptedParams(modelType, partialLength));
}

AnalyticsEvent chatResumed(const QString& modelType) { return event("chat_resumed", {{"model_type", s(modelType)}}); }

// The error text is cut to 100 UTF-16 units before the conversion. In UTF-8 that can still be up
// to 300 bytes, as one unit may need three.
AnalyticsEvent onlineModelApiError(const QString& errorText, const QString& errorType,
                                   const std::optional<QString>& modelName) {
  return event("online_model_api_error", {{"model_name", s(orUnknown(modelName))},
                                          {"error_type", s(errorType)},
                                          {"error_message", s(cut(errorText, 100))}});
}

AnalyticsEvent messageFeedback(const QString& feedbackType) {
  return event("message_feedback", {{"feedback_type", s(feedbackType)}});
}
AnalyticsEvent shareAction() { return event("message_shared"); }
AnalyticsEvent conversationBranchCreated() { return event("conversation_branch_created"); }
AnalyticsEvent templateUsed(const QString& templateName) {
  return event("template_used", {{"template_name", s(templateName)}});
}
// Success is written as the number 1 or 0, not as a JSON boolean; toolExecuted, agentStep and the
// supervised flag of skillRun do the same.
AnalyticsEvent slashCommandUsed(const QString& commandName, bool success) {
  return event("slash_command_used", {{"command_name", s(commandName)}, {"success", success ? 1 : 0}});
}
AnalyticsEvent attachmentAdded(const QString& attachmentType) {
  return event("attachment_added", {{"attachment_type", s(attachmentType)}});
}
// The kind comes from the exact count and the label from the bucket. One file gives "file" and
// "1", three files give "zip" and "2_5"; zero gives the same pair as one file.
AnalyticsEvent codeExport(int fileCount) {
  return event("code_export",
               {{"kind", fileCount > 1 ? "zip" : "file"}, {"file_count", s(codeExportFileCount(fileCount))}});
}
AnalyticsEvent podcastExported(qint64 messageCount) {
  return event("podcast_exported", {{"message_count", messageCount}});
}
// The parameters are written under their own keys, in another order than the arguments, so check
// by key and not by position when changing either.
AnalyticsEvent chatToolCall(const QString& outcome, const QString& surface, const QString& toolName) {
  return event("chat_tool_call", {{"tool_name", s(toolName)}, {"outcome", s(outcome)}, {"surface", s(surface)}});
}

// Duration and error text are optional and independent of the success flag: a message that is
// given is sent even when success is true.
AnalyticsEvent toolExecuted(bool success, const QString& toolName, std::optional<qint64> durationMs,
                            const std::optional<QString>& errorMessage) {
  Json p = {{"tool_name", s(toolName)}, {"success", success ? 1 : 0}};
  // The test is for presence, not for a value above zero, so a measured duration of 0 is still
  // sent.
  if (durationMs) p["duration_ms"] = *durationMs;
  if (errorMessage) p["error_message"] = s(cut(*errorMessage, 100));
  return event("tool_executed", std::move(p));
}

AnalyticsEvent modelSelected(const QString& modelName, const QString& modelType) {
  return event("model_selected", {{"model_type", s(modelType)}, {"model_name", s(modelName)}, {"is_default", 0}});
}
AnalyticsEvent defaultModelSet(const QString& modelName) {
  return event("default_model_set", {{"model_type", "cloud"}, {"model_name", s(modelName)}});
}

// Local models.

AnalyticsEvent localModelDownloadStarted(const QString& modelName, qint64 sizeBytes) {
  return event("local_model_download_start", {{"model_name", s(modelName)}, {"size_mb", megabytes(sizeBytes)}});
}
AnalyticsEvent localModelDownloadCompleted(const QString& modelName) {
  return event("local_model_download_complete", {{"model_name", s(modelName)}, {"duration_seconds", 0}});
}
// The reason and the progress are passed on as given, with no cut and no range check, so the
// caller decides the length of the text and the scale of the number.
AnalyticsParams downloadFailedParams(const QString& modelName, const QString& errorReason, qint64 progress) {
  return {{"model_name", s(modelName)}, {"error_reason", s(errorReason)}, {"progress", progress}};
}
// Builds on downloadFailedParams, so a new or renamed key there changes this event too.
AnalyticsEvent localModelDownloadFailed(const QString& modelName, const QString& errorReason, qint64 progress) {
  return event("local_model_download_failed", downloadFailedParams(modelName, errorReason, progress));
}
AnalyticsEvent localModelDownloadCanceled(const QString& modelName, qint64 progress) {
  return event("local_model_download_canceled", {{"model_name", s(modelName)}, {"progress", progress}});
}

// An absent name is sent as "unknown", but an absent runtime or size leaves its key out. The model
// size is sent as text, while the context size, threads, layers and loading time stay numbers.
AnalyticsEvent localModelLoaded(const std::optional<QString>& modelName, qint64 contextSize, qint64 gpuLayers,
                                qint64 loadingDurationMs, std::optional<qint64> modelSizeMb,
                                const std::optional<QString>& runtime, qint64 threads) {
  Json p = {{"model_name", s(orUnknown(modelName))}};
  if (runtime) p["runtime"] = s(*runtime);
  p["loading_duration_ms"] = loadingDurationMs;
  if (modelSizeMb) p["model_size_mb"] = std::to_string(*modelSizeMb);
  p["context_size"] = contextSize;
  p["threads"] = threads;
  p["gpu_layers"] = gpuLayers;
  return event("local_model_loaded", std::move(p));
}

AnalyticsEvent localModelLoadFailed(const QString& modelName, const QString& errorText) {
  return event("local_model_load_failed", {{"model_name", s(modelName)}, {"error_reason", s(cut(errorText, 100))}});
}

// The size is sent as text here as well, matching model_size_mb in localModelLoaded and
// localModelOutOfMemory.
AnalyticsEvent modelLoadPhases(qint64 modelSizeMb, qint64 gpuLayers, qint64 warmupMs) {
  return event(
      "local_model_load_phases",
      {{"phase_ms_warmup", warmupMs}, {"model_size_mb", std::to_string(modelSizeMb)}, {"n_gpu_layers", gpuLayers}});
}

AnalyticsEvent localModelUnloaded(const QString& modelName) {
  return event("local_model_unloaded", {{"model_name", s(modelName)}});
}

AnalyticsEvent localModelInferenceFailed(const QString& errorText, const QString& errorType,
                                         const std::optional<QString>& modelName) {
  return event("local_model_inference_failed", {{"model_name", s(orUnknown(modelName))},
                                                {"error_type", s(errorType)},
                                                {"error_message", s(cut(errorText, 100))}});
}

// Size and context are tested separately, so the event can carry either, both or neither. The name
// is the one key that is certain to be there.
AnalyticsEvent localModelOutOfMemory(std::optional<qint64> contextSize, const std::optional<QString>& modelName,
                                     std::optional<qint64> modelSizeMb) {
  Json p = {{"model_name", s(orUnknown(modelName))}};
  if (modelSizeMb) p["model_size_mb"] = std::to_string(*modelSizeMb);
  if (contextSize) p["context_size"] = *contextSize;
  return event("local_model_out_of_memory", std::move(p));
}

// The phase becomes the end of the reason: a phase of "load" would give "native_kill_during_load".
// It is neither checked nor cut, so a free text as phase would produce a new reason for each
// wording.
AnalyticsEvent localModelNativeCrash(std::optional<qint64> availableMemoryMb, const QString& modelName,
                                     const QString& phase) {
  Json p = {{"model_name", s(modelName)}, {"error_reason", "native_kill_during_" + s(phase)}};
  // Presence is tested first because reading an empty optional is undefined. Zero or less is
  // dropped, by the same rule as in deviceCapabilities.
  if (availableMemoryMb && *availableMemoryMb > 0) p["available_memory_mb"] = std::to_string(*availableMemoryMb);
  return event("local_model_native_crash", std::move(p));
}

// Settings and token counts are sent as numbers, times and rates as text. Both rates are rounded
// to whole numbers, which loses detail on fast models: 0.4 ms per token is sent as "0".
AnalyticsEvent localInferencePerformance(qint64 contextSize, qint64 gpuLayers, const std::optional<QString>& modelName,
                                         qint64 promptTokens, qint64 responseTokens, double msPerToken,
                                         double tokensPerSecond, qint64 threads, qint64 totalDurationMs,
                                         qint64 ttftMs) {
  return event("local_inference_performance", {{"model_name", s(orUnknown(modelName))},
                                               {"context_size", contextSize},
                                               {"threads", threads},
                                               {"gpu_layers", gpuLayers},
                                               {"prompt_tokens", promptTokens},
                                               {"response_tokens", responseTokens},
                                               {"tokens_per_second", std::to_string(roundedRate(tokensPerSecond))},
                                               {"ttft_ms", std::to_string(ttftMs)},
                                               {"total_duration_ms", std::to_string(totalDurationMs)},
                                               {"ms_per_token", std::to_string(roundedRate(msPerToken))}});
}

AnalyticsEvent localModelConfigChange(const QString& parameter, const QString& oldValue, const QString& newValue) {
  return event("local_model_config_change",
               {{"parameter", s(parameter)}, {"old_value", s(oldValue)}, {"new_value", s(newValue)}});
}

// The size is already in megabytes here and is not converted, unlike in localModelDownloadStarted,
// which takes bytes. Architecture and parameter count keep their keys and become "unknown" when
// absent.
AnalyticsEvent customModelImported(const QString& fileName, qint64 fileSizeMb, const QString& quantization,
                                   const std::optional<QString>& architecture,
                                   const std::optional<QString>& parameterCount, const QString& source) {
  return event("custom_model_imported", {{"file_name", s(fileName)},
                                         {"file_size_mb", fileSizeMb},
                                         {"quantization", s(quantization)},
                                         {"architecture", s(orUnknown(architecture))},
                                         {"parameter_count", s(orUnknown(parameterCount))},
                                         {"source", s(source)}});
}

// The default text stands in only for an absent error; an error that is present but empty is sent
// empty. The cut applies to whichever of the two was chosen.
AnalyticsEvent customModelValidationFailed(const std::optional<QString>& errorText, const QString& fileName) {
  return event(
      "custom_model_validation_failed",
      {{"file_name", s(fileName)}, {"error_reason", s(cut(errorText.value_or(QStringLiteral("Unknown error")), 100))}});
}

AnalyticsEvent customModelTermsAccepted() { return event("custom_model_terms_accepted"); }

// Addresses get a limit of 200 units, twice that of error texts. The file name is not shortened.
AnalyticsEvent customModelUrlDownloadStarted(const QString& fileName, const QString& url) {
  return event("custom_model_url_download_started", {{"url", s(cut(url, 200))}, {"file_name", s(fileName)}});
}

// The file name is optional here, unlike in customModelUrlDownloadStarted, and becomes "unknown"
// when the caller has none.
AnalyticsEvent customModelUrlDownloadFailed(const QString& errorText, const std::optional<QString>& fileName,
                                            const QString& url) {
  return event(
      "custom_model_url_download_failed",
      {{"url", s(cut(url, 200))}, {"file_name", s(orUnknown(fileName))}, {"error_reason", s(cut(errorText, 100))}});
}

AnalyticsEvent customModelRemoved(const QString& fileName) {
  return event("custom_model_removed", {{"file_name", s(fileName)}});
}
AnalyticsEvent customModelLoaded(const QString& fileName) {
  return event("custom_model_loaded", {{"file_name", s(fileName)}});
}
AnalyticsEvent modelReported(const QString& modelName, const QString& reason) {
  return event("model_reported", {{"model_name", s(modelName)}, {"report_reason", s(reason)}});
}

// Model browser.

AnalyticsEvent hfBrowserOpened() { return event("hf_browser_opened"); }
// The words of the query are not sent, only their length in UTF-16 units, so an emoji outside the
// basic plane counts as 2. The cast gives the value one fixed integer type whatever type size()
// returns.
AnalyticsEvent hfBrowserSearch(const QString& filter, const QString& query, const QString& sort) {
  return event("hf_browser_search", {{"query_length", qint64(query.size())}, {"filter", s(filter)}, {"sort", s(sort)}});
}
// The model id is cut to 100 units, as in the download and bookmark events below. The three must
// use the same limit, or one long id would appear under different values.
AnalyticsEvent hfBrowserModelViewed(const QString& modelId) {
  return event("hf_browser_model_viewed", {{"model_id", s(cut(modelId, 100))}});
}
AnalyticsEvent hfBrowserDownloadStarted(const QString& fileName, qint64 fileSizeMb, const QString& modelId) {
  return event("hf_browser_download_started",
               {{"model_id", s(cut(modelId, 100))}, {"file_name", s(fileName)}, {"file_size_mb", fileSizeMb}});
}
AnalyticsEvent hfBookmarkToggled(bool added, const QString& modelId) {
  return event("hf_bookmark_toggled",
               {{"model_id", s(cut(modelId, 100))}, {"action", added ? "bookmarked" : "unbookmarked"}});
}

// Knowledge, tools and MCP.

AnalyticsEvent knowledgeBaseCreated(const QString& name) {
  return event("knowledge_base_created", {{"name", s(name)}});
}
AnalyticsEvent knowledgeBaseDeleted(const QString& name) {
  return event("knowledge_base_deleted", {{"name", s(name)}});
}
// The size comes in bytes and leaves in rounded kilobytes: 1536 bytes give 2, and fewer than 512
// bytes give 0.
AnalyticsEvent ragDocumentAdded(qint64 fileSizeBytes, const QString& fileType) {
  return event("rag_document_added", {{"file_type", s(fileType)}, {"file_size_kb", kilobytes(fileSizeBytes)}});
}
AnalyticsEvent ragSearchPerformed(qint64 resultCount) {
  return event("rag_search_performed", {{"result_count", resultCount}});
}
AnalyticsEvent mcpServerConnected(const QString& serverId, const QString& serverName, qint64 toolCount) {
  return event("mcp_server_connected",
               {{"server_id", s(serverId)}, {"server_name", s(serverName)}, {"tool_count", toolCount}});
}
AnalyticsEvent mcpServerDisconnected(const QString& serverId) {
  return event("mcp_server_disconnected", {{"server_id", s(serverId)}});
}
// The error is reduced to its short fingerprint instead of being cut, so the raw message is not
// sent. No status code is passed, so the fingerprint rests on the message text alone.
AnalyticsEvent mcpServerError(const QString& errorMessage, const QString& serverId) {
  return event("mcp_server_error", {{"server_id", s(serverId)},
                                    {"error_reason", s(analytics_errors::errorReasonFingerprint(errorMessage))}});
}

// Agents and skills.

AnalyticsEvent agentTaskComplete(std::optional<qint64> criteriaPassed, std::optional<qint64> criteriaTotal,
                                 const QString& outcome, const QString& source, qint64 stepCount) {
  Json p = {{"source", s(source)}, {"outcome", s(outcome)}, {"step_count", stepCount}};
  if (criteriaPassed) p["criteria_passed"] = *criteriaPassed;
  if (criteriaTotal) p["criteria_total"] = *criteriaTotal;
  return event("agent_task_complete", std::move(p));
}
AnalyticsEvent agentStep(bool success, const QString& type) {
  return event("agent_step", {{"type", s(type)}, {"success", success ? 1 : 0}});
}
AnalyticsEvent skillRun(const QString& skillId, bool supervised) {
  return event("agent_skill_run", {{"skill_id", s(skillId)}, {"supervised", supervised ? 1 : 0}});
}
AnalyticsEvent skillSuggesterShown(const QString& skillId) {
  return event("skill_suggester_shown", {{"skill_id", s(skillId)}});
}
AnalyticsEvent skillSuggesterLaunched(const QString& skillId) {
  return event("skill_suggester_launched", {{"skill_id", s(skillId)}});
}

// Characters.

AnalyticsEvent characterCreated() { return event("character_created"); }
// The flag is sent as the word "true" or "false", not as 1 or 0. characterImported writes its
// success the same way.
AnalyticsEvent characterChatStarted(const QString& characterId, bool isBuiltin) {
  return event("character_chat_started",
               {{"character_id", s(characterId)}, {"is_builtin", isBuiltin ? "true" : "false"}});
}
// The reason is added whenever it is given, whatever the success flag says, and is not shortened.
AnalyticsEvent characterImported(const QString& source, bool success, const std::optional<QString>& errorReason) {
  Json p = {{"source", s(source)}, {"success", success ? "true" : "false"}};
  if (errorReason) p["error_reason"] = s(*errorReason);
  return event("character_imported", std::move(p));
}
AnalyticsEvent rpIdentityPrompt(const QString& outcome) {
  return event("rp_identity_prompt", {{"outcome", s(outcome)}});
}

// Voice, notes and wiki.

AnalyticsEvent voiceModeEnabled() { return event("voice_mode_enabled"); }
AnalyticsEvent voiceModeDisabled() { return event("voice_mode_disabled"); }
AnalyticsEvent voiceInputUsed() { return event("voice_input_used"); }
AnalyticsEvent voiceOutputUsed() { return event("voice_output_used"); }
// The exact duration is not sent, only its bucket: a note of 45 seconds is reported as "30s_2m".
AnalyticsEvent voiceNoteRecorded(qint64 durationSeconds, const QString& outcome) {
  return event("voice_note_recorded",
               {{"duration_bucket", s(voiceNoteDurationBucket(durationSeconds))}, {"outcome", s(outcome)}});
}
AnalyticsEvent voiceNoteAction(const QString& action, const QString& outcome) {
  return event("voice_note_action", {{"action", s(action)}, {"outcome", s(outcome)}});
}
// This flag uses "yes" and "no", a third form next to 1 or 0 and "true" or "false". Changing it
// would split the values of one key between old and new data.
AnalyticsEvent wikiPageSaved(bool isNew) { return event("wiki_page_saved", {{"is_new", isNew ? "yes" : "no"}}); }
AnalyticsEvent wikiExport(const QString& format) { return event("wiki_export", {{"format", s(format)}}); }

// Images and benchmarks.

AnalyticsEvent imageGenReport(const std::optional<QString>& modelId) {
  return event("image_gen_report", {{"model_id", s(orUnknown(modelId))}});
}
AnalyticsEvent benchmarkStarted() { return event("benchmark_started"); }
// The rate is already a whole number, so roundedRate isn't needed; a caller with a fractional rate
// has to round it first. Both values are sent as text.
AnalyticsEvent benchmarkCompleted(qint64 durationSeconds, qint64 tokensPerSecond) {
  return event("benchmark_completed", {{"tokens_per_second", std::to_string(tokensPerSecond)},
                                       {"duration_seconds", std::to_string(durationSeconds)}});
}

}  // namespace corvelle::app::analytics_events
