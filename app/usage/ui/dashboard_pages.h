#pragma once

#include <QString>

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace corvelle::app {

// The pages the usage dashboards (local and cloud) are built from.

// Adds to `body` the page shown while the figures are read: a busy ring in the middle.
void addLoadingPage(QStackedWidget* body, const QString& name);

// A page of `body` that scrolls, holding a column at most `maxWidth` wide in its middle.
struct CentredColumn {
  QScrollArea* page;
  QWidget* column;
  QVBoxLayout* sections;  // the column's layout, top to bottom
};
CentredColumn centredColumnPage(QStackedWidget* body, const QString& name, int maxWidth);

// Shows `next` in `body` in place of `current`, which is deleted; `current` becomes `next`.
void replacePage(QStackedWidget* body, QWidget*& current, QWidget* next);

}  // namespace corvelle::app
