/*
 * Asks the tokenizer about two letters one after the other, and turns an exception from either
 * call into a plain false.
 */
#include "local_inference/decision/token_probe.h"

namespace corvelle::app {

QCoro::Task<bool> allSingleTokens(TokenizeFn tokenize) {
  for (const QString& letter : {QStringLiteral("T"), QStringLiteral("N")}) {
    try {
      auto call = tokenize(letter);
      const QList<int> tokens = co_await std::move(call);
      if (tokens.size() != 1) co_return false;
    } catch (...) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace corvelle::app
