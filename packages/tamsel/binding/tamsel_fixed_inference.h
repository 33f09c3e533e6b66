#pragma once

// The inference worker: the one thread that hands generation requests to the Tamsel
// framework and relays its callbacks. Callers on the UI thread get the request id at
// once and their response function later, on the UI thread, once per library callback.

#include "tamsel/binding/io/tamsel_bindings_generated.h"

#include <QString>

#include <functional>
#include <optional>

namespace corvelle::tamsel {

// What the app fills for one generation. Texts left empty are sent as null.
struct TamselInferenceRequest {
  qint64 contextSize = 0;
  QString input;
  qint64 maxTokens = 0;
  QString modelPath;
  QString mmprojPath;
  qint64 numGpuLayers = 0;
  qint64 numThreads = 0;
  double temperature = 0.7;
  double topP = 0.95;
  qint64 topK = 40;
  double minP = 0.05;
  double penaltyFreq = 0.0;
  double penaltyRepeat = 1.1;
  QString grammar;
  qint64 cacheTypeK = 0;
  qint64 cacheTypeV = 0;
  bool flashAttn = true;
  QString draftModelPath;
  qint64 draftNumGpuLayers = 0;
  qint64 nDraft = 0;
  double draftPMin = 0.0;
  qint64 nProbs = 0;
  QString probsCandidates;
  qint64 ctxCheckpoints = 0;
  // Called on the UI thread with each non-blank log text until the done response.
  std::function<void(const QString&)> log;
};

// Response text so far, JSON text, done.
using TamselResponseFn = std::function<void(const QString& response, const QString& json, bool done)>;

// Sends the request and returns its id. `onResponse` runs on the UI thread once per
// library callback and last with done set, also when the library cannot be opened or the
// worker cannot take the request (the text then begins with "Error:").
int tamselInferenceFixed(TamselInferenceRequest request, TamselResponseFn onResponse);

// Hands a cancel for the id to the worker. Unknown or finished ids are harmless.
void tamselCancelInferenceFixed(int requestId);

// The native record of a request, as the worker builds it (allocated zero-filled, texts
// NUL-terminated, empty texts null). Free with freeNativeRequest.
TamselNativeInferenceRequest* toNativeRequest(int requestId, const TamselInferenceRequest& request,
                                              TamselLogCallback logger);
void freeNativeRequest(TamselNativeInferenceRequest* record);

// One response of the engine as a stream consumer sees it.
struct TamselEngineText {
  QString text;
  bool done = false;
  // The response's JSON: the token counts so far (and, when done, any log-probabilities).
  QString json;
};

// The token counts a response's JSON reports; -1 where it gives none.
struct TamselTokenCounts {
  qint64 predicted = -1;
  qint64 evaluated = -1;
};
TamselTokenCounts tamselTokenCounts(const QString& json);

// Cancels a request whose stream is dropped before the engine finished it.
struct TamselCancelOnDrop {
  int id = -1;
  bool finished = false;
  ~TamselCancelOnDrop() {
    if (id >= 0 && !finished) tamselCancelInferenceFixed(id);
  }
};

// The engine reports its whole text so far at every call. Returns what is new past
// `emittedLength` and moves it on; a shorter text means the engine started over, and the
// whole text comes again. None when nothing is new.
inline std::optional<QString> takeNewText(const QString& text, qint64& emittedLength) {
  const qint64 length = text.size();
  if (length > emittedLength) {
    const QString piece = text.mid(emittedLength);
    emittedLength = length;
    return piece;
  }
  if (length < emittedLength) {
    emittedLength = length;
    if (length > 0) return text;
  }
  return std::nullopt;
}

}  // namespace corvelle::tamsel
