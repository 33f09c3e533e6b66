/*
 * Sets and removes the stored guest flag, then signals the change, so listeners that read the
 * preferences find the new state.
 */
#include "accounts/guest_mode_flag.h"

#include "platform/preferences.h"

namespace corvelle::app {

GuestModeNotifier& GuestModeNotifier::instance() {
  static GuestModeNotifier notifier;
  return notifier;
}

void GuestModeNotifier::bump() {
  ++_value;
  Q_EMIT changed(_value);
}

void enterGuestMode(platform::Preferences& prefs) {
  prefs.setBool(QString::fromLatin1(kGuestModeKey), true);
  GuestModeNotifier::instance().bump();
}

void exitGuestMode(platform::Preferences& prefs) {
  // Without the flag nothing is signalled: enter, exit, exit moves the counter from 0 to 1 to 2
  // and leaves it there.
  if (!prefs.containsKey(QString::fromLatin1(kGuestModeKey))) return;
  prefs.remove(QString::fromLatin1(kGuestModeKey));
  GuestModeNotifier::instance().bump();
}

}  // namespace corvelle::app
