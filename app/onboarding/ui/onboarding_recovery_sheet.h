#pragma once

#include "cloud_providers/cloud_provider.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace corvelle::app {

// What the person chose on the recovery sheet; the names are what analytics receive.
enum class OnboardingRecoveryChoice { retry, downloadModel, dismissed };
QString onboardingRecoveryChoiceName(OnboardingRecoveryChoice choice);

// The explanation of a failed first hosted message, by its kind.
QString onboardingRecoveryExplanation(CloudProviderErrorType type);
// "Try again" is offered unless this device cannot use the hosted chat at all.
bool onboardingRecoveryOffersRetry(CloudProviderErrorType type);

// The sheet's content: title, explanation, "Download a model instead", the offline line and
// "Try again". Its buttons close `surface` with the choice.
class OnboardingRecoveryBody : public QWidget {
  Q_OBJECT
 public:
  OnboardingRecoveryBody(CloudProviderErrorType type, QDialog* surface, QWidget* parent = nullptr);
  CloudProviderErrorType errorType() const { return _type; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  CloudProviderErrorType _type;
  QPointer<QDialog> _surface;
};

// Shows the sheet over `context` and waits for it to close; a sheet closed without a choice
// (Escape, a click outside, the window's close) gives `dismissed`. Logs
// "onboarding_first_message_failed" with the reason and the choice.
QCoro::Task<OnboardingRecoveryChoice> showOnboardingRecoverySheet(QWidget* context, QString errorReason,
                                                                  CloudProviderErrorType type);

}  // namespace corvelle::app
