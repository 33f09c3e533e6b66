#pragma once

#include "conversation/ui/chat_column_theme.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace corvelle::app {

// The matching slash commands, listed above the composer. The first row is highlighted; the
// composer's Up and Down move the highlight, Tab completes it and Enter runs it; a click or a
// row's menu (right-click, the menu key) runs or completes a row.
class SlashCommandOverlay : public QFrame {
  Q_OBJECT
 public:
  struct Row {
    QString name;  // without the "/"
    QString description;
    QString alias;  // the first alias without the "/", empty when there is none
    bool operator==(const Row&) const = default;
  };

  explicit SlashCommandOverlay(QWidget* parent = nullptr);
  // A different list puts the highlight back on its first row.
  void setSuggestions(const QList<Row>& rows);
  const QList<Row>& suggestions() const { return _rows; }
  void setTheme(const ChatColumnTheme& theme);

  int selectedIndex() const { return _selected; }
  // Moves the highlight by `step` rows, wrapping at either end, and keeps the row in view.
  void moveSelection(int step);
  // The highlighted command's name; empty when there are no rows.
  QString selectedName() const;

  // Called with the chosen command's name.
  std::function<void(const QString& name)> onSelected;
  // Called with the name to put in the composer.
  std::function<void(const QString& name)> onComplete;

  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildRows();
  void restyleRows();
  void showRowMenu(int index, QPoint globalPos);

  QList<Row> _rows;
  QList<QPushButton*> _buttons;
  int _selected = 0;
  ChatColumnTheme _theme;
  QLabel* _title;
  QLabel* _hint;
  QScrollArea* _scroll;
  QWidget* _list;
  QVBoxLayout* _listLayout;
};

}  // namespace corvelle::app
