#pragma once

// The expert-streaming engine's session calls.

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>

namespace corvelle::tamsel {

struct HaldrinOpenParams {
  QString modelPath;
  qint64 contextSize = 0;
  qint64 threads = 0;
  qint64 cacheMb = -1;
  qint64 cacheCeilMb = 4000;
  qint64 ioThreads = 4;
  QString denseWeights = QStringLiteral("anon");
  bool overlap = true;
  bool oDirect = true;
  qint64 nExpertUsed = 0;
};

// One message of a generation: a piece (a delta), a second text, the done flag. The
// done message's second text begins with "Error:" when the generation failed.
struct HaldrinToken {
  QString piece;
  QString extra;
  bool done = false;
};

struct HaldrinProbeResult {
  QString architecture;
  int expertCount = 0;
};

// Reads the model's architecture and expert count on the caller's thread (the buffer is
// read whatever the count). Throws the loader's error.
HaldrinProbeResult haldrinProbeModel(const QString& modelPath);

// Opens a session in a short-lived thread; the handle (> 0) or what the engine answered.
// Throws the loader's error.
QCoro::Task<int> haldrinSessionOpen(HaldrinOpenParams params);

// Runs one generation in a thread of its own; tokens arrive in the engine's order and
// the stream ends after the engine returns. A thread that cannot start, or a library
// that cannot be called, ends the stream with an error after the tokens received so far.
QCoro::AsyncGenerator<HaldrinToken> haldrinSessionGenerate(int handle, qint64 maxTokens, QString prompt, qint64 topK,
                                                           double temperature, double topP);

// Stops the session's running generation before its next token; it still ends with its
// done message. Throws the loader's error.
void haldrinSessionCancel(int handle);

void haldrinSessionClose(int handle);

}  // namespace corvelle::tamsel
