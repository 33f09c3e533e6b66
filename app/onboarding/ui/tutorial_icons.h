#pragma once

#include <QIcon>
#include <QString>

namespace corvelle::app {

// The icon of a walkthrough, step, tip or what's-new note by its name: a colour emoji drawn
// at `size` logical pixels. Unknown names give the sparkles.
QIcon tutorialIcon(const QString& name, int size = 20);
// The glyph drawn for a name (sparkles for unknown names).
QString tutorialIconGlyph(const QString& name);

}  // namespace corvelle::app
