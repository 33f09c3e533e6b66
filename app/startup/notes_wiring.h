#pragma once

#include <QCoroTask>

namespace corvelle::app {

// Hands the notes screens their transcription, model and capture services, and registers the
// platform speech engine with the transcription registry.
void wireNotes();

// The remote settings of voice notes, refreshed with the other remote flags.
QCoro::Task<> refreshNotesFeature();

}  // namespace corvelle::app
