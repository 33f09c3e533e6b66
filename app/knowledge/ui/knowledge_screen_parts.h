#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

class QLabel;
class QBoxLayout;
class QVBoxLayout;
class QWidget;

namespace corvelle::app::knowledge_ui {

// A button shows "&" as a shortcut mark unless it is doubled.
QString plain(QString text);

// A word-wrapped label in one of the theme's text styles.
QLabel* styled(const QString& text, const char* textStyle, QWidget* parent);

// Fills `screen` with a frameless scroll area and hands back the column inside it.
QVBoxLayout* scrollingColumn(QWidget* screen);

// Empties `column`: its widgets leave the screen at once and are deleted later, as a click may
// be running in one of them.
void clearColumn(QBoxLayout* column);

// The centred icon, heading, line and button shown when a list has nothing in it.
struct EmptyState {
  const char* objectName;
  QString icon;
  QString title;
  QString body;
  QString buttonText;
  const char* buttonName;
};
QWidget* emptyState(QWidget* parent, const EmptyState& state, std::function<void()> onClick);

// Asks before a deletion over `window`; `onDelete` runs once "Delete" is pressed. Ends when the
// dialog is answered.
QCoro::Task<> confirmDeletion(QWidget* window, const char* objectName, QString title, QString body,
                              std::function<void()> onDelete);

}  // namespace corvelle::app::knowledge_ui
