#include "model_library/model_catalogue.h"

#include "model_library/model_hub.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelle::app {

QByteArray ModelCatalogue::document() {
  QFile f(QStringLiteral(":/corvelle/model_catalogue.json"));
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("The built-in model catalogue is missing");
  return f.readAll();
}

QList<LocalModel> ModelCatalogue::build(bool desktop) {
  static const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(document().toStdString());
  QList<LocalModel> out;
  for (const auto& e : doc.at("entries")) {
    if (e.value("_desktop", false) && !desktop) continue;
    LocalModel m = LocalModel::fromJson(e);
    if (auto it = e.find("moeArch"); it != e.end() && it->is_string())
      m.moeArch = QString::fromStdString(it->get<std::string>());
    if (auto it = e.find("mergesUrl"); it != e.end() && it->is_string())
      m.mergesUrl = ModelHub::resolve(QString::fromStdString(it->get<std::string>()));
    m.downloadUrl = ModelHub::resolve(m.downloadUrl);
    if (m.huggingFaceUrl) m.huggingFaceUrl = ModelHub::resolve(*m.huggingFaceUrl);
    if (!m.licenseUrl.isEmpty()) m.licenseUrl = ModelHub::resolve(m.licenseUrl);
    if (m.hfTermsUrl) m.hfTermsUrl = ModelHub::resolve(*m.hfTermsUrl);
    if (m.mmprojUrl) m.mmprojUrl = ModelHub::resolve(*m.mmprojUrl);
    for (auto& [format, variant] : m.formatVariants) {
      // An MLX variant names a repository; every other variant is a file.
      if (format != ModelFormat::Mlx) variant.url = ModelHub::resolve(variant.url);
    }
    out << m;
  }
  return out;
}

}  // namespace corvelle::app
