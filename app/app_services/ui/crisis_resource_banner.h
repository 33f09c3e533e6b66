#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

namespace corvelle::app {

// A public directory of crisis helplines (the page's host, no path).
QUrl helplineUrl();

// The banner's texts in the app's language (the catalogue sits above this area).
struct CrisisBannerTexts {
  QString title;
  QString text;
  QString findHelpline;
  QString dismiss;
};

// The helpline banner at the top of the chat column: a short note, a link to a helpline
// directory and a dismiss button that calls `onDismiss`.
class CrisisResourceBanner : public QWidget {
  Q_OBJECT
 public:
  CrisisResourceBanner(const CrisisBannerTexts& texts, std::function<void()> onDismiss, QWidget* parent = nullptr);

 private:
  std::function<void()> _onDismiss;
};

}  // namespace corvelle::app
