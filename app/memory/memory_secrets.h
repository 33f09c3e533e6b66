#pragma once

#include "app_services/secret_text.h"

#include <QString>

namespace corvelle::app {

// Whether a proposed fact holds something that must never be remembered. Facts are replayed
// into later prompts and kept on disk, so a secret in one would leak every turn.
inline bool memoryTextHoldsSecret(const QString& text) { return textHoldsSecret(text); }

}  // namespace corvelle::app
