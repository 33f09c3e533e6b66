#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace corvelle::app {

// Returns the token ids of a text.
using TokenizeFn = std::function<QCoro::Task<QList<int>>(QString text)>;

// True when "T" and then "N" are one token each; false at the first other count or
// when the tokenizer fails.
QCoro::Task<bool> allSingleTokens(TokenizeFn tokenize);

}  // namespace corvelle::app
