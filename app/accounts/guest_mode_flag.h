#pragma once

#include <QCoroTask>
#include <QObject>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

inline constexpr const char* kGuestModeKey = "guest_mode_enabled";

// Counts changes of the guest-mode flag so that listeners hear each one.
class GuestModeNotifier : public QObject {
  Q_OBJECT
 public:
  static GuestModeNotifier& instance();
  int value() const { return _value; }
  void bump();

 Q_SIGNALS:
  void changed(int value);

 private:
  GuestModeNotifier() = default;
  int _value = 0;
};

// "Continue as guest" sets the flag; every successful sign-in removes it.
void enterGuestMode(platform::Preferences& prefs);
void exitGuestMode(platform::Preferences& prefs);

}  // namespace corvelle::app
