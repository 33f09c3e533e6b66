#pragma once

#include "cloud_providers/cloud_provider.h"

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace corvelle::app {

// The active provider's model (or VeroVizo agent) picker. Holds only the choice until
// "Confirm Selection" hands it to the screen.
class CloudModelPickerSheet : public QDialog {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> refresh;
    std::function<void()> addAgent;
    std::function<QCoro::Task<>(QString)> confirm;
  };
  CloudModelPickerSheet(CloudProvider* provider, QString selected, bool isVeroVizo, bool isOpenRouter, bool refreshing,
                        Actions actions, QWidget* parent = nullptr);

  QList<CloudModel> _filteredModels() const;
  void setSearchText(const QString& text);
  void setRefreshing(bool refreshing);
  void select(const QString& id);
  QCoro::Task<> removeAgent(QString id);
  QCoro::Task<> confirmSelection();
  const QString& selected() const { return _selected; }
  QString subtitle() const;
  const QString& lastMessage() const { return _lastMessage; }

 private:
  void rebuild();
  CloudProvider* _provider;
  QString _selected;
  bool _isVeroVizo;
  bool _isOpenRouter;
  bool _refreshing;
  Actions _actions;
  QString _search;
  QString _lastMessage;
  QLabel* _subtitle = nullptr;
  QLineEdit* _searchField = nullptr;
  QPushButton* _refreshButton = nullptr;
  QProgressBar* _progress = nullptr;
  QWidget* _rows = nullptr;
  QVBoxLayout* _rowsLayout = nullptr;
};

// The cloud generation settings: temperature, maximum response and the provider's
// advanced values. Each advanced value can be reset, which removes it when saved.
class CloudSettingsSheet : public QDialog {
  Q_OBJECT
 public:
  struct Values {
    double temperature = 0.7;
    qint64 maxTokens = 4096;
    std::optional<double> topP;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
  };
  using SaveAction = std::function<QCoro::Task<>(Values)>;
  CloudSettingsSheet(QString providerName, Values values, QStringList supported, SaveAction save,
                     QWidget* parent = nullptr);

  bool _hasAnyAdvanced() const;
  const Values& values() const { return _values; }
  void setMaxTokens(qint64 value);
  QCoro::Task<> saveSettings();
  // The chip text of a preset: "4K"; under 1024 the plain number.
  static QString chipText(qint64 value);

 private:
  void refresh();
  QWidget* _advancedSlider(const QString& description, const QString& label, std::optional<double>* value, double max,
                           const QString& name);
  Values _values;
  QStringList _supported;
  SaveAction _save;
  QLabel* _temperatureValue = nullptr;
  QLabel* _maxTokensValue = nullptr;
  QList<QPair<qint64, QPushButton*>> _chips;
  QList<std::function<void()>> _refreshers;
};

}  // namespace corvelle::app
