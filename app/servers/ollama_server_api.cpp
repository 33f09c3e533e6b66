/*
 * Talks to an Ollama server over HTTP and turns its JSON into model entries and display texts. An
 * OllamaServerApi from forSession carries the session's host and headers, and its coroutines build
 * each request from them before handing it to the HTTP helpers. The two listings read the same
 * route: listModels rejects a malformed entry, while listModelNames skips or tolerates it. A pull
 * is a generator that cuts the streamed body into JSON lines. Ages and capability labels are
 * computed on demand, so they follow the current language.
 */
#include "servers/ollama_server_api.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "servers/server_http.h"

#include <QStringDecoder>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QStringList familiesOf(const json& element) {
  QStringList families;
  auto details = element.find("details");
  if (details == element.end() || !details->is_object()) return families;
  auto list = details->find("families");
  if (list == details->end() || !list->is_array()) return families;
  for (const auto& f : *list)
    if (f.is_string()) families << qs(f.get<std::string>());
  return families;
}

}  // namespace

// Fragments are matched as plain substrings of a lower-cased name, so they must be written in
// lower case, and a short one such as "r1" hits anywhere in a name. The order of the rows is the
// order in which capabilities() returns its matches.
QList<ModelCapability> modelCapabilities() {
  const auto& texts = AppLocalizations::current();
  return {
      {texts.serversCapabilityTools(),
       texts.serversCapabilityToolsText(),
       QStringLiteral("build_circle"),
       QStringLiteral("#2196F3"),
       {"llama3.1", "llama3.2", "llama-3.1", "llama-3.2", "mistral", "gemma2", "qwen2.5", "command-r", "smollm2-1.7b"}},
      {texts.serversCapabilityVision(),
       texts.serversCapabilityVisionText(),
       QStringLiteral("image"),
       QStringLiteral("#9C27B0"),
       {"vision", "llava", "bakllava", "minicpm-v", "moondream", "llama3.2-vision"}},
      {texts.serversCapabilityThinking(),
       texts.serversCapabilityThinkingText(),
       QStringLiteral("psychology"),
       QStringLiteral("#4CAF50"),
       {"deepseek", "qwq", "r1"}},
      {texts.serversCapabilityContext(),
       texts.serversCapabilityContextText(),
       QStringLiteral("storage"),
       QStringLiteral("#FF9800"),
       {"gemma2", "qwen", "llama3.1", "command-r", "phi3", "nemotron"}},
      {texts.serversCapabilityCode(),
       texts.serversCapabilityCodeText(),
       QStringLiteral("code"),
       QStringLiteral("#009688"),
       {"codellama", "codegemma", "deepseek-coder", "starcoder", "qwen2.5-coder", "granite-code"}},
      {texts.serversCapabilityMath(),
       texts.serversCapabilityMathText(),
       QStringLiteral("functions"),
       QStringLiteral("#3F51B5"),
       {"deepseek-math", "qwen2.5-math", "mathstral"}},
  };
}

OllamaModel OllamaModel::fromJson(const json& element) {
  if (!element.is_object()) throw std::invalid_argument("a model entry must be an object");
  // Shared check for the text fields: the key must exist and hold a JSON string, so a null or a
  // number throws with the key's name in the message.
  auto text = [&](const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
      throw std::invalid_argument(std::string("model entry: \"") + key + "\" must be text");
    return qs(it->get<std::string>());
  };
  OllamaModel m;
  m.name = text("name");
  auto size = element.find("size");
  if (size == element.end() || !size->is_number_integer())
    throw std::invalid_argument("model entry: \"size\" must be an integer");
  m.size = size->get<qint64>();
  // The digest is checked for presence and type, but its value isn't kept. Without this call,
  // entries that lack a digest would be accepted.
  text("digest");
  const QString modified = text("modified_at");
  m.modifiedAt = QDateTime::fromString(modified, Qt::ISODateWithMs);
  if (!m.modifiedAt.isValid()) throw std::invalid_argument("model entry: \"modified_at\" is not a date-time");
  m.families = familiesOf(element);
  return m;
}

QList<ModelCapability> OllamaModel::capabilities() const {
  QList<ModelCapability> out;
  const QString lower = name.toLower();
  for (const auto& capability : modelCapabilities())
    for (const QString& fragment : capability.fragments)
      if (lower.contains(fragment)) {
        out << capability;
        // One hit is enough. Without the break, "llama3.2-vision" would list the vision entry
        // twice, once for "vision" and once for the longer fragment.
        break;
      }
  return out;
}

QString OllamaModel::sizeFormatted() const { return formatModelSize(size); }

QString OllamaModel::modifiedFormatted(const QDateTime& now) const {
  // msecsTo gives 0 when modifiedAt is invalid, as in the entries from listModelNames, so these
  // read as "just now", like a time in the future.
  const qint64 ms = modifiedAt.msecsTo(now);
  const auto& texts = AppLocalizations::current();
  if (ms <= 0) return texts.serversJustNow();
  const qint64 days = ms / 86400000;
  // Units are cut, not rounded, with 30 days to a month and 365 to a year. 400 days give 400 / 365
  // = 1, one year; exactly 365 days fail this test and give 365 / 30 = 12 months; exactly 30 days
  // stay 30 days.
  if (days > 365) return days / 365 == 1 ? texts.serversOneYearAgo() : texts.serversYearsAgo(days / 365);
  if (days > 30) return days / 30 == 1 ? texts.serversOneMonthAgo() : texts.serversMonthsAgo(days / 30);
  if (days >= 1) return days == 1 ? texts.serversOneDayAgo() : texts.serversDaysAgo(days);
  if (const qint64 hours = ms / 3600000; hours >= 1)
    return hours == 1 ? texts.serversOneHourAgo() : texts.serversHoursAgo(hours);
  if (const qint64 minutes = ms / 60000; minutes >= 1)
    return minutes == 1 ? texts.serversOneMinuteAgo() : texts.serversMinutesAgo(minutes);
  return texts.serversJustNow();
}

QString formatModelSize(qint64 bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = double(bytes);
  int index = 0;
  // Index 4 is TB, the last unit, so the bound keeps the lookup inside the table. 1536 bytes
  // become "1.5 KB"; 104857600 bytes reach exactly 100 after two steps and print as "100 MB".
  while (value >= 1024 && index < 4) {
    value /= 1024;
    ++index;
  }
  return QString::number(value, 'f', value < 100 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[index]);
}

QString formatLoadedSize(std::optional<qint64> bytes) {
  if (!bytes || *bytes <= 0) return {};
  // The limit is 1024 cubed: 1610612736 bytes print as "1.5 GB", and 536870912 bytes, half the
  // limit, as "512 MB".
  if (*bytes >= 1073741824LL) return QString::number(double(*bytes) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
  return QString::number(double(*bytes) / 1048576.0, 'f', 0) + QStringLiteral(" MB");
}

QString formatPullBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  if (n < 1048576) return QString::number(n / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (n < 1073741824LL) return QString::number(n / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(n / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

HeaderMap sessionServerHeaders() {
  HeaderMap headers;
  // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object,
  // so unreadable settings give no headers instead of an error. Values that aren't strings are
  // left out.
  json parsed = json::parse(session().hostHeadersJson.toStdString(), nullptr, false);
  if (parsed.is_object())
    for (const auto& [k, v] : parsed.items())
      if (v.is_string()) headers.insert(qs(k), qs(v.get<std::string>()));
  return headers;
}

std::chrono::seconds ollamaRequestTimeout() {
  const double multiplier = platform::Preferences::instance().getDouble(QStringLiteral("timeoutMultiplier"), 1.0);
  // llround takes halves away from zero: a multiplier of 1.25 gives 12.5 and so 13 seconds.
  return std::chrono::seconds(std::llround(10.0 * multiplier));
}

std::optional<OllamaServerApi> OllamaServerApi::forSession() {
  const auto& host = session().ollamaHost;
  // A host of only blanks counts as unset. The trimmed text serves this test alone; the host is
  // passed on as stored.
  if (!host || host->trimmed().isEmpty()) return std::nullopt;
  return OllamaServerApi(*host, sessionServerHeaders());
}

HeaderMap OllamaServerApi::requestHeaders() const {
  HeaderMap headers;
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) headers.insert(it.key(), it.value());
  return headers;
}

QCoro::Task<QList<OllamaModel>> OllamaServerApi::listModels(std::chrono::milliseconds limit) {
  const QUrl url(serverBase(_host) + QStringLiteral("/api/tags"));
  auto request = serverRequest("GET", url, requestHeaders(), {}, limit);
  ServerResponse response = co_await std::move(request);
  if (response.status != 200)
    throw ModelListStatusError(
        AppLocalizations::current().serversFailedToLoadModels(QString::number(response.status)).toStdString());
  json parsed = json::parse(response.body.toStdString());
  if (!parsed.is_object()) throw std::invalid_argument("the model list is not a JSON object");
  QList<OllamaModel> models;
  auto list = parsed.find("models");
  // A missing or null list counts as a server without models, while a value of another type is an
  // error.
  if (list == parsed.end() || list->is_null()) co_return models;
  if (!list->is_array()) throw std::invalid_argument("\"models\" is not a list");
  for (const auto& element : *list) models << OllamaModel::fromJson(element);
  co_return models;
}

// Malformed JSON still throws, since parse runs with exceptions on; only the shape of the document
// is treated leniently. Size and modification time keep their defaults, so callers can rely on
// names and families only.
QCoro::Task<QList<OllamaModel>> OllamaServerApi::listModelNames(std::chrono::milliseconds limit) {
  const QUrl url(serverBase(_host) + QStringLiteral("/api/tags"));
  auto request = serverRequest("GET", url, requestHeaders(), {}, limit);
  ServerResponse response = co_await std::move(request);
  if (response.status != 200)
    throw std::runtime_error(QStringLiteral("GET /api/tags returned %1").arg(response.status).toStdString());
  json parsed = json::parse(response.body.toStdString());
  QList<OllamaModel> models;
  if (!parsed.is_object() || !parsed.contains("models") || !parsed["models"].is_array()) co_return models;
  for (const auto& element : parsed["models"]) {
    if (!element.is_object()) continue;
    OllamaModel m;
    if (element.contains("model") && element["model"].is_string())
      m.name = qs(element["model"].get<std::string>());
    else if (element.contains("name") && element["name"].is_string())
      m.name = qs(element["name"].get<std::string>());
    m.families = familiesOf(element);
    models << m;
  }
  co_return models;
}

QCoro::Task<std::optional<json>> OllamaServerApi::showModel(QString name) {
  const QUrl url(serverBase(_host) + QStringLiteral("/api/show"));
  const json body{{"name", name.toStdString()}};
  auto request = serverRequest("POST", url, requestHeaders(), QByteArray::fromStdString(body.dump()),
                               serverWireLimits().modelList);
  ServerResponse response = co_await std::move(request);
  // Any other status gives no value, while a 200 reply with broken JSON throws from parse, so a
  // caller has to handle both.
  if (response.status != 200) co_return std::nullopt;
  co_return json::parse(response.body.toStdString());
}

QCoro::Task<int> OllamaServerApi::deleteModel(QString name) {
  const QUrl url(serverBase(_host) + QStringLiteral("/api/delete"));
  const json body{{"name", name.toStdString()}};
  auto request = serverRequest("DELETE", url, requestHeaders(), QByteArray::fromStdString(body.dump()),
                               serverWireLimits().deleteModel);
  ServerResponse response = co_await std::move(request);
  // The status isn't judged here: a refused deletion doesn't throw, and the caller must check the
  // number.
  co_return response.status;
}

// The inactivity limit is handed to the send and to each read separately, so it bounds the gaps
// rather than the whole download, which may run far longer.
QCoro::AsyncGenerator<OllamaServerApi::PullProgress> OllamaServerApi::pull(QString model,
                                                                           std::chrono::milliseconds inactivity) {
  const QUrl url(serverBase(_host) + QStringLiteral("/api/pull"));
  const json body{{"model", model.toStdString()}, {"insecure", false}, {"stream", true}};
  ServerStream stream;
  auto sending = stream.send("POST", url, requestHeaders(), QByteArray::fromStdString(body.dump()), inactivity);
  co_await std::move(sending);
  if (stream.status() != 200)
    throw std::runtime_error(QStringLiteral("pull returned %1").arg(stream.status()).toStdString());
  // The decoder keeps state between calls, so a UTF-8 character split over two pieces is joined
  // instead of turning into replacement characters.
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString buffer;
  auto progressOf = [](const QString& line) -> std::optional<PullProgress> {
    json parsed = json::parse(line.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // A failure can be reported inside a stream that began with status 200, so an error line ends
    // the pull with an exception.
    if (parsed.contains("error") && parsed["error"].is_string())
      throw std::runtime_error(parsed["error"].get<std::string>());
    // Lines without byte counts leave both numbers at 0, so a caller that computes a share must
    // check the total before dividing.
    PullProgress p;
    if (parsed.contains("status") && parsed["status"].is_string()) p.status = qs(parsed["status"].get<std::string>());
    if (parsed.contains("completed") && parsed["completed"].is_number_integer())
      p.completed = parsed["completed"].get<qint64>();
    if (parsed.contains("total") && parsed["total"].is_number_integer()) p.total = parsed["total"].get<qint64>();
    return p;
  };
  while (true) {
    auto next = stream.nextPiece(inactivity);
    auto piece = co_await std::move(next);
    if (!piece) break;
    buffer += decoder.decode(*piece);
    // One piece may hold several lines or end inside one; the unfinished part stays in the buffer
    // until a later piece brings its newline. The position is searched anew each round because
    // remove() shifts the text.
    for (qsizetype cut = buffer.indexOf(QLatin1Char('\n')); cut >= 0; cut = buffer.indexOf(QLatin1Char('\n'))) {
      const QString line = buffer.left(cut).trimmed();
      buffer.remove(0, cut + 1);
      if (line.isEmpty()) continue;
      if (auto p = progressOf(line)) co_yield *p;
    }
  }
  // The last line may come without a newline. An empty rest fails to parse and yields nothing.
  if (auto p = progressOf(buffer.trimmed())) co_yield *p;
}

}  // namespace corvelle::app
