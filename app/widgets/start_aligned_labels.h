#pragma once

#include <QLabel>
#include <QWidget>

namespace corvelle::app {

// Lines up the plain labels under `root` with the start of its reading direction. A label on
// its own follows its text's direction, so a text that has no translation yet would sit at the
// left of a right-to-left screen. Labels given another alignment on purpose are left alone.
inline void alignLabelsToStart(QWidget* root) {
  const Qt::Alignment start = root->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  for (auto* l : root->findChildren<QLabel*>()) {
    const Qt::Alignment a = l->alignment();
    if (a & (Qt::AlignHCenter | Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignJustify)) continue;
    l->setAlignment(Qt::AlignAbsolute | start | (a & Qt::AlignVertical_Mask));
  }
}

}  // namespace corvelle::app
