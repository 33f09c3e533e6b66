#pragma once

#include <QWidget>

#include <functional>

class QLabel;

namespace corvelle::app {

// A pushed page: a 44 px bar with the back control and the page's title, then the page.
// Escape and Alt+Left go back too. A full-window page (`windowBar`) is in the app's window,
// which has no system frame: its bar is the window's title bar too (drag region, buttons). A page that draws its own
// back control says so with the property "ownsBackControl"; it still gets the bar.
class PageFrame : public QWidget {
  Q_OBJECT
 public:
  PageFrame(QWidget* page, std::function<void()> back, bool windowBar, QWidget* parent = nullptr);
  QWidget* page() const { return _page; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QWidget* _page;
  std::function<void()> _back;
  QWidget* _backButton = nullptr;
  QLabel* _title;
};

}  // namespace corvelle::app
