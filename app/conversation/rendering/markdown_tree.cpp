/*
 * Reads reply markdown into a tree of MdNode and into top-level blocks that remember their place
 * in the text. parseMarkdownBlocks scans line by line: it builds code fences and display formulas
 * itself, and gathers other lines into runs that parseWithMd4c hands to md4c. That library reports
 * elements through callbacks, and TreeBuilder turns their order into nesting with a stack. While a
 * reply streams in, grownOpenCode can extend a code block that is still open without parsing
 * again. parseMarkdown joins the blocks into one document.
 */
#include "conversation/rendering/markdown_tree.h"

#include "conversation/rendering/reply_limits.h"
#include "conversation/rendering/reply_segments.h"

#include <md4c.h>

#include <QHash>
#include <QRegularExpression>

namespace corvelle::app {

// Compares whole subtrees, as the children are compared with this same operator. They come last,
// so a difference in the node's own fields is found before the descent. A field added to the node
// has to be added here too.
bool MdNode::operator==(const MdNode& o) const {
  return kind == o.kind && text == o.text && language == o.language && href == o.href && level == o.level &&
         flag == o.flag && task == o.task && children == o.children;
}

// Only the five kinds listed have an element name; the others give an empty string.
QString elementName(MdNode::Kind kind) {
  switch (kind) {
    case MdNode::Kind::CustomCodeBlock:
      return QStringLiteral("custom_code_block");
    case MdNode::Kind::HtmlPreview:
      return QStringLiteral("html_preview");
    case MdNode::Kind::SvgPreview:
      return QStringLiteral("svg_preview");
    case MdNode::Kind::Latex:
      return QStringLiteral("latex");
    case MdNode::Kind::LatexBlock:
      return QStringLiteral("latexblock");
    default:
      return {};
  }
}

namespace {

// ---- md4c into the tree -------------------------------------------------------------

QString decodeEntity(const QString& entity) {
  // The entity comes with its & and its semicolon. Only these common names are known, and any
  // other name is returned as it was written.
  static const QHash<QString, QString> named{
      {QStringLiteral("&amp;"), QStringLiteral("&")},     {QStringLiteral("&lt;"), QStringLiteral("<")},
      {QStringLiteral("&gt;"), QStringLiteral(">")},      {QStringLiteral("&quot;"), QStringLiteral("\"")},
      {QStringLiteral("&apos;"), QStringLiteral("'")},    {QStringLiteral("&nbsp;"), QString(QChar(0xA0))},
      {QStringLiteral("&copy;"), QString(QChar(0xA9))},   {QStringLiteral("&mdash;"), QString(QChar(0x2014))},
      {QStringLiteral("&ndash;"), QString(QChar(0x2013))}};
  if (auto it = named.constFind(entity); it != named.constEnd()) return *it;
  if (entity.startsWith(QLatin1String("&#"))) {
    bool ok = false;
    const bool hex = entity.size() > 3 && (entity.at(2) == QLatin1Char('x') || entity.at(2) == QLatin1Char('X'));
    // Cuts out the digits between the prefix and the semicolon: &#65; gives "65" and then A, and
    // &#x1F600; gives "1F600", read as hexadecimal.
    const uint code = entity.mid(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)).toUInt(&ok, hex ? 16 : 10);
    // Zero, surrogate halves and values above U+10FFFF are not characters that can be shown, so
    // they become U+FFFD, as does a number that cannot be read.
    if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
      const char32_t c = code;
      return QString::fromUcs4(&c, 1);
    }
    return QString(QChar(0xFFFD));
  }
  return entity;
}

QString attributeText(const MD_ATTRIBUTE& a) {
  QString out;
  if (a.text == nullptr) return out;
  // md4c splits an attribute into typed pieces and gives one more offset than there are pieces,
  // equal to the size. That is what makes reading entry i + 1 valid and what ends the loop.
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    const QString piece =
        QString::fromUtf8(a.text + a.substr_offsets[i], qsizetype(a.substr_offsets[i + 1] - a.substr_offsets[i]));
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY:
        out += decodeEntity(piece);
        break;
      case MD_TEXT_NULLCHAR:
        out += QChar(0xFFFD);
        break;
      default:
        out += piece;
    }
  }
  return out;
}

// Holds the chain of open elements, with the document at the bottom. A node reaches its parent's
// children only when it is closed, so until then it is found on the stack and nowhere else. The
// document must be opened before text arrives, because the text methods use the top of the stack
// unchecked.
struct TreeBuilder {
  std::vector<MdNode> stack;
  // Elements opened past the depth limit: their markup is dropped and their text goes to the
  // deepest element kept.
  int flattened = 0;

  void open(MdNode node, bool block = false) {
    // The stack also counts the document, so at most kMaxReplyDepth elements can be open below it.
    // This bounds the later recursion over the tree as well.
    if (int(stack.size()) > kMaxReplyDepth) {
      // A block past the limit still starts on a line of its own.
      if (block && !stack.back().children.empty()) addLeaf(MdNode::Kind::HardBreak);
      ++flattened;
      return;
    }
    stack.push_back(std::move(node));
  }
  void close() {
    // Elements nest, so the dropped ones are the innermost and end first. Counting them off here
    // keeps a dropped element's end from closing one that was kept.
    if (flattened > 0) {
      --flattened;
      return;
    }
    // The document itself is never popped, so parseWithMd4c can take it from the front afterwards.
    if (stack.size() < 2) return;
    MdNode node = std::move(stack.back());
    stack.pop_back();
    stack.back().children.push_back(std::move(node));
  }
  void addText(const QString& text) {
    MdNode& top = stack.back();
    using K = MdNode::Kind;
    // These three kinds keep their content in their own text field and have no text children; the
    // HTML writer reads that field.
    if (top.kind == K::Pre || top.kind == K::InlineCode || top.kind == K::Latex) {
      top.text += text;
      return;
    }
    // md4c delivers a sentence in pieces, for instance around an entity. Joining neighbours makes
    // one text node of them, so an emoji code split over two pieces is still found.
    if (!top.children.empty() && top.children.back().kind == K::Text) {
      top.children.back().text += text;
      return;
    }
    MdNode t;
    t.kind = K::Text;
    t.text = text;
    top.children.push_back(std::move(t));
  }
  void addLeaf(MdNode::Kind kind) {
    MdNode& top = stack.back();
    using K = MdNode::Kind;
    if (top.kind == K::Pre || top.kind == K::InlineCode || top.kind == K::Latex) {
      // Inside code or a formula a break has to be a character, as there are no children to hold a
      // node.
      top.text += kind == K::SoftBreak ? QLatin1Char(' ') : QLatin1Char('\n');
      return;
    }
    MdNode n;
    n.kind = kind;
    top.children.push_back(std::move(n));
  }
};

// Maps a block to a node and opens it. The detail pointer has a different type for each block
// type, so a cast is right only within its own case. Returning 0 tells md4c to go on.
int enterBlock(MD_BLOCKTYPE type, void* detail, void* userdata) {
  auto* b = static_cast<TreeBuilder*>(userdata);
  using K = MdNode::Kind;
  MdNode n;
  switch (type) {
    case MD_BLOCK_DOC:
      return 0;  // the builder starts with the document
    case MD_BLOCK_QUOTE:
      n.kind = K::BlockQuote;
      break;
    case MD_BLOCK_UL:
      n.kind = K::BulletList;
      break;
    case MD_BLOCK_OL:
      n.kind = K::OrderedList;
      n.level = int(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start);
      break;
    case MD_BLOCK_LI: {
      n.kind = K::ListItem;
      const auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      // md4c gives the character between the brackets. It is reduced to 'x' for done and 'o' for
      // open, and an item that is no task keeps the node's default mark.
      if (d->is_task) n.task = (d->task_mark == 'x' || d->task_mark == 'X') ? 'x' : 'o';
      break;
    }
    case MD_BLOCK_HR:
      n.kind = K::Rule;
      break;
    case MD_BLOCK_H:
      n.kind = K::Heading;
      n.level = int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
      break;
    case MD_BLOCK_CODE:
      n.kind = K::Pre;
      n.language = attributeText(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang);
      break;
    case MD_BLOCK_TABLE:
      n.kind = K::Table;
      break;
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TBODY:
      // Nothing is opened for the header and body groups, so leaveBlock must skip the same types,
      // or one close too many would end the table early.
      return 0;  // rows carry the header flag themselves
    case MD_BLOCK_TR:
      n.kind = K::TableRow;
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      n.kind = K::TableCell;
      n.flag = type == MD_BLOCK_TH;
      n.level = int(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
      // The row is still on top of the stack because the cell is opened only after the switch, so
      // this is the moment to mark it as a header row.
      if (n.flag && !b->stack.empty() && b->stack.back().kind == K::TableRow) b->stack.back().flag = true;
      break;
    case MD_BLOCK_HTML:
    case MD_BLOCK_P:
    default:
      n.kind = K::Paragraph;
      break;
  }
  b->open(std::move(n), true);
  return 0;
}

int leaveBlock(MD_BLOCKTYPE type, void*, void* userdata) {
  // These three opened no node in enterBlock; closing here would end some other element.
  if (type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY || type == MD_BLOCK_DOC) return 0;
  static_cast<TreeBuilder*>(userdata)->close();
  return 0;
}

int enterSpan(MD_SPANTYPE type, void* detail, void* userdata) {
  auto* b = static_cast<TreeBuilder*>(userdata);
  using K = MdNode::Kind;
  MdNode n;
  switch (type) {
    case MD_SPAN_EM:
      n.kind = K::Emphasis;
      break;
    case MD_SPAN_STRONG:
      n.kind = K::Strong;
      break;
    case MD_SPAN_DEL:
      n.kind = K::Strikethrough;
      break;
    case MD_SPAN_CODE:
      n.kind = K::InlineCode;
      break;
    case MD_SPAN_A:
      n.kind = K::Link;
      n.href = attributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
      break;
    case MD_SPAN_IMG:
      // The alternative text is not in the detail: it arrives as ordinary text before the span
      // ends and becomes the image's children.
      n.kind = K::Image;
      n.href = attributeText(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
      break;
    case MD_SPAN_LATEXMATH:
    case MD_SPAN_LATEXMATH_DISPLAY:
      n.kind = K::Latex;
      n.flag = type == MD_SPAN_LATEXMATH_DISPLAY;
      break;
    default:
      // A span type not listed still opens a node, because leaveSpan closes one whatever the type.
      n.kind = K::Emphasis;
      break;
  }
  b->open(std::move(n));
  return 0;
}

int leaveSpan(MD_SPANTYPE, void*, void* userdata) {
  static_cast<TreeBuilder*>(userdata)->close();
  return 0;
}

int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
  auto* b = static_cast<TreeBuilder*>(userdata);
  // The text is not terminated by a zero, and its size counts UTF-8 bytes, not characters.
  const QString s = QString::fromUtf8(text, qsizetype(size));
  switch (type) {
    case MD_TEXT_BR:
      b->addLeaf(MdNode::Kind::HardBreak);
      break;
    case MD_TEXT_SOFTBR:
      b->addLeaf(MdNode::Kind::SoftBreak);
      break;
    case MD_TEXT_NULLCHAR:
      b->addText(QString(QChar(0xFFFD)));
      break;
    case MD_TEXT_ENTITY:
      b->addText(decodeEntity(s));
      break;
    default:
      b->addText(s);
  }
  return 0;
}

// Emoji short codes in plain text runs.
void replaceShortcodes(MdNode& node) {
  static const QHash<QString, QString> emoji{{QStringLiteral("smile"), QStringLiteral("😄")},
                                             {QStringLiteral("heart"), QStringLiteral("❤️")},
                                             {QStringLiteral("+1"), QStringLiteral("👍")},
                                             {QStringLiteral("thumbsup"), QStringLiteral("👍")},
                                             {QStringLiteral("-1"), QStringLiteral("👎")},
                                             {QStringLiteral("rocket"), QStringLiteral("🚀")},
                                             {QStringLiteral("tada"), QStringLiteral("🎉")},
                                             {QStringLiteral("warning"), QStringLiteral("⚠️")},
                                             {QStringLiteral("white_check_mark"), QStringLiteral("✅")},
                                             {QStringLiteral("x"), QStringLiteral("❌")},
                                             {QStringLiteral("fire"), QStringLiteral("🔥")},
                                             {QStringLiteral("star"), QStringLiteral("⭐")},
                                             {QStringLiteral("bulb"), QStringLiteral("💡")},
                                             {QStringLiteral("wink"), QStringLiteral("😉")},
                                             {QStringLiteral("joy"), QStringLiteral("😂")},
                                             {QStringLiteral("thinking"), QStringLiteral("🤔")},
                                             {QStringLiteral("eyes"), QStringLiteral("👀")},
                                             {QStringLiteral("sparkles"), QStringLiteral("✨")},
                                             {QStringLiteral("memo"), QStringLiteral("📝")},
                                             {QStringLiteral("point_right"), QStringLiteral("👉")}};
  // The names may hold digits and signs, which covers +1 and -1. A time such as 10:30:45 also
  // matches with "30", but that name is not in the table and the text stays.
  static const QRegularExpression code(QStringLiteral(":([a-z0-9_+-]+):"));
  if (node.kind == MdNode::Kind::Text) {
    if (!node.text.contains(QLatin1Char(':'))) return;
    QString out;
    qsizetype last = 0;
    auto it = code.globalMatch(node.text);
    while (it.hasNext()) {
      const auto m = it.next();
      const auto found = emoji.constFind(m.captured(1));
      // The copy position is not moved for an unknown name, so its text is carried along with the
      // next piece copied.
      if (found == emoji.constEnd()) continue;
      out += QStringView(node.text).mid(last, m.capturedStart() - last);
      out += *found;
      last = m.capturedEnd();
    }
    // The position is above zero only after a replacement. For "go :rocket: now" the match covers
    // 3 to 11: "go " and the emoji are in out, and " now" is added from 11.
    if (last > 0) node.text = out + node.text.mid(last);
    return;
  }
  // Colons in code and formulas belong to the source and must stay.
  if (node.kind == MdNode::Kind::InlineCode || node.kind == MdNode::Kind::Pre || node.kind == MdNode::Kind::Latex)
    return;
  for (auto& child : node.children) replaceShortcodes(child);
}

// ---- top-level blocks -----------------------------------------------------------------

struct Line {
  qsizetype start;
  qsizetype end;   // before the line break
  qsizetype next;  // start of the next line
};

// A carriage return counts as blank, so empty lines in text with Windows line ends still separate
// paragraphs.
bool isBlank(QStringView line) {
  for (QChar c : line)
    if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r')) return false;
  return true;
}

int leadingSpaces(QStringView line) {
  int n = 0;
  while (n < line.size() && line.at(n) == QLatin1Char(' ')) ++n;
  return n;
}

// A bullet item, or a numbered one; `interrupts` when it may also cut a paragraph short.
bool isListMarker(QStringView line, bool* interrupts) {
  if (line.isEmpty()) return false;
  const QChar c = line.at(0);
  if (c == QLatin1Char('-') || c == QLatin1Char('*') || c == QLatin1Char('+')) {
    *interrupts = true;
    // The space or tab is required, so "**bold**" and "---" are not taken for list items.
    return line.size() >= 2 && (line.at(1) == QLatin1Char(' ') || line.at(1) == QLatin1Char('\t'));
  }
  // At most nine ASCII digits, then . or ) and a space or tab. Only the number 1 may cut into a
  // paragraph, so a wrapped line that begins with "1986. " does not start a list.
  qsizetype i = 0;
  while (i < line.size() && i < 9 && line.at(i).isDigit() && line.at(i).unicode() < 128) ++i;
  if (i == 0 || i >= line.size() || (line.at(i) != QLatin1Char('.') && line.at(i) != QLatin1Char(')'))) return false;
  if (i + 1 < line.size() && line.at(i + 1) != QLatin1Char(' ') && line.at(i + 1) != QLatin1Char('\t')) return false;
  if (i + 1 >= line.size()) return false;
  *interrupts = line.left(i) == QLatin1String("1");
  return true;
}

bool isAtxHeading(QStringView line) {
  qsizetype i = 0;
  while (i < line.size() && line.at(i) == QLatin1Char('#')) ++i;
  // The space after the signs is required, so "#tag" stays text, and seven signs are no heading.
  return i >= 1 && i <= 6 && (i == line.size() || line.at(i) == QLatin1Char(' ') || line.at(i) == QLatin1Char('\t'));
}

// A standard fence opener: up to three spaces, then three or more ` or ~.
bool stdFenceOpen(QStringView line, QChar* fenceChar, int* fenceLen) {
  const int indent = leadingSpaces(line);
  if (indent > 3) return false;
  const QStringView rest = line.mid(indent);
  if (rest.isEmpty() || (rest.at(0) != QLatin1Char('`') && rest.at(0) != QLatin1Char('~'))) return false;
  int n = 0;
  while (n < rest.size() && rest.at(n) == rest.at(0)) ++n;
  if (n < 3) return false;
  // A backtick fence may not have more backticks on its line; "```a```" is code within a line.
  if (rest.at(0) == QLatin1Char('`') && rest.mid(n).contains(QLatin1Char('`'))) return false;
  *fenceChar = rest.at(0);
  *fenceLen = n;
  return true;
}

bool stdFenceClose(QStringView line, QChar fenceChar, int fenceLen) {
  const int indent = leadingSpaces(line);
  if (indent > 3) return false;
  const QStringView rest = line.mid(indent);
  int n = 0;
  while (n < rest.size() && rest.at(n) == fenceChar) ++n;
  // The closing run must use the same character and be at least as long, with nothing after it, so
  // a line of three backticks inside a fence of four is content.
  return n >= fenceLen && isBlank(rest.mid(n));
}

bool opensDisplayFormula(QStringView line) {
  return trimLeft(line.toString()).startsWith(QLatin1String("\\[")) ||
         line.contains(QLatin1String("\\begin{equation}"));
}

// Chooses how a fenced block is shown from its language and the start of its code. Code that
// begins with <svg in a fence marked xml becomes an SVG preview, but in one marked html it stays
// an HTML preview. Only the plain code kind keeps the language, which is why grownOpenCode accepts
// that kind alone.
MdNode codeElement(const QString& language, const QString& code) {
  MdNode n;
  const QString lang = language.toLower();
  const QString head = trimLeft(code).left(16).toLower();
  if (lang == QLatin1String("svg") || (lang != QLatin1String("html") && head.startsWith(QLatin1String("<svg")))) {
    n.kind = MdNode::Kind::SvgPreview;
  } else if (lang == QLatin1String("html") || head.startsWith(QLatin1String("<!doctype")) ||
             head.startsWith(QLatin1String("<html"))) {
    n.kind = MdNode::Kind::HtmlPreview;
  } else {
    n.kind = MdNode::Kind::CustomCodeBlock;
    n.language = language;
  }
  n.text = code;
  return n;
}

// What the lines gathered so far form. Closed stands for a heading or a finished fence: it takes
// no further text, so the next line that is not blank starts a new block. Fence means still inside
// a standard fence.
enum class Run { None, Paragraph, List, Closed, Fence };

}  // namespace

MdNode parseWithMd4c(const QString& markdown, bool replyExtras) {
  const QByteArray utf8 = markdown.toUtf8();
  TreeBuilder builder;
  MdNode doc;
  doc.kind = MdNode::Kind::Document;
  builder.open(std::move(doc));
  MD_PARSER parser{};
  parser.abi_version = 0;
  // GitHub's dialect brings tables, task lists and strikethrough, and raw HTML is read as plain
  // text. Formula spans are on only with the reply extras, as are the emoji codes below.
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML | (replyExtras ? MD_FLAG_LATEXMATHSPANS : 0u);
  parser.enter_block = enterBlock;
  parser.leave_block = leaveBlock;
  parser.enter_span = enterSpan;
  parser.leave_span = leaveSpan;
  parser.text = onText;
  md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &builder);
  // An aborted parse leaves spans open: fold them into their parents.
  while (builder.stack.size() > 1) builder.close();
  MdNode out = std::move(builder.stack.front());
  // Done on the finished tree, when neighbouring pieces of text have been joined.
  if (replyExtras) replaceShortcodes(out);
  return out;
}

std::optional<MarkdownBlock> grownOpenCode(const MarkdownBlock& last, const QString& text, qsizetype oldSize,
                                           qsizetype changed) {
  // Only a block that reached the end of the old text can have been open. Whenever a condition
  // here fails, the caller gets nothing and has to parse in the usual way.
  if (last.node.kind != MdNode::Kind::CustomCodeBlock || last.end != oldSize || changed > text.size())
    return std::nullopt;
  // The code starts after the fence line; open, it runs to the end of the text it was read from.
  // (Its lines joined: the text after the fence line without the newline that ends the text.)
  const qsizetype codeStart = text.indexOf(QLatin1Char('\n'), last.start) + 1;
  // A change within the fence line could alter the language, so it is not handled here. With no
  // line break after the fence, indexOf gives -1 and codeStart becomes 0.
  if (codeStart <= 0 || codeStart > changed) return std::nullopt;
  // Open, its code is all the text after the fence line but a last newline; closed, it lacks at
  // least the closing fence and the newline before it.
  if (last.node.text.size() < oldSize - codeStart - 1) return std::nullopt;
  // Every line from the one the change falls in: a fence alone on it closes the block.
  for (qsizetype pos = text.lastIndexOf(QLatin1Char('\n'), changed - 1) + 1; pos < text.size();) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), pos);
    if (end < 0) end = text.size();
    if (trimBoth(text.mid(pos, end - pos)) == QLatin1String("```")) return std::nullopt;
    pos = end + 1;
  }
  MarkdownBlock grown;
  grown.start = last.start;
  grown.end = text.size();
  QString code = text.mid(codeStart);
  // Gives the same code as the full parse, which joins lines without a final break: "a\nb\n"
  // becomes "a\nb".
  if (code.endsWith(QLatin1Char('\n'))) code.chop(1);
  // The kind is chosen anew, because code that stood at "<ht" may by now read "<html" and call for
  // a preview.
  grown.node = codeElement(last.node.language, code);
  return grown;
}

std::vector<MarkdownBlock> parseMarkdownBlocks(const QString& text, qsizetype from) {
  // Takes three backticks at the start of a line with at most one word after them. "```python"
  // matches, while "```c++" does not and is left to the standard fence rules and md4c.
  static const QRegularExpression customFence(QStringLiteral("^```(\\w+)?\\s*$"));
  std::vector<MarkdownBlock> blocks;
  std::vector<Line> lines;
  // The offsets count from the start of the whole text even when reading begins at a later point.
  // A final line break adds no empty line after it.
  for (qsizetype pos = from; pos < text.size();) {
    qsizetype nl = text.indexOf(QLatin1Char('\n'), pos);
    if (nl < 0) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    lines.push_back({pos, nl, nl + 1});
    pos = nl + 1;
  }
  const auto view = [&](const Line& l) { return QStringView(text).mid(l.start, l.end - l.start); };

  Run run = Run::None;
  qsizetype runStart = 0;
  bool prevBlank = false;
  QChar fenceChar;
  int fenceLen = 0;
  // Ends the current run at the given position and parses it as one block. Blank lines that
  // followed the run belong to it, since the end is the start of the next block. With no run open
  // it does nothing.
  const auto flush = [&](qsizetype end) {
    if (run == Run::None) return;
    MarkdownBlock b;
    b.start = runStart;
    b.end = end;
    b.node = parseWithMd4c(text.mid(runStart, end - runStart));
    blocks.push_back(std::move(b));
    run = Run::None;
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const QStringView v = view(line);
    // This test comes first because blank lines, list marks and formula marks inside a standard
    // fence are content.
    if (run == Run::Fence) {
      if (stdFenceClose(v, fenceChar, fenceLen)) run = Run::Closed;
      continue;
    }
    if (isBlank(v)) {
      if (run != Run::None) prevBlank = true;
      continue;
    }
    const QRegularExpressionMatch fenceMatch =
        v.startsWith(QLatin1String("```")) ? customFence.match(v.toString()) : QRegularExpressionMatch();
    if (fenceMatch.hasMatch()) {
      // The run before the fence is stored first, which keeps the blocks in the order of the text.
      flush(line.start);
      const QString language = fenceMatch.captured(1);
      QString code;
      size_t j = i + 1;
      bool closed = false;
      for (; j < lines.size(); ++j) {
        // Spaces around the closing fence are allowed, but the line must hold exactly three
        // backticks and nothing else.
        if (trimBoth(view(lines[j]).toString()) == QLatin1String("```")) {
          closed = true;
          break;
        }
        if (j > i + 1) code += QLatin1Char('\n');
        code += view(lines[j]);
      }
      MarkdownBlock b;
      b.start = line.start;
      // A fence still open runs to the end of the text, and grownOpenCode relies on that end to
      // recognise it.
      b.end = closed ? lines[j].next : text.size();
      b.node = codeElement(language, code);
      blocks.push_back(std::move(b));
      // The loop then steps past the closing line, or, for an open fence that took the remaining
      // lines, ends.
      i = closed ? j : lines.size();
      prevBlank = false;
      continue;
    }
    if (opensDisplayFormula(v)) {
      flush(line.start);
      const bool environment = v.contains(QLatin1String("\\begin{equation}"));
      const QLatin1String open(environment ? "\\begin{equation}" : "\\[");
      const QLatin1String close(environment ? "\\end{equation}" : "\\]");
      QString collected = v.toString() + QLatin1Char('\n');
      size_t j = i + 1;
      bool closed = false;
      for (; j < lines.size(); ++j) {
        collected += view(lines[j]).toString() + QLatin1Char('\n');
        if (view(lines[j]).contains(close)) {
          closed = true;
          break;
        }
      }
      MarkdownBlock b;
      b.start = line.start;
      if (closed) {
        // Only the first of each marker is removed, so the lines "\[", "x^2" and "\]" leave the
        // formula "x^2".
        collected.remove(collected.indexOf(open), open.size());
        collected.remove(collected.indexOf(close), close.size());
        b.node.kind = MdNode::Kind::LatexBlock;
        b.node.text = trimBoth(collected);
        b.end = lines[j].next;
      } else {
        // No closing marker: everything after shows as one raw paragraph.
        b.node.kind = MdNode::Kind::Paragraph;
        MdNode t;
        t.kind = MdNode::Kind::Text;
        t.text = trimBoth(collected);
        b.node.children.push_back(std::move(t));
        b.end = text.size();
      }
      blocks.push_back(std::move(b));
      i = closed ? j : lines.size();
      prevBlank = false;
      continue;
    }
    const bool indented = v.at(0) == QLatin1Char(' ') || v.at(0) == QLatin1Char('\t');
    bool interrupts = false;
    const bool marker = isListMarker(v, &interrupts);
    QChar fc;
    int fl = 0;
    // Fences that the pattern above did not take: those with ~, with a longer opening run, with up
    // to three spaces before them, or with other text after the backticks.
    const bool fence = stdFenceOpen(v, &fc, &fl);
    const bool heading = !indented && isAtxHeading(v);
    // Decides whether this line starts a new block. After "text", the line "- a" splits at once
    // but "2. a" only after a blank line. In a list, "- a", a blank line and "- b" stay together,
    // and an indented line after a blank one still continues its item.
    bool split = false;
    if (run == Run::None) {
      split = true;
    } else if (run == Run::Closed || heading || fence) {
      split = true;
    } else if (!indented && marker && run != Run::List && (prevBlank || interrupts)) {
      split = true;
    } else if (prevBlank && !indented && !(marker && run == Run::List)) {
      split = true;  // a list stays one block, loose or tight, so its numbering and spacing hold
    }
    if (split) {
      // The old run has to be stored before runStart moves, since flush reads it.
      flush(line.start);
      runStart = line.start;
      if (fence) {
        run = Run::Fence;
        fenceChar = fc;
        fenceLen = fl;
      } else if (heading) {
        run = Run::Closed;
      } else {
        run = (marker && !indented) ? Run::List : Run::Paragraph;
      }
    }
    prevBlank = false;
  }
  // Stores the last run, including a standard fence that was never closed.
  flush(text.size());
  return blocks;
}

MdNode parseMarkdown(const QString& text) {
  MdNode doc;
  doc.kind = MdNode::Kind::Document;
  for (auto& b : parseMarkdownBlocks(text)) {
    // A run parsed by md4c comes back as a document of its own. Its children are moved up, so the
    // result has one document at the top, while code and formula blocks are added as they are.
    if (b.node.kind == MdNode::Kind::Document) {
      for (auto& c : b.node.children) doc.children.push_back(std::move(c));
    } else {
      doc.children.push_back(std::move(b.node));
    }
  }
  return doc;
}

}  // namespace corvelle::app
