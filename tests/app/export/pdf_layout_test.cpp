/*
 * Follows chat and wiki text on its way to a PDF: parsers turn Markdown or HTML into PdfBlock
 * values, PdfPageLayout cuts those blocks into pieces placed on pages, and chatToPdf runs the
 * whole path and returns the bytes with counts and errors. The parser tests address blocks by
 * index, so a construct that yields one block more or less shifts the checks after it. The export
 * tests read the finished PDF back with Poppler, because only the page text shows what a reader
 * would get.
 */
#include "export/chat_pdf_export.h"
#include "export/html_pdf_layout.h"
#include "export/markdown_pdf_layout.h"
#include "export/pdf_page_layout.h"
#include "export/wiki_pdf_layout.h"

#include <gtest/gtest.h>

#include <poppler-qt6.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>

namespace corvelle::app {
namespace {

using Kind = PdfBlock::Kind;

// Flattens blocks to their plain text, so that a whole list can be compared in one check.
QStringList texts(const std::vector<PdfBlock>& blocks) {
  QStringList out;
  for (const auto& b : blocks) out << b.plainText();
  return out;
}

TEST(MarkdownPdfLayout, LineRules) {
  const auto blocks =
      parseMarkdownToPdfBlocks(QStringLiteral("# Title\n"
                                              "#### not a heading\n"
                                              "- one\n"
                                              "  - indented\n"
                                              "> quoted *it*\n"
                                              "---\n"
                                              "$$ x^{2} $$\n"
                                              "```\n<svg width=\"10\"></svg>\n```\n"
                                              "```html\n<p>Hi</p><h2>Head</h2>\n```\n"
                                              "```html\n<script>x()</script>\n```\n"
                                              "plain **bold** `code`"));
  // Eleven constructs give twelve blocks, because the HTML fence with the script yields two: its
  // source and a note. This must be an ASSERT, as the lines below index up to 11.
  ASSERT_EQ(blocks.size(), 12u);
  EXPECT_EQ(blocks[0].kind, Kind::Text);
  EXPECT_EQ(blocks[0].spans[0].size, 16);
  EXPECT_TRUE(blocks[0].spans[0].bold);
  // Four hashes are not taken as a heading, so the line stays text with its hashes.
  EXPECT_EQ(blocks[1].plainText(), QStringLiteral("#### not a heading"));
  // A bullet followed by an indented bullet: a one-item list and a paragraph with its dash.
  EXPECT_EQ(blocks[2].kind, Kind::Column);
  EXPECT_EQ(blocks[2].children.size(), 1u);
  EXPECT_EQ(blocks[3].plainText(), QStringLiteral("  - indented"));
  EXPECT_EQ(blocks[4].kind, Kind::Box);
  EXPECT_TRUE(blocks[4].leftBorderOnly);
  // The quote splits into the plain "quoted " and the italic "it", which is why span 1 is checked.
  EXPECT_TRUE(blocks[4].children[0].spans[1].italic);
  EXPECT_EQ(blocks[5].kind, Kind::Rule);
  EXPECT_EQ(blocks[6].kind, Kind::Box);  // formula without a picture: its text in a grey box
  EXPECT_EQ(blocks[6].plainText(), QStringLiteral("x^2"));
  EXPECT_EQ(blocks[7].kind, Kind::Box);  // SVG without a picture: its source as code
  // Size 9 tells code apart from headings, which have 16 here.
  EXPECT_EQ(blocks[7].children[0].spans[0].size, 9);
  // Simple HTML: heading first, then the paragraph, in a framed box.
  EXPECT_EQ(blocks[8].plainText(), QStringLiteral("Head\nHi"));
  EXPECT_EQ(blocks[9].plainText(), QStringLiteral("<script>x()</script>"));
  EXPECT_EQ(blocks[10].plainText(), QStringLiteral("[HTML Preview - view in app]"));
  // The four spans are "plain ", "bold", the space between, and "code".
  EXPECT_EQ(blocks[11].spans.size(), 4u);
  EXPECT_TRUE(blocks[11].spans[1].bold);
}

TEST(MarkdownPdfLayout, NumberingTablesAndCode) {
  auto blocks = parseMarkdownToPdfBlocks(QStringLiteral("1. a\n5. b\n9. c"));
  ASSERT_EQ(blocks.size(), 1u);
  // List numbers are counted afresh from 1, so the written 1, 5, 9 come out as 1, 2, 3.
  EXPECT_EQ(texts(blocks[0].children), (QStringList{"1. a", "2. b", "3. c"}));

  blocks = parseMarkdownToPdfBlocks(QStringLiteral("| A | B |\n|---|:-:|\n| 1 | 2 |"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].table.hasHeader);
  EXPECT_EQ(blocks[0].plainText(), QStringLiteral("A|B\n1|2"));
  // Header cells are made bold by the parser, without any markers in the source.
  EXPECT_TRUE(blocks[0].table.rows[0][0].spans[0].bold);
  EXPECT_FALSE(blocks[0].table.rows[1][0].spans[0].bold);
  blocks = parseMarkdownToPdfBlocks(QStringLiteral("| A | B |\n| 1 | 2 |"));
  // Without the dashed line under it, the first row is an ordinary row.
  EXPECT_FALSE(blocks[0].table.hasHeader);

  // Long code is split into several boxes before page layout. The 130 lines give three boxes with
  // 10 lines in the last, which fits a split of 60, 60 and 10.
  QStringList code;
  for (int i = 0; i < 130; ++i) code << QString::number(i);
  blocks = parseMarkdownToPdfBlocks(QStringLiteral("```py\n") + code.join('\n') + QStringLiteral("\n```"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].plainText().split('\n').size(), 10);
  // An unclosed fence makes the rest code.
  blocks = parseMarkdownToPdfBlocks(QStringLiteral("```\n# not a heading"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, Kind::Box);
}

TEST(MarkdownPdfLayout, InlineRules) {
  // With no closing marker, the last letter ends up in a span of its own: "bol" is bold and "d"
  // follows.
  auto spans = parseInlineMarkdown(QStringLiteral("**bold"));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(spans[0].bold);
  EXPECT_EQ(spans[0].text, QStringLiteral("bol"));
  EXPECT_EQ(spans[1].text, QStringLiteral("d"));
  // An unclosed double dollar leaves one dollar in the text, and an italic span follows it.
  spans = parseInlineMarkdown(QStringLiteral("pay $$5 now"));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].text, QStringLiteral("pay $"));
  EXPECT_TRUE(spans[1].italic);
  // Underscores inside a word count as emphasis too: "my", an italic "var", then "name".
  spans = parseInlineMarkdown(QStringLiteral("my_var_name"));
  EXPECT_EQ(spansText(spans), QStringLiteral("myvarname"));
  EXPECT_TRUE(spans[1].italic);
}

TEST(HtmlPdfLayout, Passes) {
  auto blocks = parseHtmlToPdfBlocks(QStringLiteral("<body><ol><li>a</li><li></li><li>c</li></ol>loose</body>"));
  // The empty second item is dropped but still uses up its number, so "c" stays 3. Loose text
  // beside recognised elements is not kept.
  EXPECT_EQ(texts(blocks), (QStringList{"1. a", "3. c"}));
  // When the body has no recognised element, its bare text becomes the only block.
  blocks = parseHtmlToPdfBlocks(QStringLiteral("<body>just text</body>"));
  EXPECT_EQ(texts(blocks), (QStringList{"just text"}));
  EXPECT_TRUE(parseHtmlToPdfBlocks(QStringLiteral("<html><head><title>x</title></head></html>")).empty());
  // Only the lower-case br gives a line break here; the upper-case one is removed like other tags.
  // The ampersand is decoded before the less-than entity, so the doubly escaped text ends as "<".
  EXPECT_EQ(stripHtmlTags(QStringLiteral("a<br/>b<BR>c &amp;lt;")), QStringLiteral("a\nbc <"));
}

TEST(PdfPageLayout, TallBlocksAreSplitNeverDropped) {
  PdfPageLayout layout;
  QStringList lines;
  for (int i = 0; i < 400; ++i) lines << QStringLiteral("line %1").arg(i);
  // One paragraph far taller than a page, then a table of many rows with a header.
  std::vector<PdfBlock> blocks;
  // All 400 lines sit in one span of one block, so the layout has to cut inside a paragraph and
  // cannot just move whole blocks to the next page.
  blocks.push_back(PdfBlock::text({pdfSpan(lines.join('\n'), 11)}));
  PdfBlock table;
  table.kind = Kind::Table;
  table.table.hasHeader = true;
  // Each row has a single cell with a single span; the nested braces stand for row, cell and span.
  for (int r = 0; r < 120; ++r) table.table.rows.push_back({{{pdfSpan(QStringLiteral("r%1").arg(r), 10)}}});
  blocks.push_back(table);
  ASSERT_TRUE(layout.addFlow(blocks));
  const auto& pieces = layout.pieces();
  double drawn = 0;
  int textPages = 0;
  for (const auto& p : pieces) {
    // The from and to values are offsets within the block, so their difference is the height the
    // piece takes up on the page. The extra 1 allows for rounding.
    EXPECT_LE(p.y + (p.to - p.from), layout.setup().contentHeight() + 1);
    // The block field is the index in the flow: 0 is the paragraph, 1 the table.
    if (p.block == 0) {
      drawn += p.to - p.from;
      ++textPages;
    }
  }
  EXPECT_GT(textPages, 5);
  // Pieces follow one another without gaps.
  for (size_t i = 1; i < pieces.size(); ++i)
    if (pieces[i].block == pieces[i - 1].block) EXPECT_DOUBLE_EQ(pieces[i].from, pieces[i - 1].to);
  // The table goes on over pages and starts each continued page with its header row.
  int tablePieces = 0;
  // The count goes up after the comparison, so the first table piece is exempt: it holds the real
  // header and needs no repeated one.
  for (const auto& p : pieces)
    if (p.block == 1 && tablePieces++ > 0) EXPECT_TRUE(p.repeatedHeader);
  EXPECT_GE(tablePieces, 2);
  // Pages are numbered from 0, and the last piece lies on the last page.
  EXPECT_EQ(layout.pageCount(), pieces.back().page + 1);

  // A box taller than a page (one huge code line block) is still cut over pages.
  PdfPageLayout boxes;
  PdfBlock tall = PdfBlock::box({PdfBlock::text({pdfSpan(lines.join('\n'), 9)})}, 8, Qt::lightGray);
  ASSERT_TRUE(boxes.addFlow({tall}));
  EXPECT_GT(boxes.pageCount(), 1);
}

// Builds a stored chat as the export expects it. The messages are dumped to a string first, so the
// entry holds JSON text inside JSON. Model and timestamp are fixed, which lets the tests look for
// their printed form.
QString chatEntry(const QString& uuid, const QString& title, const nlohmann::ordered_json& messages) {
  nlohmann::ordered_json j = {{"title", title.toStdString()},
                              {"uuid", uuid.toStdString()},
                              {"model", "tiny"},
                              {"messages", messages.dump()},
                              {"timestamp", "2026-03-07T16:05:09"}};
  return QString::fromStdString(j.dump());
}

TEST(ChatPdfExport, RealPdfReadsBack) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant"}});
  messages.push_back({{"role", "user"}, {"content", "Show a table please"}});
  messages.push_back(
      {{"role", "assistant"},
       {"content",
        "# Results\n| Name | Score |\n|---|---|\n| Ada | 42 |\n\n```python\nprint('hi')\n```\n$$\\frac{a}{b}$$\n"
        "\u0645\u0631\u062D\u0628\u0627 \u3053\u3093\u306B\u3061\u306F"},
       {"metadata", {{"thinking", "Plan the table."}}}});
  // This content does not make a picture, so the text "[Image: Image]" is expected in its place.
  messages.push_back({{"role", "user"}, {"type", "image"}, {"content", "AAA="}});
  // The unreadable entry sits between two good ones, to show that it is skipped without ending the
  // export.
  const QStringList chats = {chatEntry("u1", "Quarterly review", messages), QStringLiteral("{broken"),
                             chatEntry("u2", "Second chat", nlohmann::ordered_json::array())};
  const ChatPdfResult result = chatToPdf(chats);
  ASSERT_TRUE(result.ok) << result.error.toStdString();
  EXPECT_EQ(result.exportedChats, 2);
  // A chat that cannot be read has no title to show, so it is named by its position, counted from
  // 1.
  EXPECT_EQ(result.skippedChats, QStringList{QStringLiteral("Chat 2: not readable")});

  // Setting this environment variable to a path saves the PDF there for viewing; it has no effect
  // on the checks.
  if (const QByteArray keep = qgetenv("CORVELLE_KEEP_PDF"); !keep.isEmpty()) {
    QFile out(QString::fromUtf8(keep));
    if (out.open(QIODevice::WriteOnly)) out.write(result.pdf);
  }
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(result.pdf);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->numPages(), 2);  // each chat begins on its own page
  // An empty rectangle asks Poppler for the text of the whole page.
  const QString first = doc->page(0)->text(QRectF());
  // No renderFormula is set in this export, so the fraction is looked for in its text form, "a/b".
  for (const char* expected :
       {"Quarterly review", "Model: tiny", "Created: 3/7/2026, 4:05:09 PM", "Thinking Process:", "Plan the table.",
        "Results", "Ada", "42", "print('hi')", "a/b", "[Image: Image]", "\u3053\u3093\u306B\u3061\u306F"})
    EXPECT_TRUE(first.contains(QString::fromUtf8(expected))) << expected << "\n" << first.toStdString();
  EXPECT_TRUE(doc->page(1)->text(QRectF()).contains(QStringLiteral("No messages in this chat")));

  // One chat by uuid; an unknown uuid, or one chat that cannot be laid out, is a failure with
  // no document, not an empty file reported as saved.
  EXPECT_EQ(chatToPdf(chats, {.specificChatUuid = QStringLiteral("u2")}).exportedChats, 1);
  const ChatPdfResult none = chatToPdf(chats, {.specificChatUuid = QStringLiteral("zz")});
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.pdf.isEmpty());
  EXPECT_FALSE(none.error.isEmpty());
  // The entry itself is readable, but its only message is the number 42, so the failure comes
  // later than for broken JSON and the error can carry the chat's title.
  const QStringList bad = {chatEntry("u3", "Damaged", nlohmann::ordered_json::array({42}))};
  const ChatPdfResult damaged = chatToPdf(bad, {.specificChatUuid = QStringLiteral("u3")});
  EXPECT_FALSE(damaged.ok);
  EXPECT_TRUE(damaged.pdf.isEmpty());
  EXPECT_TRUE(damaged.error.startsWith(QStringLiteral("Damaged: "))) << damaged.error.toStdString();
  // Among all chats, the damaged one is named and the others are saved.
  const ChatPdfResult all = chatToPdf(bad + chats);
  EXPECT_TRUE(all.ok);
  // Four entries go in; the damaged one and the unreadable one drop out, which leaves u1 and u2.
  EXPECT_EQ(all.exportedChats, 2);
}

TEST(ChatPdfExport, LongTableIsSplitAcrossPagesNotDrawnOnEach) {
  QString table = QStringLiteral("| n | square |\n|---|---|\n");
  for (int i = 0; i < 10000; ++i) table += QStringLiteral("| row%1 | %2 |\n").arg(i).arg(qint64(i) * i);
  nlohmann::ordered_json messages = {{{"role", "assistant"}, {"content", table.toStdString()}}};
  const ChatPdfResult result = chatToPdf({chatEntry("t", "Table", messages)});
  ASSERT_TRUE(result.ok) << result.error.toStdString();
  EXPECT_GT(result.pageCount, 100);
  // Each row is written once: a page holds only its own rows (clipped text of other pages
  // was written there before), so the file grows with the rows, not rows times pages.
  EXPECT_LT(result.pdf.size(), 8 * 1024 * 1024) << result.pdf.size();
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(result.pdf);
  ASSERT_TRUE(doc);
  const QString firstPage = doc->page(0)->text(QRectF());
  // The space or line break after "row1" matters: without it, "row10" or "row100" would satisfy
  // the check as well.
  EXPECT_TRUE(firstPage.contains(QStringLiteral("row1 ")) || firstPage.contains(QStringLiteral("row1\n")));
  // The last row must be missing from the text of page one, not merely out of sight there, since
  // clipped text would still be found by Poppler.
  EXPECT_FALSE(firstPage.contains(QStringLiteral("row9999")));
  const QString lastPage = doc->page(doc->numPages() - 1)->text(QRectF());
  EXPECT_TRUE(lastPage.contains(QStringLiteral("row9999")));
  EXPECT_TRUE(lastPage.contains(QStringLiteral("square")));  // the header goes on with the table
}

TEST(ChatPdfExport, SvgDrawingLoadsNothingFromOutsideTheReply) {
  // A picture file on this machine that a reply names: it must not end up in the drawing.
  QImage red(40, 40, QImage::Format_RGB32);
  red.fill(Qt::red);
  // The process id in the name keeps test runs at the same time from sharing a file.
  const QString path =
      QDir::temp().filePath(QStringLiteral("corvelle_svg_local_%1.png").arg(QCoreApplication::applicationPid()));
  ASSERT_TRUE(red.save(path));
  // The linked picture would fill the whole 40 by 40 drawing, while the small blue circle stays in
  // the corner, clear of the pixel checked below.
  const QString svg = QStringLiteral(
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"40\" height=\"40\"><image x=\"0\" y=\"0\" width=\"40\" height=\"40\" "
                          "xlink:href=\"%1\"/><circle cx=\"2\" cy=\"2\" r=\"1\" fill=\"blue\"/></svg>")
                          .arg(QUrl::fromLocalFile(path).toString());
  const auto image = rasteriseSvg(svg, 40);
  // Removed before the ASSERT, which would leave the test early and the file behind.
  QFile::remove(path);
  ASSERT_TRUE(image);
  // The centre lies outside the circle, so alpha 0 there means the red picture was not loaded.
  EXPECT_EQ(image->pixelColor(20, 20).alpha(), 0);  // nothing drawn where the file would be
}

TEST(ChatPdfExport, FormulasDrawnOnceWithinBudget) {
  int calls = 0;
  ChatPdfOptions options;
  options.renderFormula = [&](const QString& f) -> std::optional<LatexImage> {
    ++calls;
    // The match works only if the line break in the first formula has become a space before the
    // call. Returning nullopt for "z" stands for a formula that could not be drawn; it must not be
    // asked for again in the second chat either. The bytes are no real picture, as only the number
    // of calls counts here.
    return f == QStringLiteral("x^2 + y") ? std::optional<LatexImage>(LatexImage{QByteArray("png"), 30, 10})
                                          : std::nullopt;
  };
  nlohmann::ordered_json m = {{{"role", "user"}, {"content", "$$x^2\n+ y$$ and $z$ and $$x^2 + y$$"}}};
  chatToPdf({chatEntry("a", "A", m), chatEntry("b", "B", m)}, options);
  // Each chat has three formulas, which makes six in both, but only two different ones.
  EXPECT_EQ(calls, 2);  // "x^2 + y" and "z", each once over both chats
  calls = 0;
  // A negative budget is used up from the start, so the renderer is not called even once.
  options.formulaBudgetMs = -1;
  chatToPdf({chatEntry("a", "A", m)}, options);
  EXPECT_EQ(calls, 0);
  // The ampersand and colon are dropped and spaces become hyphens; without a title, as below,
  // "chat" takes its place.
  EXPECT_EQ(chatPdfFileName(QStringLiteral("Q&A: my plan"), QDate(2026, 3, 7)),
            QStringLiteral("corvelle-QA-my-plan-2026-03-07.pdf"));
  EXPECT_EQ(chatPdfFileName(QString(), QDate(2026, 3, 7)), QStringLiteral("corvelle-chat-2026-03-07.pdf"));
  // Double-dollar formulas are collected before single-dollar ones, so the order is not that of
  // the text.
  EXPECT_EQ(extractLatexExpressions(QStringLiteral("$a$ then $$b$$")), (QStringList{"b", "a"}));
}

}  // namespace
}  // namespace corvelle::app

namespace corvelle::app {
namespace {

// The wiki parser has its own rules, different from those for chats: list numbers stay as written,
// and a line of dashes or a quote stays plain text.
TEST(WikiPdfLayout, LineRules) {
  const auto blocks =
      buildWikiPdfMarkdown(QStringLiteral("## A **bold** head\n- top\n    - deep\n1. one\n5. five\n| A | "
                                          "B\n|---|---|\n| 1\n---\n> quote\n~~gone~~ ***both***"));
  ASSERT_EQ(blocks.size(), 9u);
  // The heading splits into "A ", "bold" and " head"; the first is bold merely by being in a
  // heading.
  EXPECT_EQ(blocks[0].spans.size(), 3u);
  EXPECT_TRUE(blocks[0].spans[0].bold);
  EXPECT_EQ(blocks[1].indent, 12);
  EXPECT_EQ(spansText(blocks[1].lead), QStringLiteral("-"));
  // Four leading spaces add 24 to the 12 of a top-level bullet, and the marker changes from a dash
  // to "o".
  EXPECT_EQ(blocks[2].indent, 36);
  EXPECT_EQ(spansText(blocks[2].lead), QStringLiteral("o"));
  EXPECT_EQ(spansText(blocks[4].lead), QStringLiteral("5. "));
  EXPECT_TRUE(blocks[5].table.hasHeader);
  EXPECT_EQ(blocks[5].plainText(), QStringLiteral("A|B\n1|"));  // padded to the header's width
  EXPECT_EQ(blocks[6].plainText(), QStringLiteral("---"));
  EXPECT_EQ(blocks[7].plainText(), QStringLiteral("> quote"));
  EXPECT_TRUE(blocks[8].spans[0].strike);
  // Span 1 is the space between the two marked words.
  EXPECT_TRUE(blocks[8].spans[2].bold && blocks[8].spans[2].italic);
  EXPECT_EQ(buildWikiPdfMarkdown(QStringLiteral("| lone |"))[0].table.rows.size(), 1u);
}

}  // namespace
}  // namespace corvelle::app
