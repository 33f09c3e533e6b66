#pragma once

#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace corvelle::app {

// The persona's working folder, "orvik_workspace" under the documents folder. It is made
// again when it was deleted, and every time it is made the stores that live in it (wiki
// tools, mini apps) are pointed at it through the listeners start-up registers.
class OrvikWorkspace {
 public:
  static QCoro::Task<QString> directory();
  static QCoro::Task<FsScope> scope();

  // Called with the folder each time it is (re)made.
  static void addCreatedListener(std::function<void(const QString& folder)> listener);
  static void resetForTesting();
};

}  // namespace corvelle::app
