#include "model_library/mlx_model_downloader.h"

#include "model_library/custom_model_manager.h"
#include "model_library/download_engine.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"

#include "app_services/http_client.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSet>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
using json = nlohmann::json;

std::optional<qint64> positiveInt(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<qint64>();
  return v >= 1 ? std::optional<qint64>(v) : std::nullopt;
}

MlxValidationResult failed(const QString& message) {
  MlxValidationResult r;
  r.failureMessage = message;
  return r;
}
}  // namespace

MlxValidationResult MlxValidator::validate(const QString& folder) {
  try {
    const QDir dir(folder);
    if (!QFileInfo(folder).isDir()) return failed(QStringLiteral("Model directory does not exist: ") + folder);
    if (!QFileInfo::exists(dir.filePath(QStringLiteral("config.json")))) {
      return failed(QStringLiteral("Missing config.json in model directory"));
    }
    bool weights = false;
    for (const auto& name : dir.entryList(QDir::Files)) {
      if (name.toLower().endsWith(QLatin1String(".safetensors"))) weights = true;
    }
    if (!weights) return failed(QStringLiteral("No .safetensors weight files found in model directory"));
    if (!QFileInfo::exists(dir.filePath(QStringLiteral("tokenizer.json"))) &&
        !QFileInfo::exists(dir.filePath(QStringLiteral("tokenizer.model")))) {
      return failed(QStringLiteral("No tokenizer found (need tokenizer.json or tokenizer.model)"));
    }
    MlxValidationResult r;
    {
      QFile f(dir.filePath(QStringLiteral("config.json")));
      if (!f.open(QIODevice::ReadOnly)) return failed(QStringLiteral("Failed to parse config.json: cannot open"));
      json config;
      try {
        config = json::parse(f.readAll().toStdString());
      } catch (const std::exception& e) {
        return failed(QStringLiteral("Failed to parse config.json: ") + QString::fromUtf8(e.what()));
      }
      if (!config.is_object() || !config.contains("model_type") || !config["model_type"].is_string() ||
          config["model_type"].get<std::string>().empty()) {
        return failed(QStringLiteral("config.json missing \"model_type\" field"));
      }
      r.modelType = QString::fromStdString(config["model_type"].get<std::string>());
      r.vocabSize = positiveInt(config, "vocab_size");
      if (!r.vocabSize && config.contains("text_config"))
        r.vocabSize = positiveInt(config["text_config"], "vocab_size");
      if (!r.vocabSize && config.contains("language_config"))
        r.vocabSize = positiveInt(config["language_config"], "vocab_size");
      if (config.contains("quantization_config") && config["quantization_config"].is_object()) {
        const auto& q = config["quantization_config"];
        if (q.contains("bits") && q["bits"].is_number_integer()) {
          QString label = QString::number(q["bits"].get<qint64>()) + QStringLiteral("-bit");
          if (q.contains("group_size") && q["group_size"].is_number_integer()) {
            label += QStringLiteral(" (group %1)").arg(q["group_size"].get<qint64>());
          }
          r.quantizationLabel = label;
        }
      }
    }
    const QString index = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    if (QFileInfo::exists(index)) {
      QFile f(index);
      json idx;
      bool readable = f.open(QIODevice::ReadOnly);
      if (readable) {
        try {
          idx = json::parse(f.readAll().toStdString());
        } catch (...) {
          readable = false;
        }
      }
      if (readable && idx.is_object() && idx.contains("weight_map") && idx["weight_map"].is_object()) {
        QSet<QString> seen;
        for (const auto& [k, v] : idx["weight_map"].items()) {
          if (!v.is_string()) continue;
          const QString name = QString::fromStdString(v.get<std::string>());
          if (seen.contains(name)) continue;
          seen.insert(name);
          if (!QFileInfo::exists(dir.filePath(name))) {
            if (QFileInfo::exists(dir.filePath(QStringLiteral("model.safetensors")))) break;
            return failed(QStringLiteral("Missing shard file: ") + name);
          }
        }
      }
    }
    r.ok = true;
    return r;
  } catch (const std::exception& e) {
    return failed(QString::fromUtf8(e.what()));
  }
}

QCoro::Task<MlxDownloadResult> MlxModelDownloader::download(QString repo,
                                                            std::function<void(qint64, qint64)> onProgress) {
  MlxDownloadResult out;
  const QString name = repo.section(QLatin1Char('/'), -1);
  if (repo.count(QLatin1Char('/')) != 1 || name.isEmpty() || name == QLatin1String("..") ||
      name == QLatin1String(".")) {
    out.error = QStringLiteral("Not a repository id: ") + repo;
    co_return out;
  }
  const QString folder = LocalModelManager::instance().getModelsDirectory() + QStringLiteral("/mlx/") + name;
  // The file list of the repository.
  QNetworkRequest listReq(QUrl(ModelHub::baseUrl() + QStringLiteral("/api/models/") + repo));
  const auto token = CustomModelManager::instance().getHuggingFaceToken();
  if (token && !token->isEmpty()) listReq.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token->toUtf8());
  listReq.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Corvelle/1.0"));
  QNetworkReply* reply = httpClient().get(listReq);
  co_await reply;
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    out.error = QStringLiteral("Could not list %1: %2").arg(repo, reply->errorString());
    co_return out;
  }
  QStringList files;
  try {
    const auto j = json::parse(reply->readAll().toStdString());
    for (const auto& s : j.at("siblings")) files << QString::fromStdString(s.at("rfilename").get<std::string>());
  } catch (const std::exception& e) {
    out.error = QStringLiteral("Unexpected file list of %1").arg(repo);
    co_return out;
  }
  QDir().mkpath(folder);
  int done = 0;
  for (const QString& file : files) {
    // Repository files never leave the model folder.
    if (file.contains(QLatin1String("..")) || file.startsWith(QLatin1Char('/')) || file.contains(QLatin1Char('\\')))
      continue;
    const QString target = folder + QLatin1Char('/') + file;
    QDir().mkpath(QFileInfo(target).absolutePath());
    DownloadRequest req;
    req.url = QUrl(ModelHub::baseUrl() + QLatin1Char('/') + repo + QStringLiteral("/resolve/main/") + file);
    req.targetPath = target;
    if (token && !token->isEmpty()) req.hubToken = *token;
    auto one = DownloadEngine::download(req);
    const DownloadResult r = co_await std::move(one);
    if (!r.ok()) {
      QDir(folder).removeRecursively();
      out.error = r.error.isEmpty() ? QStringLiteral("Download of %1 stopped").arg(file) : r.error;
      co_return out;
    }
    ++done;
    if (onProgress) onProgress(done, files.size());
  }
  const MlxValidationResult v = MlxValidator::validate(folder);
  if (!v.ok) {
    QDir(folder).removeRecursively();
    out.error = v.failureMessage.value_or(QStringLiteral("Invalid MLX model"));
    co_return out;
  }
  out.ok = true;
  out.folder = folder;
  co_return out;
}

}  // namespace corvelle::app
