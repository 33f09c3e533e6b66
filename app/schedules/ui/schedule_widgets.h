#pragma once

// Small pieces both schedule sheets build with.

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVariant>

namespace corvelle::app::schedule_ui {

// A label that shows its text as given, in one of the theme's text styles.
inline QLabel* plainLabel(const QString& text, QWidget* parent, const char* style = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  if (style) l->setProperty("textStyle", QString::fromLatin1(style));
  return l;
}

// A selected chip in the theme's primary colours; restyled only when it changes, as a restyle
// changes the palette and would come back here.
inline void markChip(QPushButton* chip, bool on) {
  chip->setChecked(on);
  const QVariant want = on ? QVariant(QStringLiteral("primary")) : QVariant();
  if (chip->property("emphasis") == want) return;
  chip->setProperty("emphasis", want);
  chip->style()->unpolish(chip);
  chip->style()->polish(chip);
}

}  // namespace corvelle::app::schedule_ui
