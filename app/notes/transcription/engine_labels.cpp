/*
 * Turns an engine id into display text by trying the fixed ids, the speech catalogue and the live
 * engine registry in that order, and fills the no-transcript message with a catalogue size.
 */
#include "notes/transcription/engine_labels.h"

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/transcription_engine.h"

#include "l10n/localization.h"

namespace corvelle::app {

QString noteEngineLabel(const QString& engineId) {
  const AppLocalizations& l = AppLocalizations::current();
  if (engineId == QLatin1String(FileTranscriber::kNoEngineId)) return l.notesEngineNotTranscribed();
  if (engineId == QLatin1String(FileTranscriber::kChatModelEngineId)) return l.notesEngineChatModel();
  if (const auto model = AsrCatalog::byId(engineId)) return model->label();
  if (TranscriptionRegistry::instance().byId(engineId)) return l.notesEngineDevice();
  return engineId;
}

QString noTranscriptionModelMessage() {
  const auto recommended = AsrCatalog::byId(QStringLiteral("whisper-base"));
  // A catalogue without this id gives the size text for 0 bytes instead of dereferencing an empty
  // result.
  return AppLocalizations::current().notesNoTranscriptionModel(
      AsrCatalog::sizeText(recommended ? recommended->sizeBytes : 0));
}

}  // namespace corvelle::app
