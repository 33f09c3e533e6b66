#pragma once

// The names of transcription engines as the notes list and the note screen show them.

#include <QString>

namespace corvelle::app {

// "Not transcribed" for "none", "Chat model" for "local_audio_model", a speech model's name for
// its catalogue id, "Device speech recognition" for a registered live engine, else the id.
QString noteEngineLabel(const QString& engineId);

// Said when a recording was kept without a transcript because no engine could run; it names
// the recommended speech model's real download size.
QString noTranscriptionModelMessage();

}  // namespace corvelle::app
