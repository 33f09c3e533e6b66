#pragma once

#include "servers/ollama_server_api.h"
#include "servers/remote_model_manager.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace corvelle::app {

// The models of the session's online server: an Ollama server's list with details,
// deletion and the default online model, or an OpenAI-compatible server's ids; for both,
// the models loaded in the server's memory when it can report them.
class OllamaModelsSettings : public QWidget {
  Q_OBJECT
 public:
  // Opens the "Add Model" sheet over `context`; `onDismissParent` reloads this screen. The
  // model picker (above this area) installs it at start-up.
  using AddModelOpener = std::function<void(QWidget* context, std::function<void()> onDismissParent)>;
  static void setAddModelOpener(AddModelOpener opener);

  explicit OllamaModelsSettings(QWidget* parent = nullptr);

  QCoro::Task<> _loadModels();
  QCoro::Task<> _refreshLoaded();
  QCoro::Task<> _unloadOne(LoadedModel model);
  QCoro::Task<> _unloadAll();
  QCoro::Task<> _deleteModel(OllamaModel model);
  QCoro::Task<> _showModelDetails(OllamaModel model);
  void _setDefault(const QString& name, bool set);
  void _selectCompatModel(const QString& id, bool fromCard);

  // Dialog hooks; tests replace them.
  std::function<bool(QWidget*, const OllamaModel&)> confirmDelete;
  std::function<void(QWidget*, const OllamaModel&, const nlohmann::ordered_json&)> showDetails;

  bool loading() const { return _loading; }
  bool compatMode() const { return _compatMode; }
  const std::optional<QString>& errorText() const { return _error; }
  const QList<OllamaModel>& models() const { return _models; }
  const QStringList& compatIds() const { return _compatIds; }
  const QList<LoadedModel>& loadedModels() const { return _loaded; }
  bool managementSupported() const { return _managementSupported; }
  const QString& lastMessage() const { return _lastMessage; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> _loadOllamaModels(OllamaServerApi api);
  QCoro::Task<> _loadCompatModels(OllamaProfile profile);
  QCoro::Task<> _initRemoteManagement();
  void rebuild();
  void showMessage(const QString& text, int durationMs = 4000, bool error = false);
  QWidget* buildLoadedSection();
  QWidget* buildModelRow(const OllamaModel& model);
  QWidget* buildCompatBody();
  QWidget* buildHelpView();

  QList<OllamaModel> _models;
  bool _loading = true;
  std::optional<QString> _error;
  bool _deleting = false;
  bool _compatMode = false;
  QStringList _compatIds;
  bool _compatFailed = false;
  QString _modelNameText;
  bool _managementSupported = false;
  bool _loadedBusy = false;
  QList<LoadedModel> _loaded;
  std::unique_ptr<RemoteModelManager> _manager;
  QString _lastMessage;

  QLabel* _title = nullptr;
  QPushButton* _refresh = nullptr;
  QPushButton* _addButton = nullptr;
  QScrollArea* _scroll = nullptr;
};

}  // namespace corvelle::app
