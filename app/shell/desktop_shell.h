#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;
class QToolButton;
class QPropertyAnimation;
class QScrollArea;

namespace corvelle::app {

inline constexpr int kShellSidebarWidth = 270;
inline constexpr int kShellTitlebarHeight = 44;
inline constexpr double kTitlebarBreakpoint = 640.0;

// Whether the app may move and style its own window: not under the widget test runner.
bool windowChromeUsable();

// Pressing and dragging here moves the window; a double click maximises or restores it.
// Under the test runner it is an empty box that never touches the window.
class SafeMoveWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SafeMoveWindow(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// Minimise, maximise-or-restore and close for the app's borderless window; an empty box
// where the window chrome is not usable.
QWidget* desktopControls(QWidget* parent);

// The sidebar of the shell: 270 px (0 collapsed, animated over 200 ms), its content kept
// 270 px wide and clipped while it moves.
class DesktopSidebar : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopSidebar(const QString& title, QWidget* parent = nullptr);
  void setCollapsed(bool collapsed, bool animate = true);
  bool collapsed() const { return _collapsed; }
  // The sidebar's own slots; their content belongs to the sidebar's own screens.
  QWidget* itemsSlot() const { return _items; }
  QWidget* footerSlot() const { return _footer; }
  void setItems(QWidget* items);
  void setFooter(QWidget* footer);
  QLabel* titleLabel() const { return _title; }
  QSize sizeHint() const override { return QSize(maximumWidth(), kShellTitlebarHeight); }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void restyle();
  QWidget* _content;
  QLabel* _logo;
  QLabel* _title;
  QScrollArea* _scroll;
  QWidget* _items;
  QWidget* _footer;
  QVBoxLayout* _footerLayout;
  QPropertyAnimation* _animation;
  bool _collapsed = false;
  QString _logoKey;  // the colours the logo was drawn in
};

// The 44 px title bar: toggle, drag region, actions, and the centre title centred over it
// (at most 45 % of the bar) from 640 px, else after the toggle.
class DesktopTitlebar : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopTitlebar(QWidget* parent = nullptr);
  void setCollapsed(bool collapsed);
  void setCenterTitle(QWidget* title);
  // The width the bar will first open at, for placing the centre title before it first shows
  // (0: its present width).
  void setExpectedWidth(int width) { _expectedWidth = width; }
  void setActions(QWidget* actions);
  // Where the actions go: built there, they are not styled again when set.
  QWidget* actionsSlot() const { return _actionsSlot; }
  QWidget* centerTitle() const { return _center; }
  QToolButton* toggleButton() const { return _toggle; }
  bool centred() const { return _centred; }

 Q_SIGNALS:
  void toggleSidebar();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void restyle();
  QHBoxLayout* _row;
  QToolButton* _toggle;
  QWidget* _narrowSlot;  // holds the centre title under 640 px
  SafeMoveWindow* _drag;
  QWidget* _actionsSlot;
  QPointer<QWidget> _center;
  int _expectedWidth = 0;
  bool _collapsed = false;
  bool _centred = true;
};

// The two-pane desktop shell: sidebar, a 1 px separator, and the main column of title
// bar, 2 px progress slot and body.
class DesktopShell : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopShell(const QString& title, QWidget* parent = nullptr);
  DesktopSidebar* sidebar() const { return _sidebar; }
  DesktopTitlebar* titlebar() const { return _titlebar; }
  void setCollapsed(bool collapsed, bool animate = true);
  void setBody(QWidget* body);
  // Shows the progress line in the 2 px slot, or leaves it empty.
  void setProgressVisible(bool visible);
  QWidget* progressSlot() const { return _progressSlot; }

 Q_SIGNALS:
  void toggleSidebar();

 private:
  void restyle();
  DesktopSidebar* _sidebar;
  QWidget* _separator;
  DesktopTitlebar* _titlebar;
  QWidget* _progressSlot;
  QWidget* _progress;
  QVBoxLayout* _mainColumn;
  QPointer<QWidget> _body;
  bool _collapsed = false;
};

// An indeterminate 2 px line in the primary colour.
QWidget* makeProgressLine(QWidget* parent);

}  // namespace corvelle::app
