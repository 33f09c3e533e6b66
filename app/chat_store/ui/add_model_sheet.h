#pragma once

#include "chat_store/ollama_model_catalogue.h"

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QStackedWidget;

namespace corvelle::app {

// The "Add Model" sheet of an Ollama server: the catalogue with search and sizes, a pull by
// name, and the pull's streamed progress. Once closed, nothing it started changes state.
class AddModelSheet : public QDialog {
  Q_OBJECT
 public:
  enum class View { catalogue, sizeChoice, downloading };

  // setter.addModel: lists the installed models, then shows the sheet. `setState` is the
  // caller's rebuild callback; `onDismissParent` runs after the sheet closes itself.
  static QCoro::Task<AddModelSheet*> open(QWidget* context, std::function<void()> setState,
                                          std::function<void()> onDismissParent = {});

  View view() const { return _view; }
  void setSearchText(const QString& text);
  void tapCard(const OllamaCatalogModel& model);
  void backToCatalogue();
  void selectVariant(const OllamaModelVariant& variant);
  QCoro::Task<> tapCustomPull();
  void startPull(const QString& name);
  void cancelDownload();

  const std::optional<QString>& errorText() const { return _error; }
  const QString& statusText() const { return _status; }
  std::optional<double> progress() const { return _progress; }
  const std::optional<OllamaCatalogModel>& selectedModel() const { return _selectedModel; }
  const QStringList& installedNames() const { return _installed; }
  bool listFailed() const { return _listFailed; }
  bool isClosed() const { return _closed; }
  // Asks before a custom pull; tests replace it.
  std::function<bool(QWidget*, const QString& name)> confirmCustomPull;

 Q_SIGNALS:
  void finishedPull(bool found);

 protected:
  void done(int result) override;

 private:
  AddModelSheet(QWidget* parent, std::function<void()> setState, std::function<void()> onDismissParent);
  void rebuild();
  QWidget* buildCatalogue();
  QWidget* buildSizeChoice();
  QWidget* buildDownloading();
  QCoro::Task<> runPull(QString name, int generation);

  std::function<void()> _setState;
  std::function<void()> _onDismissParent;
  View _view = View::catalogue;
  QString _search;
  QStringList _installed;
  bool _listFailed = false;
  std::optional<OllamaCatalogModel> _selectedModel;
  std::optional<OllamaModelVariant> _selectedVariant;
  std::optional<double> _progress;
  QString _status;
  qint64 _completed = 0;
  qint64 _total = 0;
  std::optional<QString> _error;
  bool _closed = false;
  int _generation = 0;
  QString _pulledName;
  QLineEdit* _searchField = nullptr;
  QScrollArea* _scroll = nullptr;
};

// setter.addCompatModel: the "Enter Model Name" dialog for an OpenAI-compatible server.
void showAddCompatModelDialog(QWidget* context, std::function<void()> setState);

}  // namespace corvelle::app
