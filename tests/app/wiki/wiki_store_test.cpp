/*
 * Tests a wiki store that keeps each page as a Markdown file under wikis/<wiki>/. The first tests
 * pin the pure text rules: slugs, loose keys, titles and links. The fixture tests then write into
 * a fresh temporary folder and compare what the store reports with what is on disk, using put and
 * read to go around the store. Much of it concerns how a title finds its file: a slug gives the
 * name, a numeric suffix separates titles that share one, and rewriting must come back to the same
 * file. The last tests cover listings and deletes, where exact folder names win over slugs and
 * symbolic links are left alone.
 */
#include "wiki/wiki_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace corvelle::app {
namespace {

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// The marker keeps a file that cannot be opened apart from one that is empty.
QString read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

TEST(WikiStore, SlugKeepsEveryScriptAndNeverASeparatorOrDot) {
  // Spaces, underscores and hyphens become one hyphen per run, other punctuation is dropped, and
  // hyphens at the ends are trimmed: "a__b--c" gives "a-b-c". Dots and slashes vanish without a
  // hyphen, so "../../etc/passwd" becomes "etcpasswd" and cannot climb out of a folder. If nothing
  // is left the result is "untitled". The Hindi row needs combining marks kept, and the last row
  // needs a letter beyond the 16-bit range kept while the emoji goes.
  const std::vector<std::pair<QString, QString>> cases = {
      {"note_123", "note-123"},
      {"  Hello, World!  ", "hello-world"},
      {"Café", "café"},
      {"!!!", "untitled"},
      {"a__b--c", "a-b-c"},
      {"Привет мир", "привет-мир"},
      {"東京 メモ", "東京-メモ"},
      {"हिन्दी", "हिन्दी"},
      {"../../etc/passwd", "etcpasswd"},
      {"a/b\\c.d", "abcd"},
      {"..", "untitled"},
      {"𝔸 emoji 😀", "𝔸-emoji"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(WikiStore::slug(in), want) << in.toStdString();
    // A slug must map to itself, so that a name read back from disk leads to the same place again.
    EXPECT_EQ(WikiStore::slug(want), want) << "slug of a slug: " << want.toStdString();
  }
  // The loose key drops separators as well as case: "My Page", "my_page" and "MyPage" meet at
  // "mypage", while their slugs differ.
  EXPECT_EQ(WikiStore::looseKey("My Page"), "mypage");
  EXPECT_EQ(WikiStore::looseKey("my_page"), WikiStore::looseKey("MyPage"));
}

TEST(WikiStore, TitlesAndLinks) {
  // Only the first non-blank line can give the title, and it must be a single hash, a space and
  // some text. "#Title" lacks the space, and "# Later" comes after plain text, so both fall back.
  const std::vector<std::tuple<QString, QString>> titles = {
      {"\n  \n# Intro  \nbody", "Intro"},
      {"#Title", "fb"},
      {"## Title", "fb"},
      {"# ", "fb"},
      {"  \n ", "fb"},
      {"text\n# Later", "fb"},
  };
  for (const auto& [content, want] : titles)
    EXPECT_EQ(WikiStore::titleOf(content, "fb"), want) << content.toStdString();

  // Targets are trimmed and empty ones skipped. Duplicates go by exact case, so " Foo " and "Foo"
  // merge while "foo" stays, in order of first appearance.
  EXPECT_EQ(WikiStore::extractLinks("See [[ Foo ]], [[Foo]], [[foo]] and [[]]"), QStringList({"Foo", "foo"}));
  // A target cannot contain brackets, so this yields nothing, while "[[[x]]]" below matches on its
  // inner pair.
  EXPECT_TRUE(WikiStore::extractLinks("[[a [b] c]]").isEmpty());
  EXPECT_EQ(WikiStore::extractLinks("[[[x]]]"), QStringList({"x"}));
  EXPECT_EQ(WikiStore::extractLinks("[[two\nlines]] and [[a|b]]"), QStringList({"two\nlines", "a|b"}));
  // Code fences are not treated specially; links inside them count.
  EXPECT_EQ(WikiStore::extractLinks("```\n[[in code]]\n```"), QStringList({"in code"}));
}

class WikiStoreFiles : public ::testing::Test {
 protected:
  // Must be declared before the store, whose initializer reads its path; members are initialized
  // in declaration order.
  QTemporaryDir tmp;
  WikiStore store{tmp.path()};
  QString wikis() const { return tmp.path() + "/wikis"; }
};

TEST_F(WikiStoreFiles, NamesWritesAndLooseMatches) {
  EXPECT_TRUE(store.listWikis().isEmpty());
  EXPECT_TRUE(store.entries().empty());

  const WikiPage intro = store.writePage("Travel Notes", "Intro", "Hello");
  EXPECT_EQ(intro.path, wikis() + "/travel-notes/intro.md");
  // Content without a heading gets the title as one, followed by a blank line.
  EXPECT_EQ(read(intro.path), "# Intro\n\nHello");
  // A page returned by a write carries no modification time; the listing further down does fill it
  // in.
  EXPECT_FALSE(intro.modified);
  EXPECT_EQ(store.listWikis(), QStringList({"travel-notes"}));
  EXPECT_EQ(store.pages("travel-notes").size(), 1u);

  const WikiPage kept = store.writePage("w", "Two", "  \n## Second level");
  // A heading of any level after blank lines is enough to leave the content as given, although
  // titleOf accepts only a single hash.
  EXPECT_EQ(read(kept.path), "  \n## Second level");

  store.writePage("w", "My Page", "one");
  // "MyPage" slugs to "mypage", for which there is no file. Its loose key equals that of "My
  // Page", so the write replaces my-page.md and the heading takes the new spelling.
  const WikiPage again = store.writePage("w", "MyPage", "two");
  EXPECT_EQ(again.path, wikis() + "/w/my-page.md");
  EXPECT_EQ(again.title, "MyPage");
  EXPECT_EQ(read(again.path), "# MyPage\n\ntwo");

  // A page without a heading: file name as title in listings, the asked title in `page`.
  put(wikis() + "/w/plain.md", "Plain\ntext");
  const auto plain = store.page("w", "Plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "Plain");
  bool listed = false;
  for (const auto& p : store.pages("w")) listed = listed || (p.title == "plain" && p.modified);
  EXPECT_TRUE(listed);
  EXPECT_FALSE(store.page("w", "Nothing"));
  EXPECT_FALSE(store.page("missing", "Intro"));
}

TEST_F(WikiStoreFiles, CollidingAndNonLatinTitlesNeverOverwrite) {
  const WikiPage c = store.writePage("Langs", "C", "about C");
  // "C++" also slugs to "c". That file belongs to the page "C", so this one gets the suffix -2.
  const WikiPage cpp = store.writePage("Langs", "C++", "about C++");
  const WikiPage ru = store.writePage("Langs", "Привет", "ru");
  const WikiPage jp = store.writePage("Langs", "東京", "jp");
  EXPECT_NE(c.path, cpp.path);
  EXPECT_EQ(cpp.path, wikis() + "/langs/c-2.md");
  EXPECT_EQ(ru.path, wikis() + "/langs/привет.md");
  EXPECT_EQ(jp.path, wikis() + "/langs/東京.md");
  EXPECT_EQ(read(c.path), "# C\n\nabout C");
  EXPECT_EQ(store.pages("Langs").size(), 4u);

  // Each title finds its own file; rewriting goes back to the same one.
  EXPECT_EQ(store.page("Langs", "C++")->path, cpp.path);
  // Title lookup ignores case, so "c" reaches the page "C" and not its neighbour with the same
  // slug.
  EXPECT_EQ(store.page("Langs", "c")->path, c.path);
  EXPECT_EQ(store.writePage("Langs", "C++", "v2").path, cpp.path);
  EXPECT_EQ(read(c.path), "# C\n\nabout C");

  // A link planted as the slug file is not a page and is never written through.
  const QString outside = tmp.path() + "/outside.md";
  put(outside, "keep");
  QFile::link(outside, wikis() + "/langs/link.md");
  const WikiPage linked = store.writePage("Langs", "Link", "x");
  // The link occupies the name link.md, so the page moves on to the next suffix just as it would
  // for a colliding title.
  EXPECT_EQ(linked.path, wikis() + "/langs/link-2.md");
  EXPECT_EQ(read(outside), "keep");

  // A title with line breaks keeps its heading on one line, so writing it again finds the page.
  const WikiPage broken = store.writePage("Langs", "Two\nLines\r\u2028here", "one");
  // Each run of line breaks becomes one space: \n gives one, and \r with U+2028 together give one.
  EXPECT_EQ(read(broken.path), "# Two Lines here\n\none");
  EXPECT_EQ(store.writePage("Langs", "Two\nLines\r\u2028here", "two").path, broken.path);
}

// Content that brings its own heading (not the title's) is rewritten in place, however often;
// and the graph tells "C" from "C++" by file though they share a slug.
TEST_F(WikiStoreFiles, RewritesKeepOneFileAndTheGraphKnowsPagesByFile) {
  const WikiPage first = store.writePage("db", "Schema", "# Database schema\n\nv1");
  EXPECT_EQ(first.path, wikis() + "/db/schema.md");
  // The file's heading reads "Database schema", so matching by heading alone would miss it and
  // start schema-2.md.
  EXPECT_EQ(store.writePage("db", "Schema", "# Database schema\n\nv2").path, first.path);
  EXPECT_EQ(store.writePage("db", "Schema", "# Database schema\n\nv3").path, first.path);
  // Counts files on disk instead of asking the store; entryList leaves hidden files out.
  EXPECT_EQ(QDir(wikis() + "/db").entryList(QDir::Files).size(), 1);
  EXPECT_EQ(read(first.path), "# Database schema\n\nv3");

  const WikiPage c = store.writePage("langs", "C", "[[C++]]");
  const WikiPage cpp = store.writePage("langs", "C++", "# C++\n\n[[C]]");
  EXPECT_EQ(store.writePage("langs", "C++", "# C++\n\n[[C]] again").path, cpp.path);
  EXPECT_EQ(read(c.path), "# C\n\n[[C++]]");
  for (const WikiLink& l : store.graph("langs")) {
    ASSERT_TRUE(l.resolved) << l.to.toStdString();
    EXPECT_EQ(l.toTitle, l.to);
    // Going by slug would send both links to c.md. [[C]] must lead there and [[C++]] to the
    // suffixed file.
    EXPECT_EQ(l.toFile, l.to == "C" ? c.path : cpp.path);
  }
}

// Two pages whose titles share a slug ("C++", "C#") and whose content opens with the same
// section heading: writing one never overwrites the other.
TEST_F(WikiStoreFiles, PagesSharingASlugAndAHeadingStayTwoPages) {
  store.writePage("langs", "C", "# C\n\nthe language");
  const WikiPage cpp = store.writePage("langs", "C++", "# Overview\n\ntemplates");
  // Here neither slug nor heading can tell the two apart: both titles give "c" and both files open
  // with "Overview". The title asked for at the write has to decide.
  const WikiPage csharp = store.writePage("langs", "C#", "# Overview\n\ngarbage collected");
  EXPECT_NE(csharp.path, cpp.path) << "C#'s write replaced the C++ page";
  EXPECT_EQ(read(cpp.path), "# Overview\n\ntemplates");
  // Each title finds the file last written for it, to read and to write again.
  EXPECT_EQ(store.writePage("langs", "C++", "# Overview\n\nconcepts").path, cpp.path);
  EXPECT_EQ(store.page("langs", "C++")->path, cpp.path);
  EXPECT_EQ(store.page("langs", "C#")->path, csharp.path);
  EXPECT_EQ(read(csharp.path), "# Overview\n\ngarbage collected");
  EXPECT_EQ(store.pages("langs").size(), 3u);
}

// The same title typed in its composed and its decomposed form is one page.
TEST_F(WikiStoreFiles, ATitleInEitherUnicodeFormIsOnePage) {
  // é as one code point and as e plus a combining accent look alike but differ in bytes, so
  // comparing raw names would create two files.
  const WikiPage composed = store.writePage("food", QString::fromUtf8("Caf\u00e9"), "one");
  const WikiPage decomposed = store.writePage("food", QString::fromUtf8("Cafe\u0301"), "two");
  EXPECT_EQ(decomposed.path, composed.path);
  EXPECT_EQ(QDir(wikis() + "/food").entryList(QDir::Files).size(), 1);
}

// A wiki folder named in the decomposed form keeps its name and its pages; the composed name
// reaches it, and no second folder is made beside it.
TEST_F(WikiStoreFiles, AWikiFolderInTheOtherUnicodeFormKeepsItsPages) {
  // Made directly on disk, so that the store meets a folder name it did not choose itself.
  ASSERT_TRUE(QDir().mkpath(wikis() + QString::fromUtf8("/cafe\u0301")));
  const WikiPage menu = store.writePage(QString::fromUtf8("Caf\u00e9"), "Menu", "soup");
  EXPECT_EQ(menu.path, wikis() + QString::fromUtf8("/cafe\u0301/menu.md"));
  EXPECT_EQ(store.pages(QString::fromUtf8("Caf\u00e9")).size(), 1u);
  // The listing reports the name as it is on disk, not the form used in the call.
  EXPECT_EQ(store.listWikis(), QStringList{QString::fromUtf8("cafe\u0301")});
}

TEST_F(WikiStoreFiles, GraphAndOrphans) {
  store.writePage("g", "My Page", "[[my page]] [[MyPage]] ```[[Code]]```");
  store.writePage("g", "Other", "[[beta]] [[Alpha]] [[Beta]] [[beta]] [[My Page]]");
  const auto links = store.graph("g");
  // Three links from "My Page" (my page, MyPage, Code) and four from "Other" (beta, Alpha, Beta,
  // My Page), whose second [[beta]] is a duplicate.
  ASSERT_EQ(links.size(), 7u);
  EXPECT_EQ(links[0].from, "My Page");
  EXPECT_TRUE(links[0].resolved);
  EXPECT_FALSE(links[1].resolved);  // MyPage: only the loose key matches
  // Sorted by character code, so capitals come first and "beta" lands last, apart from "Beta".
  EXPECT_EQ(store.orphanLinks("g"), QStringList({"Alpha", "Beta", "Code", "MyPage", "beta"}));
  // Opening a page is more lenient than the graph: "MyPage" is listed as an orphan above, yet
  // page() finds the file by its loose key.
  EXPECT_EQ(store.page("g", "MyPage")->path, wikis() + "/g/my-page.md");
  EXPECT_TRUE(store.graph("none").empty());
}

TEST_F(WikiStoreFiles, ListingsIgnoreLinksAndOtherFiles) {
  store.writePage("real", "A", "a");
  QDir().mkpath(wikis() + "/Old Notes");
  put(wikis() + "/Old Notes/x.md", "# X");
  put(wikis() + "/real/notes.txt", "no");
  // The suffix match is case-sensitive, so this is not a page. Neither is the folder sub.md nor
  // the linked e.md, which leaves "real" with one page.
  put(wikis() + "/real/UPPER.MD", "no");
  QDir().mkpath(wikis() + "/real/sub.md");
  QDir().mkpath(tmp.path() + "/elsewhere");
  put(tmp.path() + "/elsewhere/e.md", "# E");
  QFile::link(tmp.path() + "/elsewhere", wikis() + "/linked");
  QFile::link(tmp.path() + "/elsewhere/e.md", wikis() + "/real/e.md");
  QDir().mkpath(wikis() + "/empty");

  EXPECT_EQ(store.listWikis(), QStringList({"Old Notes", "empty", "real"}));
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pageCount, 1);
  EXPECT_EQ(entries[1].pageCount, 0);
  // With no pages there is no time to report, though the empty folder still counts as a wiki.
  EXPECT_FALSE(entries[1].lastModified);
  EXPECT_EQ(entries[2].pageCount, 1);
  EXPECT_TRUE(entries[2].lastModified);
  EXPECT_TRUE(store.pages("linked").empty());
  const auto all = store.allPages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].wiki, "Old Notes");

  // A listed folder opens its own pages even beside the folder its name slugs to.
  store.writePage("old notes", "Y", "y");
  ASSERT_EQ(store.pages("Old Notes").size(), 1u);
  EXPECT_EQ(store.pages("Old Notes")[0].title, "X");
  EXPECT_EQ(store.page("Old Notes", "X")->path, wikis() + "/Old Notes/x.md");
  EXPECT_FALSE(store.page("Old Notes", "Y"));
  ASSERT_EQ(store.pages("old notes").size(), 1u);
  EXPECT_EQ(store.pages("old notes")[0].title, "Y");
}

TEST_F(WikiStoreFiles, DeletesTouchOnlyTheListedFolderOrPage) {
  store.writePage("old-notes", "Keep", "k");
  QDir().mkpath(wikis() + "/Old Notes");
  put(wikis() + "/Old Notes/x.md", "# X");
  store.writePage("???", "P", "p");  // lands in "untitled"
  QDir().mkpath(tmp.path() + "/elsewhere");
  put(tmp.path() + "/elsewhere/e.md", "# E");
  QFile::link(tmp.path() + "/elsewhere", wikis() + "/linked");

  // The exact folder name wins; "old-notes", which is the slug of the same words, must survive.
  EXPECT_TRUE(store.deleteWiki("Old Notes"));
  EXPECT_FALSE(QFileInfo::exists(wikis() + "/Old Notes"));
  EXPECT_TRUE(QFileInfo::exists(wikis() + "/old-notes/keep.md"));

  EXPECT_FALSE(store.deleteWiki("???"));
  EXPECT_FALSE(store.deleteWiki(".."));
  EXPECT_FALSE(store.deleteWiki("linked"));
  EXPECT_FALSE(store.deleteWiki("missing"));
  EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/elsewhere/e.md"));
  EXPECT_TRUE(store.deleteWiki("Untitled"));
  EXPECT_FALSE(QFileInfo::exists(wikis() + "/untitled"));

  // Pages are deleted by their path, and only inside a wiki folder.
  const WikiPage a = store.writePage("w", "A", "a");
  // "A!" shares the slug "a" and gets its own file, so deleting by path must remove that one and
  // leave the other.
  const WikiPage a2 = store.writePage("w", "A!", "a2");
  EXPECT_TRUE(store.deletePageFile(a2.path));
  EXPECT_TRUE(QFileInfo::exists(a.path));
  EXPECT_FALSE(store.deletePageFile(tmp.path() + "/elsewhere/e.md"));
  // As text this path starts inside the wikis folder, but the two steps up resolve to the
  // elsewhere folder beside it.
  EXPECT_FALSE(store.deletePageFile(wikis() + "/w/../../elsewhere/e.md"));
  QFile::link(tmp.path() + "/elsewhere/e.md", wikis() + "/w/l.md");
  EXPECT_FALSE(store.deletePageFile(wikis() + "/linked/e.md"));
  EXPECT_TRUE(store.deletePageFile(wikis() + "/w/l.md") == false);
  EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/elsewhere/e.md"));
  EXPECT_TRUE(store.deletePage("w", "A"));
  // The page is gone after the first call, and deleting it again reports false.
  EXPECT_FALSE(store.deletePage("w", "A"));
}

}  // namespace
}  // namespace corvelle::app
