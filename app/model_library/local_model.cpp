/*
 * Converts model records to and from JSON and answers per-format questions about them. Reading
 * goes through small helpers that treat a missing key and a null alike and throw through bad() on
 * a wrong type, so fromJson yields a complete record or none at all. Writing mirrors it: toJson
 * emits null for an absent value, which the helpers read back as absent. The per-format lookups
 * consult the record's main format first and its list of variants second. The remaining functions
 * turn enums, sizes and times into text.
 */
#include "model_library/local_model.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// Being noreturn, it lets callers dereference a checked pointer or end without a return right
// after calling it.
[[noreturn]] void bad(const char* key) {
  throw std::runtime_error(std::string("LocalModel: bad or missing field '") + key + "'");
}

QString qs(const json& v) { return QString::fromStdString(v.get<std::string>()); }

// Returns a pointer into j, valid only while j lives and is not modified. Null stands for both a
// missing key and an explicit JSON null, so every reader built on this treats the two the same.
const json* present(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

QString requiredText(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v || !v->is_string()) bad(key);
  return qs(*v);
}

std::optional<QString> optText(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad(key);
  return qs(*v);
}

// The fallback applies only to a missing or null key; a stored empty string is kept as it is.
QString text(const json& j, const char* key, const QString& fallback) { return optText(j, key).value_or(fallback); }

// Keeps "not stated" apart from false, which hasMtpDrafter needs; flag() folds the two together.
std::optional<bool> optBool(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) bad(key);
  return v->get<bool>();
}

bool flag(const json& j, const char* key, bool fallback = false) { return optBool(j, key).value_or(fallback); }

// Strict about the JSON type: 4096 passes, but 4096.0 is a floating-point value and throws.
// optTruncated is the tolerant counterpart.
std::optional<qint64> optInt(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) bad(key);
  return v->get<qint64>();
}

// Any number, cut to an integer.
std::optional<qint64> optTruncated(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<qint64>();
  // The cast drops the fraction toward zero, so 7.9 becomes 7.
  if (v->is_number()) return static_cast<qint64>(v->get<double>());
  bad(key);
}

// An empty array gives an empty list, not the fallback; only a missing or null key gives the
// fallback. One element that is not a string rejects the whole record.
QStringList textList(const json& j, const char* key, const QStringList& fallback) {
  const json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_array()) bad(key);
  QStringList out;
  for (const auto& e : *v) {
    if (!e.is_string()) bad(key);
    out << qs(e);
  }
  return out;
}

// Lenient about the name but not the type: an unknown format name reads as Gguf, while a number or
// object throws.
ModelFormat lenientFormat(const json& v, const char* key) {
  if (!v.is_string()) bad(key);
  return modelFormatFromName(qs(v)).value_or(ModelFormat::Gguf);
}

json optJson(const std::optional<QString>& v) { return v ? json(v->toStdString()) : json(nullptr); }
json list(const QStringList& l) {
  json a = json::array();
  for (const auto& s : l) a.push_back(s.toStdString());
  return a;
}

}  // namespace

QString modelKindName(ModelKind kind) {
  return kind == ModelKind::Image ? QStringLiteral("image") : QStringLiteral("text");
}

QString downloadTaskStatusName(DownloadTaskStatus status) {
  // Indexed by the enum's value, so the order here must match DownloadTaskStatus, and a status
  // added there needs its name added at the same position.
  static const char* names[] = {"undefined", "enqueued", "running", "complete", "failed", "canceled", "paused"};
  return QString::fromLatin1(names[static_cast<int>(status)]);
}

QString modelFormatDisplayName(ModelFormat format) {
  switch (format) {
    case ModelFormat::Gguf:
      return QStringLiteral("GGUF");
    case ModelFormat::Tflite:
      return QStringLiteral("TFLite");
    case ModelFormat::Mlx:
      return QStringLiteral("MLX");
    case ModelFormat::Litertlm:
      return QStringLiteral("LiteRT-LM");
    case ModelFormat::Sdgguf:
      return QStringLiteral("SD-GGUF");
    case ModelFormat::Prism:
      return QStringLiteral("PrismML");
  }
  // Reached only by a value outside the cases above. With no default in the switch, compilers can
  // warn when a new format has no name here.
  return QString();
}

QString modelFileExtension(ModelFormat format) {
  switch (format) {
    case ModelFormat::Tflite:
      return QStringLiteral("tflite");
    case ModelFormat::Mlx:
      return QStringLiteral("mlx");
    case ModelFormat::Litertlm:
      return QStringLiteral("litertlm");
    // A format added to the enum lands here and gets "gguf" unless it is given its own case.
    default:
      return QStringLiteral("gguf");
  }
}

// The text carries no UTC offset. fromJson's ISO parse takes such text as local time, so writing
// and reading agree as long as the machine's time zone is the same.
QString isoLocalDateTime(const QDateTime& t) {
  return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", 1048576 gives "1.0 MB" and 1610612736
// gives "1.50 GB", while 1048575, one byte short of a MiB, gives "1024.0 KB".
QString formatByteSize(qint64 bytes) {
  if (bytes < 1048576) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (bytes >= 1073741824) return QString::number(bytes / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
  return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

FormatVariant FormatVariant::fromJson(const json& j) {
  if (!j.is_object()) bad("formatVariants");
  FormatVariant v;
  v.url = requiredText(j, "url");
  // A fractional size is accepted and cut here, unlike the record's own sizeBytes, which must be
  // an integer. A missing size still throws.
  const auto size = optTruncated(j, "sizeBytes");
  if (!size) bad("sizeBytes");
  v.sizeBytes = *size;
  v.quantization = optText(j, "quantization");
  v.backend = optText(j, "backend");
  return v;
}

// Absent optional fields are left out instead of written as null; fromJson reads both the same
// way.
json FormatVariant::toJson() const {
  json j = json::object();
  j["url"] = url.toStdString();
  j["sizeBytes"] = sizeBytes;
  if (quantization) j["quantization"] = quantization->toStdString();
  if (backend) j["backend"] = backend->toStdString();
  return j;
}

// Fields are filled into a default-constructed record, so any optional key that is absent leaves
// or restores the default declared in the struct. An exception from any step discards the partly
// filled record.
LocalModel LocalModel::fromJson(const json& j) {
  if (!j.is_object()) throw std::runtime_error("LocalModel: not a JSON object");
  LocalModel m;
  m.id = requiredText(j, "id");
  m.name = requiredText(j, "name");
  m.description = requiredText(j, "description");
  {
    const json* v = present(j, "sizeBytes");
    if (!v || !v->is_number_integer()) bad("sizeBytes");
    m.sizeBytes = v->get<qint64>();
  }
  m.quantization = requiredText(j, "quantization");
  m.downloadUrl = requiredText(j, "downloadUrl");
  m.filePath = optText(j, "filePath");
  m.isDownloaded = flag(j, "isDownloaded");
  if (const json* v = present(j, "downloadedAt")) {
    if (!v->is_string()) bad("downloadedAt");
    QDateTime t = QDateTime::fromString(qs(*v), Qt::ISODateWithMs);
    // Unlike a bad download status, a date that does not parse rejects the record.
    if (!t.isValid()) bad("downloadedAt");
    m.downloadedAt = t;
  }
  // Passing the field's current value as the fallback keeps the struct's initializer, "Unknown",
  // as the one place where the default is written. specialization and supportedTasks do the same.
  m.license = text(j, "license", m.license);
  m.licenseUrl = text(j, "licenseUrl", QString());
  m.requiresAttribution = flag(j, "requiresAttribution");
  m.taskId = optText(j, "taskId");
  m.downloadProgress = static_cast<int>(optInt(j, "downloadProgress").value_or(0));
  if (const json* v = present(j, "downloadStatus")) {
    // A status of another type or out of range reads as none, never as a failure.
    if (v->is_number_integer()) {
      const auto i = v->get<qint64>();
      if (i >= 0 && i <= 6) m.downloadStatus = static_cast<DownloadTaskStatus>(i);
    }
  }
  m.capabilities = textList(j, "capabilities", {});
  m.strengths = textList(j, "strengths", {});
  m.weaknesses = textList(j, "weaknesses", {});
  m.specialization = text(j, "specialization", m.specialization);
  m.modelFamily = text(j, "modelFamily", QString());
  m.parameterCount = text(j, "parameterCount", QString());
  m.contextLength = optInt(j, "contextLength");
  m.isMultimodal = flag(j, "isMultimodal");
  m.isReasoningModel = flag(j, "isReasoningModel");
  m.supportedTasks = textList(j, "supportedTasks", m.supportedTasks);
  m.bestFor = text(j, "bestFor", QString());
  m.huggingFaceUrl = optText(j, "huggingFaceUrl");
  m.desktopOnly = flag(j, "desktopOnly");
  m.releaseYear = static_cast<int>(optInt(j, "releaseYear").value_or(0));
  if (const json* v = present(j, "modelFormat")) m.modelFormat = lenientFormat(*v, "modelFormat");
  if (const json* v = present(j, "formatVariants")) {
    if (!v->is_object()) bad("formatVariants");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // An unknown key reads as Gguf, so two different keys can land on the same format. The
      // search below then overwrites the earlier entry in place: the later value wins, the first
      // position stays, and each format occurs once in the list.
      const ModelFormat f = modelFormatFromName(QString::fromStdString(it.key())).value_or(ModelFormat::Gguf);
      FormatVariant variant;
      if (it.value().is_string()) {
        // No size is known in this form, so sizeBytes stays 0 and sizeForFormat returns 0 for this
        // variant, not nullopt.
        variant.url = qs(it.value());  // the older stored form: a bare URL or repository id
      } else {
        variant = FormatVariant::fromJson(it.value());
      }
      auto existing =
          std::find_if(m.formatVariants.begin(), m.formatVariants.end(), [f](const auto& p) { return p.first == f; });
      if (existing != m.formatVariants.end()) {
        existing->second = variant;
      } else {
        m.formatVariants.emplace_back(f, variant);
      }
    }
  }
  m.modelFamilyId = optText(j, "modelFamilyId");
  if (const json* v = present(j, "selectedFormat")) m.selectedFormat = lenientFormat(*v, "selectedFormat");
  m.supportsVision = flag(j, "supportsVision");
  m.supportsAudio = flag(j, "supportsAudio");
  m.mmprojUrl = optText(j, "mmprojUrl");
  m.mmprojSizeBytes = optInt(j, "mmprojSizeBytes");
  m.supportsMtp = flag(j, "supportsMtp");
  m.requiresHfTerms = flag(j, "requiresHfTerms");
  m.hfTermsUrl = optText(j, "hfTermsUrl");
  m.hasMtpDrafter = optBool(j, "hasMtpDrafter");
  m.defaultSystemPrompt = optText(j, "defaultSystemPrompt");
  if (const json* v = present(j, "defaultFewShotMessages")) {
    if (!v->is_array()) bad("defaultFewShotMessages");
    for (const auto& e : *v) {
      if (!e.is_object()) bad("defaultFewShotMessages");
      FewShotMessage msg;
      // A message is an ordered list of key and value pairs, and ordered_json hands them over in
      // the order they were stored.
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!it.value().is_string()) bad("defaultFewShotMessages");
        msg.emplace_back(QString::fromStdString(it.key()), qs(it.value()));
      }
      m.defaultFewShotMessages.push_back(std::move(msg));
    }
  }
  if (const json* v = present(j, "defaultInferenceParams")) {
    if (!v->is_object()) bad("defaultInferenceParams");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_number()) bad("defaultInferenceParams");
      // Integers are widened to double here, so a parameter stored as 40 is written back as 40.0.
      m.defaultInferenceParams.emplace_back(QString::fromStdString(it.key()), it.value().get<double>());
    }
  }
  m.isFirstParty = flag(j, "isFirstParty");
  if (const json* v = present(j, "kind")) {
    if (!v->is_string()) bad("kind");
    // Any string other than "image" reads as a text model; only a value that is not a string
    // throws.
    m.kind = qs(*v) == QLatin1String("image") ? ModelKind::Image : ModelKind::Text;
  }
  m.primaryBackend = optText(j, "primaryBackend");
  m.minRamMB = optTruncated(j, "minRamMB");
  return m;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. moeArch and mergesUrl are not written, so a record carrying either no longer
// compares equal after a round trip. A new stored field needs a line both here and in fromJson.
json LocalModel::toJson() const {
  json j = json::object();
  j["id"] = id.toStdString();
  j["name"] = name.toStdString();
  j["description"] = description.toStdString();
  j["sizeBytes"] = sizeBytes;
  j["quantization"] = quantization.toStdString();
  j["downloadUrl"] = downloadUrl.toStdString();
  j["filePath"] = optJson(filePath);
  j["isDownloaded"] = isDownloaded;
  j["downloadedAt"] = downloadedAt ? json(isoLocalDateTime(*downloadedAt).toStdString()) : json(nullptr);
  j["license"] = license.toStdString();
  j["licenseUrl"] = licenseUrl.toStdString();
  j["requiresAttribution"] = requiresAttribution;
  j["taskId"] = optJson(taskId);
  j["downloadProgress"] = downloadProgress;
  // Stored as the enum's number, which is why fromJson accepts only 0 to 6 and why existing values
  // must not be renumbered.
  j["downloadStatus"] = downloadStatus ? json(static_cast<int>(*downloadStatus)) : json(nullptr);
  j["capabilities"] = list(capabilities);
  j["strengths"] = list(strengths);
  j["weaknesses"] = list(weaknesses);
  j["specialization"] = specialization.toStdString();
  j["modelFamily"] = modelFamily.toStdString();
  j["parameterCount"] = parameterCount.toStdString();
  j["contextLength"] = contextLength ? json(*contextLength) : json(nullptr);
  j["isMultimodal"] = isMultimodal;
  j["isReasoningModel"] = isReasoningModel;
  j["supportedTasks"] = list(supportedTasks);
  j["bestFor"] = bestFor.toStdString();
  j["huggingFaceUrl"] = optJson(huggingFaceUrl);
  j["desktopOnly"] = desktopOnly;
  j["releaseYear"] = releaseYear;
  j["modelFormat"] = modelFormatName(modelFormat).toStdString();
  json variants = json::object();
  // Keyed by format name, so the object can hold one entry per format; fromJson builds the list
  // with that same uniqueness.
  for (const auto& [f, v] : formatVariants) variants[modelFormatName(f).toStdString()] = v.toJson();
  j["formatVariants"] = variants;
  j["modelFamilyId"] = optJson(modelFamilyId);
  j["selectedFormat"] = selectedFormat ? json(modelFormatName(*selectedFormat).toStdString()) : json(nullptr);
  j["supportsVision"] = supportsVision;
  j["supportsAudio"] = supportsAudio;
  j["mmprojUrl"] = optJson(mmprojUrl);
  j["mmprojSizeBytes"] = mmprojSizeBytes ? json(*mmprojSizeBytes) : json(nullptr);
  j["supportsMtp"] = supportsMtp;
  j["requiresHfTerms"] = requiresHfTerms;
  j["hfTermsUrl"] = optJson(hfTermsUrl);
  j["hasMtpDrafter"] = hasMtpDrafter ? json(*hasMtpDrafter) : json(nullptr);
  j["defaultSystemPrompt"] = optJson(defaultSystemPrompt);
  json shots = json::array();
  for (const auto& msg : defaultFewShotMessages) {
    json o = json::object();
    for (const auto& [k, v] : msg) o[k.toStdString()] = v.toStdString();
    shots.push_back(o);
  }
  j["defaultFewShotMessages"] = shots;
  json params = json::object();
  for (const auto& [k, v] : defaultInferenceParams) params[k.toStdString()] = v;
  j["defaultInferenceParams"] = params;
  j["isFirstParty"] = isFirstParty;
  j["kind"] = modelKindName(kind).toStdString();
  j["primaryBackend"] = optJson(primaryBackend);
  j["minRamMB"] = minRamMB ? json(*minRamMB) : json(nullptr);
  return j;
}

// An unset change means "keep", so this can replace an optional field but cannot clear it: once
// taskId is set, no change passed here makes it empty again. Plain values can be reset, since
// downloadProgress holding 0 is a set optional and is applied.
LocalModel LocalModel::copyWith(const LocalModelChanges& c) const {
  LocalModel m = *this;
  if (c.filePath) m.filePath = c.filePath;
  if (c.isDownloaded) m.isDownloaded = *c.isDownloaded;
  if (c.downloadedAt) m.downloadedAt = c.downloadedAt;
  if (c.taskId) m.taskId = c.taskId;
  if (c.downloadProgress) m.downloadProgress = *c.downloadProgress;
  if (c.downloadStatus) m.downloadStatus = c.downloadStatus;
  if (c.selectedFormat) m.selectedFormat = c.selectedFormat;
  if (c.hasMtpDrafter) m.hasMtpDrafter = c.hasMtpDrafter;
  return m;
}

// The pointer refers into formatVariants and is valid only while this record lives and that list
// is unchanged. The main format is found only if it is also listed as a variant, so the lookups
// below test it separately.
const FormatVariant* LocalModel::variant(ModelFormat format) const {
  for (const auto& [f, v] : formatVariants) {
    if (f == format) return &v;
  }
  return nullptr;
}

// The main format's own size wins over a variant listed under the same format. nullopt means the
// model does not offer the format.
std::optional<qint64> LocalModel::sizeForFormat(ModelFormat format) const {
  if (format == modelFormat) return sizeBytes;
  if (const auto* v = variant(format)) return v->sizeBytes;
  return std::nullopt;
}

// nullopt has two meanings here: the format is not offered, or it is offered with no backend
// recorded.
std::optional<QString> LocalModel::backendForFormat(ModelFormat format) const {
  if (format == modelFormat) return primaryBackend;
  if (const auto* v = variant(format)) return v->backend;
  return std::nullopt;
}

std::optional<QString> LocalModel::urlForFormat(ModelFormat format) const {
  if (format == modelFormat) return downloadUrl;
  if (const auto* v = variant(format)) return v->url;
  return std::nullopt;
}

// Never reports absence, unlike its siblings: a variant without a quantization, or a format not
// offered, gets the main format's value.
QString LocalModel::quantizationForFormat(ModelFormat format) const {
  if (format == modelFormat) return quantization;
  if (const auto* v = variant(format); v && v->quantization) return *v->quantization;
  return quantization;
}

QList<ModelFormat> LocalModel::availableFormats() const {
  QList<ModelFormat> out{modelFormat};
  for (const auto& [f, v] : formatVariants) {
    // The main format may be listed among the variants too. With main Gguf and variants Gguf and
    // Mlx, the result is Gguf, Mlx.
    if (!out.contains(f)) out << f;
  }
  return out;
}

// Shows the main format's size even when selectedFormat names another; sizeForFormat gives the
// size for a chosen one.
QString LocalModel::sizeFormatted() const { return formatByteSize(sizeBytes); }

}  // namespace corvelle::app
