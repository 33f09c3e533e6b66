#pragma once

#include <QString>

namespace corvelle::app {

// What a person reads when the local engine fails a turn: a known failure becomes what to
// do about it; any other keeps its text, without the "Error: " prefixes the layers below
// add.
QString localEngineFailureText(const QString& raw);

}  // namespace corvelle::app
