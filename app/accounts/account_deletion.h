#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

enum class ReauthMethod { password, google, apple, unsupported };

enum class AccountDeletionOutcome { deleted, cancelled, passwordRequired, wrongPassword, notSignedIn, failed };

QString accountDeletionOutcomeName(AccountDeletionOutcome outcome);

struct AccountDeletionResult {
  AccountDeletionOutcome outcome = AccountDeletionOutcome::failed;
  std::optional<QString> message;
  // "AccountDeletionResult(AccountDeletionOutcome.deleted)"
  QString toString() const;
};

// The re-authentication method for an account's providers: password before Google before
// Apple; unsupported when none of them is linked.
ReauthMethod reauthMethodFor(const QStringList& providerIds);

}  // namespace corvelle::app
