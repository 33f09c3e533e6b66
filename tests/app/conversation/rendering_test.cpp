/*
 * Checks the path of a model's reply from raw text to what the user sees, hears or clicks:
 * splitting at fences, cleaning and parsing markdown, making HTML, highlighting code and filling
 * text documents. Most tests run a table of inputs with exact expected results through one
 * function. The streaming tests instead feed growing prefixes of a text to a long-lived object and
 * compare its state with that of a fresh object given the same prefix, so an incremental update
 * may save work but not change the result. The cache test works on state shared by the whole
 * process, so it clears that state before it counts.
 */
#include "conversation/rendering/block_document.h"
#include "conversation/rendering/code_highlighter.h"
#include "conversation/rendering/inferred_files_cache.h"
#include "conversation/rendering/link_policy.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/markdown_sanitize.h"
#include "conversation/rendering/markdown_tree.h"
#include "conversation/rendering/preview_html.h"
#include "conversation/rendering/reply_segments.h"
#include "conversation/rendering/speech_text.h"
#include "conversation/rendering/streaming_markdown.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <functional>

using namespace corvelle::app;
using K = MdNode::Kind;

// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads have to stand in the
// namespace of QString itself. The Qt macros open that namespace when Qt was built with one and
// expand to nothing otherwise. Without the overloads a failed comparison would not print its
// strings as readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << l.join(QStringLiteral(" ; ")).toStdString(); }
QT_END_NAMESPACE

namespace {

// Decodes the literals as UTF-8, so an emoji in a test becomes a surrogate pair of two QChars, and
// sizes and offsets below count QChars rather than bytes.
QString S(const char* utf8) { return QString::fromUtf8(utf8); }

// The kinds of the top-level elements, with the element's language or text for the custom ones.
QStringList topLevel(const QString& text) {
  // Sanitizes before parsing, so cases run through here see both steps. CustomCodeBlock is tested
  // first because it has an element name too and would otherwise lose its language: "```python\nx
  // = 1\n```" gives "custom_code_block:python|x = 1". Kinds without a name, other than Pre, come
  // out as the number of their enum value, which is why a plain paragraph is expected as a number.
  QStringList out;
  const MdNode doc = parseMarkdown(sanitizeMarkdown(text));
  for (const auto& n : doc.children) {
    const QString name = elementName(n.kind);
    if (n.kind == K::CustomCodeBlock)
      out << name + QLatin1Char(':') + n.language + QLatin1Char('|') + n.text;
    else if (!name.isEmpty())
      out << name + QLatin1Char('|') + n.text;
    else if (n.kind == K::Pre)
      out << QStringLiteral("pre:") + n.language + QLatin1Char('|') + n.text;
    else
      out << QString::number(int(n.kind));
  }
  return out;
}

// Searches depth first and checks a node before its children, so the first match in reading order
// wins. The pointer leads into the tree passed in: callers keep that tree in a named variable, or
// use the result on a temporary tree just to test for null.
const MdNode* findKind(const MdNode& n, K kind) {
  if (n.kind == kind) return &n;
  for (const auto& c : n.children)
    if (const MdNode* f = findKind(c, kind)) return f;
  return nullptr;
}

}  // namespace

// Rules for cutting a reply into text and code segments. They differ on purpose from those of the
// tree parser tested below: here a fence line with a language ends an open block, there it stays
// part of the code.
TEST(ReplySegments, SplitAndFenceRules) {
  struct Case {
    const char* text;
    // A nullptr for language or info means that the optional must be empty, not that it holds an
    // empty string.
    std::vector<std::tuple<bool, const char*, const char*, const char*>> want;  // isCode, content, language, info
  };
  // The info string is kept whole while the language is derived from it: "python:app.py" gives
  // "python", and "main.py" gives none. Content that starts like SVG or HTML sets the language
  // when the fence names none, and HTML content does so even over "text".
  const Case cases[] = {
      {"Intro\n```python\nprint(1)\n```\nOutro",
       {{false, "Intro", nullptr, nullptr},
        {true, "print(1)", "python", "python"},
        {false, "Outro", nullptr, nullptr}}},
      {"```main.py\nx\n```", {{true, "x", nullptr, "main.py"}}},
      {"```python:app.py\nx\n```", {{true, "x", "python", "python:app.py"}}},
      {"```\n  <SVG width='1'></svg>\n```", {{true, "  <SVG width='1'></svg>", "svg", nullptr}}},
      {"```\n<!DOCTYPE html><p>\n```", {{true, "<!DOCTYPE html><p>", "html", nullptr}}},
      {"```text\n<html></html>\n```", {{true, "<html></html>", "html", "text"}}},
      // Unclosed: runs to the end.
      {"a\n```js\nlet x\nlet y", {{false, "a", nullptr, nullptr}, {true, "let x\nlet y", "js", "js"}}},
      // A fence line with a language closes a block here (the renderer keeps it as code).
      {"```py\none\n```python\ntwo", {{true, "one", "py", "py"}, {false, "two", nullptr, nullptr}}},
      // Blank lines before the first text line and at the start of code are dropped; trailing code ones stay.
      {"\n\nText\n\nmore  \n```\n\n\ncode\n\n```",
       {{false, "Text\n\nmore", nullptr, nullptr}, {true, "code\n", nullptr, nullptr}}},
      {"   \n```\nx\n```", {{false, "", nullptr, nullptr}, {true, "x", nullptr, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto segments = extractMessageSegments(S(c.text));
    // Stops the test here on a wrong count, because the loop indexes c.want with positions taken
    // from segments.
    ASSERT_EQ(segments.size(), c.want.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& [isCode, content, language, info] = c.want[i];
      EXPECT_EQ(segments[i].isCode, isCode);
      EXPECT_EQ(segments[i].content, S(content));
      // The "<null>" text stands for an absent value on both sides, so an absent language and an
      // empty one do not compare equal.
      EXPECT_EQ(segments[i].language.value_or(QStringLiteral("<null>")), language ? S(language) : S("<null>"));
      EXPECT_EQ(segments[i].infoString.value_or(QStringLiteral("<null>")), info ? S(info) : S("<null>"));
    }
  }
  // The language matches although it is written in capitals, while the content "<STYLE>" alone,
  // set below, is not enough.
  ReplySegment html{S("<style>p{}</style>"), S("HTML"), std::nullopt, true};
  EXPECT_TRUE(html.isComplexHtml());
  html.content = S("<STYLE>");
  EXPECT_FALSE(html.isComplexHtml());
}

TEST(MarkdownTree, FenceAndFormulaElements) {
  struct Case {
    const char* text;
    QStringList want;
  };
  // Custom code blocks drop the line break before the closing fence, but the standard fence keeps
  // it, hence "int x;\n" for c++. Content decides the preview kind for a fence that is bare or
  // marked text, whereas an explicit html wins over SVG content. An unclosed formula yields two
  // paragraphs: the text before it and the rest from its opening on.
  const Case cases[] = {
      {"```python\nx = 1\n```", {S("custom_code_block:python|x = 1")}},
      {"```\nplain\n```", {S("custom_code_block:|plain")}},
      // Only a bare ``` closes in the renderer.
      {"```py\none\n```python\ntwo\n```", {S("custom_code_block:py|one\n```python\ntwo")}},
      {"```js\nlet x\nlet y", {S("custom_code_block:js|let x\nlet y")}},
      {"```HTML\n<b>x</b>\n```", {S("html_preview|<b>x</b>")}},
      {"```\n <svg></svg>\n```", {S("svg_preview| <svg></svg>")}},
      {"```text\n<html><p>x\n```", {S("html_preview|<html><p>x")}},
      {"```html\n<svg></svg>\n```", {S("html_preview|<svg></svg>")}},
      // A fence with a title or a non-word language falls to the standard fence.
      {"```c++\nint x;\n```", {S("pre:c++|int x;\n")}},
      {"\\[\nE = mc^2\n\\]", {S("latexblock|E = mc^2")}},
      {"\\begin{equation}\na+b\n\\end{equation}", {S("latexblock|a+b")}},
      {"Text\n\\[\nx [a]\nno close", {QString::number(int(K::Paragraph)), QString::number(int(K::Paragraph))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(topLevel(S(c.text)), c.want);
  }
  // The unclosed formula keeps the rest as raw text.
  const MdNode doc = parseMarkdown(S("Intro\n\\[\nx **y**"));
  // The count is asserted first since children[1] is indexed right after. The asterisks must still
  // be in the text, which shows that no inline parsing ran on the rest.
  ASSERT_EQ(doc.children.size(), 2u);
  EXPECT_EQ(doc.children[1].children.at(0).text, S("\\[\nx **y**"));
}

TEST(MarkdownTree, InlineFormulasAndStandardMarkdown) {
  const MdNode display = parseMarkdown(S("Area $$\\pi r^2$$ here"));
  const MdNode* f = findKind(display, K::Latex);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, S("\\pi r^2"));
  // The flag on a Latex node tells display formulas ($$) from inline ones ($), which are checked
  // below to have it unset.
  EXPECT_TRUE(f->flag);
  const MdNode inlineF = parseMarkdown(S("so $x+1$ is"));
  f = findKind(inlineF, K::Latex);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->flag);
  // A lone $$ and an empty $$$$ must both stay text, so no Latex node may turn up anywhere in the
  // tree.
  EXPECT_FALSE(findKind(parseMarkdown(S("free $$ and $$$$")), K::Latex));

  const MdNode doc =
      parseMarkdown(S("# Title\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n- [x] done\n- item\n\n> quote "
                      "[link](https://e.org) ~~old~~ `code` :rocket:"));
  EXPECT_TRUE(findKind(doc, K::Heading));
  const MdNode* table = findKind(doc, K::Table);
  ASSERT_TRUE(table);
  // Row 0 is the header row and carries the flag. In the body row the second cell has level 2,
  // which comes from the ":-:" of its column in the delimiter line.
  EXPECT_TRUE(table->children.at(0).flag);
  EXPECT_EQ(table->children.at(1).children.at(1).level, 2);
  // The first list item in reading order is "- [x] done", and its task field keeps the character
  // between the brackets.
  EXPECT_EQ(findKind(doc, K::ListItem)->task, 'x');
  EXPECT_EQ(findKind(doc, K::Link)->href, S("https://e.org"));
  EXPECT_TRUE(findKind(doc, K::Strikethrough));
  EXPECT_TRUE(markdownHtml(doc, {}).contains(S("🚀")));
  // Raw HTML from a model is text, never markup.
  const QString html = markdownHtml(parseMarkdown(S("<img src=x onerror=alert(1)> ![cat](http://e.org/c.png)")), {});
  EXPECT_FALSE(html.contains(S("<img")));
  EXPECT_TRUE(html.contains(S("&lt;img")));
}

TEST(MarkdownSanitize, SurrogatesAndOpenLinkText) {
  const QString same = S("plain [a](b) text 🎉");
  EXPECT_TRUE(sanitizeMarkdown(same).isSharedWith(same) || sanitizeMarkdown(same) == same);
  // isSharedWith compares the buffers, not the text: with no lone surrogate to replace, the input
  // has to come back without a copy. The emoji is a valid pair and must not count as lone.
  EXPECT_TRUE(stripLoneSurrogates(same).isSharedWith(same));
  struct Case {
    QString in, out;
  };
  // An unclosed "[" gets a backslash so that it shows as a bracket instead of starting a link. In
  // "[one [two" the first one alone is escaped. Half of a surrogate pair, high or low, becomes
  // U+FFFD, as can happen when a stream is cut in the middle of an emoji.
  const Case cases[] = {
      {S("see [a](b) and [open"), S("see [a](b) and \\[open")},
      {S("[one [two"), S("\\[one [two")},
      {S("no brackets"), S("no brackets")},
      {S("x") + QChar(0xD83D), S("x") + QChar(0xFFFD)},
      {QString(QChar(0xDC00)) + S("y"), QString(QChar(0xFFFD)) + S("y")},
      {S("🎉"), S("🎉")},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeMarkdown(c.in), c.out) << c.in.toStdString();
}

TEST(PreviewHtml, SvgSizesPagesAndInertness) {
  // A quoted percentage in width or height becomes a plain 100 whatever its value, so 50% and
  // 10.5% end up the same, and single quotes turn into double ones. The next check shows that
  // pixel sizes and unquoted percentages are left alone.
  EXPECT_EQ(normalizeSvgDimensions(S("<svg width=\"50%\" height='100%'><rect width=\"10.5%\"/></svg>")),
            S("<svg width=\"100\" height=\"100\"><rect width=\"100\"/></svg>"));
  EXPECT_EQ(normalizeSvgDimensions(S("<svg width=\"300\" height=50%>")), S("<svg width=\"300\" height=50%>"));
  // A doctype or a style element, in either case, makes a full page; a script beside a paragraph
  // does not.
  EXPECT_TRUE(isFullPageHtml(S("<!DOCTYPE html><p>")));
  EXPECT_TRUE(isFullPageHtml(S("<STYLE>p{}</STYLE>")));
  EXPECT_FALSE(isFullPageHtml(S("<p>hello</p><script>x</script>")));
  const QString inert =
      inertHtml(S("<p onclick=\"x()\">a</p><script>alert(1)</script><img src=\"http://e.org/t.png\"><iframe "
                  "src=x></iframe><div style=\"background:url(http://e.org/a)\"><use href=\"#shape\"/>"));
  EXPECT_FALSE(inert.contains(S("script"), Qt::CaseInsensitive));
  // Covers two places at once, the image source and the url() inside the style attribute. The last
  // check is the counterpart: a reference to a fragment of the same document has to survive, or
  // shapes drawn through "use" would vanish.
  EXPECT_FALSE(inert.contains(S("http"), Qt::CaseInsensitive));
  EXPECT_FALSE(inert.contains(S("onclick")));
  EXPECT_FALSE(inert.contains(S("iframe")));
  EXPECT_TRUE(inert.contains(S("href=\"#shape\"")));
}

TEST(SpeechText, CleaningExamples) {
  struct Case {
    QString in, out;
  };
  // Expected strings are exact, spaces and punctuation included. Code goes altogether, line breaks
  // end up as single spaces, and a comma at a line end becomes a full stop. Table cells are joined
  // by commas, with a closing full stop when the rows have outer pipes. A hyphen between word
  // characters turns into a full stop and a space, so "555-1234" reads "555. 1234".
  const Case cases[] = {
      {S("## Summary\n\n**Bold** and *italic* text with `code`."), S("Summary Bold and italic text with .")},
      {S("Here:\n```js\nx()\n```\nDone."), S("Here: Done.")},
      {S("- first item\n- second item\n1. step one"), S("first item second item step one")},
      {S("| Name | Value |\n|---|---|\n| a | 1 |"), S("Name, Value, a, 1.")},
      {S("Name | Value\n---|---\na | 1"), S("Name, Value a, 1")},
      {S("A well-known fact."), S("A well. known fact.")},
      {S("555-1234"), S("555. 1234")},
      {S("2024-01-05"), S("2024. 01. 05")},
      {S("It is 20° — warm… really."), S("It is 20 degrees , warm. really.")},
      {S("Costs 5€ × 3 ≈ 15€"), S("Costs 5 euros times 3 approximately 15 euros")},
      {S("[the guide](https://e.org)"), S("the guide")},
      {S("![cat](c.png)"), S("!cat")},
      {S("![](c.png)"), S("")},
      {S("snake_case_name"), S("snakecasename")},
      {S("Party 🎉 done ✅ sun ☀️ end"), S("Party 🎉 done sun end")},
      {S("don’t ‘quote"), S("don t 'quote")},
      {S("Hello...   . world"), S("Hello. world")},
      {S("Line one,\nLine two"), S("Line one. Line two")},
      {S(""), S("")},
      {S("**"), S("")},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTextForSpeech(c.in), c.out) << c.in.toStdString();
}

// Markers after blank or indented lines clean as they do at the top; a reply of thousands of
// empty lines, each a line start, comes back whole (it took seconds when a line start's white
// space could run on over the lines after it).
TEST(SpeechText, MarkersAfterBlankLinesAndManyEmptyLines) {
  struct Case {
    QString in, out;
  };
  // Each of the 20,000 breaks is a line start, so a pattern that could match white space across
  // lines would retry over the rest of the run from each one, and the time would grow with the
  // square of the length.
  const QString blank = S("\n").repeated(20000);
  const Case cases[] = {
      {S("a\n\n- b\n \n  * c\n\n\t+ d"), S("a b c d")},
      {S("a\n\n1. b\n\n   22. c"), S("a b c")},
      {S("a\n\n> b\n  \n  > c"), S("a b c")},
      {S("x\n\n| a | b |\n\n|---|---|\n  | 1 | 2 |"), S("x, a, b, 1, 2.")},
      {S("x\n\n  ---|---\n\n  :--: \ny"), S("x y")},
      {S("Line one,\n\n- two"), S("Line one. two")},
      {S("a\n\n- , b"), S("a b")},
      {S("\n\n- first\r\n\r\n- second"), S("first second")},
      {S("a\n") + blank + S("b"), S("a b")},
      {S("a\n") + S(" \t\n").repeated(20000) + S("- b"), S("a b")},
      {S("a\n") + blank + S("| x | y |\n") + blank + S("> z"), S("a, x, y, z")},
  };
  // Shows just the first 60 characters of a failing input, as some of them are tens of thousands
  // long.
  for (const auto& c : cases) EXPECT_EQ(cleanTextForSpeech(c.in), c.out) << c.in.left(60).toStdString();
}

TEST(SpeechText, LanguageChoice) {
  // Three steps of the choice are covered: the same language and region once "_" is read as "-",
  // then another region of the same language (pt_BR takes pt-PT), and last en-US, even though this
  // engine does not list it.
  const QStringList engine{S("en-GB"), S("pt-PT"), S("de-DE")};
  EXPECT_EQ(chooseSpeechLanguage(S("pt_BR"), engine), S("pt-PT"));
  EXPECT_EQ(chooseSpeechLanguage(S("de_DE"), engine), S("de-DE"));
  EXPECT_EQ(chooseSpeechLanguage(S("ja_JP"), engine), S("en-US"));
}

TEST(CodeHighlighter, TokenRunsPerLanguage) {
  struct Case {
    const char* language;
    const char* code;
    // One inner list per line of code, each entry being start column, length and class. Text that
    // belongs to no class has no entry.
    std::vector<std::vector<std::tuple<int, int, TokenClass>>> want;
  };
  // In "    return 'a' # c" the keyword starts at column 4 with length 6, the string at 11 with
  // length 3 and the comment at 15 with length 3. The Python string and the JavaScript comment
  // that span two lines check that an open token carries over and starts again at column 0. An
  // unknown language still gives its line, with no runs.
  const Case cases[] = {
      {"py",
       "def f(x):\n    return 'a' # c",
       {{{0, 3, TokenClass::Keyword}, {4, 1, TokenClass::Title}},
        {{4, 6, TokenClass::Keyword}, {11, 3, TokenClass::String}, {15, 3, TokenClass::Comment}}}},
      {"python",
       "s = \"\"\"doc\nstill\"\"\" + 1",
       {{{4, 6, TokenClass::String}}, {{0, 8, TokenClass::String}, {11, 1, TokenClass::Number}}}},
      {"javascript",
       "const n = null; /* a\nb */ f()",
       {{{0, 5, TokenClass::Keyword}, {10, 4, TokenClass::Literal}, {16, 4, TokenClass::Comment}},
        {{0, 4, TokenClass::Comment}, {5, 1, TokenClass::Title}}}},
      {"bash",
       "echo \"$HOME\" $USER # x",
       {{{0, 4, TokenClass::BuiltIn},
         {5, 7, TokenClass::String},
         {13, 5, TokenClass::Variable},
         {19, 3, TokenClass::Comment}}}},
      {"html",
       "<a href=\"x\">t</a>",
       {{{0, 2, TokenClass::Tag},
         {3, 4, TokenClass::Attribute},
         {8, 3, TokenClass::String},
         {11, 1, TokenClass::Tag},
         {13, 4, TokenClass::Tag}}}},
      {"brainfun", "if x", {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto got = CodeHighlighter::highlight(S(c.language), S(c.code));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t l = 0; l < got.size(); ++l) {
      std::vector<TokenRun> want;
      for (const auto& [s, n, cls] : c.want[l]) want.push_back({s, n, cls});
      EXPECT_EQ(got[l], want) << "line " << l;
    }
  }
  // Growing code re-highlights from the line that changed, and tabs are four blanks.
  CodeHighlighter h(S("python"));
  // update takes the whole code so far, not just the added part, and returns the index of the
  // first line it had to redo. The second call leaves "a = 1" alone and changes the line after it,
  // hence 1.
  EXPECT_EQ(h.update(S("a = 1\nb")), 0);
  EXPECT_EQ(h.update(S("a = 1\nb = '''x")), 1);
  // The state a line hands to the next one; here it is 2 because the ''' string is still open at
  // the end of the line.
  EXPECT_EQ(h.lines().back().stateOut, 2);
  h.update(S("\tx"));
  EXPECT_EQ(h.lines().front().text, S("    x"));
  // Fed piece by piece, the lines come out as from the whole code at once.
  const QString code = S("def f(a):\n\treturn '''doc\nstill''' + \"s\" # c\n\n\tx = [1, 2]\nprint(f(3))\n");
  // Several piece sizes make the prefixes end at different places, such as inside ''' or in the
  // middle of a word, where a line is highlighted one way now and another way after the next
  // piece.
  for (int piece : {1, 2, 5, 13}) {
    SCOPED_TRACE(piece);
    CodeHighlighter streamed(S("python"));
    // The loop has no condition of its own: at may run past the end, std::min clamps the prefix to
    // the whole code, and the break comes after that last comparison, so the complete text is
    // tested for each piece size.
    for (qsizetype at = piece;; at += piece) {
      const QString prefix = code.left(std::min(at, code.size()));
      streamed.update(prefix);
      CodeHighlighter fresh(S("python"));
      fresh.update(prefix);
      ASSERT_EQ(streamed.lines().size(), fresh.lines().size()) << "at " << at;
      for (size_t l = 0; l < fresh.lines().size(); ++l) {
        EXPECT_EQ(streamed.lines()[l].text, fresh.lines()[l].text) << "at " << at;
        EXPECT_EQ(streamed.lines()[l].runs, fresh.lines()[l].runs) << "at " << at;
        // A wrong end state need not show in its own line's runs; it would colour later lines
        // wrongly, so it is compared as well.
        EXPECT_EQ(streamed.lines()[l].stateOut, fresh.lines()[l].stateOut) << "at " << at;
      }
      if (at >= code.size()) break;
    }
  }
  // A change before the end (an unfinished line shown otherwise, a line rewritten) starts from
  // the line it falls in and still comes out as the whole code at once.
  CodeHighlighter changed(S("python"));
  // "\\[" is how the sanitizer writes a bracket that is still open. Once "]" arrives the backslash
  // goes, so a line already highlighted changes its text and the new code is not a plain extension
  // of the old.
  changed.update(S("a = 1\nb = \\[x"));
  EXPECT_EQ(changed.update(S("a = 1\nb = [x * 2]\nc = '''s")), 1);
  EXPECT_EQ(changed.update(S("a = 1\nq = 2\nc = '''s\nd''' + 1\n")), 1);
  CodeHighlighter whole(S("python"));
  whole.update(S("a = 1\nq = 2\nc = '''s\nd''' + 1\n"));
  ASSERT_EQ(changed.lines().size(), whole.lines().size());
  for (size_t l = 0; l < whole.lines().size(); ++l) {
    EXPECT_EQ(changed.lines()[l].text, whole.lines()[l].text);
    EXPECT_EQ(changed.lines()[l].runs, whole.lines()[l].runs);
    EXPECT_EQ(changed.lines()[l].stateOut, whole.lines()[l].stateOut);
  }
}

TEST(StreamingMarkdown, IncrementalEqualsFullRender) {
  // Mixes the block kinds so that prefixes end inside each sort of syntax. The bare ``` within the
  // Python docstring ends that block early, since the renderer closes at a bare fence without
  // regard to the code. "Setext" is a paragraph until the "---" under it makes it a heading, so a
  // block can change kind after it was first shown.
  const QString reply =
      S("# Plan\n\nSome *intro* text that [links](https://e.org) and has $x^2$ math.\nA second line.\n\n"
        "- one\n- two\n  continued\n\n1. first\n2. second\n\n> quoted\n> more\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
        "```python\ndef f():\n    return '''doc\n```\nstill'''\n```\n\nText after.\n\\[\nE=mc^2\n\\]\n"
        "```c++\nint main() {}\n```\nSetext\n---\nFinal #hashtag line [open\n\n```html\n<p>x</p>\n```\n"
        "    indented code\n\n***\nend");
  for (int piece : {1, 3, 7, 10, 64}) {
    SCOPED_TRACE(piece);
    StreamingMarkdown streamed;
    for (qsizetype at = piece;; at += piece) {
      const QString prefix = reply.left(std::min(at, reply.size()));
      const size_t first = streamed.update(prefix);
      StreamingMarkdown fresh;
      fresh.update(prefix);
      // Asserted rather than expected, so that the first prefix that differs is reported and not
      // all those after it. The index returned by update may equal the number of blocks but not
      // exceed it.
      ASSERT_EQ(streamed.blocks(), fresh.blocks()) << "at " << at;
      EXPECT_LE(first, streamed.blocks().size());
      if (at >= reply.size()) break;
    }
  }
  // The blocks together are the whole tree of one parse.
  StreamingMarkdown once;
  once.update(reply);
  // Guards the comparison above: if the text parsed into a few big blocks, the equality would say
  // little about reusing the earlier ones.
  EXPECT_GT(once.blocks().size(), 10u);
  // An edit earlier in the text (a closing "]" far below an open "[") re-parses from there.
  StreamingMarkdown s;
  s.update(S("para [open\n\nnext para\n\nlast"));
  // The "]" is added to the third block, but the "[" it closes is in block 0, whose text changes
  // as a result. A caller that redrew from the last block only would leave the first one stale.
  const size_t first = s.update(S("para [open\n\nnext para\n\nlast ]"));
  EXPECT_EQ(first, 0u);  // An open code block that grows: an unclosed "[" inside it, a line "``" that becomes its
  // closing fence, and one that does not close it.
  const QString code = S("Intro\n\n```js\nlet a = [1,\n  2];\nlet b = [x\n `` \n```js\n```\n\nafter [y\n");
  // With pieces of one character, the inner "```js" line passes through a moment when it is just
  // "```" and so closes the block; the next character has to undo that and make it code again.
  for (int piece : {1, 5}) {
    SCOPED_TRACE(piece);
    StreamingMarkdown streamed;
    for (qsizetype at = piece;; at += piece) {
      const QString prefix = code.left(std::min(at, code.size()));
      streamed.update(prefix);
      StreamingMarkdown fresh;
      fresh.update(prefix);
      ASSERT_EQ(streamed.blocks(), fresh.blocks()) << "at " << at;
      if (at >= code.size()) break;
    }
  }
}

TEST(LinkPolicy, SchemeGating) {
  struct Case {
    const char* target;
    LinkAction want;
  };
  // The scheme is matched without regard to case. A well-formed target with a scheme other than
  // the web and mail ones leads to Ask, while an empty or relative target, one without a host, or
  // one with a space in the host is Invalid.
  const Case cases[] = {
      {"https://example.org/a?b", LinkAction::Open},
      {"HTTP://example.org", LinkAction::Open},
      {"mailto:a@example.org", LinkAction::Open},
      {"file:///etc/passwd", LinkAction::Ask},
      {"javascript:alert(1)", LinkAction::Ask},
      {"slack://open", LinkAction::Ask},
      {"", LinkAction::Invalid},
      {"relative/path", LinkAction::Invalid},
      {"http://", LinkAction::Invalid},
      {"https://exa mple.org", LinkAction::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(linkActionFor(S(c.target)), c.want) << c.target;
}

TEST(InferredFilesCache, ComputesOncePerTextAndKeepsHundred) {
  // The cache and its counter are static, so entries left by an earlier test in the process would
  // upset the counts below.
  InferredFilesCache::clearForTesting();
  InferredFilesCache::setInference([](const QString& text) {
    std::vector<CodeFile> files;
    for (const auto& s : extractMessageSegments(text))
      if (s.isCode) files.push_back({S("f") + QString::number(files.size()), s.content, s.language});
    return files;
  });
  const QString text = S("```py\na\n```\n```js\nb\n```");
  EXPECT_EQ(InferredFilesCache::get(text).size(), 2u);
  EXPECT_EQ(InferredFilesCache::get(text).size(), 2u);
  EXPECT_EQ(InferredFilesCache::computedCountForTesting(), 1);
  // Counts 1 for the first text, 100 for the other ones, which fill the cache and push the first
  // out, and 1 more for computing that one again: 102. Had it still been kept, the count would be
  // 101.
  for (int i = 0; i < 100; ++i) InferredFilesCache::get(QString::number(i));
  InferredFilesCache::get(text);
  EXPECT_EQ(InferredFilesCache::computedCountForTesting(), 102);
  // Takes the test's function out again, so that it does not stay installed for tests that run
  // later in the process.
  InferredFilesCache::setInference({});

  struct Case {
    const char* text;
    int fences;
  };
  // Counts lines, not pairs, so an unclosed fence gives 1. Blanks and tabs before the backticks
  // are allowed, two backticks are too few, and four count like three.
  const Case cases[] = {{"```\nx\n```", 2}, {"  \t```py\n``\n````\n", 2}, {"no fence", 0}, {"a\n ```", 1}};
  for (const auto& c : cases) EXPECT_EQ(fenceLineCount(S(c.text)), c.fences) << c.text;
}

TEST(BlockDocument, TypedPiecesLookLikeOneRender) {
  const QString texts[] = {S("Some **bold** text that  grows, word by word, with [a link](https://e.org) at the end"),
                           S("- one\n- two items\n- three and more"), S("# A heading that grows"),
                           S("| a | b |\n|---|---|\n| 1 | 2 |"), S("> quoted and growing text")};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QTextDocument streamed;
    BlockDocument block(&streamed);
    int typed = 0;
    for (qsizetype at = 1; at <= text.size(); ++at) {
      const auto blocks = parseMarkdownBlocks(sanitizeMarkdown(text.left(at)));
      // A BlockDocument shows one block, so prefixes that parse to none or to several are passed
      // over.
      if (blocks.size() != 1) continue;
      // render returns true when it could bring the document up to date by an edit, and false when
      // it had to set the whole content anew.
      typed += block.render(blocks[0].node, {}) ? 1 : 0;
    }
    QTextDocument once;
    once.setHtml(markdownHtml(parseMarkdownBlocks(text).at(0).node, {}));
    EXPECT_EQ(streamed.toPlainText(), once.toPlainText());
    // The equality above would also hold if every step reset the document; the count shows that
    // for most of this text the edits were really used.
    if (text.startsWith(QLatin1String("Some"))) EXPECT_GT(typed, 20);
    // The same block again changes nothing; another style sets it anew.
    const MdNode last = parseMarkdownBlocks(sanitizeMarkdown(text)).at(0).node;
    // Overwrites the document without the BlockDocument knowing. If render touched the document
    // for an unchanged block, the marker would disappear; the changed style then has to replace it
    // with the real text.
    streamed.setPlainText(S("marker"));
    EXPECT_TRUE(block.render(last, {}));
    EXPECT_EQ(streamed.toPlainText(), S("marker"));
    MarkdownStyle dark;
    dark.dark = true;
    EXPECT_FALSE(block.render(last, dark));
    EXPECT_EQ(streamed.toPlainText(), once.toPlainText());
  }
}

TEST(BlockDocument, LongParagraphsShowAsDisplayBlocksAndCopyAsWritten) {
  // Set at once and typed in pieces: each display block stays short, breaks only where a
  // cluster ends (after a space where there is one), and the text reads back as written.
  struct Case {
    const char* name;
    QString text;
  };
  // Each text is far longer than one display block. A cut at an arbitrary QChar could fall inside
  // a cluster, which takes two QChars for a surrogate pair, three for the letter with its two
  // marks and four for a flag.
  const Case cases[] = {
      {"words", S("word ").repeated(5000)},
      {"no spaces", QString(30000, QLatin1Char('x'))},
      {"surrogate pairs", S("\xF0\x9F\x98\x80").repeated(12001)},
      {"combining marks", S("e\xCC\x81\xCC\xA3").repeated(9001)},
      {"flags", S("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7").repeated(6001)},
      {"a list item", S("- ") + S("item text ").repeated(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdNode node = parseMarkdownBlocks(c.text).at(0).node;
    QTextDocument once;
    once.setHtml(markdownHtml(node, {}));
    // The unsplit document serves as the reference, and offsets below are positions in this
    // string.
    const QString written = once.toPlainText();
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, written);

    QTextDocument atOnce, typed;
    BlockDocument setter(&atOnce), typer(&typed);
    setter.render(node, {});
    // The bound of size plus 1000 lets the last round reach or pass the end, where left() returns
    // the whole text, so the final state is complete whatever the length.
    for (qsizetype at = 1000; at < c.text.size() + 1000; at += 1000)
      typer.render(parseMarkdownBlocks(c.text.left(at)).at(0).node, {});
    for (QTextDocument* doc : {&atOnce, &typed}) {
      EXPECT_GT(doc->blockCount(), 2);
      int offset = 0, items = 0;
      for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        // QTextBlock::length counts the block separator, which is not shown text, hence the minus
        // one here and in the offset. The separators of display breaks do not occur in the written
        // text, so summing lengths without them keeps offset aligned with it.
        EXPECT_LE(b.length() - 1, kDisplayBlockChars);
        // Each block after the first has to be marked as a continuation, since a real paragraph
        // end and a display break are otherwise both just block boundaries.
        EXPECT_EQ(continuesParagraph(b), b != doc->begin());
        items += b.textList() ? 1 : 0;
        if (offset > 0) {
          clusters.setPosition(offset);
          EXPECT_TRUE(clusters.isAtBoundary()) << offset;
          if (written.contains(QLatin1Char(' '))) {
            EXPECT_EQ(written.at(offset - 1), QLatin1Char(' '));
          }
        }
        offset += b.length() - 1;
      }
      // The list keeps one bullet.
      EXPECT_EQ(items, QString::fromUtf8(c.name) == QLatin1String("a list item") ? 1 : 0);
      QTextCursor all(doc);
      all.select(QTextCursor::Document);
      EXPECT_EQ(selectionPlainText(all), written);
      // A selection across a display break: the break is not in it.
      const int second = doc->begin().next().position();
      QTextCursor across(doc);
      across.setPosition(second - 10);
      across.setPosition(second + 10, QTextCursor::KeepAnchor);
      // The selection covers 20 positions, nine characters before the break, the separator, and
      // ten after it; without the separator 19 characters remain.
      EXPECT_EQ(selectionPlainText(across), written.mid(second - 10, 19));
    }
  }
}

TEST(BlockDocument, ALongRunSplitsIntoPartsThatKeepItsText) {
  // Parts of at most about 1,000 characters: a long paragraph is cut inside its text and
  // between its inline pieces, other elements stay whole, and nothing is lost or doubled.
  const QString run = S("Intro paragraph.\n\n") + S("many words and **bold** ").repeated(200) +
                      S("\n\n- a list\n- that stays whole\n\n") + QString(2500, QLatin1Char('z'));
  const MdNode tree = parseMarkdown(run);
  ASSERT_EQ(tree.kind, K::Document);
  const std::vector<MdNode> parts = splitRun(tree, 1000);
  ASSERT_GT(parts.size(), 5u);
  qsizetype total = 0;
  int lists = 0;
  QString zs;
  for (const MdNode& part : parts) {
    EXPECT_EQ(part.kind, K::Document);
    EXPECT_LE(shownLength(part), 1000);
    total += shownLength(part);
    for (const MdNode& element : part.children) {
      lists += element.kind == K::BulletList ? 1 : 0;
      // Collects the pieces of the z paragraph in order. Joined they have to give the 2,500
      // letters again, which checks the text itself and not just the total length.
      if (element.kind == K::Paragraph && element.children.size() == 1 &&
          element.children[0].text.startsWith(QLatin1Char('z')))
        zs += element.children[0].text;
    }
  }
  EXPECT_EQ(total, shownLength(tree));
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(zs, QString(2500, QLatin1Char('z')));
  // A run that fits stays one piece.
  EXPECT_TRUE(splitRun(parseMarkdownBlocks(S("short")).at(0).node, 1000).empty());
}

TEST(BlockDocument, ALongStyledRunOrLinkSplitsIntoPartsThatKeepItsStyle) {
  // A long bold run, link or inline code in one paragraph is cut like plain text: each part
  // holds at most about the part size, and each piece keeps the styles and link around it.
  struct Leaf {
    // The kinds and link targets from the top element down to the text, so two leaves have equal
    // paths when they carry the same styles and the same link.
    QString path;
    QString text;
  };
  // A std::function held by reference lets the lambda call itself. Neighbouring leaves with the
  // same path are merged, which undoes the cuts: inline code of 2,500 characters split over three
  // parts becomes one leaf again and can be compared with the uncut tree.
  std::function<void(const MdNode&, const QString&, std::vector<Leaf>&)> leaves =
      [&](const MdNode& n, const QString& path, std::vector<Leaf>& out) {
        const QString here = path + QString::number(int(n.kind)) + n.href + QLatin1Char('/');
        if (n.children.empty()) {
          if (!out.empty() && out.back().path == here)
            out.back().text += n.text;
          else
            out.push_back({here, n.text});
        }
        for (const MdNode& c : n.children) leaves(c, here, out);
      };
  const QString words = S("some words ").repeated(300);
  for (const QString& text :
       {S("**") + words + S("**"), S("`") + QString(2500, QLatin1Char('c')) + S("`"),
        S("[") + words + S("](https://example.com/)"), S("lead *in ") + S("**") + words + S("** out* tail")}) {
    SCOPED_TRACE(text.left(12).toStdString());
    const MdNode tree = parseMarkdown(text);
    const std::vector<MdNode> parts = splitRun(tree, 1000);
    ASSERT_GT(parts.size(), 2u);
    std::vector<Leaf> whole, joined;
    // Starts below the Document node, because each part has a Document of its own and only the
    // elements inside are to be compared.
    for (const MdNode& c : tree.children) leaves(c, QString(), whole);
    for (const MdNode& part : parts) {
      EXPECT_LE(shownLength(part), 1000);
      for (const MdNode& c : part.children) leaves(c, QString(), joined);
    }
    ASSERT_EQ(joined.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(joined[i].path, whole[i].path);
      EXPECT_EQ(joined[i].text, whole[i].text);
    }
  }
}

TEST(BlockDocument, DisplayBlocksKeepTheParagraphsDirection) {
  // A right-to-left paragraph whose display break falls before Latin words reads right to left
  // on both sides of the break; a left-to-right one with Arabic after its break stays as it was.
  const QString arabic = S("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 ").repeated(12);
  // The lengths put the break where it matters. The Arabic run has 72 characters and this one 100,
  // so with a limit of 100 the first break of the right-to-left text falls among the Latin words,
  // and that of the other text just before the Arabic.
  const QString latin = S("word ").repeated(20);
  for (const auto& [text, direction] :
       {std::pair{arabic + latin + arabic, Qt::RightToLeft}, std::pair{latin + arabic + latin, Qt::LeftToRight}}) {
    QTextDocument doc;
    doc.setHtml(S("<p>") + text + S("</p>"));
    splitLongBlocks(&doc, 100);
    ASSERT_GT(doc.blockCount(), 1);
    // With an automatic direction Qt goes by the first strongly directional character of each
    // block, so a continuation that starts with the other script would flip unless the split hands
    // on the paragraph's direction.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
      EXPECT_EQ(b.textDirection(), direction) << b.text().toStdString();
  }
}
