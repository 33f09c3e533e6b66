#include "chat_store/ui/text_prompt_sheet.h"

#include "chat_store/ui/chat_store_icons.h"
#include "chat_store/ui/chat_store_texts.h"
#include "platform/detach.h"

#include <QDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

#include <QCoroSignal>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace corvelle::app {

namespace {
TextPromptSheet::TitleGenerator& generatorStorage() {
  static TextPromptSheet::TitleGenerator g;
  return g;
}
}  // namespace

void TextPromptSheet::setTitleGenerator(TitleGenerator generator) { generatorStorage() = std::move(generator); }

TextPromptSheet::TextPromptSheet(const QString& title, const QString& initialText, bool multiLine, int maxLines,
                                 std::optional<QString> uuid, QWidget* parent)
    : QWidget(parent), _uuid(std::move(uuid)), _multiLine(multiLine) {
  setObjectName(QStringLiteral("textPromptSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
  }
  auto* row = new QHBoxLayout();
  if (title == chat_store_texts::dialogEnterNewTitle() && _uuid) {
    _think = new QToolButton(this);
    _think->setObjectName(QStringLiteral("promptThink"));
    _think->setIcon(sparkleIcon(palette().color(QPalette::Highlight)));
    _think->setToolTip(chat_store_texts::tooltipLetAIThink());
    connect(_think, &QToolButton::clicked, this, [this] { platform::detach(generateTitle(), "title generation"); });
    row->addWidget(_think, 0, Qt::AlignTop);
  }
  _field = new QPlainTextEdit(initialText, this);
  _field->setObjectName(QStringLiteral("promptField"));
  // The text wraps and the field grows with it, up to four lines or `maxLines`: a long title
  // shows whole at any width and in any script, instead of running out of a one-line field.
  _fewestLines = std::max(1, maxLines);
  _mostLines = std::max(_fewestLines, 4);
  fitField();
  connect(_field, &QPlainTextEdit::textChanged, this, &TextPromptSheet::fitField);
  _field->installEventFilter(this);
  row->addWidget(_field, 1);
  auto* saveButton = new QToolButton(this);
  saveButton->setObjectName(QStringLiteral("promptSave"));
  saveButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  saveButton->setToolTip(chat_store_texts::tooltipSave());
  connect(saveButton, &QToolButton::clicked, this, &TextPromptSheet::save);
  row->addWidget(saveButton, 0, Qt::AlignTop);
  layout->addLayout(row);
  _progress = new QProgressBar(this);
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  _progress->hide();
  layout->addWidget(_progress);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("promptError"));
  _error->setStyleSheet(QStringLiteral("color: #D32F2F;"));
  _error->hide();
  layout->addWidget(_error);
  // Spare height stays below the field, not between the title and its line.
  layout->addStretch(1);
  _field->setFocus();
  _field->moveCursor(QTextCursor::End);
}

void TextPromptSheet::fitField() {
  // The lines the text takes at the field's width, wrapped as the field wraps it.
  // The frame's inside: the viewport follows the field's size only after its resize event.
  const qreal width = _field->contentsRect().width() - 2 * _field->document()->documentMargin();
  QTextOption option;
  option.setWrapMode(_field->wordWrapMode());
  option.setTextDirection(_field->layoutDirection());
  int lines = 0;
  for (QTextBlock block = _field->document()->begin(); block.isValid(); block = block.next()) {
    QTextLayout layout(block.text(), _field->font());
    layout.setTextOption(option);
    layout.beginLayout();
    int n = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max<qreal>(width, 1));
      ++n;
    }
    layout.endLayout();
    lines += std::max(n, 1);
  }
  const int shown = std::clamp(lines, _fewestLines, _mostLines);
  // The field's own padding and frame (the app's style gives fields a generous padding) come
  // on top of the lines and the document's margins, or the line shows cut in half.
  _field->ensurePolished();
  const int chrome = _field->height() - _field->contentsRect().height();
  const int margins = 2 * qCeil(_field->document()->documentMargin());
  // A few pixels spare: the last line's descent is drawn below its line spacing.
  const int height = QFontMetrics(_field->font()).lineSpacing() * shown + margins + chrome + 4;
  if (height == _field->height()) return;
  _field->setFixedHeight(height);
  // The dialog around the sheet follows, without empty space above or below the field.
  if (QWidget* surface = window(); surface != this && surface->isVisible()) {
    if (surface->layout()) surface->layout()->activate();
    surface->resize(surface->width(), surface->sizeHint().height());
  }
}

QString TextPromptSheet::text() const { return _field->toPlainText(); }
void TextPromptSheet::setText(const QString& text) { _field->setPlainText(text); }

void TextPromptSheet::save() { Q_EMIT saved(text()); }

bool TextPromptSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _field && event->type() == QEvent::Resize) fitField();
  if (watched == _field && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && (!_multiLine || key->modifiers() & Qt::ControlModifier)) {
      save();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QCoro::Task<> TextPromptSheet::generateTitle() {
  if (!_uuid || _thinking) co_return;
  _thinking = true;
  _progress->show();
  _error->hide();
  QPointer<TextPromptSheet> self(this);
  std::optional<QString> title;
  try {
    if (!generatorStorage()) throw std::runtime_error("no title generator");
    auto task = generatorStorage()(*_uuid);
    title = co_await std::move(task);
  } catch (...) {
  }
  if (!self) co_return;
  _thinking = false;
  _progress->hide();
  if (title) {
    setText(*title);
  } else {
    _error->setText(chat_store_texts::titleRequestFailed());
    _error->show();
  }
}

QCoro::Task<QString> prompt(QWidget* context, const QString& title, const QString& initialText, bool multiLine,
                            int maxLines, std::optional<QString> uuid) {
  auto* dialog = new QDialog(context);
  dialog->setObjectName(QStringLiteral("promptDialog"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* sheet = new TextPromptSheet(title, initialText, multiLine, maxLines, std::move(uuid), dialog);
  layout->addWidget(sheet);
  dialog->setMinimumWidth(480);
  QString result = initialText;
  QObject::connect(sheet, &TextPromptSheet::saved, dialog, [dialog, &result](const QString& text) {
    result = text;
    dialog->accept();
  });
  dialog->open();
  // Deleted only after it finished: a dialog gone first would never deliver the answer.
  co_await qCoro(dialog, &QDialog::finished);
  dialog->deleteLater();
  co_return result;
}

}  // namespace corvelle::app
