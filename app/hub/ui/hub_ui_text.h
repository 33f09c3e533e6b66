#pragma once

#include "l10n/gen/app_localizations.h"

#include <QLabel>
#include <QPalette>
#include <QString>

namespace corvelle::app::hub_ui {

inline const AppLocalizations& texts() { return AppLocalizations::current(); }

// Text a person or the hub wrote, shown as it is: never read as markup.
inline QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = {}) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

inline QLabel* dimmed(const QString& text, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
  label->setPalette(pal);
  return label;
}

}  // namespace corvelle::app::hub_ui
