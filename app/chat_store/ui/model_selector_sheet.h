#pragma once

#include "chat_store/model_picker.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLineEdit;
class QScrollArea;
class QStackedWidget;

namespace corvelle::app {

// The picker view: the rows of a ModelSelectorData in titled sections with a search field.
// It keeps only the search text; taps go to `onSelect` and "Tap to retry" to `onRetryOnline`.
class ModelSelectorSheet : public QWidget {
  Q_OBJECT
 public:
  explicit ModelSelectorSheet(QWidget* parent = nullptr);

  void setData(const ModelSelectorData& data);
  const ModelSelectorData& data() const { return _data; }
  void setQuery(const QString& text);
  void focusSearch();
  // The row ids and section headings shown now, top to bottom (for tests and screenshots).
  QStringList shownEntries() const { return _shown; }

  std::function<void(const QString& id)> onSelect;
  std::function<void()> onRetryOnline;

 private:
  void rebuild();
  ModelSelectorData _data;
  QString _query;
  QStringList _shown;
  QLineEdit* _search = nullptr;
  QScrollArea* _scroll = nullptr;
};

// One opening of the model picker (`setModel`): gathers the rows, shows them, merges the
// online rows when they arrive and applies the chosen row. `setState` is the caller's
// rebuild callback.
class ModelPickerSession : public QObject {
  Q_OBJECT
 public:
  // Opens the picker as a popup under the window's model title. While one is open (or it
  // was closed by this very click) a second call closes it instead and answers none.
  static ModelPickerSession* open(QWidget* context, std::function<void()> setState);
  // The open picker's session, or none.
  static ModelPickerSession* current();

  QDialog* dialog() const { return _dialog; }
  ModelSelectorSheet* sheet() const { return _sheet; }
  bool loaded() const { return _loaded; }
  bool closed() const { return _closed; }
  void handleSelect(const QString& id);
  void retryOnline();

  // Special rows; start-up may replace what they open.
  struct Openers {
    std::function<void(QWidget* root)> manageLocal;
    std::function<void(QWidget* root)> configureCloud;
    std::function<void(QWidget* root)> configureOnline;
    std::function<void(QWidget* root, std::function<void()> setState)> addCompat;
    std::function<void(QWidget* root, std::function<void()> setState)> addOllama;
  };
  static Openers& openers();

 Q_SIGNALS:
  void localLoadFinished(const QString& message);

 private:
  ModelPickerSession(QWidget* context, std::function<void()> setState);
  QCoro::Task<> gather();
  QCoro::Task<> loadOnlineInBackground();
  QCoro::Task<> loadLocal(ParsedModelRowId parsed);
  void close();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QPointer<QWidget> _context;
  std::function<void()> _setState;
  QDialog* _dialog = nullptr;
  ModelSelectorSheet* _sheet = nullptr;
  QStackedWidget* _stack = nullptr;
  std::optional<ModelSelectorData> _data;
  bool _loaded = false;
  bool _closed = false;
};

}  // namespace corvelle::app

namespace corvelle::app {
// Start-up: the picker's server-model rows and the Server Models screen open the sheets of
// this area.
void installModelPickerOpeners();
}  // namespace corvelle::app
