#pragma once

#include "onboarding/onboarding_config.h"

#include <QCoroTask>
#include <QDateTime>

#include <functional>

namespace corvelle::app {

// Whether the hosted onboarding chat may be offered: its settings from the remote
// configuration, and the hosted messages counted per local day and in all against the two
// caps, in the preferences. UI thread only.
class ManagedOnboardingService {
 public:
  static ManagedOnboardingService& instance();

  // The remote values (8 s fetch time-out, at most one fetch an hour) read into a new
  // configuration; any failure keeps the one there was. Never throws.
  QCoro::Task<> refresh();

  // The current configuration, with the proxy address of the preferences.
  OnboardingConfig config() const;

  bool isFreeChatActive() const;
  // One hosted reply was completed.
  void recordMessage();
  // The on-device model took over: the hosted chat ends for good.
  void markComplete();

  // The local date as "YYYY-MM-DD".
  QString today() const;

  // Feeds the managed cloud provider: model, backend, provider and the proxy address.
  void installAsHostedSource();

  // Tests: the clock the day counts follow, and a configuration as a refresh would leave it.
  void setClockForTesting(std::function<QDateTime()> clock);
  void setRemoteConfigForTesting(const OnboardingConfig& config);
  void resetForTesting();

 private:
  ManagedOnboardingService() = default;
  OnboardingConfig _remote;
  std::function<QDateTime()> _clock;
};

}  // namespace corvelle::app
