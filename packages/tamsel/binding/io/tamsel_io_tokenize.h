#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::tamsel {

struct TamselTokenizeRequest {
  QString prompt;
  QString modelPath;
};

// Token count of the prompt under the model's tokenizer, counted on the tokenize worker
// (requests one after another). Negative when counting failed, also when the library
// cannot be opened.
// `dropped` (any thread) is asked when the worker reaches the request and between the
// chunks of a long count: a count no one waits for any more is not made, or stops.
QCoro::Task<qint64> tamselTokenize(TamselTokenizeRequest request, std::function<bool()> dropped = {});

// What the tokenize worker is doing: counts under way, and counts stopped part-way by
// `dropped` since the start of the process.
struct TamselTokenizeActivity {
  int running = 0;
  qint64 stopped = 0;
};
TamselTokenizeActivity tamselTokenizeActivity();

// The token ids of the prompt, without the beginning-of-text token, on the same worker;
// nullopt when the tokenizer failed or the library cannot be opened.
QCoro::Task<std::optional<QList<int>>> tamselTokenizeIds(TamselTokenizeRequest request);

}  // namespace corvelle::tamsel
