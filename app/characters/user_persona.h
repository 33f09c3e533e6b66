#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// The person's role-play identity in character chats: the value of {{user}}.
struct UserPersona {
  QString id;
  QString name;
  QString description;
};

// The stored identities ("user_personas", one JSON text each) and the active one.
// UI thread only; every call reads or writes the preferences store.
class UserPersonaStore {
 public:
  static constexpr const char* kListKey = "user_personas";
  static constexpr const char* kActiveKey = "user_persona_active";

  // The readable entries in stored order.
  static QList<UserPersona> load();
  // Writes the list in order; stored entries that cannot be read are kept, unchanged, ahead
  // of it. False when the store did not write.
  static bool saveAll(const QList<UserPersona>& personas);
  static std::optional<UserPersona> active();
  static bool setActive(const QString& id);
  // The active identity's name, or "User".
  static QString activeName();
};

// The identity question asked before the first character chat.
bool shouldPromptForIdentity();
void markIdentityPromptShown();
// A new identity with the trimmed texts, appended and made active.
UserPersona saveFirstRunIdentity(const QString& name, const QString& description);
// The settings' edit: replaces the active identity (or makes a new one) with the trimmed
// texts, moves it to the end of the list and makes it active. Nothing for a blank name.
std::optional<UserPersona> saveEditedIdentity(const QString& name, const QString& description);

}  // namespace corvelle::app
