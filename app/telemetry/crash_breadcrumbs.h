#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// Crash breadcrumbs: keep the crash-report keys "current_screen" and "current_operation"
// current. Both do nothing while the cloud services are off and never fail.
void trackScreenForCrashes(const QString& screenName);
// None means "idle"; a text also logs the line "op:start " and the text.
void trackOperationForAnr(const std::optional<QString>& operation);

}  // namespace corvelle::app
