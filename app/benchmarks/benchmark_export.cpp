/*
 * Turns a BenchmarkResult into text and JSON for use outside the app, and filters and sorts
 * results for the history. The small export helpers fix rounding and the dash for a missing
 * figure, so the Markdown table and the card show the same numbers. benchmarkRunJson builds one
 * record, which benchmarkRunsJsonArray repeats over a list. The functions work on their arguments
 * alone and leave the given results unchanged.
 */
#include "benchmarks/benchmark_export.h"

#include <algorithm>

namespace corvelle::app {

namespace {

std::string exportUtf8(const QString& text) { return text.toStdString(); }

QString exportOneDecimal(double value) { return QString::number(value, 'f', 1); }

// Below 1 the figure counts as not measured and becomes a dash; 1536 gives "1.5".
QString exportGigabytes(int mib) { return mib < 1 ? QStringLiteral("—") : exportOneDecimal(mib / 1024.0); }

// Rounds to whole gigabytes, so 7800 MB, about 7.6, reads "8". Unlike exportGigabytes it has no
// dash: 0 reads "0".
QString exportRamGigabytes(int totalMemoryMB) { return QString::number(totalMemoryMB / 1024.0, 'f', 0); }

QString exportCloudLabel(const BenchmarkResult& result) {
  // A provider name that is present but empty is treated like an absent one, so the label is never
  // blank.
  if (result.providerName && !result.providerName->isEmpty()) return *result.providerName;
  return QStringLiteral("Cloud");
}

}  // namespace

// Judges by the figures and not by isStandard, so a result with only 2 repetitions is "custom"
// here even when the table and the card, which read the flag, call it standard.
QString benchmarkPresetId(const BenchmarkResult& result) {
  const bool standard = result.promptTokens == 512 && result.generationTokens == 128 && result.repetitions == 3;
  return standard ? QStringLiteral("standard-v1") : QStringLiteral("custom");
}

QString markdownRuntimeLabel(const BenchmarkResult& result) {
  switch (result.runtimeType) {
    case BenchmarkRuntimeType::gguf:
      return QStringLiteral("GGUF (llama.cpp)");
    case BenchmarkRuntimeType::litert:
      return QStringLiteral("LiteRT NPU");
    case BenchmarkRuntimeType::mlx:
      return QStringLiteral("MLX");
    case BenchmarkRuntimeType::ollama:
      return QStringLiteral("Ollama");
    case BenchmarkRuntimeType::cloud:
      // Cloud leaves the switch for the label below it. With no default case, a compiler can warn
      // when a new runtime has no label.
      break;
  }
  return exportCloudLabel(result);
}

// Shortens only the GGUF label; a change to any other label in markdownRuntimeLabel shows on the
// card too.
QString cardRuntimeLabel(const BenchmarkResult& result) {
  if (result.runtimeType == BenchmarkRuntimeType::gguf) return QStringLiteral("GGUF");
  return markdownRuntimeLabel(result);
}

QString historyRuntimeLabel(const BenchmarkResult& result) {
  switch (result.runtimeType) {
    case BenchmarkRuntimeType::gguf:
      return QStringLiteral("GGUF");
    case BenchmarkRuntimeType::litert:
      return QStringLiteral("LiteRT");
    case BenchmarkRuntimeType::mlx:
      return QStringLiteral("MLX");
    case BenchmarkRuntimeType::ollama:
      return QStringLiteral("Ollama");
    case BenchmarkRuntimeType::cloud:
      break;
  }
  return exportCloudLabel(result);
}

// The day is that of the local zone, so a time shortly before midnight UTC can show the next day
// further east. Month and day are padded to two digits, as in 03-07, to keep the width even.
QString benchmarkDateText(const QDateTime& time) {
  const QDate d = time.toLocalTime().date();
  return QStringLiteral("%1-%2-%3")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'));
}

QString benchmarkDateTimeText(const QDateTime& time) {
  const QTime t = time.toLocalTime().time();
  return benchmarkDateText(time) +
         QStringLiteral(" %1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// The ordered JSON type keeps keys as they are inserted, so the order of these assignments is the
// order of the output. The snake_case keys are separate from the camelCase ones of
// BenchmarkResult::toJson; renaming a key in one leaves the other as it was.
nlohmann::ordered_json benchmarkRunJson(const BenchmarkResult& r, const QString& appVersion, const QString& provenance,
                                        const QDateTime& submittedAt) {
  nlohmann::ordered_json o;
  o["schema_version"] = 3;
  o["run_id"] = exportUtf8(r.id);
  // Converting to UTC first makes the text end in "Z", so it names one instant wherever it is
  // read. The run's own timestamp is not part of the record.
  o["submitted_at"] = exportUtf8(submittedAt.toUTC().toString(Qt::ISODateWithMs));
  o["provenance"] = exportUtf8(provenance);
  o["app_version"] = exportUtf8(appVersion);
  o["preset_id"] = exportUtf8(benchmarkPresetId(r));
  o["attested"] = false;
  o["device_model"] = exportUtf8(r.deviceModel);
  // Both device keys carry the same value, as the result holds a single device text.
  o["device_name"] = exportUtf8(r.deviceModel);
  o["chipset"] = exportUtf8(r.chipset);
  o["cpu_cores"] = r.cpuCores;
  o["total_memory_mb"] = r.totalMemoryMB;
  o["architecture"] = exportUtf8(r.architecture);
  o["os_version"] = exportUtf8(r.osVersion);
  o["model_id"] = exportUtf8(r.modelId);
  o["model_name"] = exportUtf8(r.modelName);
  o["quantization"] = exportUtf8(r.quantization);
  o["model_file_size_mb"] = r.modelFileSizeMB;
  o["runtime"] = exportUtf8(benchmarkRuntimeTypeName(r.runtimeType));
  o["backend"] = exportUtf8(r.backend);
  o["speculative_decoding"] = r.speculativeDecoding;
  o["prompt_tokens"] = r.promptTokens;
  o["generation_tokens"] = r.generationTokens;
  o["repetitions"] = r.repetitions;
  o["context_size"] = r.contextSize;
  o["kv_cache_type"] = exportUtf8(r.kvCacheType);
  o["ttft_ms"] = r.ttftMs;
  o["pp_tok_s"] = r.promptProcessingSpeed;
  o["pp_stddev"] = r.promptSpeedStdDev;
  o["tg_tok_s"] = r.tokenGenerationSpeed;
  o["tg_stddev"] = r.genSpeedStdDev;
  o["peak_memory_mb"] = r.peakMemoryMB;
  o["is_debug_build"] = r.isDebugBuild;
  o["thermal_at_start"] = exportUtf8(r.thermalAtStart);
  // An unscored run has no such key at all, which keeps it apart from a score of 0.
  if (r.qualityScore) o["quality_score"] = *r.qualityScore;
  return o;
}

QString benchmarkRunsJsonArray(const QList<BenchmarkResult>& results, const QString& appVersion,
                               const QDateTime& submittedAt) {
  // Starting from an explicit array makes an empty list come out as "[]"; a default JSON value
  // would print "null". All records share the one submission time.
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : results)
    list.push_back(benchmarkRunJson(r, appVersion, QString::fromLatin1(kProvenanceVerified), submittedAt));
  return QString::fromStdString(list.dump(2));
}

QString benchmarkMarkdown(const BenchmarkResult& r) {
  // A prompt speed of 0 or less means no measurement and drops the deviation too; 12.34 with 0.5
  // reads "12.3 ± 0.5". The generation speed has no such case and is printed even at 0.
  const QString pp = r.promptProcessingSpeed > 0 ? exportOneDecimal(r.promptProcessingSpeed) + QStringLiteral(" ± ") +
                                                       exportOneDecimal(r.promptSpeedStdDev)
                                                 : QStringLiteral("—");
  const QString tg =
      exportOneDecimal(r.tokenGenerationSpeed) + QStringLiteral(" ± ") + exportOneDecimal(r.genSpeedStdDev);
  // Header, rule and row must keep the same seven columns in the same order. The empty string
  // after the row becomes a blank line, which ends the table so that the device line is not read
  // as another row.
  const QStringList lines{
      QStringLiteral("| model | runtime | test | PP (t/s) | TG (t/s) | TTFT (s) | mem (GB) |"),
      QStringLiteral("|-------|---------|------|----------|----------|----------|---------|"),
      QStringLiteral("| ") + r.modelName + QStringLiteral(" | ") + markdownRuntimeLabel(r) + QStringLiteral(" | ") +
          (r.isStandard ? QStringLiteral("std") : QStringLiteral("custom")) + QStringLiteral(" | ") + pp +
          QStringLiteral(" | ") + tg + QStringLiteral(" | ") + r.ttftFormatted() + QStringLiteral(" | ") +
          exportGigabytes(r.peakMemoryMB) + QStringLiteral(" |"),
      QString(),
      QStringLiteral("Device: ") + r.deviceModel + QStringLiteral(" · ") + exportRamGigabytes(r.totalMemoryMB) +
          QStringLiteral(" GB RAM · ") + r.architecture + QStringLiteral(" · ") + benchmarkDateText(r.timestamp),
      QStringLiteral("Generated by Corvelle benchmark"),
  };
  return lines.join(u'\n').trimmed();
}

BenchmarkCardValues benchmarkCardValues(const BenchmarkResult& r) {
  BenchmarkCardValues v;
  v.standard = r.isStandard;
  v.modelName = r.modelName;
  v.subtitle = cardRuntimeLabel(r) + QStringLiteral(" · ") + r.deviceModel + QStringLiteral(" · ") +
               exportRamGigabytes(r.totalMemoryMB) + QStringLiteral(" GB RAM");
  v.promptSpeed = r.promptProcessingSpeed > 0 ? exportOneDecimal(r.promptProcessingSpeed) + QStringLiteral(" t/s")
                                              : QStringLiteral("—");
  v.generationSpeed = exportOneDecimal(r.tokenGenerationSpeed) + QStringLiteral(" t/s");
  v.ttft = r.ttftFormatted();
  // The test is repeated here, though exportGigabytes makes it too, because the unit would
  // otherwise be appended to the dash.
  v.memory = r.peakMemoryMB < 1 ? QStringLiteral("—") : exportGigabytes(r.peakMemoryMB) + QStringLiteral(" GB");
  // A score of 0.74 becomes "74%"; without a score the field stays unset, so the card can tell it
  // from "0%".
  if (r.qualityScore) v.quality = QString::number(*r.qualityScore * 100.0, 'f', 0) + u'%';
  v.footer = QStringLiteral("PP=%1 TG=%2 Reps=%3 · ").arg(r.promptTokens).arg(r.generationTokens).arg(r.repetitions) +
             benchmarkDateText(r.timestamp);
  return v;
}

// After "all", each entry must be spelled as benchmarkRuntimeTypeName spells it, since
// passesHistoryFilter compares the two texts. A filter outside this list matches nothing.
QStringList benchmarkHistoryFilters() {
  return {QStringLiteral("all"), QStringLiteral("gguf"),   QStringLiteral("litert"),
          QStringLiteral("mlx"), QStringLiteral("ollama"), QStringLiteral("cloud")};
}

bool passesHistoryFilter(const BenchmarkResult& result, const QString& filter) {
  return filter == QStringLiteral("all") || benchmarkRuntimeTypeName(result.runtimeType) == filter;
}

QList<BenchmarkResult> newestFirst(QList<BenchmarkResult> results) {
  // Comparing with > and not >= gives the strict order the sort requires. The list was taken by
  // value, so the caller's order is untouched.
  std::stable_sort(results.begin(), results.end(),
                   [](const BenchmarkResult& a, const BenchmarkResult& b) { return a.timestamp > b.timestamp; });
  return results;
}

}  // namespace corvelle::app
