#pragma once

#include <QCoroTask>
#include <QString>

namespace corvelle::tamsel {

struct TamselTokenizeRequest {
  QString prompt;
  QString modelPath;
};

// Token count of the prompt under the model's tokenizer, counted on the tokenize worker
// (requests one after another). Negative when counting failed, also when the library
// cannot be opened.
QCoro::Task<qint64> tamselTokenize(TamselTokenizeRequest request);

}  // namespace corvelle::tamsel
