#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class QFileDialog;

namespace corvelle::app {

// Opens `dialog` and waits for its pick: the first selected path, or nothing when it is
// cancelled or goes with the window it belongs to, so a caller never waits forever. The
// dialog deletes itself once answered.
QCoro::Task<std::optional<QString>> awaitFilePick(QFileDialog* dialog);

}  // namespace corvelle::app
