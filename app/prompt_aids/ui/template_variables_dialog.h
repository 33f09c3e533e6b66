#pragma once

#include "prompt_aids/template_autofill.h"

#include <QDialog>
#include <QMap>
#include <QSet>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace corvelle::app {

// Fills a template, records the use (and the analytics event when `analyticsReady`), keeps
// the values for next time and returns the text.
QString applyTemplate(const PromptTemplate& tpl, const TemplateValues& values, bool analyticsReady);

// The label of a variable field: "api_type" → "Api Type" in the picker, "API TYPE" on the screen.
QString variableLabel(const QString& name, bool upperCase);

// The source label of an auto-filled field, in the app's language.
QString autoFillSourceText(const QString& englishLabel);

// The form for a template's variables, each field holding its proposal. The screen's form
// shows the attachment box, the heading and upper-case labels; the picker's is plainer.
class TemplateVariablesDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    bool screenStyle = false;
    bool hasAttachment = false;
    bool hasClipboard = false;
    std::optional<QString> attachmentTitle;  // the screen's "Attached:" box
  };
  TemplateVariablesDialog(const PromptTemplate& tpl, const TemplateValues& proposed, Options options,
                          QWidget* parent = nullptr);

  // Every variable's current text, empty ones included.
  TemplateValues values() const;
  int autoFilledCount() const { return static_cast<int>(_autoFilled.size()); }
  const PromptTemplate& promptTemplate() const { return _tpl; }

 private:
  void updateBadge();

  PromptTemplate _tpl;
  TemplateValues _proposed;
  QMap<QString, QPlainTextEdit*> _fields;
  QSet<QString> _autoFilled;
  QLabel* _badge = nullptr;
};

}  // namespace corvelle::app
