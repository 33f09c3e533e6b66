#include "model_library/custom_model_manager.h"

#include "model_library/download_engine.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_device.h"
#include "model_library/model_hub.h"

#include "app_services/secure_storage_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/model_file_check.h"
#include "local_inference/runtimes/mlx_runtime.h"
#include "telemetry/firebase_analytics_manager.h"

#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

namespace corvelle::app {

namespace {
const QString kModelsKey = QStringLiteral("custom_models");
const QString kTaskPrefix = QStringLiteral("custom_model_task_");
const QString kUrlPrefix = QStringLiteral("custom_model_url_");
const QString kTokenKey = QStringLiteral("model_hub_access_token");
const QString kLegacyTokenKey = QStringLiteral("huggingface_token");
const QString kTermsKey = QStringLiteral("custom_model_terms_accepted");

platform::Preferences& prefs() { return platform::Preferences::instance(); }

QHash<QString, std::shared_ptr<DownloadControl>>& urlControls() {
  static QHash<QString, std::shared_ptr<DownloadControl>> controls;
  return controls;
}

qint64 roundedMiB(qint64 bytes) { return std::llround(double(bytes) / 1048576.0); }
}  // namespace

std::function<qint64()> GGUFValidator::totalMemoryMB = []() { return currentModelDevice().totalMemoryMB; };

QString GGUFMetadata::sizeFormatted() const {
  const double mib = double(sizeBytes) / 1048576.0;
  if (mib >= 1024) return QString::number(mib / 1024.0, 'f', 2) + QStringLiteral(" GB");
  return QString::number(mib, 'f', 2) + QStringLiteral(" MB");
}

std::optional<qint64> GGUFValidator::deviceMaxFileSizeBytes() {
  try {
    const qint64 mb = totalMemoryMB ? totalMemoryMB() : 0;
    if (mb > 0) return mb * 1048576;
  } catch (...) {
  }
  return std::nullopt;
}

ValidationResult GGUFValidator::validate(const QString& path) {
  auto invalid = [](const QString& message) { return ValidationResult{false, message}; };
  const QFileInfo info(path);
  const AppLocalizations& l = AppLocalizations::current();
  if (!info.exists() || !info.isFile()) return invalid(l.modelLibraryFileNotFound());
  if (path.section(QLatin1Char('/'), -1).toLower().contains(QLatin1String("mmproj"))) {
    return invalid(l.modelLibraryProjectorNotModel());
  }
  const qint64 length = info.size();
  if (const auto max = deviceMaxFileSizeBytes(); max && length > *max) {
    return invalid(l.modelLibraryFileTooLarge(QString::number(double(*max) / 1073741824.0, 'f', 1)));
  }
  if (length < 10485760) return invalid(l.modelLibraryFileTooSmall());
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return invalid(l.modelLibraryFileReadError(f.errorString()));
  const QByteArray head = f.read(8);
  if (head.size() < 4) return invalid(l.modelLibraryFileIncomplete());
  if (!head.startsWith("GGUF")) return invalid(l.modelLibraryNotGguf());
  return ValidationResult{true, std::nullopt};
}

std::optional<GGUFMetadata> GGUFValidator::extractMetadata(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return std::nullopt;
  GGUFMetadata m;
  m.fileName = path.section(QLatin1Char('/'), -1);
  static const QRegularExpression quant(QStringLiteral("-(Q\\d+_[A-Z0-9_]+)\\.gguf"),
                                        QRegularExpression::CaseInsensitiveOption);
  const auto match = quant.match(m.fileName);
  m.quantization = match.hasMatch() ? match.captured(1) : QStringLiteral("Unknown");
  m.filePath = path;
  m.sizeBytes = info.size();
  m.addedAt = QDateTime::currentDateTime();
  return m;
}

QString uniqueImportName(const QString& fileName, const std::function<bool(const QString&)>& exists) {
  if (!exists(fileName)) return fileName;
  const int dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString base = dot > 0 ? fileName.left(dot) : fileName;
  const QString ext = dot > 0 ? fileName.mid(dot) : QString();
  for (int n = 2;; ++n) {
    const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
    if (!exists(candidate)) return candidate;
  }
}

bool isVolatileImportPath(const QString& path) {
  const QString p = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
  for (const char* s : {"/cache/", "/code_cache/", "/.cache/", "/tmp/"}) {
    if (p.contains(QLatin1String(s))) return true;
  }
  return false;
}

QString importFileNameForUrl(const QString& url) {
  const QUrl u(url);
  QString segment = u.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
  segment = QUrl::fromPercentEncoding(segment.toUtf8());
  segment.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString name = segment.section(QLatin1Char('/'), -1);
  static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._()+ -]"));
  static const QRegularExpression dots(QStringLiteral("\\.{2,}"));
  name.replace(unsafe, QStringLiteral("_"));
  name.replace(dots, QStringLiteral("."));
  while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' ')) || name.startsWith(QLatin1Char('-'))) {
    name.remove(0, 1);
  }
  name = name.trimmed();
  if (name.size() > 200) name = name.left(200);
  if (name.isEmpty() || name.compare(QLatin1String(".gguf"), Qt::CaseInsensitive) == 0)
    return QStringLiteral("model.gguf");
  if (!name.endsWith(QLatin1String(".gguf"), Qt::CaseInsensitive)) name += QStringLiteral(".gguf");
  return name;
}

CustomModelManager& CustomModelManager::instance() {
  static CustomModelManager m;
  return m;
}

void CustomModelManager::resetForTesting() {
  _customModels.clear();
  _unreadableCustom.clear();
  _customLoaded = false;
  for (const auto& c : urlControls()) c->cancel();
  urlControls().clear();
}

void CustomModelManager::initialize() {
  const auto stored = prefs().getString(kModelsKey);
  if (!stored) {
    _customLoaded = true;
    return;
  }
  const auto j = nlohmann::json::parse(stored->toStdString(), nullptr, false);
  if (!j.is_array()) {
    // Not a list: copied aside, then the list starts empty; without a copy nothing is saved over it.
    const QString aside = platform::keepUnreadableAside(kModelsKey, *stored, QStringLiteral("Models"));
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, kModelsKey);
    _customModels.clear();
    _unreadableCustom.clear();
    _customLoaded = !aside.isEmpty();
    return;
  }
  // One record that cannot be read hides only itself; it is written back with the next save.
  QList<GGUFMetadata> list;
  QStringList unreadable;
  for (const auto& e : j) {
    try {
      GGUFMetadata m;
      m.fileName = QString::fromStdString(e.at("fileName").get<std::string>());
      m.filePath = QString::fromStdString(e.at("filePath").get<std::string>());
      m.sizeBytes = e.at("sizeBytes").get<qint64>();
      m.quantization = QString::fromStdString(e.at("quantization").get<std::string>());
      m.addedAt = QDateTime::fromString(QString::fromStdString(e.at("addedAt").get<std::string>()), Qt::ISODateWithMs);
      if (!m.addedAt.isValid()) throw std::runtime_error("bad addedAt");
      list << m;
    } catch (const std::exception&) {
      const QString text = QString::fromStdString(e.dump());
      unreadable << text;
      platform::keepUnreadableAside(kModelsKey, text, QStringLiteral("Models"));
      platform::reportStoreProblem(platform::StoreProblem::Unreadable, kModelsKey);
    }
  }
  _customModels = list;
  _unreadableCustom = unreadable;
  _customLoaded = true;
}

void CustomModelManager::saveModels() {
  if (!_customLoaded) {
    // Saving now would write over records that were never read.
    qWarning().noquote() << "Models: the imported-model list is not loaded; not saved";
    return;
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : _customModels) {
    arr.push_back({{"fileName", m.fileName.toStdString()},
                   {"filePath", m.filePath.toStdString()},
                   {"sizeBytes", m.sizeBytes},
                   {"quantization", m.quantization.toStdString()},
                   {"addedAt", isoLocalDateTime(m.addedAt).toStdString()}});
  }
  for (const QString& text : _unreadableCustom)
    arr.push_back(nlohmann::ordered_json::parse(text.toStdString(), nullptr, false));
  prefs().setString(kModelsKey, QString::fromStdString(arr.dump()));
}

QString CustomModelManager::getCustomModelsDirectory() const {
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/custom_models");
  QDir().mkpath(dir);
  return dir;
}

namespace {

struct CopyOutcome {
  bool ok = false;
  QString error;
};

// Copies `from` to `to` through a ".part" file on a thread of its own, so that a model of
// many gigabytes never holds up the window; progress comes back on the UI thread.
QCoro::Task<CopyOutcome> copyOnWorker(QString from, QString to, std::function<void(qint64, qint64)> onProgress) {
  auto waiter = platform::awaitCallback<CopyOutcome>([from, to, onProgress](std::function<void(CopyOutcome)> finish) {
    auto* app = QCoreApplication::instance();
    std::thread([app, from, to, onProgress, finish] {
      CopyOutcome outcome;
      const QString part = to + QStringLiteral(".part");
      {
        QFile in(from);
        QFile out(part);
        if (!in.open(QIODevice::ReadOnly)) {
          outcome.error = in.errorString();
        } else if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
          outcome.error = out.errorString();
        } else {
          const qint64 total = in.size();
          qint64 copied = 0;
          qint64 reported = 0;
          QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
          while (true) {
            const qint64 n = in.read(buffer.data(), buffer.size());
            if (n < 0) {
              outcome.error = in.errorString();
              break;
            }
            if (n == 0) break;
            if (out.write(buffer.constData(), n) != n) {
              outcome.error = out.errorString();
              break;
            }
            copied += n;
            if (onProgress && (copied - reported >= 32 * 1024 * 1024 || copied == total)) {
              reported = copied;
              QMetaObject::invokeMethod(
                  app, [onProgress, copied, total] { onProgress(copied, total); }, Qt::QueuedConnection);
            }
          }
          if (outcome.error.isEmpty() && !out.flush()) outcome.error = out.errorString();
          out.close();
          if (outcome.error.isEmpty() && QFileInfo(part).size() != total)
            outcome.error = QStringLiteral("the copy is incomplete");
        }
      }
      // Synced before it takes its name, so a crash never leaves a named copy of holes.
      if (outcome.error.isEmpty()) platform::replaceFileAtomically(part, to, &outcome.error);
      outcome.ok = outcome.error.isEmpty();
      if (!outcome.ok) QFile::remove(part);
      QMetaObject::invokeMethod(
          app, [finish, outcome] { finish(outcome); }, Qt::QueuedConnection);
    }).detach();
  });
  co_return co_await waiter;
}

}  // namespace

std::optional<bool> CustomModelManager::mlxRunsHereForTesting;

std::optional<QString> CustomModelManager::mlxImportRefusal() {
  const bool runs = mlxRunsHereForTesting.value_or(MlxRuntime::isAppleSilicon());
  if (runs) return std::nullopt;
  return AppLocalizations::current().modelLibraryMlxNotHere();
}

std::function<qint64(const QString&)> CustomModelManager::freeBytes = [](const QString& folder) {
  QStorageInfo storage(folder);
  storage.refresh();
  return storage.isValid() ? storage.bytesAvailable() : qint64(-1);
};

QCoro::Task<std::optional<QString>> CustomModelManager::copyIntoAppStorage(
    QString path, std::function<void(qint64, qint64)> onProgress) {
  if (!QFileInfo::exists(path)) co_return std::nullopt;
  const QString dir = getCustomModelsDirectory();
  const qint64 size = QFileInfo(path).size();
  // A copy that fills the disk would fail late and leave the disk full: check first, with room
  // to spare for the rest of the app.
  const qint64 free = freeBytes ? freeBytes(dir) : -1;
  const qint64 needed = size + 100 * 1024 * 1024;
  if (free >= 0 && free < needed) {
    _lastImportFailure = InsufficientStorageException(needed, free).message();
    co_return std::nullopt;
  }
  const QString name = uniqueImportName(path.section(QLatin1Char('/'), -1), [&](const QString& n) {
    return QFileInfo::exists(dir + QLatin1Char('/') + n) || QFileInfo::exists(dir + QLatin1Char('/') + n + ".part");
  });
  const QString target = dir + QLatin1Char('/') + name;
  auto copying = copyOnWorker(path, target, std::move(onProgress));
  const CopyOutcome outcome = co_await std::move(copying);
  if (!outcome.ok) {
    _lastImportFailure = AppLocalizations::current().modelLibraryCopyFailed(outcome.error);
    co_return std::nullopt;
  }
  // The picked file stays where the person put it, whatever folder that is.
  co_return target;
}

QCoro::Task<bool> CustomModelManager::addCustomModel(QString path, std::function<void(qint64, qint64)> onProgress) {
  _lastImportFailure.reset();
  try {
    if (!GGUFValidator::validate(path).isValid) co_return false;
    if (isVolatileImportPath(path)) {
      auto copying = copyIntoAppStorage(path, std::move(onProgress));
      const auto copy = co_await std::move(copying);
      if (!copy) co_return false;
      path = *copy;
      if (!GGUFValidator::validate(path).isValid) co_return false;
    }
    const auto meta = GGUFValidator::extractMetadata(path);
    if (!meta) co_return false;
    for (const auto& m : _customModels) {
      if (m.filePath == meta->filePath) co_return false;
    }
    _customModels << *meta;
    saveModels();
    const auto details = extractModelDetails(meta->fileName);
    FirebaseAnalyticsManager::instance().logCustomModelImported(
        meta->fileName, roundedMiB(meta->sizeBytes), meta->quantization, details.value("architecture"),
        details.value("parameterCount"), QStringLiteral("file_picker"));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

bool CustomModelManager::removeCustomModel(const QString& filePath) {
  auto it =
      std::find_if(_customModels.begin(), _customModels.end(), [&](const auto& m) { return m.filePath == filePath; });
  if (it == _customModels.end()) return false;
  const QString name = it->fileName;
  _customModels.erase(
      std::remove_if(_customModels.begin(), _customModels.end(), [&](const auto& m) { return m.filePath == filePath; }),
      _customModels.end());
  saveModels();
  FirebaseAnalyticsManager::instance().logCustomModelRemoved(name);
  return true;
}

qint64 CustomModelManager::getTotalStorageUsed() const {
  qint64 total = 0;
  for (const auto& m : _customModels) total += m.sizeBytes;
  return total;
}

std::optional<QString> CustomModelManager::getDownloadUrl(const QString& fileName) const {
  return prefs().getString(kUrlPrefix + fileName);
}

QCoro::Task<std::optional<QString>> CustomModelManager::downloadModelFromUrlBackground(QString url, QString fileName) {
  try {
    const QUrl u(url);
    if (!u.isValid() || (u.scheme() != QLatin1String("http") && u.scheme() != QLatin1String("https")))
      co_return std::nullopt;
    // Whatever the caller passed, the name on disk is a safe one.
    const QString name = importFileNameForUrl(fileName.isEmpty() ? url : QStringLiteral("x/") + fileName);
    const QString taskId = QStringLiteral("import_%1").arg(QDateTime::currentMSecsSinceEpoch());
    prefs().setString(kTaskPrefix + name, taskId);
    prefs().setString(kUrlPrefix + name, url);
    DownloadRequest req;
    req.url = u;
    req.targetPath = getCustomModelsDirectory() + QLatin1Char('/') + name;
    req.headers = {{"Accept", "*/*"}};
    if (const auto token = getHuggingFaceToken(); token && !token->isEmpty()) req.hubToken = *token;
    req.control = std::make_shared<DownloadControl>();
    urlControls().insert(name, req.control);
    auto& manager = LocalModelManager::instance();
    req.onProgress = [&manager, taskId](int percent, qint64, qint64) {
      if (percent < 100)
        platform::detach(manager.updateDownloadProgress(taskId, percent, DownloadTaskStatus::Running),
                         "import progress");
    };
    auto run = [](DownloadRequest req, QString taskId, QString name) -> QCoro::Task<> {
      auto transfer = DownloadEngine::download(req);
      const DownloadResult r = co_await std::move(transfer);
      urlControls().remove(name);
      const DownloadTaskStatus status = r.ok()                                           ? DownloadTaskStatus::Complete
                                        : r.outcome == DownloadResult::Outcome::Canceled ? DownloadTaskStatus::Canceled
                                                                                         : DownloadTaskStatus::Failed;
      if (!r.ok()) {
        auto& mgr = LocalModelManager::instance();
        mgr.lastDownloadErrors.insert(QStringLiteral("custom_") + name,
                                      LocalModelManager::failureText(r.httpStatus, r.error, r.finalUrl.toString()));
      }
      auto update = LocalModelManager::instance().updateDownloadProgress(taskId, r.ok() ? 100 : 0, status);
      co_await std::move(update);
    };
    auto task = run(std::move(req), taskId, name);
    platform::detach(std::move(task), "imported model download");
    co_return taskId;
  } catch (...) {
    co_return std::nullopt;
  }
}

void CustomModelManager::cancelUrlDownload(const QString& fileName) {
  if (auto c = urlControls().value(fileName)) c->cancel();
}

QCoro::Task<bool> CustomModelManager::handleDownloadComplete(QString taskId, QString fileName) {
  Q_UNUSED(taskId);
  try {
    if (!_customLoaded) initialize();
    const QString path = getCustomModelsDirectory() + QLatin1Char('/') + fileName;
    if (!QFileInfo::exists(path)) co_return false;
    GGUFMetadata meta;
    if (fileName.toLower().endsWith(QLatin1String(".gguf"))) {
      const ValidationResult v = GGUFValidator::validate(path);
      if (!v.isValid) {
        FirebaseAnalyticsManager::instance().logCustomModelValidationFailed(
            v.errorMessage.value_or(QStringLiteral("Unknown error")), fileName);
        LocalModelManager::instance().lastDownloadErrors.insert(
            QStringLiteral("custom_") + fileName, v.errorMessage.value_or(QStringLiteral("Unknown error")));
        QFile::remove(path);
        co_return false;
      }
      const auto extracted = GGUFValidator::extractMetadata(path);
      if (!extracted) {
        QFile::remove(path);
        co_return false;
      }
      meta = *extracted;
    } else {
      const QString lower = fileName.toLower();
      meta.fileName = fileName;
      meta.filePath = path;
      meta.sizeBytes = QFileInfo(path).size();
      meta.quantization = lower.endsWith(QLatin1String(".tflite")) || lower.endsWith(QLatin1String(".litertlm")) ||
                                  lower.endsWith(QLatin1String(".task"))
                              ? QStringLiteral("LiteRT")
                          : lower.endsWith(QLatin1String(".safetensors")) || lower.endsWith(QLatin1String(".bin"))
                              ? QStringLiteral("MLX")
                              : QStringLiteral("Custom");
      meta.addedAt = QDateTime::currentDateTime();
    }
    _customModels.erase(std::remove_if(_customModels.begin(), _customModels.end(),
                                       [&](const auto& m) { return m.filePath == meta.filePath; }),
                        _customModels.end());
    _customModels << meta;
    saveModels();
    const auto details = extractModelDetails(meta.fileName);
    FirebaseAnalyticsManager::instance().logCustomModelImported(
        meta.fileName, roundedMiB(meta.sizeBytes), meta.quantization, details.value("architecture"),
        details.value("parameterCount"), QStringLiteral("url_download"));
    prefs().remove(kTaskPrefix + fileName);
    prefs().remove(kUrlPrefix + fileName);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QHash<QString, QString> CustomModelManager::extractModelDetails(const QString& fileName) {
  const QString lower = fileName.toLower();
  QString arch = QStringLiteral("unknown");
  for (const char* a : {"llama", "qwen", "gemma", "phi", "mistral", "deepseek", "yi", "solar", "mixtral"}) {
    if (lower.contains(QLatin1String(a))) {
      arch = QString::fromLatin1(a);
      break;
    }
  }
  static const QRegularExpression params(QStringLiteral("(\\d+\\.?\\d*)b"));
  const auto m = params.match(lower);
  return {{QStringLiteral("architecture"), arch},
          {QStringLiteral("parameterCount"), m.hasMatch() ? m.captured(0).toUpper() : QStringLiteral("unknown")}};
}

std::optional<QString> CustomModelManager::getHuggingFaceToken() const {
  if (auto t = SecureStorageManager::get(kTokenKey)) return t;
  const auto legacy = prefs().getString(kLegacyTokenKey);
  if (legacy && !legacy->isEmpty()) {
    try {
      SecureStorageManager::set(kTokenKey, legacy->trimmed());
      prefs().remove(kLegacyTokenKey);
    } catch (...) {
    }
    return legacy->trimmed();
  }
  return std::nullopt;
}

void CustomModelManager::saveHuggingFaceToken(const QString& token) {
  SecureStorageManager::set(kTokenKey, token.trimmed());
}

void CustomModelManager::deleteHuggingFaceToken() {
  SecureStorageManager::remove(kTokenKey);
  prefs().remove(kLegacyTokenKey);
}

bool CustomModelManager::hasHuggingFaceToken() const {
  const auto t = getHuggingFaceToken();
  return t && !t->isEmpty();
}

bool CustomModelManager::hasAcceptedTerms() { return prefs().getBool(kTermsKey, false); }

void CustomModelManager::acceptTerms() {
  prefs().setBool(kTermsKey, true);
  prefs().setString(QStringLiteral("custom_model_terms_accepted_date"), isoLocalDateTime(QDateTime::currentDateTime()));
}

QString importedModelName(const GGUFMetadata& model) {
  if (auto name = ggufModelName(model.filePath)) return *name;
  return QFileInfo(model.fileName).completeBaseName();
}

}  // namespace corvelle::app
