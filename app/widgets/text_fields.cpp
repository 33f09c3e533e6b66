#include "widgets/text_fields.h"

#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>
#include <QtMath>

#include <algorithm>

namespace corvelle::app {

void fitTextEditToLines(QAbstractScrollArea* edit, int lines) {
  QTextDocument* document = nullptr;
  if (auto* plain = qobject_cast<QPlainTextEdit*>(edit))
    document = plain->document();
  else if (auto* rich = qobject_cast<QTextEdit*>(edit))
    document = rich->document();
  if (!document) return;
  // The style sheet's border and padding are known once the field is polished.
  edit->ensurePolished();
  const int chrome = edit->height() - edit->contentsRect().height();
  const int margins = 2 * qCeil(document->documentMargin());
  // A few pixels spare: the last line's descent is drawn below its line spacing.
  const int height = edit->fontMetrics().lineSpacing() * std::max(lines, 1) + margins + chrome + 4;
  edit->setFixedHeight(height);
}

}  // namespace corvelle::app
