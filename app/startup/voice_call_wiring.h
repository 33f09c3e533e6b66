#pragma once

namespace corvelle::app {

// Loads the spoken commands and the saved conversation mode, and hands the conversation its
// microphone and the call page, and the call page the voice settings.
void wireVoiceCall();

}  // namespace corvelle::app
