#pragma once

namespace corvelle::app {

// Hands the notes screens their transcription, model and capture services, and registers the
// platform speech engine with the transcription registry.
void wireNotes();

}  // namespace corvelle::app
