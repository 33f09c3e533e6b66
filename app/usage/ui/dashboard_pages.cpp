/*
 * Prepares pages for a caller's QStackedWidget: the loading page joins the stack at once, while a
 * centred column page only becomes one of its pages when replacePage() is given it.
 */
#include "usage/ui/dashboard_pages.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace corvelle::app {

void addLoadingPage(QStackedWidget* body, const QString& name) {
  auto* loading = new QWidget(body);
  loading->setObjectName(name);
  auto* loadingLayout = new QVBoxLayout(loading);
  auto* ring = new QProgressBar(loading);
  ring->setRange(0, 0);
  ring->setMaximumWidth(120);
  loadingLayout->addWidget(ring, 0, Qt::AlignCenter);
  body->addWidget(loading);
}

CentredColumn centredColumnPage(QStackedWidget* body, const QString& name, int maxWidth) {
  auto* scroll = new QScrollArea(body);
  scroll->setObjectName(name);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget();
  auto* centre = new QHBoxLayout(page);
  auto* column = new QWidget(page);
  column->setMaximumWidth(maxWidth);
  // The spacers have stretch 0 against the column's 1, so they only share the width left over
  // beyond maxWidth.
  centre->addStretch();
  centre->addWidget(column, 1);
  centre->addStretch();
  auto* sections = new QVBoxLayout(column);
  scroll->setWidget(page);
  return {scroll, column, sections};
}

void replacePage(QStackedWidget* body, QWidget*& current, QWidget* next) {
  if (current) {
    body->removeWidget(current);
    // Deletion is deferred because the swap can run inside the click handler of a button on the
    // old page, as with the period buttons.
    current->deleteLater();
  }
  current = next;
  body->addWidget(current);
  body->setCurrentWidget(current);
}

}  // namespace corvelle::app
