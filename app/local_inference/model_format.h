#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// The file formats an on-device model comes in. The order is the index other code
// uses; the stored form is the name.
enum class ModelFormat : int { Gguf = 0, Tflite = 1, Mlx = 2, Litertlm = 3, Sdgguf = 4, Prism = 5 };

// "gguf", "tflite", "mlx", "litertlm", "sdgguf", "prism".
QString modelFormatName(ModelFormat format);
// The format whose name equals `name`, nullopt when none does.
std::optional<ModelFormat> modelFormatFromName(const QString& name);
// "ModelFormat." followed by the name, as error texts show it.
QString modelFormatText(ModelFormat format);

// The format a path looks like. Only an existing directory holding "config.json" is
// judged by the file system; everything else by the name alone.
ModelFormat inferModelFormat(const QString& path);

// The format to load a file as: the explicit one when given, else prism when the
// downloaded record says prism, else what the path looks like.
ModelFormat resolveLoadFormat(const QString& path, std::optional<ModelFormat> recordFormat,
                              std::optional<ModelFormat> explicitFormat);

}  // namespace corvelle::app
