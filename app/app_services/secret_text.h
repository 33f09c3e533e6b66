#pragma once

#include <QString>

namespace corvelle::app {

// Whether a text holds something that must never be kept or sent on: an API key or token by
// its usual shape, a password or PIN given in one of the app's languages, a card number
// (Luhn), an IBAN (mod 97) or account number, a private key.
bool textHoldsSecret(const QString& text);

}  // namespace corvelle::app
