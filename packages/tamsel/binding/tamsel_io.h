#pragma once

// Direct calls into the Tamsel framework on the caller's thread. Each throws the
// loader's error (TamselLoadError) when the library or the function is missing.

#include <QString>

namespace corvelle::tamsel {

void tamselFreeModel(const QString& modelPath);
// True exactly when the framework answered 1.
bool tamselSaveState(const QString& modelPath, const QString& statePath);
// The framework's answer: the number of tokens restored.
qint64 tamselLoadState(const QString& modelPath, const QString& statePath);
void tamselShutdown();
// The thread count the model's token decodes settled on in its last request, 0 before one
// or while the library is not open in the process (this never opens it). Never throws.
int tamselDecodeThreads(const QString& modelPath);

}  // namespace corvelle::tamsel
