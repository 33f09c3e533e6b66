#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace corvelle::app {

// One quick guide of the Help & Tutorial page: the row's label and icon, the dialog's title
// and its text, in the current language.
struct QuickGuide {
  QString id;
  QString label;
  QString icon;
  QString title;
  QString text;
};

// The twelve guides in page order. The keyboard guide lists the keys the main screen really
// binds, as the shortcut source gives them (key label, action label); without a source it
// holds only its heading.
QList<QuickGuide> quickGuides();

using ShortcutRows = std::function<QList<QPair<QString, QString>>()>;
void setQuickGuideShortcutRows(ShortcutRows rows);

}  // namespace corvelle::app
