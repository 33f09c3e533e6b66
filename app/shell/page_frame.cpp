#include "shell/page_frame.h"

#include "shell/desktop_shell.h"
#include "shell/shell_icons.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

PageFrame::PageFrame(QWidget* page, std::function<void()> back, bool windowBar, QWidget* parent)
    : QWidget(parent), _page(page), _back(std::move(back)) {
  setObjectName(QStringLiteral("pageFrame"));
  // It takes the keys its page leaves (Escape, Alt+Left), never a Tab stop of its own: a ring
  // around the whole page with nothing to press.
  setFocusPolicy(Qt::ClickFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("pageFrameBar"));
  bar->setFixedHeight(44);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(6, 0, 0, 0);
  row->setSpacing(4);
  if (!page->property("ownsBackControl").toBool()) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QStringLiteral("pageBack"));
    button->setAutoRaise(true);
    connect(button, &QToolButton::clicked, this, [this]() {
      lightHaptic();
      if (_back) _back();
    });
    _backButton = button;
    row->addWidget(button);
  }
  _title = new QLabel(bar);
  _title->setObjectName(QStringLiteral("pageFrameTitle"));
  _title->setProperty("textStyle", QStringLiteral("titleMedium"));
  row->addWidget(_title);
  if (windowBar) {
    row->addWidget(new SafeMoveWindow(bar), 1);
    row->addWidget(desktopControls(bar));
  } else {
    row->addStretch(1);
  }
  column->addWidget(bar);
  page->setParent(this);
  column->addWidget(page, 1);
  restyle();
}

void PageFrame::restyle() {
  const auto& texts = shellTexts();
  if (auto* button = qobject_cast<QToolButton*>(_backButton)) {
    button->setIcon(shellIcon(ShellIcon::ArrowBack, QColor::fromRgba(AppTheme::current().scheme.onSurfaceVariant), 18));
    button->setToolTip(texts.back);
    button->setAccessibleName(texts.back);
  }
  _title->setText(_page->windowTitle());
}

void PageFrame::keyPressEvent(QKeyEvent* event) {
  const bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
  const bool altLeft = event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier;
  if ((escape || altLeft) && _back) {
    event->accept();
    _back();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PageFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (isAncestorOf(QApplication::focusWidget())) return;
  // A control the page gave the focus to before its window was active keeps it; keys reach
  // the page's frame only when nothing in the page asked for the focus.
  QWidget* asked = focusWidget();
  if (asked && isAncestorOf(asked) && asked->isVisibleTo(this)) {
    asked->setFocus(Qt::OtherFocusReason);
  } else {
    setFocus(Qt::OtherFocusReason);
  }
}

void PageFrame::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

}  // namespace corvelle::app
