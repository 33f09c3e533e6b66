/*
 * Completes at once with an empty optional, the no-task result.
 */
#include "agents/ui/task_launch_sheet.h"

namespace corvelle::app {

QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget*) { co_return std::nullopt; }

}  // namespace corvelle::app
