/*
 * Builds chat message widgets, feeds them messages or source text, and checks what they show,
 * copy, run and open. The widgets read shared state: the session with its message list (newest
 * first), the send gate, the preferences, the code-run support, the consent callback and the
 * application palette. A test therefore sets up the parts it relies on before it builds a widget,
 * and callbacks that capture its locals are cleared before those locals go away. Work that
 * finishes later, such as dialogs, saves, code runs and pending text, is driven by processing
 * events or by waiting for a condition. Several tests also save pictures to the temp folder for a
 * person to look at; the checks do not read them back.
 */
#include "chat_session/session_state.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/sender.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "conversation/rendering/message_hooks.h"
#include "conversation/ui/message/code_block_widget.h"
#include "conversation/ui/message/html_svg_preview.h"
#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/message_item.h"
#include "conversation/ui/message/thinking_widget.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "prompt_aids/chat_suggestion_manager.h"
#include "startup/code_run_wiring.h"
#include "tools/code_executor.h"
#include "widgets/desktop_surfaces.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <csignal>
#include <cstdio>
#include <tuple>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

using namespace corvelle::app;
using corvelle::test::TempHome;

namespace {

// Decodes as UTF-8 because the literals hold characters outside Latin-1, such as "€", "·" and
// escaped emoji bytes; a Latin-1 conversion would turn each of their bytes into a character of its
// own.
QString S(const char* utf8) { return QString::fromUtf8(utf8); }

// Runs nothing: answers what a test set, after the output it was told to stream.
class ScriptedRunner : public CodeRunner {
 public:
  // The counter belongs to the test and is held by pointer, because a new runner is made through
  // the factory and the count must add up across runners. It has to outlive them.
  explicit ScriptedRunner(CodeRunResult result, int* runs) : _result(std::move(result)), _runs(runs) {}
  // There is no co_await in the body, so a run goes from start to end in one go: count it, pass on
  // the output, return the result. The false marks the text as ordinary output, matching the
  // stdoutText it comes from.
  QCoro::Task<CodeRunResult> run(QString, QString, std::function<void(const QString&, bool)> onOutput) override {
    ++*_runs;
    onOutput(_result.stdoutText, false);
    co_return _result;
  }
  void cancel() override {}

 private:
  CodeRunResult _result;
  int* _runs;
};

// Sets the palette for the whole application, so it stays in force after the calling test ends.
// Call it before building the widgets of a pass, so that they are made under the colours being
// tested.
void usePalette(bool dark) {
  QPalette p;
  if (dark) {
    p.setColor(QPalette::Window, QColor(0x12, 0x13, 0x16));
    p.setColor(QPalette::Base, QColor(0x1A, 0x1C, 0x20));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Button, QColor(0x2A, 0x2C, 0x30));
    p.setColor(QPalette::Highlight, QColor(0x8A, 0xB4, 0xF8));
    p.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA4, 0xAC));
  } else {
    // The light branch names fewer roles than the dark one. The text and button roles keep what a
    // default-constructed palette gives, while on the dark backgrounds they had to be set to white
    // to stay readable.
    p.setColor(QPalette::Window, QColor(0xFA, 0xFA, 0xFC));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x1A, 0x5F, 0xB4));
    p.setColor(QPalette::PlaceholderText, QColor(0x5F, 0x63, 0x68));
  }
  QApplication::setPalette(p);
}

// One reply with a sample of each kind of block the tests look for. Its make-up is tied to their
// checks: one python fence gives the single plain code block, and the svg and html fences give the
// two preview widgets. Adding or removing a fence means changing those expectations. It opens with
// a heading, which the streaming test follows as the first block.
const char* kEveryKind =
    "# Trip plan\n\nHere is **bold**, *italic*, ~~old~~, `inline code` and a [link](https://example.org). "
    "Inline math $e^{i\\pi} + 1 = 0$ sits in the text. :rocket:\n\n"
    "- [x] book the train\n- [ ] pack\n  - nested item\n\n1. first\n2. second\n\n"
    "> A quoted remark\n> over two lines.\n\n"
    "| City | Days | Cost |\n|---|:-:|--:|\n| Lyon | 2 | 140 € |\n| Nice | 3 | 210 € |\n\n"
    "```python\ndef total(items):\n    \"\"\"Sum the costs.\"\"\"\n    return sum(i.cost for i in items)  # "
    "euros\n```\n\n"
    "```svg\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\"><rect width=\"120\" height=\"60\" "
    "rx=\"10\" fill=\"#4285f4\"/><circle cx=\"30\" cy=\"30\" r=\"18\" fill=\"#fbbc05\"/></svg>\n```\n\n"
    "```html\n<h3>Hello</h3><p>A <b>small</b> page.</p>\n```\n\n"
    "\\[\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n\\]\n\n---\n\nThat is all.";

}  // namespace

// Renders the sample reply once per palette, saves a picture of it, then checks the structure: a
// collapsed thinking block, a python code block, two previews and the stats line.
TEST(MessageView, ReplyWithEveryElementLooksRightLightAndDark) {
  TempHome home;
  resetSessionForTesting();
  // The three functions are the runner factory, the mapping from a fence's language to the one to
  // run, and the test for whether a language can run. The factory hands out a null runner, which
  // is enough here because the test draws the block and does not start a run.
  setCodeRunSupport({[] { return std::unique_ptr<CodeRunner>(); }, [](const QString& l) { return l; },
                     [](const QString& l) { return l == QLatin1String("python"); }});
  for (const bool dark : {false, true}) {
    usePalette(dark);
    QWidget window;
    window.resize(760, 1700);
    window.setAutoFillBackground(true);
    // The window owns the item as its parent and deletes it at the end of the pass, so the dark
    // pass starts with a new widget instead of restyling the light one.
    auto* item = new MessageItem(&window);
    ChatMessage m;
    m.id = QStringLiteral("m1");
    m.authorId = assistant().id;
    m.text = S(kEveryKind);
    m.metadata.insert(QStringLiteral("thinking"), S("The user wants a *plan*; keep `code` short."));
    // Carries the same Markdown as the message text, so the blocks counted below come out the same
    // whichever of the two is drawn.
    m.metadata.insert(QStringLiteral("response"), S(kEveryKind));
    m.metadata.insert(QStringLiteral("msPerToken"), 42.0);
    m.metadata.insert(QStringLiteral("tokensPerSecond"), 23.8095);
    m.metadata.insert(QStringLiteral("ttftMs"), 412);
    item->setMessage(m, {true, false, false});
    // Gives the item its final width with plenty of height first, because its height depends on
    // how the text wraps at that width. After events have run, sizeHint gives the height it really
    // needs and the item is resized to it before the picture is taken.
    item->setGeometry(10, 10, 740, 1680);
    // findChild returns one of the two previews, so the picture shows one widget on its drawing
    // and the other still on its source.
    if (auto* preview = item->findChild<HtmlSvgPreviewWidget*>()) preview->setShowPreview(true);
    window.show();
    QApplication::processEvents();
    item->setGeometry(10, 10, 740, item->sizeHint().height());
    QApplication::processEvents();
    const QString path = QDir::temp().filePath(dark ? S("corvelle_reply_dark.png") : S("corvelle_reply_light.png"));
    window.grab(QRect(0, 0, 760, item->height() + 20)).save(path);

    EXPECT_TRUE(item->findChild<ThinkingWidget*>());
    EXPECT_FALSE(item->findChild<ThinkingWidget*>()->expanded());
    const auto* code = item->findChild<CodeBlockWidget*>();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->displayLanguage(), S("python"));
    EXPECT_EQ(item->findChildren<HtmlSvgPreviewWidget*>().size(), 2);
    auto* stats = item->findChild<QLabel*>(QStringLiteral("statsLine"));
    ASSERT_TRUE(stats);
    // Traces the rounding: 23.8095 tokens per second is shown with two decimals as 23.81, and 412
    // ms to the first token becomes 0.4 s with one.
    EXPECT_EQ(stats->text(), S("42ms/token, 23.81 tok/s, 0.4s TTFT"));
  }
  setCodeRunSupport({});
}

// Checks the text helpers first, which are static and need no widget, then two special messages: a
// blank reply and a tool status row.
TEST(MessageView, StatsToolRowsAndPlaceholder) {
  QVariantMap only;
  only.insert(QStringLiteral("tokensPerSecond"), 7.5);
  EXPECT_EQ(MessageItem::statsLine(only, false), S("7.50 tok/s"));
  // A stop reason on its own gives an empty line when the second argument is false: the reason is
  // left out and there is nothing else to show. With true, as in the next case, it appears along
  // with the runtime label, and the parts are joined by "·" instead of commas.
  QVariantMap none;
  none.insert(QStringLiteral("stopReason"), S("length"));
  EXPECT_EQ(MessageItem::statsLine(none, false), QString());
  QVariantMap all{{S("msPerToken"), 42.0},
                  {S("tokensPerSecond"), 23.8095},
                  {S("ttftMs"), 412},
                  {S("stopReason"), S("stop")},
                  {S("runtimeLabel"), S("CPU")}};
  EXPECT_EQ(MessageItem::statsLine(all, true), S("42ms/token · 23.81 tok/s · 0.4s TTFT · stop · CPU"));

  EXPECT_EQ(MessageItem::toolStatusName({}), S("Tool"));
  EXPECT_EQ(MessageItem::toolStatusName(S("read_file")), S("Read File"));
  // Each underscore becomes its own space, so two in a row leave two spaces, and the letter after
  // them is still capitalised. An empty name falls back to "Tool".
  EXPECT_EQ(MessageItem::toolStatusName(S("get__x")), S("Get  X"));

  TempHome home;
  resetSessionForTesting();
  MessageItem item;
  ChatMessage m;
  m.id = QStringLiteral("e");
  m.authorId = assistant().id;
  // A reply of nothing but spaces counts as empty. The placeholder then stands in as the content,
  // and copying gives that same placeholder rather than the spaces.
  m.text = S("   ");
  item.setMessage(m, {});
  EXPECT_EQ(item.content(), S("_Empty AI response, try restarting conversation_"));
  item.copyMessage();
  EXPECT_EQ(QApplication::clipboard()->text(), item.content());

  ChatMessage tool;
  tool.id = QStringLiteral("t");
  tool.authorId = assistant().id;
  tool.text = S("✅ Web Search completed. Generating response...");
  // These metadata keys turn the message into a status row: a single label with the leading check
  // mark taken off the text, and no row of action buttons below it.
  tool.metadata = {{S("is_tool_status"), true}, {S("tool_completed"), true}, {S("tool_name"), S("web_search")}};
  MessageItem row;
  row.setMessage(tool, {});
  auto* label = row.findChild<QLabel*>(QStringLiteral("toolStatusRow"));
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->text().contains(S("Web Search completed.")));
  EXPECT_FALSE(label->text().contains(S("✅")));
  EXPECT_FALSE(row.findChild<QWidget*>(QStringLiteral("actionRow")));
}

// Feeds the sample reply in growing prefixes, as a stream would, and expects the same model and
// the same number of block widgets as one call with the whole text.
TEST(MessageView, StreamingKeepsEarlierBlocksAndMatchesFullRender) {
  TempHome home;
  const QString reply = S(kEveryKind);
  MarkdownBody streamed;
  QWidget* firstBlock = nullptr;
  // The bound runs one step past the end so that the last prefix is the whole reply. For a size of
  // 20 the cuts are 7, 14 and 21, and left(21) returns all 20 characters. Steps of 7 also cut
  // inside fences, formulas and table rows, so half-finished Markdown is parsed on the way.
  for (qsizetype at = 7; at < reply.size() + 7; at += 7) {
    streamed.setMarkdown(reply.left(at));
    // Remembers the first block's widget once more than two blocks exist, by which time the
    // heading is complete. Only direct children are searched, since blocks can hold widgets of
    // their own. Had this never been reached, the null pointer would fail the comparison at the
    // end.
    if (!firstBlock && streamed.blockWidgetCount() > 2)
      firstBlock = streamed.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).value(0);
  }
  MarkdownBody once;
  once.setMarkdown(reply);
  EXPECT_EQ(streamed.model().blocks(), once.model().blocks());
  EXPECT_EQ(streamed.blockWidgetCount(), once.blockWidgetCount());
  // The heading's view was made once and kept while the rest streamed in.
  EXPECT_EQ(streamed.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).value(0), firstBlock);
}

// A long paragraph is split into several document blocks for display. Copying must join them
// again, both as plain text and as HTML.
TEST(MessageView, CopyingALongParagraphGivesItsTextWithoutDisplayBreaks) {
  TempHome home;
  // A paragraph long enough to be shown as several display blocks, with a pair and a mark.
  const QString paragraph = S("Start \xF0\x9F\x98\x80 e\xCC\x81 ") + S("plain words go on ").repeated(3000) + S("end.");
  MarkdownBody body;
  body.resize(600, 400);
  body.setMarkdown(paragraph);
  auto* view = body.findChild<TextBlockView*>();
  ASSERT_TRUE(view);
  // Makes sure the paragraph, some 54,000 characters, really was split. With a single block the
  // copy would be right without any joining, and the test would prove nothing.
  ASSERT_GT(view->document()->blockCount(), 2);
  view->selectAll();
  // Empties the clipboard, which the whole process shares, so that text left by an earlier copy
  // cannot pass for the result of this one.
  QApplication::clipboard()->clear();
  view->copy();
  EXPECT_EQ(QApplication::clipboard()->text(), paragraph);
  // The rich copy too: pasted into an editor that reads HTML, it is one paragraph.
  QTextDocument pasted;
  pasted.setHtml(QApplication::clipboard()->mimeData()->html());
  EXPECT_TRUE(pasted.toPlainText() == paragraph);  // one paragraph: no display break in it
}

// Above the size that one text view takes, a paragraph is shown by a RunPartsView holding several
// text views. As the text grows, the early parts must stay the same widgets, or what was already
// drawn would be drawn again with each piece.
TEST(MessageView, ALongParagraphStreamsIntoPartsThatStay) {
  TempHome home;
  const QString text = S("streamed words go on ").repeated(8000);  // 168,000 characters
  MarkdownBody streamed;
  streamed.resize(600, 400);
  TextBlockView* firstPart = nullptr;
  // Steps of 7,000 divide the 168,000 characters evenly, so there are 24 calls and the last one
  // passes the whole text.
  for (qsizetype at = 7000; at < text.size() + 7000; at += 7000) {
    streamed.setMarkdown(text.left(at));
    // The parts view does not exist until the text is long enough, so the search is repeated on
    // each step until it turns up. The first part is then drawn at once; finding it not pending at
    // the end shows that its drawn content was kept as well as the widget.
    if (auto* run = streamed.findChild<RunPartsView*>(); run && !firstPart) {
      firstPart = run->findChild<TextBlockView*>();
      firstPart->renderPending();
    }
  }
  MarkdownBody once;
  once.resize(600, 400);
  once.setMarkdown(text);
  auto* a = streamed.findChild<RunPartsView*>();
  auto* b = once.findChild<RunPartsView*>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->partCount(), 3);
  EXPECT_EQ(a->partCount(), b->partCount());
  // The part drawn while the reply grew was kept, not made again; the parts read the same.
  const auto partsA = a->findChildren<TextBlockView*>(), partsB = b->findChildren<TextBlockView*>();
  // Stops on a difference in size, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(partsA.size(), partsB.size());
  EXPECT_EQ(partsA.front(), firstPart);
  EXPECT_FALSE(firstPart->isPending());
  for (qsizetype i = 0; i < partsA.size(); ++i) {
    // A part may still be waiting to be drawn, and its document does not hold its text until then.
    // Both sides are rendered before their texts are compared.
    partsA[i]->renderPending();
    partsB[i]->renderPending();
    EXPECT_EQ(partsA[i]->document()->toPlainText(), partsB[i]->document()->toPlainText());
  }
}

// Each part has a document of its own, which would settle its direction from its own first
// letters. The test makes the second part open with words of the opposite script and expects the
// direction of the whole paragraph to win.
TEST(MessageView, PartsOfALongParagraphKeepItsDirection) {
  // A paragraph long enough for several parts, with Latin words where the first part ends: an
  // Arabic one reads right to left in every part, a Latin one with Arabic there left to right.
  TempHome home;
  const QString arabic = S("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 ");
  const QString latin = S("word ");
  for (const auto& [first, middle, direction] :
       {std::tuple{arabic, latin, Qt::RightToLeft}, std::tuple{latin, arabic, Qt::LeftToRight}}) {
    // Sizes are in characters: the Arabic word with its space has 6 and the Latin one 5. The first
    // case is 10,000 Arabic words (60,000), 4,000 Latin words (20,000) and 3,333 Arabic words
    // (19,998). The first part has to end somewhere in the middle stretch, between 60,000 and
    // 80,000.
    const QString text = first.repeated(60000 / first.size()) + middle.repeated(20000 / middle.size()) +
                         first.repeated(20000 / first.size());
    MarkdownBody body;
    body.resize(600, 400);
    body.setMarkdown(text);
    auto* run = body.findChild<RunPartsView*>();
    ASSERT_TRUE(run);
    ASSERT_GE(run->partCount(), 2);
    const auto parts = run->findChildren<TextBlockView*>();
    ASSERT_EQ(parts.size(), run->partCount());
    parts[1]->renderPending();
    const QTextBlock start = parts[1]->document()->begin();
    // Guards the premise: if the size of a part changes and the second one no longer starts in the
    // middle stretch, this stops the test, instead of letting the direction checks pass without
    // meaning. The lengths above would then need adjusting.
    ASSERT_TRUE(start.text().startsWith(middle.trimmed())) << start.text().left(20).toStdString();
    for (TextBlockView* part : parts) {
      part->renderPending();
      // Walks the document's blocks as well as the parts, since one part can be split into several
      // blocks for display and each of them carries its own text direction.
      for (QTextBlock b = part->document()->begin(); b.isValid(); b = b.next())
        EXPECT_EQ(b.textDirection(), direction) << b.text().left(20).toStdString();
    }
  }
  // One that opens with a formula: its TeX commands are not what the reader sees, so the
  // Arabic after it still sets the direction of every part.
  MarkdownBody body;
  body.resize(600, 400);
  body.setMarkdown(S("$\\sqrt{2}$ ") + arabic.repeated(90000 / arabic.size()));
  auto* run = body.findChild<RunPartsView*>();
  ASSERT_TRUE(run);
  ASSERT_GE(run->partCount(), 2);
  for (TextBlockView* part : run->findChildren<TextBlockView*>()) {
    part->renderPending();
    for (QTextBlock b = part->document()->begin(); b.isValid(); b = b.next())
      EXPECT_EQ(b.textDirection(), Qt::RightToLeft) << b.text().left(20).toStdString();
  }
}

TEST(MessageView, AStreamedCodeViewHoldsWhatAFreshOneDoes) {
  // Pieces that add to the last line, add lines, rewrite an earlier line or drop the last
  // ones: the view's text, lines and styles match a view given the code at once.
  TempHome home;
  // Each step is set on the same view after the one before it. The unclosed ''' matters because
  // its string style carries over to the following lines, so closing it or cutting it off must
  // restyle them. The last steps use CR LF line ends, and the final one stops on a lone CR, as
  // when a piece arrives between the two characters.
  const std::vector<QString> steps = {S("def f(a):\n  return"),
                                      S("def f(a):\n  return [a * 2 for"),
                                      S("def f(a):\n  return [a * 2 for a in b]  # c\nx = '''doc"),
                                      S("def f(a):\n  return \\[a\nx = '''doc\nmore'''\ny = 1"),
                                      S("def f(a):\n  return [a]\nx = '''doc"),
                                      S("def f(a):\n  return [a]\nx = '''doc\n\n\ty = 2\n"),
                                      S("def f(a):\n  return [a]\nx = '''doc\n"),
                                      S("a = 1\r\nb = 2\r\nc"),
                                      S("a = 1\r\nb = 2\r\nc = 3\r")};
  HighlightedCodeView streamed(S("python"), false);
  streamed.resize(600, 300);
  for (const QString& code : steps) {
    // Adds the current code to any failure message, since the checks in the loop are otherwise the
    // same for each step.
    SCOPED_TRACE(code.toStdString());
    streamed.setCode(code);
    HighlightedCodeView fresh(S("python"), false);
    fresh.resize(600, 300);
    fresh.setCode(code);
    EXPECT_EQ(streamed.document()->blockCount(), fresh.document()->blockCount());
    // The HTML form carries character formats along with the text, so this catches a line whose
    // words are right but whose colours were left over from an earlier step.
    EXPECT_EQ(streamed.document()->toHtml(), fresh.document()->toHtml());
    EXPECT_EQ(streamed.height(), fresh.height());
  }
}

TEST(MessageView, ACodeBlockOfAFewHugeLinesKeepsNoGlyphsOnceDrawn) {
  // A minified line of megabytes: its shaped glyphs would stay for as long as the reply shows
  // (about 34 bytes a character), where the text itself takes 2 bytes a character in each copy.
  TempHome home;
  const QString line = S("minified_code_without_breaks ").repeated(70000);  // 2 MB
  // Adds the bytes in use in the malloc arenas to those in blocks mapped on their own. Large
  // allocations usually go to the second group, so counting the arenas alone could miss the
  // buffers this test is about. mallinfo2 is specific to glibc.
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Taken after the line has been built, so the test's own copy of it is not counted. What is
  // counted is the view, its document and the 800 by 400 image, which takes about 1.3 MB.
  const size_t before = heap();
  HighlightedCodeView view(QString(), false);
  view.resize(800, 400);
  view.setCode(line);
  QImage image(800, 400, QImage::Format_ARGB32);
  // Drawing is what makes the layout shape its glyphs. Without this step there would be nothing to
  // let go of, and the measurement would say little.
  view.render(&image);
  const size_t held = heap() - before;
  std::fprintf(stderr, "held after drawing: %zu bytes for %lld characters\n", held,
               static_cast<long long>(line.size()));
  // The line has 2,030,000 characters, so the limit is about 40 MB. Glyphs kept at 34 bytes a
  // character would take about 69 MB and fail, while several copies of the text at 2 bytes each
  // fit well below it.
  EXPECT_LT(held, size_t(line.size()) * 20);
}

TEST(MessageView, LinksGoThroughTheSchemeGate) {
  std::vector<QUrl> opened;
  // The opener is shared by all bodies and captures a local vector, so it is put back before the
  // test ends. It also keeps the test from starting a real browser.
  MarkdownBody::setLinkOpenerForTesting([&](const QUrl& url) { opened.push_back(url); });
  MarkdownBody body;
  body.setMarkdown(S("[a](https://example.org)"));
  auto* view = body.findChild<TextBlockView*>();
  ASSERT_TRUE(view);
  // Emits the signal a click would cause, which spares the test from finding the link's place on
  // screen.
  Q_EMIT view->anchorClicked(QUrl(S("https://example.org")));
  ASSERT_EQ(opened.size(), 1u);
  MarkdownBody::setLinkOpenerForTesting({});
  // The resource loader answers nothing, so no picture or style is fetched from anywhere.
  EXPECT_FALSE(view->loadResource(QTextDocument::ImageResource, QUrl(S("file:///etc/hostname"))).isValid());
}

// Follows one piece of code through consent, runs, the stored result and clearing. The blocks are
// built one after another with the same code, because results are kept by code text outside the
// widgets.
TEST(MessageView, CodeRunAsksOnceKeepsResultAndClears) {
  TempHome home;
  int runs = 0;
  CodeRunResult ok;
  ok.stdoutText = S("hello\n");
  ok.exitCode = 0;
  ok.duration = std::chrono::milliseconds(1234);
  setCodeRunSupport({[&] { return std::make_unique<ScriptedRunner>(ok, &runs); },
                     [](const QString& l) { return l == QLatin1String("py") ? S("python") : l; },
                     [](const QString&) { return true; }});
  int asked = 0;
  // The first value is whether the run is allowed, the second whether to remember that. The
  // callback reads this variable when it is called, so changing it between runs changes the next
  // answer.
  std::pair<bool, bool> answer{false, false};
  CodeBlockWidget::setConsentForTesting([&](const QString& language) {
    ++asked;
    EXPECT_EQ(language, S("python"));
    return answer;
  });
  // The trailing comment makes this text differ from the code in other tests. Stored results are
  // looked up by the code itself, so sharing a text would let one test see another's result.
  const QString code = S("print('hello')\n# unique-1");
  {
    CodeBlockWidget block(S("py"), code, false);
    EXPECT_TRUE(block.runOffered());
    // The four runs in turn: denied (asked 1, runs 0), allowed once (asked 2, runs 1), allowed and
    // remembered (asked 3, runs 2), then no question at all (asked 3, runs 3). A denied run still
    // completes its task normally.
    EXPECT_TRUE(corvelle::test::runTask(block.runCode()));
    EXPECT_EQ(runs, 0);  // denied
    answer = {true, false};
    EXPECT_TRUE(corvelle::test::runTask(block.runCode()));
    EXPECT_EQ(runs, 1);
    answer = {true, true};
    EXPECT_TRUE(corvelle::test::runTask(block.runCode()));
    EXPECT_TRUE(corvelle::test::runTask(block.runCode()));
    EXPECT_EQ(asked, 3);  // "always" was ticked on the third
    EXPECT_EQ(runs, 3);
    auto* status = block.findChild<QLabel*>(QStringLiteral("codeStatus"));
    ASSERT_TRUE(status);
    // The result took 1234 ms, shown as 1.23s after the exit code.
    EXPECT_EQ(status->text(), S("exit 0 · 1.23s"));
  }
  {
    CodeBlockWidget again(S("py"), code, false);  // the list was rebuilt
    EXPECT_TRUE(again.findChild<QLabel*>(QStringLiteral("codeStatus")));
    // Clears the stored result along with this block's view of it, which the next block proves by
    // coming up without a status line.
    again.clearOutput();
  }
  CodeBlockWidget cleared(S("py"), code, false);
  EXPECT_FALSE(cleared.findChild<QLabel*>(QStringLiteral("codeStatus")));
  corvelle::platform::Preferences::instance().setBool(S("code_exec_enabled"), false);
  // The preference is looked at when asked, so a block that already exists stops offering to run
  // without being built again.
  EXPECT_FALSE(cleared.runOffered());
  CodeBlockWidget::setConsentForTesting({});
  // The factory captures the local result and counter by reference. Left in place, it would point
  // at variables that no longer exist for any later block that runs.
  setCodeRunSupport({});

  EXPECT_EQ(runPreviewText(S("a\nb\nc")), S("a\nb\nc"));
  // The preview keeps three lines. A fourth is replaced by "...", while exactly three stay as they
  // are with no mark added.
  EXPECT_EQ(runPreviewText(S("a\nb\nc\nd")), S("a\nb\nc\n..."));
}

TEST(MessageView, PreviewsStartOnSourceAndShowSvgErrors) {
  // The rect element is never closed, so this is not well-formed XML and the drawing cannot be
  // parsed. Switching to the preview must then show the error label.
  HtmlSvgPreviewWidget svg(S("<svg><rect></svg>"), S("svg"), false);
  EXPECT_FALSE(svg.showingPreview());
  svg.setShowPreview(true);
  auto* error = svg.findChild<QLabel*>(QStringLiteral("previewError"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->text().startsWith(S("SVG rendering error: ")));
  HtmlSvgPreviewWidget html(S("<p>hi <script>alert(1)</script></p>"), S("html"), false);
  html.setShowPreview(true);
  auto* view = html.findChild<TextBlockView*>(QStringLiteral("htmlPreview"));
  ASSERT_TRUE(view);
  // The text inside the script element must not turn up as page text either.
  EXPECT_FALSE(view->toPlainText().contains(S("alert")));
}

TEST(MessageView, ThinkingBlockTogglesAndStaysPlain) {
  ThinkingWidget w(S("**raw** `text`"));
  EXPECT_FALSE(w.expanded());
  QTest::mouseClick(w.findChild<QWidget*>(QStringLiteral("thinkingHeader")), Qt::LeftButton);
  EXPECT_TRUE(w.expanded());
  // Thinking text is shown as it came: the asterisks and backticks stay, where a reply's text
  // would be rendered as Markdown.
  EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("thinkingText"))->text(), S("**raw** `text`"));
}

namespace {

// The dialog the last action opened, once it is there.
QDialog* openDialog(const char* name) {
  // Stays null if no dialog shows up within the 3 seconds, so callers check the result before
  // using it.
  QDialog* found = nullptr;
  corvelle::test::waitUntil(
      [&] {
        // Looks at visible dialogs only. A dismissed one can still exist under the same object
        // name until it is deleted, and the edit and branch actions share one name, so without
        // that test an old dialog could be returned.
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == QLatin1String(name) && d->isVisible())
            found = d;
        return found != nullptr;
      },
      3000);
  return found;
}

}  // namespace

// Three steps on one user message: an edit dismissed, an edit saved, and a branch dismissed. The
// saved edit in the middle shows that the action does work, so the unchanged results around it
// mean something.
TEST(MessageView, DismissingEditOrBranchChangesNothing) {
  TempHome home;
  resetSessionForTesting();
  ConversationBranchManager::resetForTesting();
  ChatMessage m;
  m.id = QStringLiteral("u1");
  m.authorId = user().id;
  m.createdAt = QDateTime::currentDateTime();
  m.text = S("original question");
  m.metadata.insert(QStringLiteral("thinking"), S("kept"));
  messages().prepend(m);
  session().currentChatUuid = S("chat-1");
  QWidget window;
  auto* item = new MessageItem(&window);
  item->setMessage(m, {});
  window.show();

  // Returns while the dialog is still open, which is what lets the test go on to find the dialog
  // and drive it.
  item->quickActionChosen(S("edit"), true);
  QDialog* edit = openDialog("messageEditDialog");
  ASSERT_TRUE(edit);
  edit->reject();
  // Gives the dismissed action a chance to finish, so that a wrong change to the message would
  // have happened before the checks.
  QApplication::processEvents();
  EXPECT_EQ(messages().front().text, S("original question"));
  EXPECT_TRUE(messages().front().metadata.contains(QStringLiteral("thinking")));

  item->quickActionChosen(S("edit"), true);
  edit = openDialog("messageEditDialog");
  ASSERT_TRUE(edit);
  auto* sheet = edit->findChild<TextPromptSheet*>();
  ASSERT_TRUE(sheet);
  sheet->setText(S("better question"));
  sheet->save();
  // Saving completes later, so the test waits for the new text to reach the shared list instead of
  // reading it straight away.
  corvelle::test::waitUntil([] { return messages().front().text == S("better question"); }, 15000);
  EXPECT_EQ(messages().front().text, S("better question"));
  // An edited message loses its metadata, since the thinking stored there belonged to the old
  // text.
  EXPECT_TRUE(messages().front().metadata.isEmpty());

  item->quickActionChosen(S("branch"), true);
  QDialog* branch = openDialog("messageEditDialog");
  ASSERT_TRUE(branch);
  branch->reject();
  QApplication::processEvents();
  EXPECT_TRUE(ConversationBranchManager::getBranchesForChat(S("chat-1")).isEmpty());
  messages().clear();
}

namespace {

// A window that keeps the last snack bar's action.
class SnackWindow : public QWidget, public SnackBarHost {
 public:
  // Records the message instead of drawing a bar. A test makes this the window around its item and
  // reads here what the item reported to the user.
  void showSnackBar(const QString& text, int, const QString&, std::function<void()> action) override {
    lastText = text;
    lastAction = std::move(action);
  }
  QString lastText;
  std::function<void()> lastAction;
};

}  // namespace

TEST(MessageView, ABranchOpensAtOnceUnlessAReplyStreams) {
  TempHome home;
  resetSessionForTesting();
  ConversationBranchManager::resetForTesting();
  ChatMessage question;
  question.id = S("q1");
  question.authorId = user().id;
  question.createdAt = QDateTime::currentDateTime();
  question.text = S("a question");
  // Copies the question to share its author-independent fields, including the creation time, then
  // changes the id, author and text. In the list below the answer comes first, because the newest
  // message is at the front.
  ChatMessage answer = question;
  answer.id = S("a1");
  answer.authorId = assistant().id;
  answer.text = S("an answer");
  messages() = {answer, question};
  session().currentChatUuid = S("chat-1");
  SnackWindow window;
  auto* item = new MessageItem(&window);
  item->setMessage(answer, {});
  window.show();

  // A reply streams: the branch is made, the chat stays as it is.
  auto makeBranch = [&](const QString& name) {
    item->quickActionChosen(S("branch"), true);
    QDialog* dialog = openDialog("messageEditDialog");
    // A failed ASSERT leaves just this lambda, not the test. The test then stops at the wait after
    // the call, since no branch appears.
    ASSERT_TRUE(dialog);
    auto* sheet = dialog->findChild<TextPromptSheet*>();
    ASSERT_TRUE(sheet);
    sheet->setText(name);
    sheet->save();
  };
  // Stands for a reply in progress. Both branches are made the same way; this flag alone decides
  // whether the chat on screen changes.
  session().replyIdle = false;
  makeBranch(S("Side path"));
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&] { return ConversationBranchManager::getBranchesForChat(S("chat-1")).size() == 1; }, 15000));
  EXPECT_EQ(session().currentChatUuid, S("chat-1"));
  EXPECT_EQ(messages().size(), 2);
  // Idle: the new branch opens at once, with its messages.
  session().replyIdle = true;
  makeBranch(S("Other path"));
  // The change of the current chat id is the sign that the new branch has opened. The original
  // chat keeps both branches under its own id.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return session().currentChatUuid != S("chat-1"); }, 15000));
  EXPECT_EQ(ConversationBranchManager::getBranchesForChat(S("chat-1")).size(), 2);
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().at(0).text, S("an answer"));
  messages().clear();
}

// The maximized dialog has a run panel of its own: it starts empty, runs without involving the
// inline block, and outlives that block. It does write its result to the store the blocks share.
TEST(MessageView, MaximizedCodeRunsOnItsOwnAndZooms) {
  TempHome home;
  int runs = 0;
  CodeRunResult fresh;
  fresh.stdoutText = S("from the dialog\n");
  fresh.duration = std::chrono::milliseconds(50);
  setCodeRunSupport({[&] { return std::make_unique<ScriptedRunner>(fresh, &runs); },
                     [](const QString& l) { return l == QLatin1String("py") ? S("python") : l; },
                     [](const QString&) { return true; }});
  CodeBlockWidget::setConsentForTesting([](const QString&) { return std::pair{true, false}; });
  const QString code = S("for i in range(3):\n    print(i)  # unique-2\n");
  CodeRunResult cached;
  cached.stdoutText = S("from before\n");
  // Stored before the block is built, so the block comes up with a status line. In the dark pass
  // the store holds the result of the light pass's run instead, and the same checks apply.
  CodeRunResults::put(code, cached);
  for (const bool dark : {false, true}) {
    usePalette(dark);
    QWidget window;
    window.resize(900, 600);
    auto* block = new CodeBlockWidget(S("py"), code, dark, &window);
    window.show();
    auto* dialog = qobject_cast<MaximizedCodeDialog*>(block->openMaximized());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("fullWindowTitle"))->text(), S("py"));
    EXPECT_EQ(dialog->size(), window.size());
    EXPECT_FALSE(dialog->panel()->hasResult());  // the dialog starts without the cached result
    EXPECT_TRUE(block->findChild<QLabel*>(QStringLiteral("codeStatus")));
    EXPECT_TRUE(corvelle::test::runTask(dialog->panel()->runCode()));
    EXPECT_TRUE(dialog->panel()->hasResult());
    // The dialog's run replaced the stored result for this code, so a block built later will show
    // the new output.
    EXPECT_EQ(CodeRunResults::get(code)->stdoutText, fresh.stdoutText);
    EXPECT_FALSE(block->running());
    dialog->view()->setZoom(10);
    // Zoom is held between 0.5 and 4.0: asking for 10 gives 4.0, and asking for 0.1 gives 0.5.
    EXPECT_EQ(dialog->view()->zoom(), 4.0);
    dialog->view()->setZoom(0.1);
    EXPECT_EQ(dialog->view()->zoom(), 0.5);
    dialog->view()->setZoom(1.25);
    QApplication::processEvents();
    dialog->grab().save(QDir::temp().filePath(dark ? S("corvelle_maxcode_dark.png") : S("corvelle_maxcode_light.png")));
    // Turns null by itself when the dialog is destroyed, so it can be tested after the close, when
    // the plain pointer may no longer be used.
    QPointer<QDialog> watch = dialog;
    delete block;  // the list was rebuilt: the dialog stays
    EXPECT_TRUE(watch);
    QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("fullWindowClose")), Qt::LeftButton);
    // Closing schedules the deletion for later. No event loop is running around the test body to
    // carry that out, so the pending deletions are delivered here.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watch);
  }
  // One run from the dialog in each of the two passes; opening the dialog and rebuilding blocks
  // start none.
  EXPECT_EQ(runs, 2);
  CodeBlockWidget::setConsentForTesting({});
  setCodeRunSupport({});
}

// The maximized preview opens on the drawing while the inline widget stays on its source. Also
// covers zoom, a drawing that cannot be parsed, and a full HTML page with a script and a remote
// picture.
TEST(MessageView, MaximizedPreviewStartsOnTheDrawingAndRunsNothing) {
  const QString svgCode =
      S("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\" viewBox=\"0 0 120 60\">"
        "<rect width=\"120\" height=\"60\" rx=\"10\" fill=\"#4285f4\"/><circle cx=\"30\" cy=\"30\" r=\"18\" "
        "fill=\"#fbbc05\"/><image href=\"https://example.org/x.png\" width=\"10\" height=\"10\"/></svg>");
  for (const bool dark : {false, true}) {
    usePalette(dark);
    QWidget window;
    window.resize(900, 600);
    auto* inline_ = new HtmlSvgPreviewWidget(svgCode, S("svg"), dark, &window);
    window.show();
    auto* dialog = qobject_cast<MaximizedPreviewDialog*>(inline_->openMaximized());
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(inline_->showingPreview());
    EXPECT_TRUE(dialog->showingPreview());
    QApplication::processEvents();
    auto* svg = dialog->findChild<SafeSvgView*>();
    ASSERT_TRUE(svg);
    EXPECT_FALSE(svg->hasError());
    const int width = svg->width();
    dialog->setZoom(2);
    // The tolerance of 2 pixels allows for rounding: the measured width is already a whole number,
    // so doubling it can differ slightly from scaling the exact one.
    EXPECT_NEAR(svg->width(), 2 * width, 2);
    dialog->setZoom(9);
    EXPECT_EQ(dialog->zoom(), 4.0);
    dialog->setZoom(1);
    QApplication::processEvents();
    dialog->grab().save(QDir::temp().filePath(dark ? S("corvelle_maxsvg_dark.png") : S("corvelle_maxsvg_light.png")));
    dialog->setShowPreview(false);
    QApplication::processEvents();
    dialog->grab().save(
        QDir::temp().filePath(dark ? S("corvelle_maxsource_dark.png") : S("corvelle_maxsource_light.png")));
    // The button names the view a press would switch to, so on the source it reads "Preview".
    EXPECT_EQ(dialog->findChild<QToolButton*>(QStringLiteral("previewToggle"))->toolTip(), S("Preview"));
    dialog->close();
  }
  usePalette(false);
  QWidget window;
  window.resize(900, 600);
  window.show();
  // Declared after its parent window, so it is destroyed first and takes itself off the window's
  // child list. In the opposite order the window would try to delete an object that lives on the
  // stack.
  HtmlSvgPreviewWidget broken(S("<svg><rect></svg>"), S("svg"), false, &window);
  auto* brokenDialog = broken.openMaximized();
  auto* error = brokenDialog->findChild<QLabel*>(QStringLiteral("previewError"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->text().startsWith(S("SVG rendering error: ")));
  brokenDialog->close();

  // A full page: drawn by the same inert renderer, no script text, nothing loaded.
  HtmlSvgPreviewWidget page(S("<!DOCTYPE html><html><head><style>p{color:red}</style><script>alert(1)</script>"
                              "</head><body><h2>Title</h2><p>Body <img src=\"https://example.org/a.png\"></p>"
                              "</body></html>"),
                            S("html"), false, &window);
  auto* pageDialog = page.openMaximized();
  auto* view = pageDialog->findChild<TextBlockView*>(QStringLiteral("htmlPreview"));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->toPlainText().contains(S("Title")));
  EXPECT_FALSE(view->toPlainText().contains(S("alert")));
  // Checks the HTML the document holds, not just its visible text, since a picture's address would
  // not show up in the plain text.
  EXPECT_FALSE(view->toHtml().contains(S("example.org")));
  QApplication::processEvents();
  pageDialog->grab().save(QDir::temp().filePath(S("corvelle_maxhtml_light.png")));
  pageDialog->close();
}

// Suggestions are made once and then shown under items in two languages and two palettes. After
// that, each condition for showing them is broken in turn: the newest message, an idle session,
// and the text the suggestions were made for.
TEST(MessageView, FollowUpChipsUnderTheNewestIdleReply) {
  TempHome home;
  resetSessionForTesting();
  auto& manager = ChatSuggestionManager::instance();
  const QString reply = S("Here is a loop:\n\n```python\nfor i in range(3):\n    print(i)\n```\n");
  // Set to false explicitly and tried first, so that the empty result comes from the setting and
  // the three suggestions afterwards come from turning it on.
  corvelle::platform::Preferences::instance().setBool(S("showFollowUpSuggestions"), false);
  corvelle::test::resultOf(manager.generateSuggestions(reply, S("show me a loop")));
  EXPECT_FALSE(manager.hasSuggestions());  // off by default
  corvelle::platform::Preferences::instance().setBool(S("showFollowUpSuggestions"), true);
  corvelle::test::resultOf(manager.generateSuggestions(reply, S("show me a loop")));
  ASSERT_EQ(manager.currentSuggestions().size(), 3);

  ChatMessage m;
  m.id = QStringLiteral("a1");
  m.authorId = assistant().id;
  m.text = reply;
  const auto chipsOf = [](QWidget* item) { return item->findChildren<QPushButton*>(QStringLiteral("suggestionChip")); };
  for (const char* locale : {"en", "ar"}) {
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    for (const bool dark : {false, true}) {
      usePalette(dark);
      QWidget window;
      // Applying the locale may change the application's direction; the window is given it
      // explicitly so that the Arabic pass is laid out right to left.
      window.setLayoutDirection(QApplication::layoutDirection());
      window.resize(520, 300);
      window.setAutoFillBackground(true);
      auto* item = new MessageItem(&window);
      item->setMessage(m, {true, false, false});
      window.show();
      item->setGeometry(10, 10, 500, 280);
      QApplication::processEvents();
      item->setGeometry(10, 10, 500, item->heightForWidth(500));
      QApplication::processEvents();
      const auto chips = chipsOf(item);
      ASSERT_EQ(chips.size(), 3);
      // The suggestions were made before the locale changed, so the text is English in both
      // passes. The two added characters, first strong isolate and pop directional isolate, keep
      // its words and question mark in order inside a right-to-left layout.
      EXPECT_EQ(chips[0]->text(), QChar(0x2068) + S("Can you explain how this code works?") + QChar(0x2069));
      window.grab(QRect(0, 0, 520, item->height() + 20))
          .save(QDir::temp().filePath(QStringLiteral("corvelle_chips_%1_%2.png")
                                          .arg(QString::fromLatin1(locale), dark ? S("dark") : S("light"))));
    }
  }
  // Language and palette belong to the whole application, so both are put back before the
  // remaining checks and for the tests that follow.
  Localization::instance().apply(QLocale(S("en")));
  usePalette(false);

  QWidget window;
  auto* item = new MessageItem(&window);
  item->setMessage(m, {false, false, false});  // not the newest
  EXPECT_TRUE(chipsOf(item).isEmpty());
  session().replyIdle = false;
  item->setMessage(m, {true, false, false});
  EXPECT_TRUE(chipsOf(item).isEmpty());
  session().replyIdle = true;
  ChatMessage other = m;
  // Same id and flags but another text: the suggestions are tied to the reply they were made from,
  // so none are shown here.
  other.text = S("A reply of another chat.");
  item->setMessage(other, {true, false, false});
  EXPECT_TRUE(chipsOf(item).isEmpty());
  item->setMessage(m, {true, false, false});
  ASSERT_EQ(chipsOf(item).size(), 3);

  // While the last turn still holds the gate (review prompt, suggestions) a press changes
  // nothing: the chips stay for a later press.
  ASSERT_TRUE(sender::sendGate().tryEnter());
  QTest::mouseClick(chipsOf(item)[1], Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(manager.hasSuggestions());
  EXPECT_EQ(chipsOf(item).size(), 3);
  sender::sendGate().exit();
}

// Regenerate and "Continue" pressed while the gate is still held leave the exchange, the
// continue chip and the gate as they were.
TEST(MessageView, RegenerateAndContinueWhileTheGateIsHeldLoseNothing) {
  TempHome home;
  resetSessionForTesting();
  ChatMessage question;
  question.id = S("q1");
  question.authorId = user().id;
  question.text = S("Write a poem");
  ChatMessage reply;
  reply.id = S("a1");
  reply.authorId = assistant().id;
  reply.text = S("Roses are");
  messages() = {reply, question};
  // Marks the reply as one that was cut short, which is what makes the item offer the "Continue"
  // chip. It is set before the item is built from the message.
  session().continuableMessageId = reply.id;
  session().replyIdle = true;

  QWidget window;
  auto* item = new MessageItem(&window);
  item->setMessage(reply, {true, false, false});
  window.resize(520, 300);
  window.show();
  QApplication::processEvents();
  auto* regenerate = item->findChild<QToolButton*>(S("actionRegenerate"));
  auto* resume = item->findChild<QPushButton*>(S("continueChip"));
  ASSERT_TRUE(regenerate);
  ASSERT_TRUE(resume);

  ASSERT_TRUE(sender::sendGate().tryEnter());
  QTest::mouseClick(regenerate, Qt::LeftButton);
  QTest::mouseClick(resume, Qt::LeftButton);
  QApplication::processEvents();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].id, reply.id);
  EXPECT_EQ(messages()[1].text, question.text);
  EXPECT_EQ(session().continuableMessageId, reply.id);
  EXPECT_FALSE(session().continueMessageId);
  // Neither press got the gate, so neither may release it. A handler that gave it back anyway
  // would end the hold of the turn that owns it.
  EXPECT_TRUE(sender::sendGate().held());
  sender::sendGate().exit();
  resetSessionForTesting();
}

// A reply marked as failed shows its error and a Retry button. The test presses Retry twice: once
// with the gate held, then with it free but no model able to answer.
TEST(MessageView, AFailedReplySaysSoAndRetriesItsTurn) {
  TempHome home;
  resetSessionForTesting();
  ChatMessage question;
  question.id = S("u1");
  question.authorId = user().id;
  question.text = S("Tell me a story");
  ChatMessage reply;
  reply.id = S("a1");
  reply.authorId = assistant().id;
  reply.text = S("Once upon a");
  reply.metadata = {{S("failed"), true}, {S("error"), S("Overloaded")}};
  messages() = {reply, question};

  SnackWindow window;
  window.resize(520, 300);
  auto* item = new MessageItem(&window);
  item->setMessage(reply, {true, false, false});
  window.show();
  item->setGeometry(10, 10, 500, item->heightForWidth(500));
  QApplication::processEvents();
  auto* text = item->findChild<QLabel*>(S("failedReplyText"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->isVisible());
  EXPECT_TRUE(text->text().contains(S("Overloaded")));
  window.grab().save(QDir::temp().filePath(S("corvelle_failed_reply.png")));

  // The same reply without the metadata shows no failure row, so the row depends on the mark and
  // not on the text having stopped midway.
  ChatMessage finished = reply;
  finished.metadata.clear();
  MessageItem plain;
  plain.setMessage(finished, {true, false, false});
  EXPECT_FALSE(plain.findChild<QWidget*>(S("failedReply")));

  // While a turn holds the gate, Retry changes nothing.
  auto* retry = item->findChild<QPushButton*>(S("failedReplyRetry"));
  ASSERT_TRUE(retry);
  ASSERT_TRUE(sender::sendGate().tryEnter());
  QTest::mouseClick(retry, Qt::LeftButton);
  QApplication::processEvents();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].id, reply.id);
  sender::sendGate().exit();

  // Once it is free, Retry takes the failed turn out and sends its question again; with no
  // model to answer, the exchange comes back as it was.
  const InferenceConfig saved = InferenceManager::instance().config();
  InferenceConfig offline = saved;
  offline.mode = InferenceMode::Offline;  // as the settings store it
  corvelle::test::finish(InferenceManager::instance().saveConfig(offline));
  QList<QList<ChatMessage>> shown;
  // Takes a copy of the message list each time the chat is told to refresh. The list ends as it
  // began, so these copies are the one way to see that the failed turn was taken out in between.
  // The callback captures a local and is cleared below.
  session().mainChatSetState = [&] { shown.append(messages()); };
  QTest::mouseClick(retry, Qt::LeftButton);
  // Waits for both signs, because the message to the user can come before the turn has let go of
  // the gate, and the list is checked only once the turn is over.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return !window.lastText.isEmpty() && !sender::sendGate().held(); }));
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_TRUE(shown.first().isEmpty());
  EXPECT_TRUE(window.lastText.startsWith(S("No local model loaded"))) << window.lastText.toStdString();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].id, reply.id);
  EXPECT_EQ(messages()[1].text, question.text);
  session().mainChatSetState = {};
  corvelle::test::finish(InferenceManager::instance().saveConfig(saved));
  resetSessionForTesting();
}

// Closing a code block while its program runs: the program is stopped, nothing waits for it on
// the UI thread, and its private folder goes once it has ended.
TEST(MessageView, ClosingABlockMidRunStopsTheProgramAndRemovesItsFolder) {
  TempHome home;
  // The test runs a real Python program, so it is skipped where there is no interpreter.
  if (QStandardPaths::findExecutable(S("python3")).isEmpty()) GTEST_SKIP() << "no python3 on this machine";
  wireCodeRunning();
  CodeBlockWidget::setConsentForTesting([](const QString&) { return std::pair<bool, bool>{true, false}; });
  const QString pidFile = QDir(qEnvironmentVariable("CORVELLE_HOME")).filePath(S("run.pid"));
  // The program writes its process id and then sleeps for 60 seconds. That is longer than the
  // three 10-second waits after the block is deleted, so if it disappears within them it was
  // stopped and did not simply finish.
  const QString code =
      S("import os, time\nopen(%1, 'w').write(str(os.getpid()))\ntime.sleep(60)\n").arg(S("'") + pidFile + S("'"));
  auto* block = new CodeBlockWidget(S("python"), code, false);
  // Lets the run go on by itself; waiting for the task here would hold the test until the program
  // ended.
  corvelle::platform::detach(block->runCode(), "test code run");
  // Tests the size and not just that the file exists, as it is there but empty for a moment
  // between being opened and written.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }, 20000));
  const QStringList files = ProcessCodeExecutor::pendingTempFiles();
  ASSERT_EQ(files.size(), 1);
  const QString folder = QFileInfo(files[0]).absolutePath();
  QFile f(pidFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const pid_t pid = pid_t(f.readAll().trimmed().toLongLong());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(block->running());

  delete block;
  // Signal 0 is not delivered; the call just reports whether the process can be found. A process
  // that has ended but has not been waited for still counts as found, so this also needs the
  // application to collect its exit.
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return ::kill(pid, 0) != 0; }, 10000)) << "the program still runs";
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return ProcessCodeExecutor::pendingTempFiles().isEmpty(); }, 10000));
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return !QDir(folder).exists(); }, 10000)) << folder.toStdString();
  CodeBlockWidget::setConsentForTesting({});
  setCodeRunSupport({});
}

TEST(MessageView, ALongCodeLineGoesInInPiecesToo) {
  // A megabyte of minified code on one line: the first turn of the loop classes and inserts
  // one piece of it, not the whole line, and the rest follows turn by turn.
  TempHome home;
  // 8 characters repeated 131,072 times make 1,048,576 characters in one line.
  const QString line = S("var a=1;").repeated(128 * 1024);  // 1 MB
  HighlightedCodeView view(S("javascript"), false);
  view.resize(800, 400);
  QElapsedTimer clock;
  clock.start();
  view.setCode(line);
  std::fprintf(stderr, "first setCode: %lld ms for %lld characters\n", static_cast<long long>(clock.elapsed()),
               static_cast<long long>(line.size()));
  // At most 65,536 characters may be in after the first call, a sixteenth of the line. The time is
  // printed but not checked, since it depends on the machine, while the amount inserted does not.
  EXPECT_LE(view.document()->characterCount(), 64 * 1024);
  EXPECT_TRUE(view.isPending());
  // The rest follows turn by turn, and the line is whole at the end, one block as before.
  qint64 slowest = 0;
  while (view.isPending()) {
    clock.restart();
    QCoreApplication::processEvents();
    slowest = std::max<qint64>(slowest, clock.elapsed());
  }
  std::fprintf(stderr, "slowest later turn: %lld ms\n", static_cast<long long>(slowest));
  EXPECT_EQ(view.document()->blockCount(), 1);
  EXPECT_EQ(view.document()->toPlainText(), line);

  // A line that grows as it streams goes on from where it was, and no piece ends between the
  // halves of a surrogate pair (every piece boundary here would fall in one).
  const QString emoji = S("a") + S("\U0001F600").repeated(200 * 1024);
  HighlightedCodeView streamed(S("javascript"), false);
  // The sizes are odd, so the text handed over always ends on a whole pair, and a half pair at the
  // end of the document can come only from where the view cut its pieces.
  for (const qsizetype size : {qsizetype(100 * 1024 + 1), qsizetype(250 * 1024 + 1), emoji.size()}) {
    streamed.setCode(emoji.left(size));
    // Runs at most three turns before more text arrives, so that a view which is still behind gets
    // a longer line and has to carry on from there.
    for (int turn = 0; turn < 3 && streamed.isPending(); ++turn) {
      const QString in = streamed.document()->toPlainText();
      ASSERT_FALSE(in.isEmpty());
      EXPECT_FALSE(in.back().isHighSurrogate()) << "a piece ended inside a pair at " << in.size();
      QCoreApplication::processEvents();
    }
  }
  while (streamed.isPending()) {
    EXPECT_FALSE(streamed.document()->toPlainText().back().isHighSurrogate());
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(streamed.document()->toPlainText(), emoji);
}
