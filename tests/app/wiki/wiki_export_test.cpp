#include "wiki/wiki_export.h"

#include "l10n/localization.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <poppler-qt6.h>
#include <zip.h>

#include <map>
#include <memory>

namespace corvelle::app {
namespace {

using namespace wiki_export;

WikiPage pageOf(const QString& title, const QString& file, const QString& content) {
  return {title, QStringLiteral("/w/") + file, content, std::nullopt};
}

// Puts the interface back to English when a test ends, failed assertions included.
struct EnglishAfter {
  ~EnglishAfter() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
};

TEST(WikiExport, StemsAnchorsAndResolver) {
  EXPECT_EQ(fileStem("  a/b: c?.  "), "a-b c");
  EXPECT_EQ(fileStem("..."), "untitled");
  EXPECT_EQ(fileStem("tab\there\x01"), "tabhere");
  const QString longTitle = QString(99, 'x') + QStringLiteral(" tail") + QString(46, 'y');
  EXPECT_EQ(fileStem(longTitle), QString(99, 'x'));
  EXPECT_EQ(fileStem(QString(99, 'x') + QStringLiteral("\U0001F600 more")), QString(99, 'x'));
  EXPECT_EQ(wikiExportFileName("Trip: Rome", "zip"), "Trip Rome.zip");

  const std::vector<WikiPage> pages = {pageOf("Notes", "notes.md", ""), pageOf("notes", "notes-2.md", ""),
                                       pageOf("Plan", "plan.md", ""), pageOf("Plan", "plan-2.md", ""),
                                       pageOf("plan!", "plan-3.md", "")};
  EXPECT_EQ(uniqueStems(pages), QStringList({"Notes", "notes (2)", "Plan", "Plan (2)", "plan!"}));
  EXPECT_EQ(anchors(pages), QStringList({"notes", "notes-2", "plan", "plan-2", "plan-3"}));

  const std::vector<WikiPage> two = {pageOf("My Page", "my-page.md", ""), pageOf("Intro", "start.md", "")};
  const auto map = resolver(two, {"a", "b"});
  EXPECT_EQ(map.find("mypage"), "a");
  EXPECT_EQ(map.find("intro"), "b");
  EXPECT_EQ(map.find("start"), "b");  // the file name resolves too
  EXPECT_FALSE(map.find("nothing"));
}

TEST(WikiExport, HeadingFencesAndText) {
  EXPECT_EQ(withHeading(pageOf("T", "t.md", "\n### Steps\nx")), "\n### Steps\nx");
  EXPECT_EQ(withHeading(pageOf("T", "t.md", "#hashtag")), "# T\n\n#hashtag");
  EXPECT_EQ(withHeading(pageOf("T", "t.md", "  ")), "# T\n\n  ");

  const auto upper = [](const QString& l) { return l.toUpper(); };
  EXPECT_EQ(outsideFences("a\n```\nb\n~~~\nc", upper), "A\n```\nb\n~~~\nC");
  EXPECT_EQ(wikiShareText("  See [[ Alpha ]] and\n```\n[[Code]]\n```\n"), "See Alpha and\n```\n[[Code]]\n```");
  EXPECT_EQ(wikiShareText("`[[Code]]` [[Alpha]]"), "`[[Code]]` Alpha");

  const std::vector<std::pair<QString, QString>> pdfLines = {
      {"[[ Alpha ]]", "Alpha"},
      {"[site](x)", "site (x)"},
      {"[x](x)", "x"},
      {"![logo](x)", "logo"},
      {"> quoted", "quoted"},
      {"[t](http://a \"title\")", "t (http://a)"},
      {"<https://a.b/c>", "https://a.b/c"},
      {"> `[[x]]` and [[y]]", "`[[x]]` and y"},
      // What the PDF draws as code: from a line starting with ``` to the next, whatever is inside.
      {"```\n~~~\n[[x]]\n```\n[[y]]", "```\n~~~\n[[x]]\n```\ny"},
      {"~~~\n[[x]]\n~~~", "~~~\nx\n~~~"},
  };
  for (const auto& [line, want] : pdfLines)
    EXPECT_EQ(wikiPdfMarkdown(pageOf("P", "p.md", "# P\n" + line)), "# P\n" + want) << line.toStdString();
}

QString golden(const char* name) {
  QFile f(QStringLiteral(CORVELLE_WIKI_GOLDEN "/") + QLatin1String(name));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(WikiExport, HtmlOfTwoPagesMatchesGolden) {
  setExportDateForTesting("2026-12-17");
  const std::vector<WikiPage> pages = {
      pageOf("Intro", "intro.md",
             "# Intro\n\nSee [[my page]], [[MyPage]], [[my-page]] and [[Nowhere]].\n"
             "Code `[[My Page]]` stays; costs $5 and $6.\n\n"
             "```\n[[My Page]]\n```\n\n"
             "<script>alert(1)</script>\n\n"
             "[web](https://a.example/?q=1&r=2) [bad](javascript:alert(1)) [rel](other.md) [top](#intro)\n\n"
             "![pic](http://x/p.png) ![](http://x/q.png) ![dot](data:image/png;base64,AAAA)\n"),
      pageOf("My Page", "my-page.md", "#hashtag & <b>\n\n- [x] done\n- [ ] open\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n"),
  };
  const QString html = buildWikiHtml("Trip <Rome>", pages);
  const QString want = golden("two_pages.html");
  if (html != want) {
    QFile out(QStringLiteral(CORVELLE_WIKI_GOLDEN "/two_pages.actual.html"));
    if (out.open(QIODevice::WriteOnly)) out.write(html.toUtf8());
  }
  EXPECT_EQ(html, want);

  // A page alone: no header, no contents; others are stubs, itself a link.
  const QString single = buildWikiHtml("Intro", {pageOf("Intro", "intro.md", "[[Intro]] [[My Page]]")});
  EXPECT_FALSE(single.contains("<nav>"));
  EXPECT_FALSE(single.contains("<header>"));
  EXPECT_TRUE(single.contains("<a href=\"#intro\">Intro</a> <span class=\"stub\">My Page</span>"));
  setExportDateForTesting({});
}

// The export's own words are in the interface language, and the page says which.
TEST(WikiExport, OwnWordsFollowTheInterfaceLanguage) {
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  setExportDateForTesting("2026-12-17");
  const std::vector<WikiPage> pages = {pageOf("Alpha", "alpha.md", "a"), pageOf("Beta", "beta.md", "b")};
  const QString html = buildWikiHtml("Reise", pages);
  EXPECT_TRUE(html.startsWith("<!DOCTYPE html>\n<html lang=\"de\">")) << html.left(60).toStdString();
  EXPECT_TRUE(html.contains("<p class=\"meta\">2 Seiten</p>"));
  EXPECT_TRUE(html.contains("<nav><h2>Inhalt</h2>"));
  EXPECT_TRUE(html.contains("<footer>Aus Corvelle exportiert · 2026-12-17</footer>"));
  EXPECT_FALSE(html.contains("Contents"));
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(buildWikiPdf("Reise", pages));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->page(0)->text(QRectF()).remove(QRegularExpression("\\s")).contains("2Seiten"));
  setExportDateForTesting({});
  // A right-to-left interface says so; the page's own text directions are left to the browser.
  for (const char* language : {"ar", "fa", "ur"}) {
    Localization::instance().apply(QLocale(QString::fromLatin1(language)));
    EXPECT_TRUE(buildWikiHtml("W", pages)
                    .startsWith(QStringLiteral("<!DOCTYPE html>\n<html lang=\"%1\" dir=\"rtl\">\n").arg(language)))
        << language;
  }
  // Each page, title and the wiki's name keep their own direction there: "Alpha." is not ".Alpha".
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  const QString rtl = buildWikiHtml("W", pages);
  for (const char* tag : {"<article id=\"alpha\" dir=\"auto\">\n<h1>Alpha</h1>",
                          "<a href=\"#alpha\" dir=\"auto\">Alpha</a>", "<h1 class=\"wiki\" dir=\"auto\">W</h1>"})
    EXPECT_TRUE(rtl.contains(QString::fromUtf8(tag))) << tag;
  // Its contents list counts in the interface's digits, as the page count beside it does.
  const std::vector<std::pair<const char*, QString>> lists = {{"ar", "<ol style=\"list-style-type:arabic-indic\">"},
                                                              {"fa", "<ol style=\"list-style-type:persian\">"},
                                                              {"bn", "<ol style=\"list-style-type:bengali\">"},
                                                              {"de", "<ol>"}};
  for (const auto& [language, tag] : lists) {
    Localization::instance().apply(QLocale(QString::fromLatin1(language)));
    EXPECT_TRUE(buildWikiHtml("W", pages).contains("</h2>" + tag + "<li>")) << language;
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// Each contents entry keeps its number where the title's reader starts: left of a Latin
// title, right of an Arabic one, whichever direction the interface runs.
TEST(WikiExport, PdfContentsNumbersStayAtTheStartOfEachTitle) {
  const std::vector<WikiPage> pages = {pageOf("Alpha", "alpha.md", "a"), pageOf("ملاحظات", "notes.md", "b")};
  const EnglishAfter english;
  for (const char* language : {"ar", "en"}) {
    Localization::instance().apply(QLocale(QString::fromLatin1(language)));
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(buildWikiPdf("Trip", pages));
    ASSERT_TRUE(doc);
    // The contents page's words (Arabic ones come glyph by glyph) by line, left to right;
    // an entry's line holds the number's dot.
    std::map<int, std::vector<std::pair<double, QString>>> lines;
    for (const auto& box : doc->page(0)->textList())
      lines[int(box->boundingBox().center().y())].push_back({box->boundingBox().left(), box->text()});
    std::vector<std::vector<QString>> entries;
    for (auto& [y, words] : lines) {
      std::sort(words.begin(), words.end());
      std::vector<QString> texts;
      for (const auto& [x, text] : words) texts.push_back(text);
      if (std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.contains('.'); }))
        entries.push_back(texts);
    }
    const auto hasDigit = [](const QString& t) {
      return std::any_of(t.begin(), t.end(), [](QChar c) { return c.isDigit(); });
    };
    ASSERT_EQ(entries.size(), 2u) << language;
    EXPECT_TRUE(hasDigit(entries[0].front())) << language << ": " << entries[0].front().toStdString();
    EXPECT_EQ(entries[0].back(), "Alpha") << language;
    EXPECT_TRUE(hasDigit(entries[1].back())) << language << ": " << entries[1].back().toStdString();
    EXPECT_FALSE(hasDigit(entries[1].front())) << language;
  }
  // Read as text, the Latin entry is the number then the title.
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(buildWikiPdf("Trip", pages));
  EXPECT_TRUE(doc->page(0)->text(QRectF()).contains(QStringLiteral("١. Alpha")))
      << doc->page(0)->text(QRectF()).toStdString();
  // The footer counts in the same digits.
  const QString footer = doc->page(2)->text(QRectF()).remove(QRegularExpression("[^\\p{Nd}/]"));
  EXPECT_TRUE(footer.endsWith(QStringLiteral("٣/٣"))) << footer.toStdString();
}

TEST(WikiExport, ZipEntriesReadBack) {
  const std::vector<WikiPage> pages = {
      pageOf("My Page", "my-page.md", "[[my page]] [[My Page]] [[Other|label]] [[Заметки]]\n```\n[[my page]]\n```"),
      pageOf("Заметки", "заметки.md", "# Заметки\n[[my-page]]"),
      pageOf("my page", "x.md", "dup"),
  };
  const QByteArray bytes = buildWikiMarkdownZip("Wiki: Ü", pages);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &err);
  ASSERT_NE(src, nullptr);
  std::unique_ptr<zip_t, int (*)(zip_t*)> zip(zip_open_from_source(src, ZIP_RDONLY, &err), zip_close);
  ASSERT_NE(zip, nullptr);
  std::map<QString, QString> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS, &st);
    QByteArray data(qsizetype(st.size), '\0');
    zip_file_t* f = zip_fopen_index(zip.get(), zip_uint64_t(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    entries[QString::fromUtf8(st.name)] = QString::fromUtf8(data);
  }
  ASSERT_EQ(entries.size(), 3u);
  // "my page" is a page's own title: the exact title wins over the loose key of "My Page".
  EXPECT_EQ(entries["Wiki Ü/My Page.md"],
            "[[my page (2)|my page]] [[My Page]] [[Other|label]] [[Заметки]]\n```\n[[my page]]\n```");
  EXPECT_EQ(entries["Wiki Ü/Заметки.md"], "# Заметки\n[[My Page|my-page]]");
  EXPECT_EQ(entries["Wiki Ü/my page (2).md"], "dup");
}

// "C" and "C++" share a slug and a loose key: each link still reaches its own page, in the
// archive and in the page's HTML.
TEST(WikiExport, CAndCppKeepTheirOwnLinks) {
  const std::vector<WikiPage> pages = {pageOf("C", "c.md", "# C\nSee [[C++]]."),
                                       pageOf("C++", "c-2.md", "# C++\nSee [[C]] and [[c++]].")};
  const auto map = resolver(pages, {"first", "second"});
  EXPECT_EQ(map.find("C"), "first");
  EXPECT_EQ(map.find("C++"), "second");
  EXPECT_EQ(map.find("c++"), "second");
  // A title typed in its decomposed form reaches the page of its composed one, not the first
  // page of its slug.
  const auto accents = resolver(
      {pageOf(QString::fromUtf8("Caf\u00e9"), "cafe.md", ""), pageOf(QString::fromUtf8("Caf\u00e9!"), "cafe-2.md", "")},
      {"first", "second"});
  EXPECT_EQ(accents.find(QString::fromUtf8("Cafe\u0301!")), "second");
  const QString html = buildWikiHtml("Langs", pages);
  const QStringList ids = anchors(pages);
  ASSERT_EQ(ids, QStringList({"c", "c-2"}));
  EXPECT_TRUE(html.contains("See <a href=\"#c-2\">C++</a>.")) << html.toStdString();
  EXPECT_TRUE(html.contains("See <a href=\"#c\">C</a> and <a href=\"#c-2\">c++</a>.")) << html.toStdString();
}

TEST(WikiExport, PdfHasContentsPageAndFooters) {
  const std::vector<WikiPage> pages = {
      pageOf("Alpha", "alpha.md", "# Alpha\n\nFirst page with [[Beta]]."),
      pageOf("Бета", "beta.md", "# Бета\n\nКириллица и 日本語.\n\n- one\n- two"),
      pageOf("Gamma", "gamma.md", "Plain [site](https://x.example)"),
  };
  const QByteArray pdf = buildWikiPdf("Trip", pages);
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(pdf);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->numPages(), 4);
  EXPECT_EQ(doc->info("Title"), "Trip");
  // Poppler's text drops some blanks: compare without any.
  const auto flat = [&doc](int page) { return doc->page(page)->text(QRectF()).remove(QRegularExpression("\\s")); };
  EXPECT_TRUE(flat(0).contains("3pages"));
  EXPECT_TRUE(flat(0).contains("2.Бета")) << flat(0).toStdString();
  EXPECT_TRUE(flat(0).endsWith("1/4"));
  // CJK glyphs may read back as compatibility forms (日 as a Kangxi radical).
  EXPECT_TRUE(flat(2).contains("Кириллицаи")) << flat(2).toStdString();
  EXPECT_TRUE(flat(2).contains("本語"));
  EXPECT_TRUE(flat(2).endsWith("3/4"));
  EXPECT_TRUE(flat(3).contains("site(https://x.example)"));
  EXPECT_TRUE(flat(3).endsWith("4/4"));

  if (qEnvironmentVariableIsSet("CORVELLE_WIKI_PDF_OUT")) {
    QFile out(qEnvironmentVariable("CORVELLE_WIKI_PDF_OUT"));
    if (out.open(QIODevice::WriteOnly)) out.write(pdf);
  }
}

}  // namespace
}  // namespace corvelle::app
