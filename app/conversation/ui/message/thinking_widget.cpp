/*
 * Builds a block with a clickable header above a body that holds the reasoning text. Both are
 * created once in the constructor; afterwards setThinking only swaps the label's text, so new text
 * arriving leaves the open or closed state alone. A mouse release on the header comes in through
 * eventFilter and goes on to setExpanded, which changes the flag, the body's visibility and the
 * chevron together.
 */
#include "conversation/ui/message/thinking_widget.h"

#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/message_texts.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace corvelle::app {

ThinkingWidget::ThinkingWidget(const QString& thinking, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("thinkingBlock"));
  // A plain QWidget subclass does not paint a style sheet's background or border without this
  // attribute.
  setAttribute(Qt::WA_StyledBackground);
  const MessageColors c = MessageColors::from(parent ? parent : this);
  setStyleSheet(QStringLiteral("#thinkingBlock { background: %1; border: 1px solid %2; border-radius: 12px; }")
                    .arg(c.surfaceHigh.name(), c.outline.name()));
  auto* layout = new QVBoxLayout(this);
  // The one-pixel margin keeps the header and the body from covering the border.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  _header = new QWidget(this);
  _header->setObjectName(QStringLiteral("thinkingHeader"));
  _header->setCursor(Qt::PointingHandCursor);
  // A plain QWidget has no clicked signal, so the header's mouse events are watched from here.
  // Releases over the icon, label or chevron reach it too, as those labels ignore them.
  _header->installEventFilter(this);
  auto* row = new QHBoxLayout(_header);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  auto* icon = new QLabel(QStringLiteral("✦"), _header);
  icon->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(c.primary.name()));
  row->addWidget(icon);
  auto* label = new QLabel(messageTexts().thinking, _header);
  label->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 500; color: %1;").arg(c.muted.name()));
  row->addWidget(label, 1);
  _chevron = new QLabel(QStringLiteral("⌄"), _header);
  _chevron->setStyleSheet(QStringLiteral("font-size: 16px; color: %1;").arg(c.muted.name()));
  row->addWidget(_chevron);
  layout->addWidget(_header);

  _body = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(_body);
  bodyLayout->setContentsMargins(12, 0, 12, 12);
  bodyLayout->setSpacing(8);
  auto* divider = new QFrame(_body);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(c.outline.name()));
  bodyLayout->addWidget(divider);
  _text = new QLabel(_body);
  _text->setObjectName(QStringLiteral("thinkingText"));
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _text->setStyleSheet(QStringLiteral("font-style: italic; font-size: 13px; color: %1;").arg(c.muted.name()));
  bodyLayout->addWidget(_text);
  layout->addWidget(_body);
  // Matches the initial _expanded = false and the downward chevron set above.
  _body->setVisible(false);
  setThinking(thinking);
}

void ThinkingWidget::setThinking(const QString& thinking) { _text->setText(thinking); }

void ThinkingWidget::setExpanded(bool expanded) {
  _expanded = expanded;
  _body->setVisible(expanded);
  _chevron->setText(expanded ? QStringLiteral("⌃") : QStringLiteral("⌄"));
}

bool ThinkingWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _header && event->type() == QEvent::MouseButtonRelease) {
    setExpanded(!_expanded);
    // Consumed, so the release does not travel on to the widgets around the block.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace corvelle::app
