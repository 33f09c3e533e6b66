/*
 * Tests the wiki screens from their models up to the widgets, on real folders in a temporary home.
 * The list and pages models load from a WikiStore, then sort, filter and search what they loaded;
 * deletes go through a replaceable confirm coroutine, and failures come out through a notice
 * callback. The later tests drive the same models through rows, menus, keys and a navigator. Loads
 * and deletes are asynchronous, so tests either run them to the end with finish and resultOf or
 * wait for a visible effect. Preferences, language and workspace are shared state that a test may
 * have to reset.
 */
#include "wiki/ui/screen_wiki.h"

#include "agents/tools/orvik_workspace.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "widgets/navigator.h"
#include "wiki/ui/screen_wiki_page.h"
#include "wiki/ui/wiki_graph_view.h"
#include "wiki/ui/wiki_search_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QUrl>

namespace corvelle::app {
namespace {

using test::finish;
using test::resultOf;

// Sets a page file's modification time.
void touch(const QString& path, const QDateTime& when) {
  // ReadWrite keeps the page's text, where WriteOnly alone would empty it; the file has to be open
  // for its time to be set. A failed ASSERT leaves this helper, not the calling test.
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// Keeps the order of the entries, so comparisons against it check sorting as well as content.
QStringList names(const std::vector<WikiEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out << e.name;
  return out;
}

QStringList titles(const std::vector<WikiPage>& pages) {
  QStringList out;
  for (const auto& p : pages) out << p.title;
  return out;
}

// Answers every delete question with `answer` and keeps what was asked.
struct Asked {
  // Read when a question is asked, so a test can change it between two deletes.
  bool answer = true;
  QStringList questions;
  // The hook points back at this object, which must therefore outlive every question the model
  // asks.
  WikiConfirm hook() {
    return [this](QString title, QString body) -> QCoro::Task<bool> {
      questions << title + " | " + body;
      co_return answer;
    };
  }
};

class ScreenWikiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary home is a member and so exists before this runs; resetting first makes the
    // directory be worked out anew for this test.
    OrvikWorkspace::resetForTesting();
    root = resultOf(OrvikWorkspace::directory());
  }
  void TearDown() override { OrvikWorkspace::resetForTesting(); }

  // Three wikis: "project" (fresh, two pages), "alpha" (ten days old), "Beta" (no page).
  WikiStore threeWikis() {
    WikiStore store(root);
    const QDateTime now = QDateTime::currentDateTime();
    // Each page's time is set right after writing. The ages chosen here are what the subtitles
    // show later: 300 seconds reads "5m" and 600 seconds "10m". Schema links to Glossary, which is
    // never written and so becomes the one orphan.
    touch(store.writePage("Project", "Schema", "# Schema\nTables. See [[Overview]] and [[Glossary]].").path,
          now.addSecs(-300));
    touch(store.writePage("Project", "Overview", "# Overview\nThe plan, see [[Schema]].").path, now.addSecs(-600));
    touch(store.writePage("alpha", "Notes", "# Notes\nnothing about tables").path, now.addDays(-10));
    QDir(store.wikisDir()).mkpath("Beta");  // a folder made by hand keeps its capital
    return store;
  }

  test::TempHome home;
  QString root;
};

TEST_F(ScreenWikiTest, ListLoadsFromTheWorkspaceOrdersFiltersAndKeepsTheOrder) {
  WikiListModel model;
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiListModel::View::loading);
  finish(model.load());
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiListModel::View::empty);  // no wikis folder yet

  threeWikis();
  // Stored before the load, because the load is what picks the order up.
  platform::Preferences::instance().setString("wiki_sort_order", "nameAsc");
  finish(model.load());
  const QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ(model.order(), WikiSortOrder::nameAsc);
  // Names compare without regard to case; by character code "Beta" would come before "alpha".
  EXPECT_EQ(names(model.visibleEntries(now)), QStringList({"alpha", "Beta", "project"}));
  // Newest first; a wiki without pages has no time and comes last in both time orders.
  model.setOrder(WikiSortOrder::recentlyUpdated);
  EXPECT_EQ(names(model.visibleEntries(now)), QStringList({"project", "alpha", "Beta"}));
  model.setOrder(WikiSortOrder::oldestFirst);
  EXPECT_EQ(names(model.visibleEntries(now)), QStringList({"alpha", "project", "Beta"}));
  EXPECT_EQ(platform::Preferences::instance().getString("wiki_sort_order", ""), "oldestFirst");

  // Alpha is ten days old and Beta has no time at all, so both drop out.
  model.setFilter(WikiDateFilter::last7Days);
  EXPECT_EQ(names(model.visibleEntries(now)), QStringList({"project"}));
  EXPECT_EQ(wikiEntrySubtitle(model.visibleEntries(now).front(), now), "2 pages · 5m");

  // Nothing changed today: the filter leaves no wiki.
  WikiStore store(root);
  // Both pages must be aged, since a wiki counts as being as recent as its newest page. The list
  // notices only after loading again.
  touch(store.wikiDir("Project") + "/schema.md", now.addDays(-3));
  touch(store.wikiDir("Project") + "/overview.md", now.addDays(-3));
  finish(model.load());
  model.setFilter(WikiDateFilter::today);
  EXPECT_EQ(model.view(now), WikiListModel::View::noMatch);

  // An order chosen on a pages screen is the list's order at its next load.
  WikiPagesModel pages(store, "Project");
  pages.load();
  pages.setOrder(WikiSortOrder::nameAsc);
  finish(model.load());
  EXPECT_EQ(model.order(), WikiSortOrder::nameAsc);
}

TEST_F(ScreenWikiTest, SearchReadsTheIndexOncePerLoad) {
  threeWikis();
  WikiListModel model;
  finish(model.load());
  const QDateTime now = QDateTime::currentDateTime();

  model.setQuery("   ");  // blanks count as empty: still the wiki list
  EXPECT_EQ(model.view(now), WikiListModel::View::entries);
  EXPECT_EQ(model.indexReads(), 0);

  // The first real query reads the index and the second reuses it, hence one read for two queries.
  model.setQuery("t");
  model.setQuery("tables");
  EXPECT_EQ(model.indexReads(), 1);
  ASSERT_EQ(model.view(now), WikiListModel::View::hits);
  QStringList found;
  for (const auto& hit : model.hits(now)) found << hit.wiki + "/" + hit.page.title;
  EXPECT_EQ(found, QStringList({"project/Schema", "alpha/Notes"}));

  model.setQuery("nowhere at all");
  EXPECT_EQ(model.view(now), WikiListModel::View::noMatch);
  model.setQuery("");
  EXPECT_EQ(model.view(now), WikiListModel::View::entries);

  // A page written since is found only after the next load.
  WikiStore(root).writePage("Beta", "Tables too", "tables");
  // The index read earlier is still in use, so the new page is missing and the count stays at 2.
  // The load then raises the reads from 1 to 2 and the hits to 3.
  model.setQuery("tables");
  EXPECT_EQ(model.hits(now).size(), 2u);
  finish(model.load());
  EXPECT_EQ(model.indexReads(), 2);  // the query still shown reads the new index
  EXPECT_EQ(model.hits(QDateTime::currentDateTime()).size(), 3u);
}

TEST_F(ScreenWikiTest, ListLoadFailureShowsTheErrorUntilARefreshWorks) {
  WikiListModel model;
  bool broken = true;
  // Stands in for the workspace lookup. The exception must end inside load and turn into the
  // loadFailed state; the flag is captured by reference so the same model can recover on the
  // second load.
  model.workspace = [&broken, this]() -> QCoro::Task<QString> {
    if (broken) throw std::runtime_error("no workspace");
    co_return root;
  };
  finish(model.load());
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiListModel::View::loadFailed);
  broken = false;
  finish(model.load());
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiListModel::View::empty);
}

TEST_F(ScreenWikiTest, DeletingAWikiAsksAndRemovesExactlyTheListedFolder) {
  WikiStore store(root);
  // A folder named as typed beside its slug: deleting one never touches the other.
  QDir(store.wikisDir()).mkpath("Old Notes");
  QFile page(store.wikisDir() + "/Old Notes/start.md");
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("# Start\n");
  page.close();
  // Already in slug form, so this makes a second folder next to "Old Notes" that differs from it
  // only in case and separator.
  store.createWiki("old-notes");

  WikiListModel model;
  Asked asked;
  QStringList notices;
  model.confirm = asked.hook();
  model.notice = [&](const QString& text) { notices << text; };
  finish(model.load());
  // A snapshot taken before any delete; its second entry is used further down, after its folder
  // has gone.
  const auto entries = model.visibleEntries(QDateTime::currentDateTime());
  ASSERT_EQ(names(entries), QStringList({"Old Notes", "old-notes"}));

  asked.answer = false;
  // A refusal returns false like a failure does, but adds no notice: the list checked below holds
  // only the later, real failure.
  EXPECT_FALSE(resultOf(model.deleteWiki(entries[0])));
  EXPECT_TRUE(QFileInfo::exists(store.wikisDir() + "/Old Notes"));

  asked.answer = true;
  EXPECT_TRUE(resultOf(model.deleteWiki(entries[0])));
  EXPECT_FALSE(QFileInfo::exists(store.wikisDir() + "/Old Notes"));
  EXPECT_TRUE(QFileInfo::exists(store.wikisDir() + "/old-notes"));
  EXPECT_EQ(names(model.visibleEntries(QDateTime::currentDateTime())), QStringList({"old-notes"}));
  EXPECT_EQ(asked.questions, QStringList({"Delete wiki? | \"Old Notes\" and its 1 page will be permanently deleted.",
                                          "Delete wiki? | \"Old Notes\" and its 1 page will be permanently deleted."}));

  // Gone behind the screen's back: reported, and the list is read again.
  QDir(store.wikisDir() + "/old-notes").removeRecursively();
  EXPECT_FALSE(resultOf(model.deleteWiki(entries[1])));
  EXPECT_EQ(asked.questions.last(), "Delete wiki? | \"old-notes\" and its 0 pages will be permanently deleted.");
  EXPECT_EQ(notices, QStringList({"Could not delete \"old-notes\""}));
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiListModel::View::empty);

  // In Arabic the count takes the interface's digits and the name keeps its own.
  QDir(store.wikisDir()).mkpath("Trip 2024");
  finish(model.load());
  // The language is shared by the whole process. It is switched only while the question is built
  // and is set back before the check, so a failed expectation cannot leave later tests in Arabic.
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  asked.answer = false;
  resultOf(model.deleteWiki(model.visibleEntries(QDateTime::currentDateTime()).front()));
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  EXPECT_TRUE(asked.questions.last().endsWith(QStringLiteral("\"Trip 2024\" و٠ صفحات منه نهائيًا.")))
      << asked.questions.last().toStdString();
}

TEST_F(ScreenWikiTest, PagesListSearchOrphansAndOpening) {
  const WikiStore store = threeWikis();
  WikiPagesModel model(store, "Project");
  QStringList notices;
  model.notice = [&](const QString& text) { notices << text; };
  EXPECT_EQ(model.view(QDateTime::currentDateTime()), WikiPagesModel::View::loading);
  model.load();
  const QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ(titles(model.visiblePages(now)), QStringList({"Schema", "Overview"}));
  // Orphans are link targets without a page: Schema names Overview and Glossary, and only the
  // latter is unwritten.
  EXPECT_EQ(model.orphans(), QStringList({"Glossary"}));
  EXPECT_EQ(WikiPagesModel::pageSubtitle(model.visiblePages(now)[0], now), "2 links · 5m");
  EXPECT_EQ(WikiPagesModel::pageSubtitle(model.visiblePages(now)[1], now), "1 link · 10m");
  // A page with neither links nor a time shows just the count, with no separator or age after it.
  EXPECT_EQ(WikiPagesModel::pageSubtitle(WikiPage{"x", "", "none", {}}, now), "0 links");

  // A query that matches nothing still lists the unwritten targets.
  model.setQuery("zzz");
  EXPECT_TRUE(model.visiblePages(now).empty());
  EXPECT_EQ(model.view(now), WikiPagesModel::View::list);
  // The word stands only in Overview's text, not in its title, so the search covers the body too.
  model.setQuery("plan");
  EXPECT_EQ(titles(model.visiblePages(now)), QStringList({"Overview"}));

  // Beta has neither pages nor unwritten targets, so nothing is left to list. In Project the
  // orphan alone kept the list view.
  WikiPagesModel beta(store, "Beta");
  beta.load();
  EXPECT_EQ(beta.view(now), WikiPagesModel::View::noMatch);

  // Opening ignores case. An unwritten title returns nothing and tells the person so.
  const auto page = model.open("schema");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Schema");
  EXPECT_FALSE(model.open("Glossary"));
  EXPECT_EQ(notices, QStringList({"\"Glossary\" has not been written yet"}));
}

TEST_F(ScreenWikiTest, PageDeleteRemovesTheListedFileAndReportsAFailure) {
  WikiStore store(root);
  const WikiPage c = store.writePage("Lang", "C", "# C\nplain");
  const WikiPage cpp = store.writePage("Lang", "C++", "# C++\nclasses");
  // The two titles differ only in punctuation. If they shared a file, deleting one would take the
  // other, so the rest of the test depends on this.
  ASSERT_NE(c.path, cpp.path);
  WikiPagesModel model(store, "Lang");
  Asked asked;
  QStringList notices;
  model.confirm = asked.hook();
  model.notice = [&](const QString& text) { notices << text; };
  model.load();

  EXPECT_TRUE(resultOf(model.deletePage(cpp)));
  EXPECT_TRUE(QFileInfo::exists(c.path));
  EXPECT_FALSE(QFileInfo::exists(cpp.path));
  EXPECT_EQ(titles(model.pages()), QStringList({"C"}));
  EXPECT_EQ(asked.questions, QStringList({"Delete page? | \"C++\" will be permanently deleted."}));

  // Already gone: nothing else is removed, the failure is said and the list read again.
  QFile::remove(c.path);
  // Passes the page as it was listed earlier; the file behind it no longer exists.
  EXPECT_FALSE(resultOf(model.deletePage(c)));
  EXPECT_EQ(notices, QStringList({"Could not delete \"C\""}));
  EXPECT_TRUE(model.pages().empty());

  // A delete of the whole wiki names its page count; a failed one keeps the screen.
  store.writePage("Lang", "D", "d");
  // Brings the new page into the model before the whole wiki is deleted.
  model.load();
  EXPECT_TRUE(resultOf(model.deleteWiki()));
  EXPECT_EQ(asked.questions.last(), "Delete wiki? | \"Lang\" and its 1 page will be permanently deleted.");
  EXPECT_FALSE(QFileInfo::exists(store.wikiDir("Lang")));
  // The folder went with the call above, so this one must fail and say so.
  EXPECT_FALSE(resultOf(model.deleteWiki()));
  EXPECT_EQ(notices.last(), "Could not delete \"Lang\"");
}

// A screen closed while its question is open: the late "Delete" removes nothing.
TEST_F(ScreenWikiTest, AnAnswerAfterTheScreenClosedDeletesNothing) {
  WikiStore store(root);
  const WikiPage page = store.writePage("Lang", "C", "c");
  // On the heap so that it can be destroyed while its delete is still waiting for an answer.
  auto* model = new WikiPagesModel(store, "Lang");
  model->load();
  std::function<void(bool)> answer;
  // The question stays open: the callback that would finish it is stored in `answer`, and the
  // coroutine is suspended until the test calls it.
  model->confirm = [&answer](QString, QString) -> QCoro::Task<bool> {
    co_return co_await platform::awaitCallback<bool>([&answer](std::function<void(bool)> done) { answer = done; });
  };
  // Empty until the delete has run to its end, which tells "not finished" apart from "finished
  // with false".
  std::optional<bool> deleted;
  // Everything is passed as a parameter because a coroutine keeps its parameters in its own frame,
  // while captures would live in the lambda, a temporary that is gone after this statement.
  platform::detach(
      [](WikiPagesModel* m, WikiPage p, std::optional<bool>& out) -> QCoro::Task<> {
        auto deleting = m->deletePage(p);
        out = co_await std::move(deleting);
      }(model, page, deleted),
      "test");
  // Proves that the delete really got as far as asking before the model is destroyed.
  ASSERT_TRUE(answer);
  delete model;
  answer(true);
  ASSERT_TRUE(test::waitUntil([&] { return deleted.has_value(); }));
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(QFileInfo::exists(page.path));
}

// The screens themselves: the empty list, the graph switch, opening a page from a row and
// following its [[link]] onto the same navigator, and the wiki delete closing the screen.
TEST_F(ScreenWikiTest, ScreensOpenPagesFollowLinksAndCloseAfterTheWikiDelete) {
  {
    ScreenWiki list;
    // The screen starts its load by itself, so the test waits for it instead of calling it.
    ASSERT_TRUE(test::waitUntil([&] { return !list.model()->loading(); }));
    EXPECT_TRUE(list.content()->findChild<QWidget*>("wikiEmpty"));
    EXPECT_FALSE(list.searchBar()->isHidden());
  }
  const WikiStore store = threeWikis();
  Navigator nav;
  auto* pages = new ScreenWikiPages(store, "Project");
  nav.setRoot(new QWidget);
  // Detached, since a push resolves only when its page is popped and waiting here would block the
  // test.
  platform::detach(nav.push([pages](QDialog*) -> QWidget* { return pages; }), "test");
  nav.resize(700, 500);
  nav.show();
  ASSERT_EQ(nav.currentWidget(), pages);
  EXPECT_EQ(pages->content()->findChildren<WikiRow*>().size(), 2);
  EXPECT_EQ(pages->graphButton()->toolTip(), "Graph");

  // The tooltip names the view that the next click brings: "List" while the graph is shown. The
  // search bar belongs to the list and hides with it.
  pages->graphButton()->click();
  EXPECT_TRUE(pages->searchBar()->isHidden());
  EXPECT_EQ(pages->graphButton()->toolTip(), "List");
  ASSERT_TRUE(test::waitUntil([&] { return pages->content()->findChild<WikiGraphView*>() != nullptr; }));
  pages->graphButton()->click();

  platform::detach(pages->openTitle("Schema"), "test");
  // The count includes the root: root, pages screen and Schema make 3, and the page reached by the
  // link makes 4. Two pops then lead back to the pages screen.
  ASSERT_TRUE(test::waitUntil([&] { return nav.count() == 3; }));
  auto* first = qobject_cast<ScreenWikiPage*>(nav.currentWidget());
  ASSERT_TRUE(first);
  first->followLink(QUrl("wiki:Overview"));
  ASSERT_TRUE(test::waitUntil([&] { return nav.count() == 4; }));
  auto* second = qobject_cast<ScreenWikiPage*>(nav.currentWidget());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->titleLabel()->text(), "Overview");
  nav.pop();
  nav.pop();
  ASSERT_EQ(nav.currentWidget(), pages);

  Asked asked;
  // Replaces the real question, which would otherwise wait for a person.
  pages->model()->confirm = asked.hook();
  QMenu* menu = pages->moreButton()->menu();
  ASSERT_EQ(menu->actions().size(), 1);
  menu->actions().front()->trigger();
  // Back to the root alone: the screen took itself off the navigator after the delete.
  ASSERT_TRUE(test::waitUntil([&] { return nav.count() == 1; }));
  EXPECT_FALSE(QFileInfo::exists(store.wikiDir("Project")));
}

// The Delete key on a row asks exactly as its menu's delete does; other keys with it do not.
TEST_F(ScreenWikiTest, TheDeleteKeyOnARowAsksBeforeDeleting) {
  const WikiStore store = threeWikis();
  // Looks the row up anew for every key press, so no pointer is kept while the list may rebuild
  // its rows.
  const auto rowNamed = [](QWidget* content, const QString& title) -> WikiRow* {
    for (WikiRow* row : content->findChildren<WikiRow*>())
      if (row->titleLabel()->text() == title) return row;
    return nullptr;
  };
  ScreenWiki list;
  ASSERT_TRUE(test::waitUntil([&] { return !list.model()->loading(); }));
  Asked asked;
  list.model()->confirm = asked.hook();
  // Refusing first shows that the key only asks; the folder must still be there after the
  // question.
  asked.answer = false;
  QTest::keyClick(rowNamed(list.content(), "alpha"), Qt::Key_Delete, Qt::ShiftModifier);
  QTest::keyClick(rowNamed(list.content(), "alpha"), Qt::Key_Backspace);
  EXPECT_TRUE(asked.questions.isEmpty());
  QTest::keyClick(rowNamed(list.content(), "alpha"), Qt::Key_Delete);
  ASSERT_TRUE(test::waitUntil([&] { return asked.questions.size() == 1; }));
  EXPECT_EQ(asked.questions.front(), "Delete wiki? | \"alpha\" and its 1 page will be permanently deleted.");
  EXPECT_TRUE(QFileInfo::exists(store.wikiDir("alpha")));
  asked.answer = true;
  QTest::keyClick(rowNamed(list.content(), "alpha"), Qt::Key_Delete);
  ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(store.wikiDir("alpha")); }));

  ScreenWikiPages pages(store, "Project");
  ASSERT_TRUE(test::waitUntil([&] { return rowNamed(pages.content(), "Overview") != nullptr; }));
  pages.model()->confirm = asked.hook();
  const QString overview = store.wikiDir("Project") + "/overview.md";
  ASSERT_TRUE(QFileInfo::exists(overview));
  QTest::keyClick(rowNamed(pages.content(), "Overview"), Qt::Key_Delete);
  // The delete finishes later through the event loop, so the test waits for the file to go, then
  // checks that the neighbouring page stayed.
  ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(overview); }));
  EXPECT_TRUE(asked.questions.last().startsWith("Delete page? | ")) << asked.questions.last().toStdString();
  EXPECT_TRUE(QFileInfo::exists(store.wikiDir("Project") + "/schema.md"));
}

// The way in from the sidebar: the list opens as a screen dialog and a wiki opens inside it.
TEST_F(ScreenWikiTest, TheWikiDialogOpensAWikiInsideItself) {
  threeWikis();
  QWidget host;
  host.resize(1200, 800);
  host.show();
  platform::detach(openWikiScreen(&host), "test");
  ScreenWiki* list = nullptr;
  // The dialog is a window of its own, not a child that can be reached from here, so the visible
  // top-level widgets are searched. The assignment inside the condition leaves `list` pointing at
  // the match.
  ASSERT_TRUE(test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && (list = w->findChild<ScreenWiki*>())) return true;
    return false;
  }));
  ASSERT_TRUE(test::waitUntil([&] { return !list->model()->loading(); }));
  QApplication::processEvents();
  WikiRow* project = nullptr;
  for (WikiRow* row : list->content()->findChildren<WikiRow*>())
    if (row->isVisible() && row->titleLabel()->text() == "project") project = row;
  ASSERT_TRUE(project);
  Q_EMIT project->activated();
  // Searching the list's own window is the point: the wiki must open there and not in a second
  // dialog.
  ASSERT_TRUE(test::waitUntil([&] { return list->window()->findChild<ScreenWikiPages*>() != nullptr; }));
  EXPECT_EQ(list->window()->findChild<ScreenWikiPages*>()->model()->pages().size(), 2u);
  list->window()->close();
}

// Screenshots for a look by eye: CORVELLE_WIKI_SHOTS=<folder>.
TEST_F(ScreenWikiTest, Screenshots) {
  const QString dir = qEnvironmentVariable("CORVELLE_WIKI_SHOTS");
  // Skipped in ordinary runs. The folder has to exist already, because saving a picture does not
  // create it.
  if (dir.isEmpty()) GTEST_SKIP() << "set CORVELLE_WIKI_SHOTS to take them";
  {
    // Must come before the wikis are written, while the workspace is still empty.
    ScreenWiki empty;
    empty.resize(640, 480);
    empty.show();
    ASSERT_TRUE(test::waitUntil([&] { return !empty.model()->loading(); }));
    QApplication::processEvents();
    empty.grab().save(dir + "/wiki_empty.png");
  }
  const WikiStore store = threeWikis();
  const std::vector<std::pair<QString, bool>> looks = {{"en", false}, {"en", true}, {"ar", false}};
  for (const auto& [code, dark] : looks) {
    // The theme takes no argument and gets its brightness from the preference, so this has to be
    // stored before apply is called.
    platform::Preferences::instance().setString("brightness", dark ? "dark" : "light");
    AppTheme::apply();
    Localization::instance().apply(QLocale(code));
    const QString tag = code + (dark ? "_dark" : "_light");
    ScreenWiki list;
    list.resize(640, 480);
    list.show();
    ASSERT_TRUE(test::waitUntil([&] { return !list.model()->loading(); }));
    list.grab().save(dir + "/wiki_list_" + tag + ".png");
    // Typing into the real field goes the way a person's search does, through the screen and into
    // its model.
    list.searchBar()->field()->setText("tables");
    QApplication::processEvents();
    list.grab().save(dir + "/wiki_search_" + tag + ".png");
    ScreenWikiPages pages(store, "Project");
    pages.resize(640, 480);
    pages.show();
    QApplication::processEvents();
    pages.grab().save(dir + "/wiki_pages_" + tag + ".png");
    pages.graphButton()->click();
    QApplication::processEvents();
    pages.grab().save(dir + "/wiki_graph_" + tag + ".png");
  }
  // Language, style sheet and theme belong to the whole application and would otherwise carry over
  // into the tests that follow.
  Localization::instance().apply(QLocale("en"));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}

}  // namespace
}  // namespace corvelle::app
