#pragma once

#include <QString>

namespace corvelle::app {

// Whether a proposed fact holds something that must never be remembered: an API key or token
// by its usual shape, a password, a card number (Luhn), an IBAN (mod 97) or account number,
// a private key. Facts are replayed into later prompts and kept on disk, so a secret in one
// would leak every turn.
bool memoryTextHoldsSecret(const QString& text);

}  // namespace corvelle::app
