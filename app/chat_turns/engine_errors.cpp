/*
 * Maps a local engine's raw error to localized text by searching it, in lower case, for known
 * phrases; the first matching group wins.
 */
#include "chat_turns/engine_errors.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

QString localEngineFailureText(const QString& raw) {
  const auto& l = AppLocalizations::current();
  const QString lower = raw.toLower();
  auto has = [&](const char* words) { return lower.contains(QLatin1String(words)); };
  if (has("does not fit the context size") || has("context size exceeded") || has("exceeds the context"))
    return l.chatTurnsEngineContextFull();
  if (has("no model loaded")) return l.chatTurnsEngineNoModel();
  if (has("out of memory") || has("failed to allocate") || has("decoding the prompt failed"))
    return l.chatTurnsEngineOutOfMemory();
  if (has("names no projector")) return l.chatTurnsEngineNoMedia();
  // Trimming after each removal lets stacked prefixes go: "Error: error: disk" becomes "disk".
  QString text = raw.trimmed();
  while (text.startsWith(QLatin1String("Error:"), Qt::CaseInsensitive)) text = text.mid(6).trimmed();
  // A message made only of prefixes would end up empty, so the raw text is shown.
  if (text.isEmpty()) text = raw;
  return l.chatTurnsError(text);
}

}  // namespace corvelle::app
