/*
 * Turns the models a user can chat with into picker rows and puts a chosen row into effect. Plain
 * builders make rows from the lists they are given; the ModelPicker coroutines fetch those lists
 * from the model library, the cloud provider manager and the active server profile. A row carries
 * its choice in its id string, so the id builders, parseModelRowId and resolveActiveRow must agree
 * on one format. loadAllModels gathers the local and cloud rows, while a server's rows come later
 * from fetchOnlineRows. Applying a choice writes the shared session state and the preferences,
 * which loadAllModels reads back.
 */
#include "chat_store/model_picker.h"
#include "l10n/desktop_texts.h"

#include "app_services/wake_lock_guard.h"
#include "chat_session/session_state.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "model_library/local_model_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/ollama_server_api.h"
#include "servers/openai_compatible_client.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>
#include <QFileInfo>

namespace corvelle::app {

// Units are powers of 1024. Below 10 MB one decimal is kept, so that small files stay
// distinguishable: 5767168 bytes give "5.5", while 734003200 bytes give "700".
QString pickerSizeText(qint64 bytes) {
  const auto& l = AppLocalizations::current();
  // A small model in GB would read "0.00 GB": under a GB the size is given in MB.
  if (bytes >= 1073741824LL) return l.serversPickerSizeGb(QString::number(double(bytes) / 1073741824.0, 'f', 2));
  return desktop_texts::chatStorePickerSizeMb(
      QString::number(double(bytes) / 1048576.0, 'f', bytes >= 10485760LL ? 0 : 1));
}

using platform::Preferences;

namespace {

// Green marks the model in use. Indigo and teal are the local and online colours handed to the
// family lookup, and they are also used directly where a row has no family.
const QColor kCurrentGreen(0x38, 0x8E, 0x3C);
const QColor kLocalIndigo(0x28, 0x35, 0x93);
const QColor kOnlineTeal(0x00, 0x69, 0x5C);

// A format without an entry is shown in capitals, so a new format still gets a readable badge
// before it is added to the table.
QString formatBadge(const QString& format) {
  static const QHash<QString, QString> labels{{"gguf", "GGUF"},       {"tflite", "TFLite"}, {"mlx", "MLX"},
                                              {"litertlm", "LiteRT"}, {"sdgguf", "SD"},     {"prism", "Prism"}};
  return labels.value(format, format.toUpper());
}

// Without a saved id nothing matches. Without a saved format the id alone decides, so any format
// of that model counts. The format is compared by its effective name, the same string
// loadLocalAfterSelection stores.
bool matchesSaved(const LocalModel& m, const std::optional<QString>& savedId,
                  const std::optional<QString>& savedFormat) {
  return savedId && m.id == *savedId && (!savedFormat || effectiveFormatName(m) == *savedFormat);
}

Preferences& prefs() { return Preferences::instance(); }

}  // namespace

// An id outside the known five still yields an action row, but with an empty label, so a new
// action id needs its own branch here and an entry in the parser's table.
ModelRow actionRow(const QString& id) {
  using namespace model_row_ids;
  const auto& texts = AppLocalizations::current();
  ModelRow row;
  row.id = id;
  if (id == kManageLocal)
    row.label = texts.serversPickerDownloadMore();
  else if (id == kConfigureCloud)
    row.label = texts.serversPickerConfigureCloud();
  else if (id == kConfigureOnline)
    row.label = texts.serversPickerConfigureOnline();
  else if (id == kAddCompat)
    row.label = texts.serversPickerEnterModelName();
  else if (id == kAddOllama)
    row.label = texts.serversPickerAddOllamaModel();
  row.isAction = true;
  return row;
}

// Works by elimination, and the order of the tests matters. Imported and cloud ids also contain
// "::", so they must be recognised before the general local case. What is left without any "::" is
// a server's model name: "llama3:8b" has only a single colon and stays Online, with the whole
// string as both model id and display name.
ParsedModelRowId parseModelRowId(const QString& id) {
  using namespace model_row_ids;
  ParsedModelRowId p;
  p.modelId = id;
  p.displayName = id;
  static const QHash<QString, ModelRowKind> special{{kManageLocal, ModelRowKind::ManageLocal},
                                                    {kConfigureCloud, ModelRowKind::ConfigureCloud},
                                                    {kConfigureOnline, ModelRowKind::ConfigureOnline},
                                                    {kAddCompat, ModelRowKind::AddCompat},
                                                    {kAddOllama, ModelRowKind::AddOllama}};
  if (special.contains(id)) {
    p.kind = special.value(id);
    return p;
  }
  if (id.startsWith(QLatin1String("imported::"))) {
    p.kind = ModelRowKind::Imported;
    // Skips the 10 characters of "imported::" and takes the rest unsplit, so a path that itself
    // contains "::" comes through whole.
    p.modelId = id.mid(10);
    p.displayName = p.modelId;
    return p;
  }
  const QStringList parts = id.split(QStringLiteral("::"));
  if (id.startsWith(QLatin1String("cloud::"))) {
    p.kind = ModelRowKind::Cloud;
    // "cloud::m1::Model One" gives model id "m1" and name "Model One". With the name part absent,
    // as in "cloud::m1", the model id serves as the name.
    p.modelId = parts.size() > 1 ? parts[1] : id;
    p.displayName = parts.size() > 2 ? parts[2] : p.modelId;
    return p;
  }
  if (id.contains(QLatin1String("::"))) {
    p.kind = ModelRowKind::Local;
    // "m1::Model One::gguf" gives id "m1", name "Model One" and format "gguf". The parts are taken
    // by position, so neither the id nor the name may contain "::" itself. The format stays unset
    // when there is no third part, and the later lookup then accepts any format.
    p.modelId = parts[0];
    p.displayName = parts.size() > 1 ? parts[1] : p.modelId;
    if (parts.size() > 2) p.format = parts[2];
    return p;
  }
  p.kind = ModelRowKind::Online;
  return p;
}

// The display name is part of the id, so the same model under another name is a different row.
// Code that looks a row up by id must build it with the same name.
QString cloudRowId(const QString& modelId, const QString& displayName) {
  return QStringLiteral("cloud::") + modelId + QStringLiteral("::") + displayName;
}

QString localRowId(const QString& modelId, const QString& name, const QString& formatName) {
  return modelId + QStringLiteral("::") + name + QStringLiteral("::") + formatName;
}

QString importedRowId(const QString& filePath) { return QStringLiteral("imported::") + filePath; }

// The loaded file is recognised by an exact comparison of path strings; two spellings of the same
// path do not match. No action row is added here, because loadLocal merges these rows into a list
// that already has one.
QList<ModelRow> buildImportedRows(const QList<GGUFMetadata>& imported, const std::optional<QString>& loadedPath) {
  QList<ModelRow> rows;
  for (const auto& m : imported) {
    ModelRow row;
    row.label = importedModelName(m);
    row.id = importedRowId(m.filePath);
    row.subtitle = pickerSizeText(m.sizeBytes);
    row.formatLabel = QStringLiteral("GGUF");
    row.color = loadedPath && *loadedPath == m.filePath ? kCurrentGreen : kLocalIndigo;
    rows << row;
  }
  return rows;
}

QString effectiveFormatName(const LocalModel& model) {
  return modelFormatName(model.selectedFormat.value_or(model.modelFormat));
}

// Mode 1 is on-device and mode 3 is cloud; any other value is treated as an online server. Each
// branch returns an empty row when its choice is missing and does not fall through to another
// mode, so a model left over from one mode is not shown as active in another.
ActiveRow resolveActiveRow(const ActiveRowInputs& in) {
  ActiveRow row;
  if (in.mode == 1) {
    if (!in.savedLocalId) return row;
    for (const auto& m : in.downloaded) {
      // The first match wins, which matters when no format was saved and the library holds the
      // model in several. A saved model that is no longer downloaded leaves the row empty.
      if (matchesSaved(m, in.savedLocalId, in.savedLocalFormat)) {
        row.id = localRowId(m.id, m.name, effectiveFormatName(m));
        row.label = m.name;
        break;
      }
    }
    return row;
  }
  if (in.mode == 3) {
    if (!in.cloudProviderActive || !in.cloudModelId) return row;
    // The label starts as the bare model id and is replaced by the provider's name for it. The row
    // id must use that same name, because buildCloudRows builds its ids from it; a model the
    // provider does not list gets its id in both places.
    QString label = *in.cloudModelId;
    for (const auto& m : in.cloudKnownModels)
      if (m.id == *in.cloudModelId) {
        label = m.name;
        break;
      }
    row.id = cloudRowId(*in.cloudModelId, label);
    row.label = label;
    return row;
  }
  if (in.currentModelName && !in.currentModelName->isEmpty()) {
    row.id = *in.currentModelName;
    // Without a display name the tag is cut off at the first colon, so "llama3:8b" is labelled
    // "llama3", as onlineModelRow does for the list.
    row.label =
        in.currentModelDisplayName ? *in.currentModelDisplayName : in.currentModelName->section(QLatin1Char(':'), 0, 0);
  }
  return row;
}

// Produces one row per downloaded model, followed by the download action. loadedName holds a model
// id, not a display name, and is compared with the id alone.
QList<ModelRow> buildLocalRows(const QList<LocalModel>& downloaded, const std::optional<QString>& savedId,
                               const std::optional<QString>& savedFormat, const std::optional<QString>& loadedName) {
  QList<ModelRow> rows;
  for (const auto& m : downloaded) {
    const QString format = effectiveFormatName(m);
    ModelRow row;
    row.label = m.name;
    row.id = localRowId(m.id, m.name, format);
    row.subtitle = pickerSizeText(m.sizeBytes);
    row.formatLabel = formatBadge(format);
    row.isReasoning = m.isReasoningModel;
    row.supportsVision = m.isMultimodal;
    row.isGpu =
        m.id.toLower().contains(QLatin1String("arm/gpu")) || m.name.toLower().contains(QLatin1String("arm/gpu"));
    // Either reason is enough: the model is the saved choice or it sits in the engine. These can
    // be two different models, and then both rows are green. A current row gets no family icon.
    const bool current = matchesSaved(m, savedId, savedFormat) || (loadedName && m.id == *loadedName);
    if (current) {
      row.color = kCurrentGreen;
    } else {
      row.icon = ModelFamilyIcons::markFor(m.modelFamily);
      row.color = ModelFamilyIcons::bgColorFor(m.modelFamily, kLocalIndigo);
    }
    rows << row;
  }
  // Must remain the last row: loadLocal inserts the imported files just before the end of this
  // list.
  rows << actionRow(model_row_ids::kManageLocal);
  return rows;
}

// The icon and colour come from the provider, not from the single model, so the rows of one
// provider look alike. An empty model list still leaves the configure action.
QList<ModelRow> buildCloudRows(const QString& providerId, const QList<CloudModel>& models) {
  QList<ModelRow> rows;
  for (const auto& m : models) {
    ModelRow row;
    row.label = m.name;
    row.id = cloudRowId(m.id, m.name);
    row.supportsVision = m.supportsVision;
    row.color = ModelFamilyIcons::bgColorForProvider(providerId);
    row.icon = ModelFamilyIcons::markForProvider(providerId);
    rows << row;
  }
  rows << actionRow(model_row_ids::kConfigureCloud);
  return rows;
}

// Only the label loses the tag. The id keeps the full name, since applyOnline stores it as the
// current model. Names whose family is not recognised get the Ollama mark, including those from an
// OpenAI-compatible server.
ModelRow onlineModelRow(const QString& name, bool vision) {
  ModelRow row;
  row.label = name.section(QLatin1Char(':'), 0, 0);
  row.id = name;
  row.supportsVision = vision;
  const QString family = ModelFamilyIcons::inferOnlineFamily(name);
  if (!family.isEmpty()) {
    row.icon = ModelFamilyIcons::markFor(family);
    row.color = ModelFamilyIcons::bgColorFor(family, kOnlineTeal);
  } else {
    row.icon = ModelFamilyIcons::markFor(QStringLiteral("ollama"));
    row.color = kOnlineTeal;
  }
  return row;
}

bool isDefaultOnlineHost(const std::optional<QString>& host) {
  if (!host || host->isEmpty()) return true;
  QString h = host->trimmed().toLower();
  if (h.endsWith(QLatin1Char('/'))) h.chop(1);
  return h == QLatin1String("http://localhost:11434") || h == QLatin1String("localhost:11434");
}

// The rows are built inside the try block, so an error at any step, including reading the imported
// files, drops what was gathered and leaves just the download action. The caller gets a usable
// list rather than an exception.
QCoro::Task<QList<ModelRow>> ModelPicker::loadLocal() {
  try {
    auto init = LocalModelManager::instance().initialize();
    co_await std::move(init);
    const auto savedId = prefs().getString(QStringLiteral("selected_local_model_id"));
    const auto savedFormat = prefs().getString(QStringLiteral("selected_local_model_format"));
    const auto& loaded = LocalInference::instance();
    const std::optional<QString> loadedName = loaded.isModelLoaded() ? loaded.loadedModelId() : std::nullopt;
    QList<ModelRow> rows =
        buildLocalRows(LocalModelManager::instance().downloadedTextModels(), savedId, savedFormat, loadedName);
    // The imported files stand before the library's own action row.
    auto& imported = CustomModelManager::instance();
    imported.initialize();
    const std::optional<QString> loadedPath =
        loaded.isModelLoaded() ? std::optional<QString>(loaded.loadedModelPath()) : std::nullopt;
    const QList<ModelRow> importedRows = buildImportedRows(imported.customModels(), loadedPath);
    // The insert position is recomputed each time, which keeps the imported files in order. With
    // [A, B, action] and imports X and Y, X goes to index 2 and Y to index 3, giving [A, B, X, Y,
    // action].
    for (qsizetype i = 0; i < importedRows.size(); ++i) rows.insert(rows.size() - 1, importedRows[i]);
    co_return rows;
  } catch (const std::exception& e) {
    qWarning().noquote() << "model picker: local models unavailable -" << e.what();
  }
  co_return QList<ModelRow>{actionRow(model_row_ids::kManageLocal)};
}

// Offers models only when a provider is active and, unless its key is optional, a non-empty key is
// stored. Otherwise, or on an error, the list is just the configure action.
QCoro::Task<QList<ModelRow>> ModelPicker::loadCloud() {
  try {
    auto& manager = CloudProviderManager::instance();
    manager.initialize();
    auto* provider = manager.activeProvider();
    if (!provider) co_return QList<ModelRow>{actionRow(model_row_ids::kConfigureCloud)};
    if (!provider->isKeyOptional()) {
      const auto key = manager.getApiKey(provider->providerId());
      if (!key || key->isEmpty()) co_return QList<ModelRow>{actionRow(model_row_ids::kConfigureCloud)};
    }
    co_return buildCloudRows(provider->providerId(), provider->getKnownModels());
  } catch (const std::exception& e) {
    qWarning().noquote() << "model picker: cloud models unavailable -" << e.what();
  }
  co_return QList<ModelRow>{actionRow(model_row_ids::kConfigureCloud)};
}

// The active row is resolved in its own try block, so a failure there costs only the active id and
// label and the lists are still loaded. The server is not asked for its models here: onlineLoading
// tells the caller that fetchOnlineRows has yet to supply them.
QCoro::Task<ModelSelectorData> ModelPicker::loadAllModels() {
  ModelSelectorData data;
  try {
    ActiveRowInputs in;
    in.mode = prefs().getInt(QStringLiteral("inference_mode"), 0);
    in.savedLocalId = prefs().getString(QStringLiteral("selected_local_model_id"));
    in.savedLocalFormat = prefs().getString(QStringLiteral("selected_local_model_format"));
    in.currentModelName = session().currentModelName;
    in.currentModelDisplayName = session().currentModelDisplayName;
    // Only the sources the current mode needs are read. Without a saved id resolveActiveRow
    // returns an empty row anyway, so the library is not initialised for it.
    if (in.mode == 1 && in.savedLocalId) {
      auto init = LocalModelManager::instance().initialize();
      co_await std::move(init);
      in.downloaded = LocalModelManager::instance().downloadedTextModels();
    } else if (in.mode == 3) {
      auto& manager = CloudProviderManager::instance();
      manager.initialize();
      if (auto* provider = manager.activeProvider()) {
        in.cloudProviderActive = true;
        in.cloudModelId = manager.getSelectedModel(provider->providerId());
        if (!in.cloudModelId) in.cloudModelId = prefs().getString(QStringLiteral("cloud_model"));
        in.cloudKnownModels = provider->getKnownModels();
      }
    }
    const ActiveRow active = resolveActiveRow(in);
    data.activeId = active.id;
    data.activeLabel = active.label;
  } catch (const std::exception&) {
    data.activeId.reset();
    data.activeLabel.reset();
  }
  // QCoro tasks start running when called, so both loads are under way before the first is
  // awaited. Each handles its own standard exceptions.
  auto local = loadLocal();
  auto cloud = loadCloud();
  data.localRows = co_await std::move(local);
  data.cloudRows = co_await std::move(cloud);
  std::optional<OllamaProfile> profile;
  try {
    profile = OllamaProfileManager::getActiveProfile();
  } catch (const std::exception&) {
  }
  if (profile && !profile->host.isEmpty()) {
    data.onlineLoading = true;
  } else {
    data.onlineRows = {actionRow(model_row_ids::kConfigureOnline)};
  }
  co_return data;
}

// Ends in one of three ways: the configure action alone when no host is set, the server's models
// followed by an "add" action, or no rows and an error text. A profile that cannot be read counts
// as no profile.
QCoro::Task<OnlineRowsResult> ModelPicker::fetchOnlineRows() {
  OnlineRowsResult result;
  std::optional<OllamaProfile> profile;
  try {
    profile = OllamaProfileManager::getActiveProfile();
  } catch (const std::exception&) {
  }
  if (!profile || profile->host.isEmpty()) {
    result.rows = {actionRow(model_row_ids::kConfigureOnline)};
    result.defaultHost = true;
    co_return result;
  }
  try {
    if (profile->backendType == OnlineBackendType::openaiCompatible) {
      auto fetching = OpenAICompatibleClient::fetchModels(profile->host, OllamaProfileManager::getActiveHeaders());
      const QStringList ids = co_await std::move(fetching);
      for (const QString& id : ids)
        result.rows << onlineModelRow(id, profile->supportsVision || isOnlineVisionModel(id));
      result.rows << actionRow(model_row_ids::kAddCompat);
    } else {
      const auto& host = session().ollamaHost;
      // A host set in the session takes precedence over the one in the profile, which serves when
      // the session has none.
      OllamaServerApi api(host && !host->isEmpty() ? *host : profile->host, sessionServerHeaders());
      auto listing = api.listModelNames(ollamaRequestTimeout());
      const auto models = co_await std::move(listing);
      for (const auto& m : models) {
        // The name becomes both label and id, so an empty one would make a blank row that selects
        // nothing.
        if (m.name.isEmpty()) continue;
        result.rows << onlineModelRow(m.name, isOnlineVisionModel(m.name, m.families));
      }
      result.rows << actionRow(model_row_ids::kAddOllama);
    }
  } catch (const std::exception& e) {
    // Rows may already have been added when the error arrives; clearing them keeps a partial list
    // from appearing beside the error. defaultHost lets the view tell an untouched local address
    // from one the user entered.
    result.rows.clear();
    result.error = QString::fromUtf8(e.what());
    result.defaultHost = isDefaultOnlineHost(profile->host);
  }
  co_return result;
}

void ModelPicker::applyCloud(const ParsedModelRowId& parsed, const ModelSelectorData& data) {
  InferenceManager::instance().setModeSync(InferenceMode::Cloud);
  prefs().setInt(QStringLiteral("inference_mode"), 3);
  auto& s = session();
  s.currentModelName = parsed.modelId;
  s.currentModelDisplayName = parsed.displayName;
  prefs().setString(QStringLiteral("cloud_model"), parsed.modelId);
  prefs().setString(QStringLiteral("model"), parsed.modelId);
  auto& manager = CloudProviderManager::instance();
  // The choice is also stored per provider, and loadAllModels prefers that over "cloud_model".
  // With no active provider only the preferences hold it.
  if (auto active = manager.activeProviderId()) manager.setSelectedModel(*active, parsed.modelId);
  // Image support is taken from the row with the same id and name. If the given data has no such
  // row, it is assumed to be present.
  bool multimodal = true;
  const QString id = cloudRowId(parsed.modelId, parsed.displayName);
  for (const auto& row : data.cloudRows)
    if (row.id == id) multimodal = row.supportsVision;
  s.currentModelMultimodal = multimodal;
  prefs().setBool(QStringLiteral("multimodal"), multimodal);
  FirebaseAnalyticsManager::instance().logModelSelected(parsed.modelId, QStringLiteral("cloud"));
  FirebaseAnalyticsManager::instance().logDefaultModelSet(parsed.modelId);
}

void ModelPicker::applyOnline(const QString& id, const ModelSelectorData& data) {
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  prefs().setInt(QStringLiteral("inference_mode"), 0);
  auto& s = session();
  // An old display name would otherwise win over the new model name when resolveActiveRow picks
  // the label.
  s.currentModelDisplayName.reset();
  s.currentModelName = id;
  s.replyIdle = true;
  std::optional<bool> multimodal;
  for (const auto& row : data.onlineRows)
    if (row.id == id) multimodal = row.supportsVision;
  // The row's flag is preferred because fetchOnlineRows could also use the profile's setting or
  // the model families; the name alone is the fallback when the row is not in the data.
  s.currentModelMultimodal = multimodal.value_or(isOnlineVisionModel(id));
  prefs().setString(QStringLiteral("model"), id);
  prefs().setBool(QStringLiteral("multimodal"), s.currentModelMultimodal);
  s.modelLoading = false;
}

// Parameters are taken by value because the coroutine suspends and must not depend on the caller's
// strings. The loading flag and the wake lock are taken at the start, and finish() releases both
// before each return, so a new early return must call it too.
QCoro::Task<ModelPicker::LocalLoadResult> ModelPicker::loadLocalAfterSelection(QString modelId,
                                                                               std::optional<QString> format,
                                                                               QString displayName,
                                                                               LocalLoadHooks hooks) {
  LocalLoadResult result;
  result.modelName = displayName;
  auto& s = session();
  s.modelLoading = true;
  platform::detach(safeWakelockEnable(QStringLiteral("model_load")), "wake lock");
  auto finish = [&s]() {
    s.modelLoading = false;
    platform::detach(safeWakelockDisable(QStringLiteral("model_load")), "wake lock");
  };
  // The selection is only kept once the model is running: a gone or failing model
  // leaves no current model and no half-written choice.
  auto clearSelection = [&s]() {
    s.currentModelName.reset();
    s.currentModelDisplayName.reset();
    s.replyIdle = false;
  };
  std::optional<LocalModel> model;
  try {
    auto initInference = InferenceManager::instance().initialize();
    co_await std::move(initInference);
    auto initLibrary = LocalModelManager::instance().initialize();
    co_await std::move(initLibrary);
    auto& engine = LocalInference::instance();
    if (engine.isModelLoaded() && engine.loadedModelId() == modelId) {
      s.replyIdle = true;
      result.outcome = LocalLoadResult::Outcome::AlreadyLoaded;
      finish();
      co_return result;
    }
    for (const auto& m : LocalModelManager::instance().downloadedTextModels())
      if (m.id == modelId && (!format || effectiveFormatName(m) == *format)) {
        model = m;
        break;
      }
  } catch (const std::exception& e) {
    qWarning().noquote() << "model picker: cannot prepare the local load -" << e.what();
  }
  // Also reached when the preparation above threw, since model is then still empty. The caller
  // sees NotFound in both cases, and the exception text goes to the log only.
  if (!model) {
    clearSelection();
    result.outcome = LocalLoadResult::Outcome::NotFound;
    result.error = AppLocalizations::current().serversPickerNoLongerDownloaded(displayName);
    finish();
    co_return result;
  }
  result.modelName = model->name;
  if (hooks.onStatus) hooks.onStatus(AppLocalizations::current().serversPickerInitializing());
  try {
    const ModelFormat loadFormat = model->selectedFormat.value_or(model->modelFormat);
    InferenceConfig config = InferenceManager::instance().config();
    // config is a copy, so this affects only the coming load. A projector path left from another
    // model must not be passed on; only a GGUF model with a projector of its own gets one set
    // again.
    config.mmprojPath.reset();
    if (loadFormat == ModelFormat::Gguf && model->mmprojUrl)
      config.mmprojPath = LocalModelManager::instance().resolveMmprojPath(*model);
    // Caught below, so a library entry without a file ends as Failed with this text as the error.
    if (!model->filePath) throw std::runtime_error("the model has no file");
    LocalInference::instance().setKvRestoreChatIdAfterLoad(s.currentChatUuid);
    LoadModelOptions options;
    options.format = loadFormat;
    options.downloadedAt = model->downloadedAt;
    // The callback holds its own copy of onStatus and so does not refer to this coroutine's
    // variables. Empty texts are dropped, which leaves the last status line standing.
    options.onProgress = [onStatus = hooks.onStatus](ModelLoadingState, const QString& text) {
      if (onStatus && !text.isEmpty()) onStatus(text);
    };
    auto loading = LocalInference::instance().loadModel(*model->filePath, config, options);
    co_await std::move(loading);
    InferenceManager::instance().setModeSync(InferenceMode::Offline);
    prefs().setInt(QStringLiteral("inference_mode"), 1);
    prefs().setString(QStringLiteral("selected_local_model_id"), modelId);
    // Saves the format that was really loaded, not the one requested, which may have been unset.
    // matchesSaved can then find this exact entry when the same model is present in several
    // formats.
    prefs().setString(QStringLiteral("selected_local_model_format"), modelFormatName(loadFormat));
    prefs().setString(QStringLiteral("model"), modelId);
    prefs().setBool(QStringLiteral("multimodal"), false);
    // An imported file chosen before no longer names the model.
    prefs().remove(QStringLiteral("selected_custom_model_name"));
    prefs().remove(QStringLiteral("selected_custom_model_path"));
    s.currentModelName = modelId;
    s.currentModelDisplayName = displayName;
    s.currentModelMultimodal = false;
    // Only a chat that does not exist yet takes the default; an open chat keeps its current
    // thinking setting.
    if (!s.currentChatUuid) s.chatThinkingEnabled = defaultThinkingEnabled();
    s.replyIdle = true;
    FirebaseAnalyticsManager::instance().logModelSelected(model->name, QStringLiteral("offline"));
    result.outcome = LocalLoadResult::Outcome::Loaded;
  } catch (const std::exception& e) {
    clearSelection();
    result.outcome = LocalLoadResult::Outcome::Failed;
    result.error = QString::fromUtf8(e.what());
  }
  finish();
  co_return result;
}

// Unlike loadLocalAfterSelection, a missing file or a failed load leaves the session's current
// model name in place. The two early returns come before the loading flag and the wake lock are
// taken, so they have nothing to release.
QCoro::Task<ModelPicker::LocalLoadResult> ModelPicker::loadImported(QString filePath) {
  LocalLoadResult result;
  auto& s = session();
  auto& imported = CustomModelManager::instance();
  imported.initialize();
  std::optional<GGUFMetadata> meta;
  for (const auto& m : imported.customModels())
    if (m.filePath == filePath) meta = m;
  if (!meta) {
    result.outcome = LocalLoadResult::Outcome::NotFound;
    result.error = AppLocalizations::current().serversPickerNoLongerDownloaded(QFileInfo(filePath).fileName());
    co_return result;
  }
  const QString name = importedModelName(*meta);
  result.modelName = name;
  auto& engine = LocalInference::instance();
  // The engine may still hold this file after the user moved to a cloud or online model. Checking
  // the mode as well sends that case through the full load, which sets the mode and the
  // preferences again.
  if (engine.isModelLoaded() && engine.loadedModelPath() == filePath &&
      InferenceManager::instance().config().mode == InferenceMode::Offline) {
    result.outcome = LocalLoadResult::Outcome::AlreadyLoaded;
    co_return result;
  }
  s.modelLoading = true;
  platform::detach(safeWakelockEnable(QStringLiteral("model_load")), "wake lock");
  try {
    auto init = InferenceManager::instance().initialize();
    co_await std::move(init);
    InferenceConfig config = InferenceManager::instance().config();
    config.mmprojPath.reset();
    auto loading = engine.loadModel(filePath, config);
    co_await std::move(loading);
    InferenceManager::instance().setModeSync(InferenceMode::Offline);
    prefs().setInt(QStringLiteral("inference_mode"), static_cast<int>(InferenceMode::Offline));
    prefs().setString(QStringLiteral("selected_custom_model_path"), filePath);
    prefs().setString(QStringLiteral("selected_custom_model_name"), meta->fileName);
    prefs().setString(QStringLiteral("model"), meta->fileName);
    prefs().setBool(QStringLiteral("multimodal"), false);
    s.currentModelName = meta->fileName;
    s.currentModelDisplayName = name;
    s.currentModelMultimodal = false;
    s.replyIdle = true;
    FirebaseAnalyticsManager::instance().logCustomModelLoaded(meta->fileName);
    result.outcome = LocalLoadResult::Outcome::Loaded;
  } catch (const std::exception& e) {
    result.outcome = LocalLoadResult::Outcome::Failed;
    result.error = QString::fromUtf8(e.what());
  }
  // Reached after success and after a caught failure alike, and pairs with the flag and the wake
  // lock taken before the try block.
  s.modelLoading = false;
  platform::detach(safeWakelockDisable(QStringLiteral("model_load")), "wake lock");
  co_return result;
}

}  // namespace corvelle::app
