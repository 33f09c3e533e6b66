#pragma once

#include <QWidget>

namespace corvelle::app {

// Where a person picks how to run models: a local model, a cloud provider or a local server.
class ScreenGettingStarted : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenGettingStarted(QWidget* parent = nullptr);
  ~ScreenGettingStarted() override;
};

}  // namespace corvelle::app
