#pragma once

#include "device/device_capabilities.h"
#include "hub/hugging_face_api.h"
#include "hub/hugging_face_bookmarks.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// What the opener gives the browser: the machine (for the detail sheet's fit badges), where
// downloads go, and the file names already imported or downloading, taken once at opening.
struct HubBrowserInputs {
  std::optional<DeviceCapabilities> device;
  std::function<void(QString url, QString fileName)> onDownload;
  QSet<QString> downloaded;
  QSet<QString> downloading;
};

// The model hub browser: search, framework, author and sort filters, endless paging, the
// bookmarked files, and for each model its detail sheet. It downloads nothing itself.
class ScreenHuggingFaceBrowser : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenHuggingFaceBrowser(HubBrowserInputs inputs, QWidget* parent = nullptr);
  ~ScreenHuggingFaceBrowser() override;

  // Opens the browser as a page (or a screen dialog on the desktop shell); resolves when it closes.
  static QCoro::Task<> open(QWidget* context, HubBrowserInputs inputs);

  static QString filterDisplayName(const QString& key);
  static constexpr int kSearchDelayMs = 500;
  // Paging starts this close to the end of the list.
  static constexpr int kLoadMoreMargin = 200;
  // A search text longer than this is cut before it is sent.
  static constexpr int kMaxQueryLength = 256;

  // The first page of the current search; a page still on its way for an older search is dropped.
  QCoro::Task<> loadModels();
  // The next page; nothing while a page loads.
  QCoro::Task<> loadMore();
  void setSort(const QString& key);
  void setFramework(const QString& key);
  void setAuthor(std::optional<QString> author);
  void setBookmarksView(bool on);
  // The detail sheet of a model; resolves when it closes.
  QCoro::Task<> openModelDetail(HFModel model);

  const QList<HFModel>& models() const { return _models; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  int offset() const { return _offset; }
  std::optional<QString> error() const { return _error; }
  QString framework() const { return _framework; }
  QString sort() const { return _sort; }
  std::optional<QString> author() const { return _author; }
  bool bookmarksView() const { return _bookmarksView; }
  std::shared_ptr<HuggingFaceBookmarks> bookmarkStore() const { return _bookmarks; }

 Q_SIGNALS:
  // A first or next page was applied, or its failure was (for tests and the scroll check).
  void pageSettled();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void retranslate();
  void updateChips();
  void showBody();
  void appendTiles(const QList<HFModel>& models);
  void clearTiles();
  void rebuildBookmarks();
  void onScroll();
  void onSearchChanged();
  void searchNow();
  void showSortMenu();
  void showFilterMenu();
  void showAuthorFilter();
  QCoro::Task<> openBookmark(HFBookmark bookmark);
  QCoro::Task<> removeBookmarkAsked(QWidget* anchor, HFBookmark bookmark);
  void downloadBookmark(const HFBookmark& bookmark);
  void back();
  std::optional<QString> query() const;
  QWidget* modelTile(const HFModel& model, QWidget* parent);
  QWidget* bookmarkCard(const HFBookmark& bookmark, QWidget* parent);

  HubBrowserInputs _inputs;
  std::shared_ptr<HuggingFaceBookmarks> _bookmarks = std::make_shared<HuggingFaceBookmarks>();
  QList<HFModel> _models;
  bool _loading = false;
  bool _hasMore = true;
  std::optional<QString> _error;
  int _offset = 0;
  QString _framework = QStringLiteral("gguf");
  QString _sort = QStringLiteral("trending");
  std::optional<QString> _author;
  bool _bookmarksView = false;
  // Counts first-page loads: an answer of an older count belongs to another search.
  quint64 _generation = 0;

  QTimer* _debounce = nullptr;
  QLabel* _title = nullptr;
  QToolButton* _back = nullptr;
  QLineEdit* _search = nullptr;
  QToolButton* _frameworkChip = nullptr;
  QToolButton* _authorChip = nullptr;
  QToolButton* _sortChip = nullptr;
  QToolButton* _bookmarksChip = nullptr;
  QLabel* _notHere = nullptr;
  QStackedWidget* _stack = nullptr;
  QLabel* _errorText = nullptr;
  QToolButton* _retry = nullptr;
  QLabel* _emptyText = nullptr;
  QLabel* _loadingText = nullptr;
  QScrollArea* _results = nullptr;
  QVBoxLayout* _tiles = nullptr;
  QWidget* _moreRow = nullptr;
  QScrollArea* _bookmarkScroll = nullptr;
  QPointer<QWidget> _bookmarkContent;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app
