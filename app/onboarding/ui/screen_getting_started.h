#pragma once

#include "onboarding/setup_content.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace corvelle::app {

// Where a person without a working model gets one: a download to this device, an Ollama server
// or a cloud provider with their own key. It also resumes an onboarding download that was cut,
// and offers a direct start when models are already on the device.
class ScreenGettingStarted : public QWidget {
  Q_OBJECT
 public:
  enum class View { Resuming, Loading, HasModels, Setup };

  explicit ScreenGettingStarted(QWidget* parent = nullptr);
  ~ScreenGettingStarted() override;

  View view() const;
  bool isLoading() const { return _loading; }
  int modelCount() const { return _modelCount; }
  const std::optional<QString>& resumingModelName() const { return _resumingModelName; }

  QCoro::Task<> checkLocalModels();
  QCoro::Task<> checkOnboardingState();
  void showOllamaSetupGuide();

  // The cards' and views' actions, as their buttons run them.
  QCoro::Task<> downloadModels();
  QCoro::Task<> configureCloud();
  QCoro::Task<> startOffline();
  void showOtherOptions();
  void cancelResume();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  QWidget* buildResuming();
  QWidget* buildLoading();
  QWidget* buildHasModels();
  QWidget* buildSetup();
  QWidget* buildOptionCard(const SetupOptionCard& card, QWidget* parent);
  QCoro::Task<bool> openLocalModels();
  QCoro::Task<> useLocalModelsAndLeave();

  bool _loading = true;
  bool _hasModels = false;
  int _modelCount = 0;
  bool _resuming = false;
  bool _cameFromModels = false;  // the set-up view was asked for from the has-models view
  std::optional<QString> _resumingModelName;
  QStackedWidget* _stack = nullptr;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app
