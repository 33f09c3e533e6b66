#pragma once

#include "conversation/ui/chat_column_theme.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace corvelle::app {

// The matching slash commands, listed above the composer; a click picks one.
class SlashCommandOverlay : public QFrame {
  Q_OBJECT
 public:
  struct Row {
    QString name;  // without the "/"
    QString description;
    bool operator==(const Row&) const = default;
  };

  explicit SlashCommandOverlay(QWidget* parent = nullptr);
  void setSuggestions(const QList<Row>& rows);
  const QList<Row>& suggestions() const { return _rows; }
  void setTheme(const ChatColumnTheme& theme);
  // Called with the chosen command's name.
  std::function<void(const QString& name)> onSelected;

  QSize sizeHint() const override;

 private:
  void rebuildRows();

  QList<Row> _rows;
  ChatColumnTheme _theme;
  QScrollArea* _scroll;
  QWidget* _list;
  QVBoxLayout* _listLayout;
};

}  // namespace corvelle::app
