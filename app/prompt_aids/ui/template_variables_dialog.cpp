/*
 * Turns a template and a set of values into the final text, and provides the form that collects
 * those values. The dialog builds one field for each variable, starts it with the proposed value
 * and marks it as auto-filled until the user changes or clears it; _autoFilled holds the names
 * still marked and drives the badge. When the dialog is accepted, its opener reads values() and
 * passes them to applyTemplate(), which also records the use.
 */
#include "prompt_aids/ui/template_variables_dialog.h"

#include "l10n/gen/app_localizations.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// A case-sensitive substring test: "context" matches "text", "Context" does too, but "TEXT" does
// not. Callers that want to ignore case lower the name first.
bool nameHasAny(const QString& name, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (name.contains(QLatin1String(w))) return true;
  return false;
}

// Used for object names only: "meeting notes" gives "field_meeting_notes". The field map and the
// returned values keep the variable's own name, which the filling step needs.
QString objectKey(const QString& variable) { return QString(variable).replace(u' ', u'_'); }

}  // namespace

// Call this once for each real use and not for a preview: besides filling the text it counts the
// use and hands the values over to be remembered. Analytics gets the template's name, not its
// values, and is left untouched while it is not ready.
QString applyTemplate(const PromptTemplate& tpl, const TemplateValues& values, bool analyticsReady) {
  const QString text = TemplateManager::fillTemplate(tpl.templateText, values);
  TemplateManager::recordUsage(tpl.id);
  if (analyticsReady) FirebaseAnalyticsManager::instance().logTemplateUsed(tpl.name);
  TemplateAutoFillManager::rememberValues(values);
  return text;
}

QString variableLabel(const QString& name, bool upperCase) {
  QString spaced = QString(name).replace(u'_', u' ');
  if (upperCase) return spaced.toUpper();
  QStringList words = spaced.split(u' ');
  // Only the first letter of a word changes, so "API_key" becomes "API Key". Two underscores in a
  // row give an empty word, which has no first letter to index; join() then restores both spaces.
  for (auto& w : words)
    if (!w.isEmpty()) w[0] = w[0].toUpper();
  return words.join(u' ');
}

// The English phrases act as keys and must match the source texts exactly. A phrase not listed
// here gets the general auto-filled label.
QString autoFillSourceText(const QString& english) {
  const auto& l = AppLocalizations::current();
  if (english == QLatin1String("from attachment")) return l.templatesSourceAttachment();
  if (english == QLatin1String("from clipboard")) return l.templatesSourceClipboard();
  if (english == QLatin1String("remembered")) return l.templatesSourceRemembered();
  if (english == QLatin1String("current date")) return l.templatesSourceDate();
  return l.templatesSourceAutoFilled();
}

TemplateVariablesDialog::TemplateVariablesDialog(const PromptTemplate& tpl, const TemplateValues& proposed,
                                                 Options options, QWidget* parent)
    : QDialog(parent), _tpl(tpl), _proposed(proposed) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("templateVariablesDialog"));
  setWindowTitle(tpl.name);
  setMinimumWidth(440);
  auto* v = new QVBoxLayout(this);

  auto* head = new QHBoxLayout;
  auto* title = new QLabel(tpl.name, this);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName(QStringLiteral("variablesTitle"));
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:13pt;"));
  title->setWordWrap(true);
  _badge = new QLabel(this);
  _badge->setTextFormat(Qt::PlainText);
  _badge->setObjectName(QStringLiteral("autoFilledBadge"));
  _badge->setStyleSheet(
      QStringLiteral("background:palette(highlight);color:palette(highlighted-text);"
                     "border-radius:8px;padding:2px 8px;font-size:9pt;"));
  head->addWidget(title, 1);
  head->addWidget(_badge);
  v->addLayout(head);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* bv = new QVBoxLayout(body);
  bv->setContentsMargins(0, 0, 0, 0);
  // The screen style shows the attachment and a heading in place of the template's description. It
  // also changes the label case, the placeholder and the field heights below.
  if (options.screenStyle) {
    if (options.attachmentTitle) {
      auto* box = new QFrame(body);
      box->setObjectName(QStringLiteral("attachmentBox"));
      box->setFrameShape(QFrame::StyledPanel);
      auto* av = new QVBoxLayout(box);
      auto* attached = new QLabel(box);
      attached->setTextFormat(Qt::PlainText);
      attached->setObjectName(QStringLiteral("attachedTitle"));
      const QString full = QStringLiteral("📎 ") + l.templatesAttached(*options.attachmentTitle);
      // Only the visible line is cut, at 380 pixels; the tooltip keeps the whole title.
      attached->setText(attached->fontMetrics().elidedText(full, Qt::ElideRight, 380));
      attached->setToolTip(*options.attachmentTitle);
      av->addWidget(attached);
      auto* note = new QLabel(l.templatesContentPrefilled(), box);
      note->setStyleSheet(QStringLiteral("font-size:9pt;"));
      av->addWidget(note);
      bv->addWidget(box);
    }
    auto* heading = new QLabel(l.templatesFillVariables(), body);
    heading->setStyleSheet(QStringLiteral("font-weight:600;"));
    bv->addWidget(heading);
  } else if (!tpl.description.isEmpty()) {
    auto* description = new QLabel(tpl.description, body);
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    bv->addWidget(description);
  }

  for (const auto& name : tpl.variables) {
    const QString proposal = proposed.value(name);
    // A missing value and an empty one are treated alike: neither marks the field as auto-filled.
    if (!proposal.isEmpty()) _autoFilled.insert(name);
    auto* sourceRow = new QWidget(body);
    sourceRow->setObjectName(QStringLiteral("source_") + objectKey(name));
    auto* sr = new QHBoxLayout(sourceRow);
    sr->setContentsMargins(0, 4, 0, 0);
    auto* source = new QLabel(QStringLiteral("✨ ") + autoFillSourceText(TemplateAutoFillManager::getAutoFillSource(
                                                         name, options.hasAttachment, options.hasClipboard)),
                              sourceRow);
    source->setObjectName(QStringLiteral("sourceLabel"));
    source->setStyleSheet(QStringLiteral("font-size:9pt;color:palette(highlight);"));
    auto* clear = new QToolButton(sourceRow);
    clear->setObjectName(QStringLiteral("clearAutoFill"));
    clear->setText(QStringLiteral("✕"));
    clear->setToolTip(l.usageClear());
    clear->setAccessibleName(l.usageClear());
    clear->setAutoRaise(true);
    sr->addWidget(source);
    sr->addStretch();
    sr->addWidget(clear);
    // The row is built for each variable but shown only for a marked one, so the handlers below
    // can hide it without asking whether it exists.
    sourceRow->setVisible(_autoFilled.contains(name));
    bv->addWidget(sourceRow);

    auto* label = new QLabel(variableLabel(name, options.screenStyle), body);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("font-size:9pt;font-weight:600;"));
    bv->addWidget(label);
    auto* field = new QPlainTextEdit(proposal, body);
    field->setObjectName(QStringLiteral("field_") + objectKey(name));
    // Tab moves on to the next field instead of typing a tab character.
    field->setTabChangesFocus(true);
    if (options.screenStyle) field->setPlaceholderText(l.templatesEnterVariable(name));
    // The two styles use different word lists. "key points" gets five lines in the screen style
    // through "points", but a single line in the other, whose list lacks that word.
    const bool multi = options.screenStyle
                           ? nameHasAny(name, {"text", "code", "notes", "points", "content", "input", "data"})
                           : nameHasAny(name.toLower(), {"text", "code", "content", "input", "data", "notes"});
    const int lines = multi ? (options.screenStyle ? 5 : 4) : 1;
    // The height is the lines plus the field's own frame, margins and padding as its style
    // gives them, so a one-line field shows its whole line.
    field->ensurePolished();
    // Font and margins are read after polishing, because a style sheet can change both.
    const QFontMetrics fm(field->font());
    const QMargins margins = field->contentsMargins();
    // A style sheet's border and padding come as contents margins and replace the frame.
    const int chrome = int(std::ceil(2 * field->document()->documentMargin())) +
                       std::max(margins.top() + margins.bottom(), 2 * field->frameWidth());
    if (!multi) {
      field->setLineWrapMode(QPlainTextEdit::NoWrap);
      // A scroll bar would take the one line's room.
      field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    // With a line spacing of 17, a document margin of 4, a frame width of 1 and no contents
    // margins, the chrome is 8 + 2 = 10. One line then gives 17 + 10 + 2 = 29 pixels and four
    // lines give 80.
    field->setFixedHeight(lines * fm.lineSpacing() + chrome + 2);
    bv->addWidget(field);
    _fields.insert(name, field);

    // Ends the auto-filled state of this field for good: typing the proposed text again does not
    // bring the mark back. Running it twice does no harm, as removing an absent name changes
    // nothing.
    const auto leave = [this, name, sourceRow, field]() {
      _autoFilled.remove(name);
      sourceRow->setVisible(false);
      field->setStyleSheet(QString());
      updateBadge();
    };
    if (_autoFilled.contains(name))
      field->setStyleSheet(QStringLiteral("QPlainTextEdit{border:1px solid palette(highlight);border-radius:4px;}"));
    // Clearing already triggers the text handler below, which calls leave() because the text now
    // differs from the proposal; the second call finds nothing left to do.
    connect(clear, &QToolButton::clicked, this, [field, leave]() {
      field->clear();
      leave();
    });
    // Connected after the field got its proposal, so the initial text does not count as an edit.
    // The signal can also come from a change of formatting, hence the comparison of the text
    // itself.
    connect(field, &QPlainTextEdit::textChanged, this, [this, name, field, leave]() {
      if (_autoFilled.contains(name) && field->toPlainText() != _proposed.value(name)) leave();
    });
  }
  bv->addStretch();
  scroll->setWidget(body);
  v->addWidget(scroll, 1);

  // The buttons sit outside the scroll area, so they stay in view however many variables there
  // are.
  auto* buttons = new QDialogButtonBox(this);
  auto* cancel = buttons->addButton(l.templatesCancel(), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("variablesCancel"));
  auto* use = buttons->addButton(l.templatesUseTemplate(), QDialogButtonBox::AcceptRole);
  use->setObjectName(QStringLiteral("useTemplate"));
  use->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  v->addWidget(buttons);
  // Comes after the loop, when the set of auto-filled names is complete.
  updateBadge();
}

// Reads the fields as they are now, with edits included. A field left empty is returned as an
// empty string and not dropped.
TemplateValues TemplateVariablesDialog::values() const {
  TemplateValues out;
  for (auto it = _fields.begin(); it != _fields.end(); ++it) out.insert(it.key(), it.value()->toPlainText());
  return out;
}

// Has to run after each change to _autoFilled, as nothing else keeps the badge in step. It
// disappears once the last proposal has been edited or cleared.
void TemplateVariablesDialog::updateBadge() {
  _badge->setVisible(!_autoFilled.isEmpty());
  _badge->setText(QStringLiteral("✨ ") + AppLocalizations::current().templatesAutoFilled(autoFilledCount()));
}

}  // namespace corvelle::app
