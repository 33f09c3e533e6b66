#pragma once

#include "platform/binary_messenger.h"

#include <QString>

namespace corvelle::host {

inline constexpr const char* kFileAttributesChannel = "com.brennick.corvelle/file_attributes";

// Marks a folder so that backup tools skip it (the CACHEDIR.TAG convention). Returns an
// empty text on success, else the reason.
QString excludeFromBackup(const QString& path);

// Serves "excludeFromBackup" on the file-attributes channel.
void installFileAttributesChannel(platform::BinaryMessenger& messenger);

}  // namespace corvelle::host
