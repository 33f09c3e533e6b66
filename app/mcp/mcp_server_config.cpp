/*
 * Converts server configurations to and from their JSON form, and holds the small rules around
 * them: which required environment values are still missing, which headers may be sent, and how a
 * connection state is changed. toJson() and fromJson() are a pair sharing key names and the
 * transport names, so a change to one needs the same change in the other. Reading is strict about
 * types and throws std::invalid_argument, while absent optional fields fall back to defaults. The
 * copy methods leave the object they are called on untouched.
 */
#include "mcp/mcp_server_config.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

using json = nlohmann::ordered_json;

// These spellings end up in stored configurations. Changing one makes fromJson() reject what was
// saved with the old spelling.
QString mcpTransportName(MCPTransportType type) {
  switch (type) {
    case MCPTransportType::stdio:
      return QStringLiteral("stdio");
    case MCPTransportType::sse:
      return QStringLiteral("sse");
    case MCPTransportType::http:
      return QStringLiteral("http");
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new transport is not handled above.
  return {};
}

// The match is exact and case-sensitive, so "HTTP" gives none. A new transport must be added here
// as well as in mcpTransportName(), or it could be saved but not loaded.
std::optional<MCPTransportType> mcpTransportFromName(const QString& name) {
  if (name == QLatin1String("stdio")) return MCPTransportType::stdio;
  if (name == QLatin1String("sse")) return MCPTransportType::sse;
  if (name == QLatin1String("http")) return MCPTransportType::http;
  return std::nullopt;
}

QString mcpStatusName(MCPServerStatus status) {
  switch (status) {
    case MCPServerStatus::disconnected:
      return QStringLiteral("disconnected");
    case MCPServerStatus::connecting:
      return QStringLiteral("connecting");
    case MCPServerStatus::connected:
      return QStringLiteral("connected");
    case MCPServerStatus::error:
      return QStringLiteral("error");
    case MCPServerStatus::requiresConfiguration:
      return QStringLiteral("requiresConfiguration");
  }
  return {};
}

// Looks at the required environment keys and nothing else: a configuration without a command or
// url can still count as configured.
bool MCPServerConfig::isFullyConfigured() const { return missingEnvKeys().isEmpty(); }

// Gives the names in the order of requiredEnvKeys. With A and B required and env holding A="1" and
// B="", the result is just B.
QStringList MCPServerConfig::missingEnvKeys() const {
  if (requiredEnvKeys.isEmpty()) return {};
  if (!env) return requiredEnvKeys;
  QStringList missing;
  for (const auto& key : requiredEnvKeys) {
    // value() gives an empty string for an absent key, so one test covers both absent and empty
    // values. A value of only spaces counts as present.
    if (env->value(key).isEmpty()) missing << key;
  }
  return missing;
}

// On a shared key the new value wins, and keys not in `values` are kept: {A:1, B:2} with {B:3,
// C:4} gives {A:1, B:3, C:4}. An empty new value also overwrites, after which missingEnvKeys()
// reports that key if it is required.
MCPServerConfig MCPServerConfig::copyWithEnv(const MCPEnv& values) const {
  MCPServerConfig copy = *this;
  MCPEnv merged = env.value_or(MCPEnv{});
  for (auto it = values.cbegin(); it != values.cend(); ++it) merged.insert(it.key(), it.value());
  copy.env = merged;
  return copy;
}

namespace {

// Keeps an absent text (null) apart from an empty one (""), a difference that optionalText()
// restores on reading.
json optText(const std::optional<QString>& v) { return v ? json(v->toStdString()) : json(nullptr); }

// Starting from an explicit array makes an empty list come out as [] and not as null, which
// optionalList() would read as absent.
json textList(const QStringList& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

// Null counts as mistyped here, but an empty string is accepted.
QString requiredText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string())
    throw std::invalid_argument(std::string("missing or mistyped \"") + key + "\"");
  return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> optionalText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("mistyped \"") + key + "\"");
  return QString::fromStdString(it->get<std::string>());
}

// One entry that is not a string rejects the whole list, since dropping it would shift the
// arguments after it.
std::optional<QStringList> optionalList(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(std::string("mistyped \"") + key + "\"");
  QStringList out;
  for (const auto& e : *it) {
    if (!e.is_string()) throw std::invalid_argument(std::string("mistyped entry in \"") + key + "\"");
    out << QString::fromStdString(e.get<std::string>());
  }
  return out;
}

// Does not convert: 0 or "false" throws instead of being read as false.
bool optionalBool(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("mistyped \"") + key + "\"");
  return it->get<bool>();
}

}  // namespace

// Reports the first problem found, checking the name's characters, then the reserved names, then
// the value. "X-Api Key" fails on its space, and "Accept" passes the character check but is
// refused as reserved.
QString mcpHeaderProblem(const QString& name, const QString& value) {
  static const QString tokenMarks = QStringLiteral("!#$%&'*+-.^_`|~");
  if (name.isEmpty()) return QStringLiteral("empty header name");
  // Plain ASCII ranges are used because QChar::isLetter() would also accept letters such as "é",
  // which a token may not contain.
  for (const QChar c : name) {
    const bool ok =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || tokenMarks.contains(c);
    if (!ok) return QStringLiteral("header name \"%1\" is not an HTTP token").arg(name);
  }
  // What the transport sends itself, or what would change how the message is framed.
  static const QStringList own = {QStringLiteral("host"),           QStringLiteral("content-length"),
                                  QStringLiteral("content-type"),   QStringLiteral("transfer-encoding"),
                                  QStringLiteral("connection"),     QStringLiteral("accept"),
                                  QStringLiteral("mcp-session-id"), QStringLiteral("mcp-protocol-version")};
  // HTTP header names ignore case, so the name is lowered before the lookup. Entries of the list
  // must therefore be written in lower case.
  if (own.contains(name.toLower())) return QStringLiteral("header \"%1\" is set by the connection itself").arg(name);
  // A line break would end this header early and turn the rest of the value into another one. A
  // null character gets the same message.
  for (const QChar c : value) {
    if (c == u'\r' || c == u'\n' || c == QChar(0))
      return QStringLiteral("the value of header \"%1\" holds a line break").arg(name);
  }
  return {};
}

// The env values go in as plain text, so a caller that writes the result to the preferences has to
// take them out first. Keys keep the order of the assignments below because the type is
// ordered_json.
json MCPServerConfig::toJson() const {
  json j = json::object();
  j["id"] = id.toStdString();
  j["name"] = name.toStdString();
  j["description"] = description.toStdString();
  j["transportType"] = mcpTransportName(transportType).toStdString();
  j["command"] = optText(command);
  j["arguments"] = arguments ? textList(*arguments) : json(nullptr);
  j["url"] = optText(url);
  if (env) {
    json e = json::object();
    for (auto it = env->cbegin(); it != env->cend(); ++it) e[it.key().toStdString()] = it.value().toStdString();
    j["env"] = e;
  } else {
    j["env"] = nullptr;
  }
  j["requiredEnvKeys"] = textList(requiredEnvKeys);
  j["enabled"] = enabled;
  j["iconEmoji"] = iconEmoji.toStdString();
  j["category"] = optText(category);
  j["isPreset"] = isPreset;
  j["isTemplate"] = isTemplate;
  j["docsUrl"] = optText(docsUrl);
  return j;
}

// Needs id, name, description and transportType; unknown keys are ignored. Headers stay empty and
// are for the caller to fill in. A throw leaves no half-read configuration behind, since the
// object is local until it is returned.
MCPServerConfig MCPServerConfig::fromJson(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("configuration is not an object");
  MCPServerConfig c;
  c.id = requiredText(j, "id");
  c.name = requiredText(j, "name");
  c.description = requiredText(j, "description");
  const auto transport = mcpTransportFromName(requiredText(j, "transportType"));
  if (!transport) throw std::invalid_argument("unknown transportType");
  c.transportType = *transport;
  c.command = optionalText(j, "command");
  c.arguments = optionalList(j, "arguments");
  c.url = optionalText(j, "url");
  // An absent or null env stays unset, while {} gives an empty map. Values must be strings, so a
  // port has to be stored as "8080" and not 8080.
  if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("mistyped \"env\"");
    MCPEnv env;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_string()) throw std::invalid_argument("mistyped value in \"env\"");
      env.insert(QString::fromStdString(e.key()), QString::fromStdString(e.value().get<std::string>()));
    }
    c.env = env;
  }
  c.requiredEnvKeys = optionalList(j, "requiredEnvKeys").value_or(QStringList{});
  c.enabled = optionalBool(j, "enabled", true);
  // Repeats the struct's default icon, because this assignment would otherwise replace it with an
  // empty text when the key is absent.
  c.iconEmoji = optionalText(j, "iconEmoji").value_or(QStringLiteral("🔌"));
  c.category = optionalText(j, "category");
  c.isPreset = optionalBool(j, "isPreset", false);
  c.isTemplate = optionalBool(j, "isTemplate", false);
  c.docsUrl = optionalText(j, "docsUrl");
  return c;
}

// The two-text form of arg() replaces both markers in one pass, so a "%2" inside the id is not
// taken for the place of the name.
QString MCPServerConfig::toString() const { return QStringLiteral("MCPServerConfig(id: %1, name: %2)").arg(id, name); }

// An unset field in `changes` means keep the old value. That is why removing the error text needs
// its own flag, clearError, which a new errorMessage overrides. The dates can be replaced but not
// cleared.
MCPConnectionState MCPConnectionState::copyWith(MCPServerStatus newStatus, const Changes& changes) const {
  MCPConnectionState s = *this;
  s.status = newStatus;
  if (changes.errorMessage) {
    s.errorMessage = changes.errorMessage;
  } else if (changes.clearError) {
    s.errorMessage.reset();
  }
  if (changes.lastConnected) s.lastConnected = changes.lastConnected;
  if (changes.lastError) s.lastError = changes.lastError;
  // The test is on the optional and not on its value, so a count of 0 does reset the attempts. In
  // the same way a set but empty tool list clears the tools.
  if (changes.reconnectAttempts) s.reconnectAttempts = *changes.reconnectAttempts;
  if (changes.availableTools) s.availableTools = *changes.availableTools;
  if (changes.toolsDiscoveredAt) s.toolsDiscoveredAt = changes.toolsDiscoveredAt;
  return s;
}

QString MCPConnectionState::toString() const {
  return QStringLiteral("MCPConnectionState(serverId: %1, status: MCPServerStatus.%2, tools: %3)")
      .arg(serverId, mcpStatusName(status))
      .arg(availableTools.size());
}

}  // namespace corvelle::app
