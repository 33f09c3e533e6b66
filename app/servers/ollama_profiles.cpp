#include "servers/ollama_profiles.h"

#include "app_services/http_client.h"
#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using platform::Preferences;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

const json& requireText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be text");
  return *it;
}

// The stored list as raw elements; an absent or empty text is an empty list. A text that
// is not a JSON array gives none.
std::optional<json> storedArray() {
  const QString text =
      Preferences::instance().getString(QString::fromLatin1(OllamaProfileManager::kProfilesKey)).value_or(QString());
  if (text.trimmed().isEmpty()) return json::array();
  json parsed = json::parse(text.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

void requireWrite(bool ok, const char* what) {
  if (!ok) throw ProfileStoreError(std::string("Failed to save ") + what);
}

}  // namespace

QString onlineBackendTypeName(OnlineBackendType type) {
  return type == OnlineBackendType::openaiCompatible ? QStringLiteral("openaiCompatible") : QStringLiteral("ollama");
}

OnlineBackendType onlineBackendTypeFromName(const QString& name) {
  return name == QLatin1String("openaiCompatible") ? OnlineBackendType::openaiCompatible : OnlineBackendType::ollama;
}

OllamaProfile OllamaProfile::fromJson(const json& object) {
  if (!object.is_object()) throw std::invalid_argument("a profile must be an object");
  OllamaProfile p;
  p.id = qs(requireText(object, "id").get<std::string>());
  p.name = qs(requireText(object, "name").get<std::string>());
  p.host = qs(requireText(object, "host").get<std::string>());
  if (auto it = object.find("additionalHeaders"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("\"additionalHeaders\" must be an object");
    HeaderMap headers;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) throw std::invalid_argument("header values must be text");
      headers.insert(qs(key), qs(value.get<std::string>()));
    }
    p.additionalHeaders = headers;
  }
  if (auto it = object.find("backendType"); it != object.end() && it->is_string())
    p.backendType = onlineBackendTypeFromName(qs(it->get<std::string>()));
  if (auto it = object.find("supportsVision"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("\"supportsVision\" must be a boolean");
    p.supportsVision = it->get<bool>();
  }
  if (auto it = object.find("maxTokens"); it != object.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::invalid_argument("\"maxTokens\" must be an integer");
    // Read wide first: a narrowing read would turn 4294967297 into 1 and pass a negative through.
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<int>::max());
    const bool inRange = it->is_number_unsigned()
                             ? it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= kMax
                             : it->get<std::int64_t>() >= 1 && std::uint64_t(it->get<std::int64_t>()) <= kMax;
    if (!inRange) throw std::invalid_argument("\"maxTokens\" is out of range");
    p.maxTokens = int(it->get<std::int64_t>());
  }
  return p;
}

json OllamaProfile::toJson() const {
  json o = json::object();
  o["id"] = id.toStdString();
  o["name"] = name.toStdString();
  o["host"] = host.toStdString();
  if (additionalHeaders) {
    json h = json::object();
    for (auto it = additionalHeaders->cbegin(); it != additionalHeaders->cend(); ++it)
      h[it.key().toStdString()] = it.value().toStdString();
    o["additionalHeaders"] = h;
  } else {
    o["additionalHeaders"] = nullptr;
  }
  o["backendType"] = onlineBackendTypeName(backendType).toStdString();
  o["supportsVision"] = supportsVision;
  o["maxTokens"] = maxTokens ? json(*maxTokens) : json(nullptr);
  return o;
}

OllamaProfile OllamaProfile::copyWith(const QString& newName, const QString& newHost, OnlineBackendType newBackend,
                                      bool newVision, std::optional<QString> newAuth, std::optional<int> newMaxTokens,
                                      bool clearMaxTokens) const {
  OllamaProfile p = *this;
  p.name = newName;
  p.host = newHost;
  p.backendType = newBackend;
  p.supportsVision = newVision;
  if (newAuth) p.authValue = newAuth->isEmpty() ? std::nullopt : newAuth;
  if (clearMaxTokens)
    p.maxTokens.reset();
  else if (newMaxTokens)
    p.maxTokens = newMaxTokens;
  return p;
}

QString applyAuthScheme(const QString& value) {
  const QString lower = value.toLower();
  for (const char* scheme : {"bearer ", "basic ", "digest ", "negotiate ", "token "})
    if (lower.startsWith(QLatin1String(scheme))) return value;
  return QStringLiteral("Bearer ") + value;
}

HeaderMap profileHeaders(const OllamaProfile& profile) {
  HeaderMap headers;
  if (profile.authValue) {
    const QString credential = profile.authValue->trimmed();
    if (!credential.isEmpty()) headers.insert(QStringLiteral("Authorization"), applyAuthScheme(credential));
  }
  if (profile.additionalHeaders)
    for (auto it = profile.additionalHeaders->cbegin(); it != profile.additionalHeaders->cend(); ++it)
      headers.insert(it.key(), it.value());
  return headers;
}

QString headersToJsonText(const HeaderMap& headers) {
  json o = json::object();
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) o[it.key().toStdString()] = it.value().toStdString();
  return qs(o.dump());
}

QList<OllamaProfile> OllamaProfileManager::getProfiles() {
  QList<OllamaProfile> profiles;
  const auto stored = storedArray();
  if (!stored) {
    qWarning() << "server profiles: the stored list is not a JSON array; it is kept and not shown";
    return profiles;
  }
  int index = 0;
  for (const auto& element : *stored) {
    try {
      OllamaProfile p = OllamaProfile::fromJson(element);
      p.authValue = SecureStorageManager::get(credentialKey(p.id));
      // Header values live in the credential store; a list saved by an older version may
      // still hold them in clear until the next save moves them.
      if (auto secure = element.find("hasSecureHeaders");
          secure != element.end() && secure->is_boolean() && secure->get<bool>()) {
        const json headers =
            json::parse(SecureStorageManager::get(headersKey(p.id)).value_or(QString()).toStdString(), nullptr, false);
        HeaderMap map;
        if (headers.is_object())
          for (const auto& [name, value] : headers.items())
            if (value.is_string()) map.insert(qs(name), qs(value.get<std::string>()));
        if (!map.isEmpty()) p.additionalHeaders = map;
      }
      profiles << p;
    } catch (const std::exception& e) {
      qWarning().noquote() << "server profiles: skipping stored entry" << index << "-" << e.what();
    }
    ++index;
  }
  return profiles;
}

void OllamaProfileManager::saveProfiles(const QList<OllamaProfile>& profiles) {
  auto& prefs = Preferences::instance();
  // Credentials that could not be read were loaded as absent: saving now would delete them.
  if (!profiles.isEmpty() && !SecureStorageManager::reachable())
    throw SecureStorageError("the credential store cannot be reached; the server profiles are not saved");
  const QString key = QString::fromLatin1(kProfilesKey);
  // Entries this version cannot read stay stored after the readable ones.
  json kept = json::array();
  if (auto stored = storedArray()) {
    for (const auto& element : *stored) {
      try {
        OllamaProfile::fromJson(element);
      } catch (const std::exception&) {
        kept.push_back(element);
      }
    }
  } else {
    requireWrite(prefs.setString(QString::fromLatin1(kUnreadableKey), prefs.getString(key).value_or(QString())),
                 "the unreadable profile list");
  }
  json list = json::array();
  for (const auto& p : profiles) {
    if (p.authValue && !p.authValue->isEmpty())
      SecureStorageManager::set(credentialKey(p.id), *p.authValue);
    else
      SecureStorageManager::remove(credentialKey(p.id));
    json element = p.toJson();
    if (p.additionalHeaders && !p.additionalHeaders->isEmpty()) {
      SecureStorageManager::set(headersKey(p.id), headersToJsonText(*p.additionalHeaders));
      element["additionalHeaders"] = nullptr;
      element["hasSecureHeaders"] = true;
    } else {
      SecureStorageManager::remove(headersKey(p.id));
    }
    list.push_back(std::move(element));
  }
  for (auto& element : kept) list.push_back(element);
  requireWrite(prefs.setString(key, qs(list.dump())), "server profiles");
}

void OllamaProfileManager::addProfile(const OllamaProfile& profile) {
  auto profiles = getProfiles();
  profiles << profile;
  saveProfiles(profiles);
  if (profiles.size() == 1) setActiveProfile(profile.id);
}

void OllamaProfileManager::updateProfile(const OllamaProfile& profile) {
  auto profiles = getProfiles();
  for (auto& p : profiles) {
    if (p.id == profile.id) {
      p = profile;
      saveProfiles(profiles);
      return;
    }
  }
}

void OllamaProfileManager::deleteProfile(const QString& id) {
  auto profiles = getProfiles();
  profiles.removeIf([&](const OllamaProfile& p) { return p.id == id; });
  saveProfiles(profiles);
  SecureStorageManager::remove(credentialKey(id));
  SecureStorageManager::remove(headersKey(id));
  auto& prefs = Preferences::instance();
  if (prefs.getString(QString::fromLatin1(kActiveKey)) == id) {
    if (!profiles.isEmpty())
      setActiveProfile(profiles.first().id);
    else
      requireWrite(prefs.remove(QString::fromLatin1(kActiveKey)), "the active profile");
  }
}

void OllamaProfileManager::setActiveProfile(const QString& id) {
  requireWrite(Preferences::instance().setString(QString::fromLatin1(kActiveKey), id), "the active profile");
}

std::optional<OllamaProfile> OllamaProfileManager::getActiveProfile() {
  const auto active = Preferences::instance().getString(QString::fromLatin1(kActiveKey));
  if (!active) return std::nullopt;
  for (const auto& p : getProfiles())
    if (p.id == *active) return p;
  return std::nullopt;
}

HeaderMap OllamaProfileManager::getActiveHeaders() {
  const auto active = getActiveProfile();
  return active ? profileHeaders(*active) : HeaderMap{};
}

void OllamaProfileManager::migrateLegacyConfig() {
  // Header values an older version kept in the list move into the credential store.
  if (const auto stored = storedArray()) {
    for (const auto& element : *stored) {
      const auto headers = element.is_object() ? element.find("additionalHeaders") : element.end();
      if (element.is_object() && headers != element.end() && headers->is_object() && !headers->empty()) {
        saveProfiles(getProfiles());
        break;
      }
    }
  }
  if (!getProfiles().isEmpty()) return;
  // An unreadable stored list is not empty: the migration must not write over it.
  if (!storedArray() || !storedArray()->empty()) return;
  const auto host = SecureStorageManager::getHost();
  if (!host || host->isEmpty()) return;
  std::optional<QString> credential;
  std::optional<HeaderMap> extra;
  const auto headersText = SecureStorageManager::getHostHeaders();
  if (headersText && *headersText != QLatin1String("{}")) {
    json parsed = json::parse(headersText->toStdString(), nullptr, false);
    bool allText = parsed.is_object();
    if (allText)
      for (const auto& [k, v] : parsed.items()) allText = allText && v.is_string();
    if (allText) {
      HeaderMap headers;
      for (const auto& [k, v] : parsed.items()) headers.insert(qs(k), qs(v.get<std::string>()));
      if (headers.contains(QStringLiteral("Authorization"))) credential = headers.take(QStringLiteral("Authorization"));
      if (!headers.isEmpty()) extra = headers;
    }
  }
  OllamaProfile p;
  p.id = QStringLiteral("default");
  p.name = QStringLiteral("Default");
  p.host = *host;
  p.authValue = credential;
  p.additionalHeaders = extra;
  addProfile(p);
}

QStringList OllamaProfileManager::savedHosts() {
  QStringList hosts;
  if (!Preferences::isOpen()) return hosts;
  const auto stored = storedArray();
  if (!stored) return hosts;
  for (const auto& element : *stored)
    if (element.is_object() && element.contains("host") && element["host"].is_string())
      hosts << qs(element["host"].get<std::string>());
  return hosts;
}

void applyProfileToSession(const OllamaProfile& profile) {
  // Host and headers go together: the session never sends one server's credential to
  // another. The stores are written first, and a failure puts back what they held.
  const QString headers = headersToJsonText(profileHeaders(profile));
  // Kept as stored, so that a key that was absent is removed again and one that cannot be
  // read now comes back as it was.
  const auto storedHost = SecureStorageManager::keep(QString::fromLatin1(SecureStorageManager::kHostKey));
  const auto storedHeaders = SecureStorageManager::keep(QString::fromLatin1(SecureStorageManager::kHostHeadersKey));
  try {
    SecureStorageManager::setHost(profile.host);
    SecureStorageManager::setHostHeaders(headers);
  } catch (...) {
    try {
      SecureStorageManager::putBack(storedHeaders);
      SecureStorageManager::putBack(storedHost);
    } catch (const std::exception& e) {
      qWarning().noquote() << "servers: the earlier host could not be put back -" << e.what();
    }
    throw;
  }
  auto& s = session();
  s.ollamaHost = profile.host;
  s.hostHeadersJson = headers;
}

void syncActiveOllamaClient() {
  if (auto active = OllamaProfileManager::getActiveProfile()) applyProfileToSession(*active);
}

void installServerCertificateRule() { OllamaHttpOverrides::setServerHostsProvider(&OllamaProfileManager::savedHosts); }

void initializeServerProfiles() {
  installServerCertificateRule();
  OllamaProfileManager::migrateLegacyConfig();
  auto& s = session();
  if (auto active = OllamaProfileManager::getActiveProfile()) {
    s.ollamaHost = active->host;
    s.hostHeadersJson = headersToJsonText(profileHeaders(*active));
    SecureStorageManager::setHostHeaders(s.hostHeadersJson);
  }
}

}  // namespace corvelle::app
