#pragma once

#include <QSize>
#include <QSizeF>

#include <functional>
#include <optional>

class QMainWindow;
class QWidget;

namespace corvelle::platform {

// The desktop window facility the app drives: a ready hook, size and placement, and
// showing the window. The host owns the window and installs the instance.
class WindowChrome {
 public:
  virtual ~WindowChrome() = default;

  static WindowChrome* instance();
  static void setInstance(WindowChrome* chrome);

  // Runs `callback` once the native window exists (at once when it already does).
  virtual void waitUntilReadyToShow(std::function<void()> callback) = 0;
  virtual void setMinimumSize(QSize size) = 0;
  virtual void setSize(QSizeF size) = 0;
  virtual void centerOnDisplay() = 0;
  virtual void maximize() = 0;
  virtual void show() = 0;
  virtual bool isVisible() const = 0;
  // Whether the shown window has had its first frame drawn on the screen.
  virtual bool hasShownFrame() const { return isVisible(); }
  // The logical size of the display the window is on; nullopt when it cannot be read.
  virtual std::optional<QSizeF> displayLogicalSize() const = 0;
  // Puts the app's root view into the window.
  virtual void setContentView(QWidget* view) = 0;
  // The widget to build the root view inside, so that it is not moved (and styled again)
  // when it becomes the content; none to build it on its own.
  virtual QWidget* contentParent() const { return nullptr; }
  virtual QWidget* window() const = 0;
};

// The chrome over a Qt main window.
class MainWindowChrome : public WindowChrome {
 public:
  explicit MainWindowChrome(QMainWindow* window);
  void waitUntilReadyToShow(std::function<void()> callback) override;
  void setMinimumSize(QSize size) override;
  void setSize(QSizeF size) override;
  void centerOnDisplay() override;
  void maximize() override;
  void show() override;
  bool isVisible() const override;
  bool hasShownFrame() const override;
  std::optional<QSizeF> displayLogicalSize() const override;
  void setContentView(QWidget* view) override;
  QWidget* contentParent() const override;
  QWidget* window() const override;

 private:
  QMainWindow* _window;
  bool _maximize = false;
};

}  // namespace corvelle::platform
