#include "widgets/rebuilt_content.h"

#include <QVBoxLayout>
#include <QWidget>

namespace corvelle::app {

QVBoxLayout* replaceRebuiltContent(QVBoxLayout* body, QPointer<QWidget>& content, int spacing) {
  if (content) {
    body->removeWidget(content);
    content->hide();
    content->setParent(nullptr);
    content->deleteLater();
  }
  content = new QWidget;
  content->setObjectName(QStringLiteral("content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  body->insertWidget(0, content);
  return column;
}

}  // namespace corvelle::app
