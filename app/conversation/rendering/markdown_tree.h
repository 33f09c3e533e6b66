#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace corvelle::app {

// One element of a parsed reply. Fenced code, previews and formulas are their own
// elements; everything else is the standard markdown tree.
struct MdNode {
  enum class Kind {
    Document,
    Paragraph,  // level: 0 its own direction, 1 left to right, 2 right to left (a piece of a long one)
    Heading,    // level
    BlockQuote,
    BulletList,
    OrderedList,  // start
    ListItem,     // task: ' ' none, 'x' done, 'o' open
    Pre,          // a fence the custom syntaxes leave to the standard one: text = code, language
    Rule,
    Table,
    TableRow,   // header
    TableCell,  // align, header
    Text,
    Emphasis,
    Strong,
    Strikethrough,
    InlineCode,
    Link,   // href
    Image,  // href = source, children = the alternative text
    SoftBreak,
    HardBreak,
    Latex,            // "latex": text = formula, display
    LatexBlock,       // "latexblock": text = formula
    CustomCodeBlock,  // "custom_code_block": language as written, code
    HtmlPreview,      // "html_preview": code
    SvgPreview,       // "svg_preview": code
  };

  Kind kind = Kind::Text;
  QString text;
  QString language;
  QString href;
  int level = 0;      // heading level, list start, cell alignment (0 default, 1 left, 2 centre, 3 right)
  bool flag = false;  // Latex: display; TableRow/TableCell: header
  char task = ' ';
  std::vector<MdNode> children;

  bool operator==(const MdNode& other) const;
};

// The element name of the custom kinds ("custom_code_block", "html_preview", "svg_preview",
// "latex", "latexblock"), empty for the standard ones.
QString elementName(MdNode::Kind kind);

// One top-level piece of a reply: a run of ordinary markdown (a Document node), or one
// custom element. `start`/`end` are the source range in UTF-16 units.
struct MarkdownBlock {
  qsizetype start = 0;
  qsizetype end = 0;
  MdNode node;
  bool operator==(const MarkdownBlock& other) const {
    return start == other.start && end == other.end && node == other.node;
  }
};

// Splits the (sanitised) text into top-level blocks starting at `from`, which must be the
// start of a block found earlier or 0. Ordinary markdown runs go through md4c with the
// GitHub extensions and TeX spans, raw HTML shown as text. Never fails.
std::vector<MarkdownBlock> parseMarkdownBlocks(const QString& text, qsizetype from = 0);

// For a reply whose last block `last` (parsed from a text of `oldSize` characters) is a fenced
// code block still open at its end: that block for the new `text`, when the text differs from
// before only from `changed` on and no line from there closes the block; none otherwise. A
// streamed piece of a long code block is then read alone, not the whole block again.
std::optional<MarkdownBlock> grownOpenCode(const MarkdownBlock& last, const QString& text, qsizetype oldSize,
                                           qsizetype changed);

// The whole tree at once: a Document holding every block's content in order.
MdNode parseMarkdown(const QString& text);

// Parses one run of ordinary markdown with md4c. Without `replyExtras` it is plain GitHub
// markdown: no TeX spans ("$5" stays text) and no emoji short codes.
MdNode parseWithMd4c(const QString& markdown, bool replyExtras = true);

}  // namespace corvelle::app
