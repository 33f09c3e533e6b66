#include "onboarding/ui/tutorial_icons.h"

namespace corvelle::app {

QString tutorialIconGlyph(const QString&) { return QStringLiteral("\u2728"); }
QIcon tutorialIcon(const QString&, const QColor&, int) { return {}; }

}  // namespace corvelle::app
