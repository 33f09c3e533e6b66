/*
 * Turns model formats into their stored names and back, and decides which format a model is loaded
 * as. Both name lookups share one table indexed by the enum's value, and load resolution falls
 * back on the path's look when nothing stronger decides.
 */
#include "local_inference/model_format.h"

#include <QDir>
#include <QFileInfo>

namespace corvelle::app {

namespace {
// Entry i names the format with value i, so a new format needs the same position here as in the
// enum.
constexpr const char* kNames[] = {"gguf", "tflite", "mlx", "litertlm", "sdgguf", "prism"};
}

QString modelFormatName(ModelFormat format) {
  const int i = static_cast<int>(format);
  if (i < 0 || i >= int(std::size(kNames))) return QStringLiteral("gguf");
  return QString::fromLatin1(kNames[i]);
}

std::optional<ModelFormat> modelFormatFromName(const QString& name) {
  for (int i = 0; i < int(std::size(kNames)); ++i) {
    if (name == QLatin1String(kNames[i])) return static_cast<ModelFormat>(i);
  }
  return std::nullopt;
}

QString modelFormatText(ModelFormat format) { return QStringLiteral("ModelFormat.") + modelFormatName(format); }

ModelFormat inferModelFormat(const QString& path) {
  const QString lower = path.toLower();
  if (lower.endsWith(QLatin1String(".tflite"))) return ModelFormat::Tflite;
  if (lower.endsWith(QLatin1String(".litertlm"))) return ModelFormat::Litertlm;
  const QFileInfo info(path);
  // The two suffix tests above come first, so a directory named "x.tflite" stays Tflite even with
  // a config.json inside.
  if (info.isDir() && QFileInfo::exists(QDir(path).filePath(QStringLiteral("config.json")))) return ModelFormat::Mlx;
  if (lower.endsWith(QLatin1String(".mlx")) || lower.contains(QLatin1String(".safetensors"))) return ModelFormat::Mlx;
  return ModelFormat::Gguf;
}

ModelFormat resolveLoadFormat(const QString& path, std::optional<ModelFormat> recordFormat,
                              std::optional<ModelFormat> explicitFormat) {
  if (explicitFormat) return *explicitFormat;
  // The path alone never yields Prism, so the record has to say it; an empty record simply
  // compares unequal.
  if (recordFormat == ModelFormat::Prism) return ModelFormat::Prism;
  return inferModelFormat(path);
}

}  // namespace corvelle::app
