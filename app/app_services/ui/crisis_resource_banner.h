#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

namespace corvelle::app {

// A public directory of crisis helplines (the page's host, no path).
QUrl helplineUrl();

// The helpline banner at the top of the chat column: a short note, a link to a helpline
// directory and a dismiss button that calls `onDismiss`.
class CrisisResourceBanner : public QWidget {
  Q_OBJECT
 public:
  explicit CrisisResourceBanner(std::function<void()> onDismiss, QWidget* parent = nullptr);

 private:
  std::function<void()> _onDismiss;
};

}  // namespace corvelle::app
