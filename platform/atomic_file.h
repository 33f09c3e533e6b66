#pragma once

#include <QByteArray>
#include <QString>

namespace corvelle::platform {

// Writes the whole file or nothing: a temporary file in the same folder, flushed, then
// renamed over the target. `permissions` (e.g. 0600) applies before any byte is written.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr, int permissions = -1);

}  // namespace corvelle::platform
