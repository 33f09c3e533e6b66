#pragma once

#include "model_library/custom_model_manager.h"
#include "model_library/local_model.h"
#include "model_library/model_family_icons.h"

#include <QColor>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

struct CloudModel;

// One row of the model picker.
struct ModelRow {
  QString label;
  QString id;
  std::optional<QString> subtitle;
  std::optional<QString> formatLabel;
  bool isReasoning = false;
  bool isGpu = false;
  bool supportsVision = false;
  bool isAction = false;
  QColor color = Qt::transparent;
  std::optional<FamilyMark> icon;
  bool operator==(const ModelRow& o) const {
    return label == o.label && id == o.id && subtitle == o.subtitle && formatLabel == o.formatLabel &&
           isReasoning == o.isReasoning && isGpu == o.isGpu && supportsVision == o.supportsVision &&
           isAction == o.isAction && color == o.color;
  }
};

namespace model_row_ids {
inline const QString kManageLocal = QStringLiteral("__manage_local_models__");
inline const QString kConfigureCloud = QStringLiteral("__configure_cloud_ai__");
inline const QString kConfigureOnline = QStringLiteral("__configure_online__");
inline const QString kAddCompat = QStringLiteral("__add_compat_model__");
inline const QString kAddOllama = QStringLiteral("__add_ollama_model__");
}  // namespace model_row_ids

ModelRow actionRow(const QString& id);

// A local model's size as the picker shows it: GB from 1 GB, else MB.
QString pickerSizeText(qint64 bytes);

// What a row id means.
enum class ModelRowKind {
  ManageLocal,
  ConfigureCloud,
  ConfigureOnline,
  AddCompat,
  AddOllama,
  Cloud,
  Local,
  Imported,
  Online
};
struct ParsedModelRowId {
  ModelRowKind kind = ModelRowKind::Online;
  QString modelId;
  QString displayName;
  std::optional<QString> format;  // local rows only
};
ParsedModelRowId parseModelRowId(const QString& id);
QString cloudRowId(const QString& modelId, const QString& displayName);
QString localRowId(const QString& modelId, const QString& name, const QString& formatName);
// An imported model file's row: its path after "imported::".
QString importedRowId(const QString& filePath);

// What the picker view shows.
struct ModelSelectorData {
  std::optional<QString> activeId;
  std::optional<QString> activeLabel;
  QList<ModelRow> localRows;
  QList<ModelRow> cloudRows;
  QList<ModelRow> onlineRows;
  bool onlineLoading = false;
  std::optional<QString> onlineError;
  bool onlineDefaultHost = false;
};

struct OnlineRowsResult {
  QList<ModelRow> rows;
  std::optional<QString> error;
  bool defaultHost = false;
};

// The inputs the "Active" row is resolved from.
struct ActiveRowInputs {
  qint64 mode = 0;
  std::optional<QString> savedLocalId;
  std::optional<QString> savedLocalFormat;
  QList<LocalModel> downloaded;
  bool cloudProviderActive = false;
  std::optional<QString> cloudModelId;  // the provider's selection, else "cloud_model"
  QList<CloudModel> cloudKnownModels;
  std::optional<QString> currentModelName;
  std::optional<QString> currentModelDisplayName;
};
struct ActiveRow {
  std::optional<QString> id;
  std::optional<QString> label;
  bool operator==(const ActiveRow&) const = default;
};
ActiveRow resolveActiveRow(const ActiveRowInputs& in);

// The format a downloaded model is used in: its selected one, else its main one.
QString effectiveFormatName(const LocalModel& model);
QList<ModelRow> buildLocalRows(const QList<LocalModel>& downloaded, const std::optional<QString>& savedId,
                               const std::optional<QString>& savedFormat, const std::optional<QString>& loadedName);
QList<ModelRow> buildCloudRows(const QString& providerId, const QList<CloudModel>& models);
ModelRow onlineModelRow(const QString& name, bool vision);
// The rows of the imported model files, the loaded one (by path) marked.
QList<ModelRow> buildImportedRows(const QList<GGUFMetadata>& imported, const std::optional<QString>& loadedPath);

// True for no host, or the standard local Ollama address (with or without "http://",
// one trailing "/" and any letter case).
bool isDefaultOnlineHost(const std::optional<QString>& host);

// What the picker gathers and applies. Everything reads the stores afresh; nothing is
// cached between openings. UI thread only.
class ModelPicker {
 public:
  static QCoro::Task<ModelSelectorData> loadAllModels();
  static QCoro::Task<QList<ModelRow>> loadLocal();
  static QCoro::Task<QList<ModelRow>> loadCloud();
  static QCoro::Task<OnlineRowsResult> fetchOnlineRows();

  // A cloud row: mode cloud, current model, preferences, provider selection.
  static void applyCloud(const ParsedModelRowId& parsed, const ModelSelectorData& data);
  // An online-server row: mode online, current model, preferences.
  static void applyOnline(const QString& id, const ModelSelectorData& data);

  struct LocalLoadResult {
    enum class Outcome { AlreadyLoaded, Loaded, NotFound, Failed } outcome = Outcome::Failed;
    QString modelName;
    QString error;
  };
  struct LocalLoadHooks {
    std::function<void(const QString&)> onStatus;  // the dialog's status line
    std::function<void(const QString&)> onNotice;  // e.g. a projector download started
  };
  // Loads a downloaded model. The mode and the preferences are written only after the
  // load succeeded; a model that is gone or fails clears the current model.
  // Loads an imported model file and makes it the chat's model (the on-device mode), as
  // the library's card does. A file no longer imported is NotFound.
  static QCoro::Task<LocalLoadResult> loadImported(QString filePath);
  static QCoro::Task<LocalLoadResult> loadLocalAfterSelection(QString modelId, std::optional<QString> format,
                                                              QString displayName, LocalLoadHooks hooks);
};

}  // namespace corvelle::app
