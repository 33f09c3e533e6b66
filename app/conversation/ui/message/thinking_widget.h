#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace corvelle::app {

// A reply's reasoning as a block that starts collapsed; a tap on the header flips it. The
// text is plain (never markdown) and grows while the reply streams.
class ThinkingWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ThinkingWidget(const QString& thinking, QWidget* parent = nullptr);
  void setThinking(const QString& thinking);
  bool expanded() const { return _expanded; }
  void setExpanded(bool expanded);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _header;
  QLabel* _chevron;
  QWidget* _body;
  QLabel* _text;
  bool _expanded = false;
};

}  // namespace corvelle::app
