#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace corvelle::app {

// A wrapping label that shows its text as it stands: a title or a name someone typed is never
// read as markup.
inline QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = {}) {
  auto* label = new QLabel(text, parent);
  if (!name.isEmpty()) label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace corvelle::app
