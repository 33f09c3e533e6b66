#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace corvelle::tamsel {

struct TamselTokenizeRequest {
  QString prompt;
  QString modelPath;
};

// Token count of the prompt under the model's tokenizer, counted on the tokenize worker
// (requests one after another). Negative when counting failed, also when the library
// cannot be opened.
QCoro::Task<qint64> tamselTokenize(TamselTokenizeRequest request);

// The token ids of the prompt, without the beginning-of-text token, on the same worker;
// nullopt when the tokenizer failed or the library cannot be opened.
QCoro::Task<std::optional<QList<int>>> tamselTokenizeIds(TamselTokenizeRequest request);

}  // namespace corvelle::tamsel
