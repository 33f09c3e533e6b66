/*
 * Queries the model hub's web API and turns its JSON answers into model and file records. Both
 * requests go through hubCall, which encodes the parameters, attaches the stored token and caps
 * the body; the status is then checked, the body parsed and the records built by the fromJson
 * functions. HTTP refusals surface as HFApiException, broken transport or unreadable JSON as
 * runtime_error, and a record with a field of the wrong kind as HFRecordError. The search
 * tolerates that last one and counts it, whereas a request for one model lets it through. The
 * remaining functions derive labels, file choices and a memory estimate from the records.
 */
#include "hub/hugging_face_api.h"

#include "device/device_capabilities.h"
#include "model_library/hub_request.h"
#include "model_library/model_hub.h"

#include "l10n/gen/app_localizations.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace corvelle::app {

namespace {
using json = nlohmann::json;

// What one page or record may hold before the rest is ignored.
constexpr qint64 kMaxSearchBody = 16 * 1024 * 1024;
// One model's record may be twice as large as a whole search page, 32 MiB against 16.
constexpr qint64 kMaxRecordBody = 32 * 1024 * 1024;
constexpr int kMaxModelsPerPage = 100;
constexpr int kMaxSiblings = 20000;
constexpr int kMaxTags = 1000;

// Names the plural form the age texts need; 0 counts as "other".
QString countForm(qint64 n) { return n == 1 ? QStringLiteral("one") : QStringLiteral("other"); }

// Being noreturn, it lets the readers below go on as if the kind had been checked.
[[noreturn]] void wrongKind(const char* key, const char* kind) {
  throw HFRecordError(std::string("\"") + key + "\" is not " + kind);
}

// A missing key and an explicit null both mean no value; only a value of another kind throws. The
// caller picks the default.
std::optional<QString> optText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrongKind(key, "text");
  return QString::fromStdString(it->get<std::string>());
}

// Strict about the kind: 5 is accepted, while 5.0 and "5" throw.
std::optional<qint64> optInt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) wrongKind(key, "an integer");
  return it->get<qint64>();
}

// Translates the parser's exception into a localized runtime_error, so callers need not know the
// JSON library. An empty body is a parse error as well.
json parseBody(const QByteArray& body) {
  try {
    return json::parse(body.constData(), body.constData() + body.size());
  } catch (const json::exception& e) {
    throw std::runtime_error(AppLocalizations::current().hubBadAnswer(QString::fromUtf8(e.what())).toStdString());
  }
}

// Escapes the slash too, so "a/b" becomes "a%2Fb". Encode the parts of a path one by one.
QString encodedParam(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

[[noreturn]] void transportFailure(const HubReply& r) { throw std::runtime_error(r.error.toStdString()); }
}  // namespace

// The base class is initialized first and reads `msg` before `message` moves it away. what() reads
// like "HFApiException: Not found (HTTP 404)", while `message` keeps the bare text for display.
HFApiException::HFApiException(QString msg, int status)
    : std::runtime_error(
          (QStringLiteral("HFApiException: ") + msg + QStringLiteral(" (HTTP ") + QString::number(status) + u')')
              .toStdString()),
      message(std::move(msg)),
      statusCode(status) {}

QString HFApiException::toString() const { return QString::fromStdString(what()); }

// ---- records ---------------------------------------------------------------------------

bool HFFile::isGGUF() const { return fileName.toLower().endsWith(QLatin1String(".gguf")); }
bool HFFile::isSafetensors() const { return fileName.toLower().endsWith(QLatin1String(".safetensors")); }

// Units are powers of 1024, with one decimal up to MB and two for GB: 1536 gives "1.5KB" and
// 1610612736 gives "1.50GB".
QString HFFile::humanSizeOf(qint64 bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral("B");
  if (bytes < 1048576) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral("KB");
  if (bytes < 1073741824) return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral("MB");
  return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral("GB");
}

HFFile HFFile::fromJson(const json& j) {
  if (!j.is_object()) throw HFRecordError("a file is not an object");
  HFFile f;
  f.fileName = optText(j, "rfilename").value_or(QString());
  std::optional<qint64> lfsSize;
  auto lfs = j.find("lfs");
  if (lfs != j.end() && !lfs->is_null()) {
    if (!lfs->is_object()) wrongKind("lfs", "an object");
    lfsSize = optInt(*lfs, "size");
  }
  // Read even when "lfs" gave a size, so a "size" of the wrong kind rejects the file either way.
  const auto own = optInt(j, "size");
  // The size under "lfs" wins over the plain one. With neither the result is 0, and negative
  // values are raised to 0.
  f.size = std::max<qint64>(0, lfsSize.value_or(own.value_or(0)));
  return f;
}

// Scalar fields of the wrong kind throw, but "tags" or "siblings" that are not arrays are treated
// as absent.
HFModel HFModel::fromJson(const json& j) {
  if (!j.is_object()) throw HFRecordError("a model is not an object");
  HFModel m;
  m.id = optText(j, "id").value_or(QString());
  // Splits at the first slash: "org/model-7b" gives author "org" and name "model-7b". An id
  // without a slash has an empty author and is itself the name.
  const int slash = m.id.indexOf(u'/');
  m.author = slash < 0 ? QString() : m.id.left(slash);
  m.name = slash < 0 ? m.id : m.id.mid(slash + 1);
  m.downloads = optInt(j, "downloads").value_or(0);
  m.likes = optInt(j, "likes").value_or(0);
  if (const auto modified = optText(j, "lastModified")) {
    const QDateTime t = QDateTime::fromString(*modified, Qt::ISODateWithMs);
    // A date that cannot be parsed leaves the field unset, which timeAgo reports as unknown.
    if (t.isValid()) m.lastModified = t;
  }
  if (auto tags = j.find("tags"); tags != j.end() && tags->is_array()) {
    for (const auto& t : *tags) {
      if (m.tags.size() >= kMaxTags) break;
      if (t.is_string()) m.tags << QString::fromStdString(t.get<std::string>());
    }
  }
  if (auto siblings = j.find("siblings"); siblings != j.end() && siblings->is_array()) {
    for (const auto& s : *siblings) {
      if (m.files.size() >= kMaxSiblings) break;
      // Entries that are not objects are passed over, but an object with a bad field throws and
      // takes the whole model with it.
      if (s.is_object()) m.files << HFFile::fromJson(s);
    }
  }
  m.pipelineTag = optText(j, "pipeline_tag");
  return m;
}

// Drops the decimal only for exact multiples: 2000 gives "2k", 1500 gives "1.5k" and 2040 gives
// "2.0k".
QString HFModel::formatCount(qint64 n) {
  auto scaled = [](qint64 value, double unit, const char* suffix) {
    const double q = double(value) / unit;
    const QString number = q == std::floor(q) ? QString::number(qint64(q)) : QString::number(q, 'f', 1);
    return number + QLatin1String(suffix);
  };
  if (n >= 1000000) return scaled(n, 1000000.0, "m");
  if (n >= 1000) return scaled(n, 1000.0, "k");
  return QString::number(n);
}

// Each unit is a whole-number division, tried from the largest down. 45 days are 1 month, 365 days
// are still 12 months, and 400 days are 1 year. A date after `now` gives negative numbers, fails
// each test and reads as just now.
QString HFModel::timeAgo(const QDateTime& now) const {
  const auto& l = AppLocalizations::current();
  if (!lastModified) return l.hubAgeUnknown();
  const qint64 seconds = lastModified->secsTo(now);
  const qint64 days = seconds / 86400;
  const qint64 hours = seconds / 3600;
  const qint64 minutes = seconds / 60;
  if (days >= 366) return l.hubAgeYears(days / 365, countForm(days / 365));
  if (days >= 31) return l.hubAgeMonths(days / 30, countForm(days / 30));
  if (days >= 1) return l.hubAgeDays(days, countForm(days));
  if (hours >= 1) return l.hubAgeHours(hours, countForm(hours));
  if (minutes >= 1) return l.hubAgeMinutes(minutes, countForm(minutes));
  return l.hubAgeJustNow();
}

// Tags have to equal one of the words, whereas the pipeline tag only needs to contain "vision" or
// be "image-text-to-text".
bool HFModel::isVision() const {
  for (const auto& t : tags) {
    const QString lower = t.toLower();
    if (lower == QLatin1String("vision") || lower == QLatin1String("image-text-to-text") ||
        lower == QLatin1String("visual"))
      return true;
  }
  if (!pipelineTag) return false;
  const QString p = pipelineTag->toLower();
  return p.contains(QLatin1String("vision")) || p == QLatin1String("image-text-to-text");
}

QList<HFFile> HFModel::ggufFiles() const {
  QList<HFFile> out;
  for (const auto& f : files)
    if (f.isGGUF()) out << f;
  return out;
}

// Weights match by suffix in any folder, but the named files are compared with the whole path, so
// "sub/config.json" is left out.
QList<HFFile> HFModel::mlxFiles() const {
  static const QStringList named = {
      QStringLiteral("config.json"),           QStringLiteral("tokenizer.json"),
      QStringLiteral("tokenizer_config.json"), QStringLiteral("special_tokens_map.json"),
      QStringLiteral("tokenizer.model"),       QStringLiteral("model.safetensors.index.json")};
  QList<HFFile> out;
  for (const auto& f : files) {
    const QString lower = f.fileName.toLower();
    if (lower.endsWith(QLatin1String(".safetensors")) || named.contains(lower)) out << f;
  }
  return out;
}

// Files whose size the hub did not give count as 0, so the sum can be lower than the real total.
qint64 HFModel::mlxTotalSize() const {
  qint64 total = 0;
  for (const auto& f : mlxFiles()) total += f.size;
  return total;
}

// Needs both weights and a top-level config.json; a record that came without its file list gives
// false.
bool HFModel::isMlxModel() const {
  bool weights = false;
  bool config = false;
  for (const auto& f : files) {
    weights = weights || f.isSafetensors();
    config = config || f.fileName.toLower() == QLatin1String("config.json");
  }
  return weights && config;
}

// ---- the client ------------------------------------------------------------------------

bool HuggingFaceApi::isValidModelId(const QString& id) {
  // Requires an owner and a name around one slash, each starting with a letter or digit, so
  // "gpt2", "a/b/c" and "../x" are refused.
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$"));
  return id.size() <= 256 && re.match(id).hasMatch();
}

QList<QPair<QByteArray, QByteArray>> HuggingFaceApi::buildHeaders() {
  QList<QPair<QByteArray, QByteArray>> headers{{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
  if (const auto token = storedHubToken())
    headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token->toUtf8()});
  return headers;
}

QList<QPair<QString, QString>> HuggingFaceApi::searchParameters(const std::optional<QString>& author,
                                                                const QString& filter, int offset,
                                                                const std::optional<QString>& query,
                                                                const QString& sort) {
  const bool hasQuery = query && !query->isEmpty();
  const bool all = filter == QLatin1String("all");
  QString sortValue = sort;
  // "trending" is sent only with a search text and the filter "all"; any other combination sorts
  // by downloads.
  if (sort == QLatin1String("trending") && (!hasQuery || !all)) sortValue = QStringLiteral("downloads");
  // Values are plain text here, since hubCall does the encoding; encoding them here too would do
  // it twice.
  QList<QPair<QString, QString>> p{{QStringLiteral("sort"), sortValue},
                                   {QStringLiteral("direction"), QStringLiteral("-1")},
                                   {QStringLiteral("limit"), QString::number(kPageSize)},
                                   {QStringLiteral("skip"), QString::number(std::max(0, offset))},
                                   {QStringLiteral("full"), QStringLiteral("true")}};
  if (hasQuery) p.append({QStringLiteral("search"), *query});
  if (!all) p.append({QStringLiteral("filter"), filter});
  if (author && !author->isEmpty()) p.append({QStringLiteral("author"), *author});
  return p;
}

namespace {
// The hub's answer to `path` with `params`; the token goes in through hubGet's hop rule.
QCoro::Task<HubReply> hubCall(QString path, QList<QPair<QString, QString>> params, qint64 cap) {
  // `path` has to arrive already encoded, unlike `params`: a search for "llama 3" is sent as
  // search=llama%203.
  QStringList query;
  for (const auto& [k, v] : params) query << encodedParam(k) + u'=' + encodedParam(v);
  const QString text = ModelHub::baseUrl() + path + (query.isEmpty() ? QString() : u'?' + query.join(u'&'));
  HubGetOptions options;
  options.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
  options.token = storedHubToken();
  options.maxBody = cap;
  auto get = hubGet(QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode), std::move(options));
  co_return co_await std::move(get);
}
}  // namespace

QCoro::Task<HFSearchResult> HuggingFaceApi::searchModels(std::optional<QString> author, QString filter, int offset,
                                                         std::optional<QString> query, QString sort) {
  auto call =
      hubCall(QStringLiteral("/api/models"), searchParameters(author, filter, offset, query, sort), kMaxSearchBody);
  const HubReply r = co_await std::move(call);
  // The order of these checks decides the exception. An error without an HTTP status is a
  // transport failure, then any status but 200 is a refusal by the hub, and an error that came
  // along with a 200 is a transport failure again.
  if (!r.error.isEmpty() && r.status == 0) transportFailure(r);
  if (r.status != 200) throw HFApiException(AppLocalizations::current().hubSearchFailed(r.reason), r.status);
  if (!r.error.isEmpty()) transportFailure(r);
  const json page = parseBody(r.body);
  if (!page.is_array())
    throw std::runtime_error(AppLocalizations::current().hubBadAnswer(QStringLiteral("not a list")).toStdString());
  HFSearchResult out;
  int seen = 0;
  for (const auto& item : page) {
    // Counts each item, usable or not, so the limit bounds the work as well as the result.
    if (++seen > kMaxModelsPerPage) break;
    if (!item.is_object()) continue;
    // One odd record costs only itself, not the whole page.
    try {
      out.models << HFModel::fromJson(item);
    } catch (const HFRecordError&) {
      ++out.skipped;
    }
  }
  // Skipped records count as well; otherwise a full page with one bad record would look like the
  // last page.
  out.hasMore = out.models.size() + out.skipped >= kPageSize;
  co_return out;
}

QCoro::Task<HFModel> HuggingFaceApi::getModelInfo(QString id) {
  if (!isValidModelId(id)) throw std::invalid_argument(AppLocalizations::current().hubBadModelId(id).toStdString());
  // The two halves are encoded separately so that the slash between them stays a path separator.
  const QString path =
      QStringLiteral("/api/models/") + encodedParam(id.section(u'/', 0, 0)) + u'/' + encodedParam(id.section(u'/', 1));
  auto call = hubCall(path, {{QStringLiteral("blobs"), QStringLiteral("true")}}, kMaxRecordBody);
  const HubReply r = co_await std::move(call);
  if (!r.error.isEmpty() && r.status == 0) transportFailure(r);
  const auto& l = AppLocalizations::current();
  // 401 and 404 get their own messages and must be tested before the general check for anything
  // but 200.
  if (r.status == 401) throw HFApiException(l.hubAuthRequired(), r.status);
  if (r.status == 404) throw HFApiException(l.hubModelNotFound(id), r.status);
  if (r.status != 200) throw HFApiException(l.hubModelInfoFailed(r.reason), r.status);
  if (!r.error.isEmpty()) transportFailure(r);
  const json record = parseBody(r.body);
  if (!record.is_object()) throw std::runtime_error(l.hubBadAnswer(QStringLiteral("not an object")).toStdString());
  // HFRecordError is not caught here, so one malformed file entry fails the whole request.
  co_return HFModel::fromJson(record);
}

// An unknown size or device counts as a good fit, so missing data raises no warning. With 8192 MB
// of memory, 4 GiB is a ratio of 0.5 and fits, 5 GiB is 0.625 and tight, and 7 GiB is 0.875 and
// too large. A ratio on a boundary falls into the stricter class.
MemoryFitness memoryFitness(qint64 bytes, const std::optional<DeviceCapabilities>& device) {
  if (bytes <= 0 || !device) return MemoryFitness::goodFit;
  const double total = double(device->totalMemoryMB) * 1048576.0;
  if (total <= 0) return MemoryFitness::goodFit;
  const double ratio = double(bytes) / total;
  if (ratio < 0.6) return MemoryFitness::goodFit;
  if (ratio < 0.85) return MemoryFitness::memoryTight;
  return MemoryFitness::tooLarge;
}

}  // namespace corvelle::app
