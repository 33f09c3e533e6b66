#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QToolButton;

namespace corvelle::app {

// The small text-entry sheet used to rename chats, edit messages and name branches. Saving
// (the save button, Enter in a one-line field, Ctrl+Enter in a multi-line one) closes it
// with the text; closing it otherwise gives back the initial text. When it renames a chat
// (the title is "Enter new title" and a uuid is given) a button asks the title generator
// for a title.
class TextPromptSheet : public QWidget {
  Q_OBJECT
 public:
  // Turns a chat's uuid into a generated title; throws on failure. Set by start-up, since
  // the turn pipeline sits above this area.
  using TitleGenerator = std::function<QCoro::Task<QString>(QString chatUuid)>;
  static void setTitleGenerator(TitleGenerator generator);

  TextPromptSheet(const QString& title, const QString& initialText, bool multiLine, int maxLines,
                  std::optional<QString> uuid, QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  bool thinking() const { return _thinking; }
  bool canGenerateTitle() const { return _think != nullptr; }
  void save();
  QCoro::Task<> generateTitle();

 Q_SIGNALS:
  void saved(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Makes the field as tall as its text needs at its width, within its fewest and most lines.
  void fitField();

  std::optional<QString> _uuid;
  bool _multiLine;
  bool _thinking = false;
  QPlainTextEdit* _field;
  QProgressBar* _progress;
  QLabel* _error;
  QToolButton* _think = nullptr;
  int _fewestLines = 1;
  int _mostLines = 4;
};

// Shows the sheet in a dialog and returns the entered text, or the initial text when it
// was dismissed.
QCoro::Task<QString> prompt(QWidget* context, const QString& title, const QString& initialText, bool multiLine = false,
                            int maxLines = 1, std::optional<QString> uuid = std::nullopt);

}  // namespace corvelle::app
