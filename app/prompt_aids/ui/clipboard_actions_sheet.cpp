/*
 * Opens a sheet on the clipboard's text, where the person can edit it and send it alone or behind
 * a ready-made instruction. showClipboardActions reads the clipboard, shows the sheet and waits
 * for its result. A chip or the send button passes its prompt to finish, whose callback closes the
 * surface with that prompt as the result; only then does the caller's function receive it. Closing
 * without a choice gives an empty result, and nothing is sent.
 */
#include "prompt_aids/ui/clipboard_actions_sheet.h"

#include "l10n/gen/app_localizations.h"
#include "prompt_aids/template_autofill.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/text_fields.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The label is a function so that the text is looked up when a sheet is built, in the language
// current at that moment, and not when this table is initialized.
struct ClipboardAction {
  const char* key;
  QString (*label)();
  const char* prefix;  // what the model is asked, in English
};

const ClipboardAction kActions[] = {
    {"explain", []() { return AppLocalizations::current().templatesClipExplain(); }, "Explain this clearly:"},
    {"summarize", []() { return AppLocalizations::current().templatesClipSummarize(); },
     "Summarize this in 3 sentences:"},
    {"polish", []() { return AppLocalizations::current().templatesClipPolish(); },
     "Polish this text, improving clarity and flow:"},
    {"translate", []() { return AppLocalizations::current().templatesClipTranslate(); }, "Translate this to English:"},
    {"continue", []() { return AppLocalizations::current().templatesClipContinue(); }, "Continue writing from here:"},
};

}  // namespace

// An unknown key returns the text unchanged. With "summarize" and "abc" the result is "Summarize
// this in 3 sentences:", an empty line and "abc".
QString clipboardActionPrompt(const QString& key, const QString& text) {
  for (const auto& a : kActions)
    if (key == QLatin1String(a.key)) return QLatin1String(a.prefix) + QStringLiteral("\n\n") + text;
  return text;
}

// The child widgets get this sheet or its chip area as parent, so Qt deletes them with it.
ClipboardActionsSheet::ClipboardActionsSheet(const QString& clipboardText, std::function<void(const QString&)> onSend,
                                             QWidget* parent)
    : QWidget(parent), _onSend(std::move(onSend)) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("clipboardActionsSheet"));
  setMinimumWidth(420);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 12, 16, 16);
  v->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel(QStringLiteral("📋"), this));
  auto* title = new QLabel(l.templatesClipboardActions(), this);
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:13pt;"));
  head->addWidget(title, 1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("clipboardClose"));
  close->setText(QStringLiteral("✕"));
  close->setToolTip(l.columnClose());
  close->setAccessibleName(l.columnClose());
  close->setAutoRaise(true);
  // The handler is read at the click and not captured here, because it is assigned only after the
  // constructor has returned.
  connect(close, &QToolButton::clicked, this, [this]() {
    if (onClose) onClose();
  });
  head->addWidget(close);
  v->addLayout(head);

  // The preview shows the text as copied; edits below do not change it.
  QString shown = clipboardText;
  if (shown.size() > kPreviewLength) {
    qsizetype cut = kPreviewLength;
    // A character outside the basic plane takes two units. If the last unit kept is the first half
    // of such a pair, the cut moves back by one: with a limit of 10 and a pair at positions 9 and
    // 10, nine units remain.
    if (shown.at(cut - 1).isHighSurrogate()) --cut;
    shown = shown.left(cut) + QStringLiteral("…");
  }
  auto* preview = new QLabel(this);
  preview->setObjectName(QStringLiteral("clipboardPreview"));
  preview->setWordWrap(true);
  // Without this the label would guess the format and could render copied HTML instead of showing
  // its tags.
  preview->setTextFormat(Qt::PlainText);
  preview->setText(shown);
  preview->setProperty("fullText", shown);
  // Room for five lines plus the 8 pixels of padding above and below, 16 in all.
  preview->setMaximumHeight(5 * preview->fontMetrics().lineSpacing() + 16);
  preview->setAlignment(Qt::AlignTop | Qt::AlignLeading);
  preview->setStyleSheet(QStringLiteral("background:palette(button);border-radius:8px;padding:8px;"));
  v->addWidget(preview);

  auto* chips = new QWidget(this);
  auto* flow = new ChipFlowLayout(chips, 8);
  for (const auto& a : kActions) {
    auto* chip = new QToolButton(chips);
    chip->setObjectName(QStringLiteral("clipAction_") + QLatin1String(a.key));
    chip->setText(a.label());
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(
        QStringLiteral("QToolButton{border:1px solid palette(mid);border-radius:14px;padding:4px 12px;}"));
    // The field is created further down, which works because it is read only at the click. Reading
    // it then also means that edits count. Blank text is ignored and the sheet stays open.
    connect(chip, &QToolButton::clicked, this, [this, key = QString::fromLatin1(a.key)]() {
      const QString text = _field->toPlainText().trimmed();
      if (text.isEmpty()) return;
      finish(clipboardActionPrompt(key, text));
    });
    flow->addWidget(chip);
  }
  v->addWidget(chips);

  auto* row = new QHBoxLayout;
  // Starts with the whole text, not the shortened preview.
  _field = new QPlainTextEdit(clipboardText, this);
  _field->setObjectName(QStringLiteral("clipboardField"));
  _field->setPlaceholderText(l.templatesClipboardHint());
  fitTextEditToLines(_field, 3);
  auto* send = new QToolButton(this);
  send->setObjectName(QStringLiteral("clipboardSend"));
  send->setText(QStringLiteral("↑"));
  send->setToolTip(l.columnSend());
  send->setAccessibleName(l.columnSend());
  send->setFixedSize(36, 36);
  send->setStyleSheet(
      QStringLiteral("QToolButton{background:palette(highlight);color:palette(highlighted-text);"
                     "border-radius:18px;font-weight:bold;}"));
  // Sends the edited text alone, with no instruction in front.
  connect(send, &QToolButton::clicked, this, [this]() {
    const QString text = _field->toPlainText().trimmed();
    if (text.isEmpty()) return;
    finish(text);
  });
  row->addWidget(_field, 1);
  row->addWidget(send, 0, Qt::AlignBottom);
  v->addLayout(row);
}

void ClipboardActionsSheet::finish(const QString& prompt) {
  if (_done) return;
  // Set before the callback runs, so a second click while the surface is closing cannot deliver
  // another prompt.
  _done = true;
  if (_onSend) _onSend(prompt);
}

QCoro::Task<> showClipboardActions(QWidget* context, std::function<void(const QString&)> send) {
  if (!context) co_return;
  // Trimming makes a clipboard of nothing but blanks count as empty, and no clipboard text becomes
  // an empty text too; both end in the notice below.
  const QString text = TemplateAutoFillManager::getClipboardContent().value_or(QString()).trimmed();
  if (text.isEmpty()) {
    showSnackBarIfPossible(context, SnackBar{AppLocalizations::current().templatesClipboardEmpty(), 4000, {}, {}});
    co_return;
  }
  // The text is captured by value, so the builder does not depend on when it is called.
  SurfaceBuilder builder = [text](QDialog* surface) -> QWidget* {
    // A guarded pointer: it turns null when the dialog is destroyed, and the callbacks below then
    // do nothing.
    QPointer<QDialog> s(surface);
    auto* sheet = new ClipboardActionsSheet(text, [s](const QString& prompt) {
      if (s) closeSurface(s, prompt);
    });
    sheet->onClose = [s]() {
      // An invalid variant converts to an empty text, which the check after the wait takes as
      // "nothing to send".
      if (s) closeSurface(s, QVariant());
    };
    return sheet;
  };
  // The prompt is sent once the sheet has closed.
  auto shown = showDesktopSheetOrDialog(context, builder, SheetOptions{QString(), 20});
  // The context widget is not used after this wait, so it may be gone by the time the sheet
  // closes.
  const QString prompt = (co_await std::move(shown)).toString();
  if (!prompt.isEmpty() && send) send(prompt);
}

}  // namespace corvelle::app
