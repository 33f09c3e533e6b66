#include "wiki/ui/screen_wiki.h"

#include "accounts/ui/delete_account_dialog.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/start_aligned_labels.h"
#include "wiki/ui/screen_wiki_page.h"
#include "wiki/ui/wiki_graph_view.h"
#include "wiki/ui/wiki_search_bar.h"
#include "wiki/ui/wiki_share_sheet.h"

#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

const AppLocalizations& texts() { return AppLocalizations::current(); }

QColor textColour(const QWidget* w) { return w->palette().color(QPalette::Text); }
QColor mutedColour(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QToolButton* barButton(const QString& name, WikiIcon icon, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(wikiIcon(icon, textColour(parent)));
  button->setIconSize(QSize(20, 20));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  return button;
}

QLabel* barTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(QStringLiteral("title"));
  title->setTextFormat(Qt::PlainText);
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  return title;
}

// The body under the bars: a scrolled column that each rebuild fills again.
QVBoxLayout* scrolledColumn(QWidget* owner, QVBoxLayout* outer, QWidget** content) {
  auto* scroll = new QScrollArea(owner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  *content = new QWidget(scroll);
  (*content)->setObjectName(QStringLiteral("wikiContent"));
  auto* column = new QVBoxLayout(*content);
  column->setContentsMargins(8, 8, 8, 16);
  column->setSpacing(2);
  scroll->setWidget(*content);
  outer->addWidget(scroll, 1);
  return column;
}

void clear(QVBoxLayout* column) {
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
}

QWidget* spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("wikiLoading"));
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  return bar;
}

WikiConfirm dialogConfirm(QWidget* context) {
  QPointer<QWidget> where(context);
  return [where](QString title, QString body) -> QCoro::Task<bool> {
    if (!where) co_return false;
    auto asking = showConfirmationDialog(where, title, body, texts().wikiCancel(), texts().wikiDelete(), true);
    co_return co_await std::move(asking);
  };
}

}  // namespace

// ---- the list ----

ScreenWiki::ScreenWiki(QWidget* parent) : QWidget(parent), _model(new WikiListModel(this)) {
  setObjectName(QStringLiteral("screenWiki"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 8, 12, 8);
  _title = barTitle(texts().wikiTitle(), this);
  _refresh = barButton(QStringLiteral("refresh"), WikiIcon::refresh, texts().commonRefresh(), this);
  bar->addWidget(_title, 1);
  bar->addWidget(_refresh);
  outer->addLayout(bar);
  _search = new WikiSearchBar(texts().wikiSearchAll(), this);
  outer->addWidget(_search);
  _column = scrolledColumn(this, outer, &_content);

  _model->confirm = dialogConfirm(this);
  _model->notice = [this](const QString& text) { say(text); };
  connect(_model, &WikiListModel::changed, this, &ScreenWiki::rebuild);
  connect(_search, &WikiSearchBar::textChanged, _model, &WikiListModel::setQuery);
  connect(_search, &WikiSearchBar::orderChosen, _model, &WikiListModel::setOrder);
  connect(_search, &WikiSearchBar::filterChosen, _model, &WikiListModel::setFilter);
  connect(_refresh, &QToolButton::clicked, this, [this] { platform::detach(_model->load(), "wiki list load"); });
  rebuild();
  platform::detach(_model->load(), "wiki list load");
}

void ScreenWiki::say(const QString& text) {
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

void ScreenWiki::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    _title->setText(texts().wikiTitle());
    _refresh->setToolTip(texts().commonRefresh());
    _search->field()->setPlaceholderText(texts().wikiSearchAll());
    rebuild();
  }
}

void ScreenWiki::rebuild() {
  const QDateTime now = QDateTime::currentDateTime();
  const auto view = _model->view(now);
  using V = WikiListModel::View;
  _search->setVisible(view != V::loading && view != V::loadFailed);
  _search->setState(_model->order(), _model->filter());
  clear(_column);
  switch (view) {
    case V::loading:
      _column->addStretch(1);
      _column->addWidget(spinner(_content), 0, Qt::AlignHCenter);
      _column->addStretch(1);
      return;
    case V::loadFailed:
      _column->addWidget(wikiMessage(texts().wikiLoadFailed(), _content));
      break;
    case V::searchFailed:
      _column->addWidget(wikiMessage(texts().wikiSearchUnavailable(), _content));
      break;
    case V::noMatch:
      _column->addWidget(wikiMessage(texts().wikiNoPagesMatch(), _content));
      break;
    case V::empty: {
      auto* empty = new QWidget(_content);
      empty->setObjectName(QStringLiteral("wikiEmpty"));
      auto* column = new QVBoxLayout(empty);
      column->setContentsMargins(32, 48, 32, 32);
      auto* icon = new QLabel(empty);
      icon->setPixmap(wikiIcon(WikiIcon::book, mutedColour(this), 48).pixmap(48, 48));
      icon->setAlignment(Qt::AlignCenter);
      column->addWidget(icon);
      auto* heading = new QLabel(texts().wikiEmptyTitle(), empty);
      heading->setProperty("textStyle", QStringLiteral("titleMedium"));
      heading->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
      heading->setAlignment(Qt::AlignCenter);
      column->addWidget(heading);
      auto* body = new QLabel(texts().wikiEmptyBody(), empty);
      body->setObjectName(QStringLiteral("wikiEmptyBody"));
      body->setWordWrap(true);
      body->setAlignment(Qt::AlignCenter);
      body->setStyleSheet(wikiMutedCss(this));
      column->addWidget(body);
      _column->addWidget(empty);
      break;
    }
    case V::entries:
      for (const WikiEntry& entry : _model->visibleEntries(now)) {
        auto* row = new WikiRow(wikiIcon(WikiIcon::book, textColour(this)), entry.name, wikiEntrySubtitle(entry, now),
                                true, _content);
        connect(row, &WikiRow::activated, this, [this, entry] { platform::detach(openWiki(entry), "open wiki"); });
        connect(row, &WikiRow::menuRequested, this, [this, entry](const QPoint& at) {
          QMenu menu(this);
          QAction* remove = menu.addAction(texts().wikiDeleteWiki());
          if (menu.exec(at) == remove) platform::detach(_model->deleteWiki(entry), "delete wiki");
        });
        connect(row, &WikiRow::deleteRequested, this,
                [this, entry] { platform::detach(_model->deleteWiki(entry), "delete wiki"); });
        _column->addWidget(row);
      }
      break;
    case V::hits:
      for (const WikiPageInWiki& hit : _model->hits(now)) {
        QString subtitle = hit.wiki;
        if (hit.page.modified) subtitle += QStringLiteral(" · ") + wikiRelativeTime(*hit.page.modified, now);
        auto* row =
            new WikiRow(wikiIcon(WikiIcon::article, textColour(this)), hit.page.title, subtitle, false, _content);
        connect(row, &WikiRow::activated, this, [this, hit] { platform::detach(openHit(hit), "open wiki page"); });
        _column->addWidget(row);
      }
      break;
  }
  _column->addStretch(1);
  alignLabelsToStart(this);
}

QCoro::Task<> ScreenWiki::openWiki(WikiEntry entry) {
  if (!_model->store()) co_return;
  QPointer<ScreenWiki> self(this);
  const WikiStore store = *_model->store();
  SurfaceBuilder builder = [store, name = entry.name](QDialog*) -> QWidget* {
    return new ScreenWikiPages(store, name);
  };
  auto pushed = Navigator::of(this).push(std::move(builder));
  co_await std::move(pushed);
  // A push also ends when its navigator is destroyed, with this screen about to go too:
  // the reload waits for the event loop, which drops it if the screen is gone by then.
  if (self) QTimer::singleShot(0, self, [self] { platform::detach(self->_model->load(), "wiki list load"); });
}

QCoro::Task<> ScreenWiki::openHit(WikiPageInWiki hit) {
  if (!_model->store()) co_return;
  auto pushed = pushWikiPage(this, *_model->store(), hit.wiki, hit.page);
  co_await std::move(pushed);
}

// ---- one wiki ----

ScreenWikiPages::ScreenWikiPages(WikiStore store, QString wiki, QWidget* parent)
    : QWidget(parent), _model(new WikiPagesModel(std::move(store), std::move(wiki), this)) {
  setObjectName(QStringLiteral("screenWikiPages"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 8, 12, 8);
  bar->addWidget(barTitle(_model->wiki(), this), 1);
  _export = barButton(QStringLiteral("export"), WikiIcon::share, texts().wikiExport(), this);
  _graph = barButton(QStringLiteral("graph"), WikiIcon::graph, texts().wikiGraph(), this);
  _more = barButton(QStringLiteral("more"), WikiIcon::more, texts().commonMore(), this);
  _more->setPopupMode(QToolButton::InstantPopup);
  _more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0;}"));
  auto* menu = new QMenu(_more);
  menu->addAction(texts().wikiDeleteWiki(), this, [this] { platform::detach(deleteWiki(), "delete wiki"); })
      ->setObjectName(QStringLiteral("deleteWiki"));
  _more->setMenu(menu);
  bar->addWidget(_export);
  bar->addWidget(_graph);
  bar->addWidget(_more);
  outer->addLayout(bar);
  _search = new WikiSearchBar(texts().wikiSearchIn(_model->wiki()), this);
  outer->addWidget(_search);
  _column = scrolledColumn(this, outer, &_content);

  closeScreen = [this] {
    Navigator& nav = Navigator::of(this);
    if (nav.count() > 1 && nav.currentWidget()->isAncestorOf(this)) nav.pop();
  };
  _model->confirm = dialogConfirm(this);
  _model->notice = [this](const QString& text) { say(text); };
  connect(_model, &WikiPagesModel::changed, this, &ScreenWikiPages::rebuild);
  connect(_search, &WikiSearchBar::textChanged, _model, &WikiPagesModel::setQuery);
  connect(_search, &WikiSearchBar::orderChosen, _model, &WikiPagesModel::setOrder);
  connect(_search, &WikiSearchBar::filterChosen, _model, &WikiPagesModel::setFilter);
  connect(_graph, &QToolButton::clicked, this, [this] { _model->setGraphMode(!_model->graphMode()); });
  connect(_export, &QToolButton::clicked, this, [this] {
    // Always every page of the wiki, read afresh, whatever the search shows.
    platform::detach(showWikiExportSheet(this, _model->store(), _model->wiki()), "wiki export");
  });
  _model->load();
}

void ScreenWikiPages::say(const QString& text) {
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

void ScreenWikiPages::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    _export->setToolTip(texts().wikiExport());
    _more->setToolTip(texts().commonMore());
    for (QAction* a : _more->menu()->actions()) a->setText(texts().wikiDeleteWiki());
    _search->field()->setPlaceholderText(texts().wikiSearchIn(_model->wiki()));
    rebuild();
  }
}

void ScreenWikiPages::rebuild() {
  const QDateTime now = QDateTime::currentDateTime();
  const auto view = _model->view(now);
  using V = WikiPagesModel::View;
  const bool graph = _model->graphMode();
  _graph->setIcon(wikiIcon(graph ? WikiIcon::list : WikiIcon::graph, textColour(this)));
  _graph->setToolTip(graph ? texts().wikiList() : texts().wikiGraph());
  _graph->setAccessibleName(_graph->toolTip());
  _search->setVisible(view == V::list || view == V::noMatch);
  _search->setState(_model->order(), _model->filter());
  clear(_column);
  switch (view) {
    case V::loading:
      _column->addStretch(1);
      _column->addWidget(spinner(_content), 0, Qt::AlignHCenter);
      break;
    case V::loadFailed:
      _column->addWidget(wikiMessage(texts().wikiPagesLoadFailed(), _content));
      break;
    case V::noMatch:
      _column->addWidget(wikiMessage(texts().wikiNoPagesMatch(), _content));
      break;
    case V::graph: {
      auto* graphView = new WikiGraphView(_model->pages(), _model->links(), _content);
      graphView->onTap = [this](const QString& node) { platform::detach(openTitle(node), "open wiki page"); };
      _column->addWidget(graphView, 1);
      alignLabelsToStart(this);
      return;
    }
    case V::list: {
      for (const WikiPage& page : _model->visiblePages(now)) {
        auto* row = new WikiRow(wikiIcon(WikiIcon::article, textColour(this)), page.title,
                                WikiPagesModel::pageSubtitle(page, now), false, _content);
        connect(row, &WikiRow::activated, this,
                [this, title = page.title] { platform::detach(openTitle(title), "open wiki page"); });
        connect(row, &WikiRow::menuRequested, this, [this, page](const QPoint& at) {
          QMenu menu(this);
          QAction* remove = menu.addAction(texts().wikiDelete());
          if (menu.exec(at) == remove) platform::detach(_model->deletePage(page), "delete wiki page");
        });
        connect(row, &WikiRow::deleteRequested, this,
                [this, page] { platform::detach(_model->deletePage(page), "delete wiki page"); });
        _column->addWidget(row);
      }
      if (!_model->orphans().isEmpty()) {
        auto* line = new QFrame(_content);
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet(QStringLiteral("color:palette(mid);"));
        _column->addSpacing(8);
        _column->addWidget(line);
        auto* heading = new QLabel(texts().wikiLinkedNotWritten(), _content);
        heading->setObjectName(QStringLiteral("wikiOrphansHeading"));
        heading->setContentsMargins(16, 12, 16, 4);
        heading->setStyleSheet(QStringLiteral("font-weight:600;"));
        _column->addWidget(heading);
        for (const QString& target : _model->orphans()) {
          auto* orphan = new QWidget(_content);
          orphan->setObjectName(QStringLiteral("wikiOrphan"));
          auto* row = new QHBoxLayout(orphan);
          row->setContentsMargins(16, 4, 16, 4);
          auto* icon = new QLabel(orphan);
          icon->setPixmap(wikiIcon(WikiIcon::help, mutedColour(this), 18).pixmap(18, 18));
          row->addWidget(icon);
          auto* text = new QLabel(target, orphan);
          text->setTextFormat(Qt::PlainText);
          text->setTextFormat(Qt::PlainText);
          text->setStyleSheet(wikiMutedCss(this));
          row->addWidget(text, 1);
          _column->addWidget(orphan);
        }
      }
      break;
    }
  }
  _column->addStretch(1);
  alignLabelsToStart(this);
}

QCoro::Task<> ScreenWikiPages::openTitle(QString title) {
  QPointer<ScreenWikiPages> self(this);
  const auto page = _model->open(title);
  if (!page) co_return;
  auto pushed = pushWikiPage(this, _model->store(), _model->wiki(), *page);
  co_await std::move(pushed);
  if (self) QTimer::singleShot(0, self, [self] { self->_model->load(); });  // see ScreenWiki::openWiki
}

QCoro::Task<> ScreenWikiPages::deleteWiki() {
  QPointer<ScreenWikiPages> self(this);
  auto deleting = _model->deleteWiki();
  const bool deleted = co_await std::move(deleting);
  if (deleted && self && self->closeScreen) self->closeScreen();
}

QCoro::Task<> pushWikiPage(QWidget* context, WikiStore store, QString wiki, WikiPage page) {
  SurfaceBuilder builder = [store, wiki, page](QDialog*) -> QWidget* {
    auto* screen = new ScreenWikiPage(store, wiki, page);
    QPointer<ScreenWikiPage> from(screen);
    screen->openPage = [from, store, wiki](const WikiPage& next) {
      if (from) platform::detach(pushWikiPage(from, store, wiki, next), "open wiki page");
    };
    return screen;
  };
  auto pushed = Navigator::of(context).push(std::move(builder));
  co_await std::move(pushed);
}

QCoro::Task<> openWikiScreen(QWidget* context) {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenWiki(); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
}

}  // namespace corvelle::app
