/*
 * Stores a BenchmarkResult as JSON, reads it back, and names its runtime. Reading goes through
 * three layers: lookup finds a key, the "Of" functions check type and range, and the req and opt
 * functions decide what a missing key means. toJson and fromJson share their key names only by
 * spelling, so a field added or renamed in one must be changed in the other. A bad field throws
 * std::invalid_argument with its key, and no half-filled result is returned.
 */
#include "benchmarks/benchmark_result.h"

#include <QLocale>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

// The enum's numeric value is the index, so this order must follow the order of the enumerators.
// The names are also stored in saved results; after a rename, old entries would no longer be
// recognised.
constexpr std::array<const char*, 5> kRuntimeNames = {"gguf", "litert", "mlx", "ollama", "cloud"};

[[noreturn]] void fail(const char* key, const char* what) {
  throw std::invalid_argument(std::string("benchmark result: ") + key + " " + what);
}

// Gives null only for an absent key; a key holding a JSON null is found and returned. The pointer
// is into the given object and must not outlive it.
const json* lookup(const json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

const json& required(const json& o, const char* key) {
  const json* v = lookup(o, key);
  if (!v) fail(key, "is missing");
  return *v;
}

QString textOf(const json& v, const char* key) {
  if (!v.is_string()) fail(key, "is not text");
  return QString::fromStdString(v.get_ref<const std::string&>());
}

int intOf(const json& v, const char* key) {
  // A number written with a fraction is refused even when it is whole, such as 3.0.
  if (!v.is_number_integer()) fail(key, "is not an integer");
  // A stored figure beyond the field's range is refused rather than wrapped.
  if (v.is_number_unsigned()) {
    // Large unsigned values are compared before any conversion, as a signed type could turn them
    // negative. 3000000000 exceeds 2147483647 and is refused.
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())) fail(key, "is out of range");
    return int(v.get<std::uint64_t>());
  }
  // Signed values come here, which after parsing means the negative ones; -3000000000 fails the
  // lower bound.
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) fail(key, "is out of range");
  return int(n);
}

double realOf(const json& v, const char* key) {
  // Integers are accepted too, so a speed stored as 12 reads as 12.0.
  if (!v.is_number()) fail(key, "is not a number");
  return v.get<double>();
}

bool boolOf(const json& v, const char* key) {
  if (!v.is_boolean()) fail(key, "is not true or false");
  return v.get<bool>();
}

QString reqText(const json& o, const char* key) { return textOf(required(o, key), key); }
int reqInt(const json& o, const char* key) { return intOf(required(o, key), key); }
double reqReal(const json& o, const char* key) { return realOf(required(o, key), key); }
bool reqBool(const json& o, const char* key) { return boolOf(required(o, key), key); }

// The fallback covers an absent key only. A value of the wrong type, null included, still fails,
// and the same holds for the three functions after this one.
QString optText(const json& o, const char* key, const QString& fallback) {
  const json* v = lookup(o, key);
  return v ? textOf(*v, key) : fallback;
}
int optInt(const json& o, const char* key, int fallback) {
  const json* v = lookup(o, key);
  return v ? intOf(*v, key) : fallback;
}
double optReal(const json& o, const char* key, double fallback) {
  const json* v = lookup(o, key);
  return v ? realOf(*v, key) : fallback;
}
bool optBool(const json& o, const char* key, bool fallback) {
  const json* v = lookup(o, key);
  return v ? boolOf(*v, key) : fallback;
}

std::string utf8(const QString& s) { return s.toStdString(); }

// The text has local clock time to the millisecond and no zone offset, so fromJson takes it as
// local time in the zone in force when it is read.
QString isoLocal(const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

}  // namespace

QString benchmarkRuntimeTypeName(BenchmarkRuntimeType type) {
  // The checked access throws std::out_of_range for an enum value without a name, where plain
  // indexing would read past the array.
  return QString::fromLatin1(kRuntimeNames.at(std::size_t(type)));
}

QString benchmarkRuntimeTypeText(BenchmarkRuntimeType type) {
  return QStringLiteral("BenchmarkRuntimeType.") + benchmarkRuntimeTypeName(type);
}

// Matching is exact and case-sensitive. An unknown name falls back to gguf and does not fail, so
// the result can still be loaded.
BenchmarkRuntimeType benchmarkRuntimeTypeFromName(const QString& name) {
  for (std::size_t i = 0; i < kRuntimeNames.size(); ++i)
    if (name == QLatin1String(kRuntimeNames[i])) return BenchmarkRuntimeType(i);
  return BenchmarkRuntimeType::gguf;
}

json BenchmarkResult::toJson() const {
  json o = json::object();
  o["modelId"] = utf8(modelId);
  o["modelName"] = utf8(modelName);
  o["modelSize"] = utf8(modelSize);
  o["modelParams"] = utf8(modelParams);
  o["promptTokens"] = promptTokens;
  o["generationTokens"] = generationTokens;
  o["parallelPrompts"] = parallelPrompts;
  o["repetitions"] = repetitions;
  o["contextSize"] = contextSize;
  o["batchSize"] = batchSize;
  o["ubatchSize"] = ubatchSize;
  o["cpuThreads"] = cpuThreads;
  o["gpuLayers"] = gpuLayers;
  o["flashAttention"] = flashAttention;
  o["promptProcessingSpeed"] = promptProcessingSpeed;
  o["tokenGenerationSpeed"] = tokenGenerationSpeed;
  o["totalTimeMs"] = totalTimeMs;
  o["peakMemoryMB"] = peakMemoryMB;
  o["totalMemoryMB"] = totalMemoryMB;
  o["deviceModel"] = utf8(deviceModel);
  o["cpuCores"] = cpuCores;
  o["architecture"] = utf8(architecture);
  o["timestamp"] = utf8(isoLocal(timestamp));
  o["id"] = utf8(id);
  o["runtimeType"] = utf8(benchmarkRuntimeTypeName(runtimeType));
  o["ttftMs"] = ttftMs;
  o["promptSpeedStdDev"] = promptSpeedStdDev;
  o["genSpeedStdDev"] = genSpeedStdDev;
  o["isStandard"] = isStandard;
  // An unset score or provider leaves its key out; fromJson turns the missing key back into an
  // unset value.
  if (qualityScore) o["qualityScore"] = *qualityScore;
  if (providerName) o["providerName"] = utf8(*providerName);
  o["chipset"] = utf8(chipset);
  o["gpuName"] = utf8(gpuName);
  o["osVersion"] = utf8(osVersion);
  o["quantization"] = utf8(quantization);
  o["modelFileSizeMB"] = modelFileSizeMB;
  o["backend"] = utf8(backend);
  o["speculativeDecoding"] = speculativeDecoding;
  o["runtimeVersion"] = utf8(runtimeVersion);
  o["kvCacheType"] = utf8(kvCacheType);
  o["isDebugBuild"] = isDebugBuild;
  o["thermalAtStart"] = utf8(thermalAtStart);
  return o;
}

// The keys up to "id" are required, except that the runtime and everything after it have defaults.
// A new field should be read with an opt function, or results saved without it stop loading.
BenchmarkResult BenchmarkResult::fromJson(const json& o) {
  if (!o.is_object()) throw std::invalid_argument("benchmark result: not an object");
  BenchmarkResult r;
  r.modelId = reqText(o, "modelId");
  r.modelName = reqText(o, "modelName");
  r.modelSize = reqText(o, "modelSize");
  r.modelParams = reqText(o, "modelParams");
  r.promptTokens = reqInt(o, "promptTokens");
  r.generationTokens = reqInt(o, "generationTokens");
  r.parallelPrompts = reqInt(o, "parallelPrompts");
  r.repetitions = reqInt(o, "repetitions");
  r.contextSize = reqInt(o, "contextSize");
  r.batchSize = reqInt(o, "batchSize");
  r.ubatchSize = reqInt(o, "ubatchSize");
  r.cpuThreads = reqInt(o, "cpuThreads");
  r.gpuLayers = reqInt(o, "gpuLayers");
  r.flashAttention = reqBool(o, "flashAttention");
  r.promptProcessingSpeed = reqReal(o, "promptProcessingSpeed");
  r.tokenGenerationSpeed = reqReal(o, "tokenGenerationSpeed");
  r.totalTimeMs = reqInt(o, "totalTimeMs");
  r.peakMemoryMB = reqInt(o, "peakMemoryMB");
  r.totalMemoryMB = reqInt(o, "totalMemoryMB");
  r.deviceModel = reqText(o, "deviceModel");
  r.cpuCores = reqInt(o, "cpuCores");
  r.architecture = reqText(o, "architecture");
  const QString stamp = reqText(o, "timestamp");
  // The ISO format also accepts a "Z" or an offset. Without one the text is taken as local time,
  // which is what toJson writes.
  r.timestamp = QDateTime::fromString(stamp, Qt::ISODateWithMs);
  // Qt reports an unreadable date through an invalid value and not an exception, so it has to be
  // tested here.
  if (!r.timestamp.isValid()) fail("timestamp", "is not an ISO 8601 date and time");
  r.timestamp = r.timestamp.toLocalTime();
  r.id = reqText(o, "id");
  const json* type = lookup(o, "runtimeType");
  // More lenient than the other fields: a missing type, one that is not text and an unknown name
  // all end as gguf.
  r.runtimeType = type && type->is_string() ? benchmarkRuntimeTypeFromName(textOf(*type, "runtimeType"))
                                            : BenchmarkRuntimeType::gguf;
  r.ttftMs = optInt(o, "ttftMs", 0);
  r.promptSpeedStdDev = optReal(o, "promptSpeedStdDev", 0.0);
  r.genSpeedStdDev = optReal(o, "genSpeedStdDev", 0.0);
  // A stored result without this key counts as custom, since nothing shows that it used the
  // standard settings.
  r.isStandard = optBool(o, "isStandard", false);
  // Null is accepted as "no score" here, and likewise for the provider below, whereas the opt
  // functions would reject it.
  if (const json* q = lookup(o, "qualityScore"); q && !q->is_null()) r.qualityScore = realOf(*q, "qualityScore");
  if (const json* p = lookup(o, "providerName"); p && !p->is_null()) r.providerName = textOf(*p, "providerName");
  r.chipset = optText(o, "chipset", QStringLiteral("unknown"));
  r.gpuName = optText(o, "gpuName", QStringLiteral("unknown"));
  r.osVersion = optText(o, "osVersion", QString());
  r.quantization = optText(o, "quantization", QStringLiteral("unknown"));
  r.modelFileSizeMB = optInt(o, "modelFileSizeMB", 0);
  r.backend = optText(o, "backend", QStringLiteral("cpu"));
  r.speculativeDecoding = optBool(o, "speculativeDecoding", false);
  r.runtimeVersion = optText(o, "runtimeVersion", QString());
  r.kvCacheType = optText(o, "kvCacheType", QStringLiteral("unknown"));
  r.isDebugBuild = optBool(o, "isDebugBuild", false);
  r.thermalAtStart = optText(o, "thermalAtStart", QStringLiteral("unknown"));
  return r;
}

// Zero stands for no measurement, which is also what fromJson fills in for a missing key. 1234 ms
// reads "1.23s", with the unit included, so callers add none.
QString BenchmarkResult::ttftFormatted() const {
  if (ttftMs == 0) return QStringLiteral("—");
  return QString::number(ttftMs / 1000.0, 'f', 2) + QLatin1Char('s');
}

// Works on a copy and leaves this result as it was. Passing an empty optional removes an existing
// score.
BenchmarkResult BenchmarkResult::withQualityScore(std::optional<double> score) const {
  BenchmarkResult r = *this;
  r.qualityScore = score;
  return r;
}

}  // namespace corvelle::app
