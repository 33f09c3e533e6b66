#pragma once

#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/ui/cloud_ai_sheets.h"

#include <QCoroTask>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace corvelle::app {

// The output price per million tokens in a price text ("$15.00 / 1M tokens" gives 15).
std::optional<double> parsePricePerMillion(const std::optional<QString>& text);
// The names of the three models with the highest output price, joined with ", ".
QString topModelsSummary(const QList<CloudModel>& models);

// The page where the person brings their own cloud keys, picks the active provider, its
// model and the cloud generation settings.
class CloudAIConfigScreen : public QWidget {
  Q_OBJECT
 public:
  explicit CloudAIConfigScreen(QWidget* parent = nullptr);

  // Whether a provider of the person's own (not the hosted onboarding) is active with its key:
  // what the screen answers when it closes.
  static bool ownProviderReady();
  // Opens the screen as a page, or a screen dialog on the desktop shell, and resolves once it
  // closed, on any path, to ownProviderReady() at that moment.
  static QCoro::Task<bool> openForResult(QWidget* context);

  QCoro::Task<> _loadConfiguration();
  QCoro::Task<> _setActiveProvider(QString id);
  QCoro::Task<> _selectModel(QString modelId);
  void _showModelPickerSheet();
  QCoro::Task<> _fetchOpenRouterModels();
  void _showSettingsSheet();
  QCoro::Task<> _saveSettings(CloudSettingsSheet::Values values);
  void _saveAdvancedSetting(const QString& name, std::optional<double> value);
  QCoro::Task<> _showApiKeyDialog(CloudProvider* provider);
  QCoro::Task<> _showVeroVizoConfigDialog();
  void _confirmRemoveApiKey(CloudProvider* provider);
  void _showAddAgentDialog();
  void _openApiKeyUrl(const QString& url);

  static QColor _getProviderColor(const QString& id);
  static QString _getProviderDescription(CloudProvider* provider);
  // The model name the hero card and model row show for the active provider.
  QString displayModelText() const;

  // Dialog hooks; tests replace them.
  std::function<bool(QWidget*, CloudProvider*)> confirmRemove;
  std::function<std::optional<QString>(QWidget*)> askAgentId;

  bool loading() const { return _loading; }
  const QString& lastMessage() const { return _lastMessage; }
  const QMap<QString, CloudProviderConfig>& configs() const { return _configs; }
  const std::optional<QString>& activeId() const { return _activeId; }
  void openTile(const std::optional<QString>& id);

 private:
  void rebuild();
  void showMessage(const QString& text, int durationMs = 4000);
  QWidget* buildHero(QWidget* parent);
  QWidget* buildProviderTile(CloudProvider* provider, QWidget* parent);

  CloudProviderManager& _manager;
  bool _loading = true;
  QMap<QString, CloudProviderConfig> _configs;
  std::optional<QString> _activeId;
  double _temperature = 0.7;
  qint64 _maxTokens = 4096;
  std::optional<double> _topP, _frequencyPenalty, _presencePenalty;
  bool _fetchingOpenRouter = false;
  std::optional<QString> _openTile;
  QString _lastMessage;
  QScrollArea* _scroll = nullptr;
  QPointer<CloudModelPickerSheet> _picker;
};

}  // namespace corvelle::app
