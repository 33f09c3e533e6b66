#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// Why a GGUF model file is refused before any engine opens it ("This model file is damaged
// or not supported: " and the reason), or none when its header and tensor list are sound.
// Files that are not GGUF pass (their own runtime checks them).
std::optional<QString> modelFileRefusal(const QString& path);

// Throws InferenceError with the refusal when there is one.
void refuseDamagedModelFile(const QString& path);

// The name a GGUF file gives its model (`general.name`, trimmed, direction controls left out),
// or none.
std::optional<QString> ggufModelName(const QString& path);

}  // namespace corvelle::app
