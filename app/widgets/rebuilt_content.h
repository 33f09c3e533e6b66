#pragma once

#include <QPointer>

class QVBoxLayout;
class QWidget;

namespace corvelle::app {

// Puts a fresh content column at the top of `body` in place of `content`, and gives its layout.
// The old one goes later: a tap that rebuilds is still inside one of its rows.
QVBoxLayout* replaceRebuiltContent(QVBoxLayout* body, QPointer<QWidget>& content, int spacing);

}  // namespace corvelle::app
