#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace corvelle::app {

// The launch sheet over `context`: a request, its goal, a folder and a model; the id of the
// task it started, or nothing when the person left it.
QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget* context);

}  // namespace corvelle::app
