#pragma once

#include <QCoroTask>
#include <QString>

class QWidget;

namespace corvelle::app {

// Pushes the detail of one task over `context`'s navigator; ends when it is left.
QCoro::Task<> openTaskDetail(QWidget* context, QString taskId);

}  // namespace corvelle::app
