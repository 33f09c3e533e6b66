/*
 * Keeps the page's view state in Qt containers keyed by string, beside raw pointers to the widgets
 * that show it. Actions that have to wait are QCoro tasks, while progress and speed reports come
 * in through plain private handlers that carry a model id. Search text, filter and sort key are
 * members, so the const list helpers can read them without arguments. As a QWidget, it must be
 * created and used on the GUI thread.
 */
#pragma once

#include "model_library/custom_model_manager.h"
#include "model_library/local_model.h"
#include "model_library/model_device.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

class SettingsPageFrame;

// The on-device models: storage, downloaded and imported models, and the catalogue with
// search, filters and sorting, where downloads start and are watched.
class ScreenLocalModels : public QWidget {
 public:
  explicit ScreenLocalModels(bool isOnboarding = false, QWidget* parent = nullptr);
  // Must be defined where SettingsPageFrame is a complete type: the unique_ptr member deletes one,
  // and here the type is only forward declared.
  ~ScreenLocalModels() override;

  bool isLoading() const { return _isLoading; }
  // Rebuilds the lists from the libraries' current state.
  void refresh();

  static QString formatSpeed(double bytesPerSec);
  static QString formatEta(qint64 seconds);
  static QString scoreLabel(int score);
  static QString performanceSummary(bool fastLoad, bool mtpOn, bool mtpAvailable);
  static QString formatDate(const QDateTime& date, const QDateTime& now);
  static bool needsMtpRedownload(const LocalModel& model);

  // Model actions, public so tests and the picker can drive them.
  QCoro::Task<> downloadModelFlow(LocalModel model);
  // The model is taken by value, as in the other tasks here, because a coroutine copies its
  // parameters into its frame. A reference could dangle once the task has suspended.
  QCoro::Task<> loadModel(LocalModel model);
  QCoro::Task<> unloadModel();
  QCoro::Task<> deleteModel(LocalModel model, bool confirm = true);
  // The default onAction is an empty std::function, and calling one throws std::bad_function_call,
  // so it has to be tested before use. The default duration is four seconds.
  void showNotice(const QString& text, const QString& color, int durationMs = 4000, const QString& action = {},
                  std::function<void()> onAction = {});

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Speed {
    double bytesPerSec = 0;
    // Empty means that no estimate is known, which differs from an estimate of zero seconds.
    std::optional<qint64> eta;
  };

  QCoro::Task<> initialize();
  void buildBody();
  void rebuildList();
  void computeScores();
  void seedToggles();
  void updateStorageInfo();
  QList<LocalModel> sortedDownloaded() const;
  QList<LocalModel> sortedAvailable() const;
  // Reorders the caller's list in place, unlike the two functions above, which return a new list.
  void sortModels(QList<LocalModel>& list) const;
  bool matchesSearch(const LocalModel& m) const;
  bool matchesFilter(const LocalModel& m) const;
  void onStatus(const QString& id, int percent, DownloadTaskStatus status);
  void onSpeed(const QString& id, double bytesPerSec, std::optional<qint64> eta);
  QWidget* availableCard(const LocalModel& m);
  QWidget* downloadedCard(const LocalModel& m);
  QWidget* customCard(const GGUFMetadata& m);
  QWidget* makerBanner(const QList<LocalModel>& models);
  QWidget* sizeAndFormatRow(const LocalModel& m, QWidget* parent);
  QWidget* performanceSection(const LocalModel& m, QWidget* parent);
  bool isLoadedModel(const LocalModel& m) const;
  // The result can be empty, so a caller must handle the case of no format before it goes on.
  std::optional<ModelFormat> pickFormat(const LocalModel& m);
  void cancelDownload(const LocalModel& m);
  // Catalogue models whose transfer was cut (a ".part" is on disk and nothing runs): listed
  // as paused with "Resume".
  void findInterruptedDownloads();
  QCoro::Task<> resumeInterrupted(LocalModel model);
  void retryDownload(const LocalModel& m);
  void showTokenDialog();
  void showAbout();
  void showAddMenu();
  void importFiles();
  void importFromUrl();
  QCoro::Task<> openHubBrowser();
  QCoro::Task<> downloadFromUrl(QString url);
  bool ensureCustomTerms();
  static void forgetOnboardingDownload();
  QCoro::Task<> finishOnboardingDownload(QString id);

  // Has no default here, unlike the flag below, so each constructor must set it.
  bool _isOnboarding;
  bool _isLoading = true;
  std::unique_ptr<SettingsPageFrame> _frame;
  // These widget pointers start null, so code that may run before the body is built has to check
  // them.
  QWidget* _body = nullptr;
  QVBoxLayout* _listLayout = nullptr;
  QWidget* _list = nullptr;
  QLabel* _storage = nullptr;
  QLabel* _count = nullptr;
  QLabel* _error = nullptr;
  QLineEdit* _search = nullptr;
  QToolButton* _sortButton = nullptr;
  QToolButton* _addButton = nullptr;
  QList<QToolButton*> _chips;

  QString _storageUsed = QStringLiteral("0 MB");
  QHash<QString, int> _downloadProgress;
  QHash<QString, DownloadTaskStatus> _downloadStatus;
  QHash<QString, Speed> _downloadSpeed;
  QHash<QString, ModelFormat> _downloadFormats;
  QSet<QString> _interrupted;  // paused by a cut transfer, not by the person
  QSet<QString> _recommendedIds;
  std::optional<ModelDevice> _device;
  QHash<QString, int> _modelScores;
  // For an id without an entry, value() gives false, just as for a stored false; contains() tells
  // the two apart.
  QHash<QString, bool> _fastLoad, _mtpEnabled, _specDecEnabled;
  QHash<QString, QString> _moeModes;
  QSet<QString> _expandedPerformance;
  QString _searchQuery;
  QString _selectedFilter = QStringLiteral("All");
  QString _sortBy = QStringLiteral("score");
  QStringList _startupErrors;
  // Shared, so a copy held by a callback or a suspended task outlives the widget and can still be
  // read after the members are gone. Being declared last, it is the first member destroyed.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app
