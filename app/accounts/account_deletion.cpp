/*
 * Gives deletion outcomes their names and picks, from the sign-in providers linked to an account,
 * the way its holder can confirm who they are.
 */
#include "accounts/account_deletion.h"

namespace corvelle::app {

QString accountDeletionOutcomeName(AccountDeletionOutcome outcome) {
  switch (outcome) {
    case AccountDeletionOutcome::deleted:
      return QStringLiteral("deleted");
    case AccountDeletionOutcome::cancelled:
      return QStringLiteral("cancelled");
    case AccountDeletionOutcome::passwordRequired:
      return QStringLiteral("passwordRequired");
    case AccountDeletionOutcome::wrongPassword:
      return QStringLiteral("wrongPassword");
    case AccountDeletionOutcome::notSignedIn:
      return QStringLiteral("notSignedIn");
    case AccountDeletionOutcome::failed:
      return QStringLiteral("failed");
  }
  // Reached only with a value outside the enumeration; the switch has no default, so a compiler
  // can warn when a new enumerator lacks a case.
  return QStringLiteral("failed");
}

QString AccountDeletionResult::toString() const {
  return QStringLiteral("AccountDeletionResult(AccountDeletionOutcome.%1)").arg(accountDeletionOutcomeName(outcome));
}

ReauthMethod reauthMethodFor(const QStringList& providerIds) {
  // The order of these tests sets the priority, not the order of the list: {"google.com",
  // "password"} gives password.
  if (providerIds.contains(QStringLiteral("password"))) return ReauthMethod::password;
  if (providerIds.contains(QStringLiteral("google.com"))) return ReauthMethod::google;
  if (providerIds.contains(QStringLiteral("apple.com"))) return ReauthMethod::apple;
  return ReauthMethod::unsupported;
}

}  // namespace corvelle::app
