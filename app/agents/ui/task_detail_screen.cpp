/*
 * Completes at once, using neither the widget nor the id.
 */
#include "agents/ui/task_detail_screen.h"

namespace corvelle::app {

QCoro::Task<> openTaskDetail(QWidget*, QString) { co_return; }

}  // namespace corvelle::app
