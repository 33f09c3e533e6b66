#pragma once

#include <QString>

#include <functional>

namespace corvelle::platform {

// Lets a store tell the person that something they keep could not be written or read. The
// app's root view installs the handler (a snack bar with the reason); without one the
// problem is only logged by the store. UI thread only.
enum class StoreProblem {
  NotSaved,    // a change could not be written; it stays in view for this run
  Unreadable,  // a stored record could not be read; it is kept as it was and not written over
  ReadOnly,    // a record that could not be read was opened read-only
  KeptAside,   // a damaged store file was moved to the path given and a fresh one started
};

void reportStoreProblem(StoreProblem kind, const QString& reason);
void setStoreProblemHandler(std::function<void(StoreProblem kind, const QString& reason)> handler);

}  // namespace corvelle::platform
