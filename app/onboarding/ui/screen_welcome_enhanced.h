#pragma once

#include <QWidget>

#include <functional>

namespace corvelle::app {

// The welcome slides shown on a first start, before the instant start.
class ScreenWelcomeEnhanced : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenWelcomeEnhanced(QWidget* parent = nullptr);
  ~ScreenWelcomeEnhanced() override;

  // The instant-start screen lives with the first-run part; start-up sets how it is made.
  using ScreenFactory = std::function<QWidget*()>;
  static void setInstantStartFactory(ScreenFactory factory);
};

}  // namespace corvelle::app
