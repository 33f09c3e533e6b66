/*
 * Hands each reported store problem to the one installed handler, if there is one.
 */
#include "store_problems.h"

namespace corvelle::platform {

namespace {
std::function<void(StoreProblem, const QString&)>& handler() {
  static std::function<void(StoreProblem, const QString&)> h;
  return h;
}
}  // namespace

void reportStoreProblem(StoreProblem kind, const QString& reason) {
  // Calls a copy, so the handler may replace itself while running.
  if (const auto h = handler()) h(kind, reason);
}

void setStoreProblemHandler(std::function<void(StoreProblem kind, const QString& reason)> h) {
  handler() = std::move(h);
}

}  // namespace corvelle::platform
