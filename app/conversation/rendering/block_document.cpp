#include "conversation/rendering/block_document.h"

#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>

#include <algorithm>
#include <utility>
#include <vector>

namespace corvelle::app {

namespace {

bool flowKind(MdNode::Kind kind) {
  using K = MdNode::Kind;
  switch (kind) {
    case K::Document:
    case K::Paragraph:
    case K::Heading:
    case K::Emphasis:
    case K::Strong:
    case K::Strikethrough:
    case K::Link:
    case K::BulletList:
    case K::OrderedList:
    case K::ListItem:
      return true;
    default:
      return false;
  }
}

// The user state that marks a display block going on with the paragraph before it.
constexpr int kContinuation = 0x44425043;
// The same mark in the block's format, which a copied fragment keeps (the user state it loses).
constexpr int kContinuationProperty = QTextFormat::UserProperty + 0x4442;

void splitBlock(QTextDocument* document, const QTextBlock& block, int maxChars) {
  const QString text = block.text();
  if (text.size() <= maxChars) return;
  std::vector<qsizetype> ends;
  for (qsizetype start = 0; text.size() - start > maxChars;) {
    start = displayBlockEnd(text, start, maxChars);
    ends.push_back(start);
  }
  // The parts read as one paragraph: no gap between them, the paragraph's own gaps before
  // the first and after the last. A list item goes on under its bullet, without another.
  const QTextBlockFormat format = block.blockFormat();
  QTextBlockFormat inner = format;
  inner.setTopMargin(0);
  // A display block would otherwise take its direction from its own first letters: a right-to-
  // left paragraph would go on left to right from a block that starts with a Latin word.
  if (format.layoutDirection() == Qt::LayoutDirectionAuto) inner.setLayoutDirection(block.textDirection());
  inner.setProperty(kContinuationProperty, true);
  if (const QTextList* list = block.textList()) {
    inner.setObjectIndex(-1);
    inner.setIndent(list->format().indent());
  }
  QTextBlockFormat last = inner;
  inner.setBottomMargin(0);
  QTextBlockFormat first = format;
  first.setBottomMargin(0);
  const int base = block.position();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  // From the end, so that the places before stay where they are.
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    cursor.setPosition(base + int(*it));
    cursor.insertBlock(it == ends.rbegin() ? last : inner);
    cursor.block().setUserState(kContinuation);
  }
  cursor.setPosition(base);
  cursor.setBlockFormat(first);
  cursor.endEditBlock();
}

bool sameAttributes(const MdNode& a, const MdNode& b) {
  return a.kind == b.kind && a.language == b.language && a.href == b.href && a.level == b.level && a.flag == b.flag &&
         a.task == b.task;
}

// The node's attributes without its text or children.
MdNode shellOf(const MdNode& node) {
  MdNode shell;
  shell.kind = node.kind;
  shell.language = node.language;
  shell.href = node.href;
  shell.level = node.level;
  shell.flag = node.flag;
  shell.task = node.task;
  return shell;
}

// An inline element of a long paragraph in pieces of at most about `partChars` characters:
// text and inline code are cut at display-block ends, and emphasis and links go on around
// each piece of what they hold. A formula, an image or a break stays whole.
void splitInline(const MdNode& inl, int partChars, std::vector<MdNode>& out) {
  using K = MdNode::Kind;
  if (shownLength(inl) <= partChars) {
    out.push_back(inl);
    return;
  }
  if ((inl.kind == K::Text || inl.kind == K::InlineCode) && inl.children.empty()) {
    for (qsizetype start = 0; start < inl.text.size();) {
      const qsizetype end = displayBlockEnd(inl.text, start, partChars);
      MdNode piece = shellOf(inl);
      piece.text = inl.text.mid(start, end - start);
      out.push_back(std::move(piece));
      start = end;
    }
    return;
  }
  const bool container =
      inl.kind == K::Emphasis || inl.kind == K::Strong || inl.kind == K::Strikethrough || inl.kind == K::Link;
  if (!container || !inl.text.isEmpty()) {
    out.push_back(inl);
    return;
  }
  std::vector<MdNode> inner;
  for (const MdNode& child : inl.children) splitInline(child, partChars, inner);
  MdNode group = shellOf(inl);
  qsizetype size = 0;
  for (MdNode& piece : inner) {
    const qsizetype n = shownLength(piece);
    if (size > 0 && size + n > partChars) {
      out.push_back(std::move(group));
      group = shellOf(inl);
      size = 0;
    }
    group.children.push_back(std::move(piece));
    size += n;
  }
  if (!group.children.empty()) out.push_back(std::move(group));
}

// The direction of a paragraph as its first strong letter gives it (what a text layout picks
// for the whole of it): 1 left to right, 2 right to left, 0 none.
// Read from what is shown: a formula as drawn (its TeX commands are no letters), a picture
// without words as its address.
int paragraphDirection(const MdNode& node) {
  QString shown = node.text;
  if (node.kind == MdNode::Kind::Latex)
    shown = QTextDocumentFragment::fromHtml(texToHtml(node.text)).toPlainText();
  else if (node.kind == MdNode::Kind::Image && node.children.empty())
    shown = node.href;
  for (const QChar c : std::as_const(shown)) {
    switch (c.direction()) {
      case QChar::DirL:
        return 1;
      case QChar::DirR:
      case QChar::DirAL:
        return 2;
      default:
        break;
    }
  }
  for (const MdNode& child : node.children)
    if (const int direction = paragraphDirection(child)) return direction;
  return 0;
}

}  // namespace

qsizetype displayBlockEnd(const QString& text, qsizetype start, int maxChars) {
  const qsizetype target = start + maxChars;
  if (target >= text.size()) return text.size();
  // `start` is a boundary itself, so the finder reads the clusters as the whole text has them.
  const qsizetype windowEnd = std::min(text.size(), target + 64);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.mid(start, windowEnd - start));
  qsizetype boundary = -1;
  for (qsizetype at = target; at > start + maxChars / 2; --at) {
    graphemes.setPosition(at - start);
    if (!graphemes.isAtBoundary()) continue;
    if (text.at(at - 1).isSpace()) return at;
    if (boundary < 0) boundary = at;
  }
  if (boundary > 0) return boundary;
  // One cluster longer than half a block: at least never inside a surrogate pair.
  return text.at(target - 1).isHighSurrogate() && text.at(target).isLowSurrogate() ? target - 1 : target;
}

void splitLongBlocks(QTextDocument* document, int maxChars) {
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    if (block.length() - 1 > maxChars) splitBlock(document, block, maxChars);
}

bool continuesParagraph(const QTextBlock& block) { return block.userState() == kContinuation; }

QString selectionPlainText(const QTextCursor& selection) {
  const QString text = selection.selectedText();
  const int start = selection.selectionStart();
  const int end = selection.selectionEnd();
  QString out;
  out.reserve(text.size());
  qsizetype from = 0;
  for (QTextBlock block = selection.document()->findBlock(start).next(); block.isValid() && block.position() <= end;
       block = block.next()) {
    if (!continuesParagraph(block)) continue;
    // The break before this block is one of display only.
    const qsizetype at = block.position() - 1 - start;
    if (at < from || at >= text.size()) continue;
    out += QStringView(text).mid(from, at - from);
    from = at + 1;
  }
  out += QStringView(text).mid(from);
  // As a plain-text copy writes breaks, frame marks and fixed spaces.
  for (QChar& c : out) {
    switch (c.unicode()) {
      case 0xfdd0:
      case 0xfdd1:
      case QChar::ParagraphSeparator:
      case QChar::LineSeparator:
        c = QLatin1Char('\n');
        break;
      case QChar::Nbsp:
        c = QLatin1Char(' ');
        break;
      default:
        break;
    }
  }
  return out;
}

QString selectionHtml(const QTextCursor& selection) {
  QTextDocument copy;
  QTextCursor(&copy).insertFragment(selection.selection());
  // From the end, so that the blocks before stay where they are.
  for (QTextBlock block = copy.lastBlock(); block.isValid() && block != copy.begin();) {
    const QTextBlock before = block.previous();
    if (block.blockFormat().boolProperty(kContinuationProperty)) {
      QTextCursor join(block);
      join.deletePreviousChar();
    }
    block = before;
  }
  return copy.toHtml();
}

qsizetype shownLength(const MdNode& node) {
  qsizetype n = node.text.size();
  for (const MdNode& child : node.children) n += shownLength(child);
  return n;
}

std::vector<MdNode> splitRun(const MdNode& run, int partChars) {
  using K = MdNode::Kind;
  std::vector<MdNode> parts;
  MdNode part;
  part.kind = K::Document;
  qsizetype size = 0;
  const auto flush = [&] {
    if (part.children.empty()) return;
    parts.push_back(std::move(part));
    part = MdNode();
    part.kind = K::Document;
    size = 0;
  };
  for (const MdNode& element : run.children) {
    const qsizetype n = shownLength(element);
    if (element.kind != K::Paragraph || n <= partChars) {
      if (size > 0 && size + n > partChars) flush();
      part.children.push_back(element);
      size += n;
      continue;
    }
    // A long paragraph: pieces of it, each a paragraph of its own part. Each keeps the
    // direction of the whole, which it would otherwise take from its own first letters.
    flush();
    const int direction = paragraphDirection(element);
    MdNode piece;
    piece.kind = K::Paragraph;
    piece.level = direction;
    qsizetype pieceSize = 0;
    const auto flushPiece = [&] {
      if (piece.children.empty()) return;
      part.children.push_back(std::move(piece));
      flush();
      piece = MdNode();
      piece.kind = K::Paragraph;
      piece.level = direction;
      pieceSize = 0;
    };
    for (const MdNode& inl : element.children) {
      std::vector<MdNode> pieces;
      splitInline(inl, partChars, pieces);
      for (MdNode& p : pieces) {
        const qsizetype m = shownLength(p);
        if (pieceSize > 0 && pieceSize + m > partChars) flushPiece();
        piece.children.push_back(std::move(p));
        pieceSize += m;
      }
    }
    flushPiece();
  }
  flush();
  if (parts.size() < 2) return {};
  return parts;
}

BlockDocument::BlockDocument(QTextDocument* document) : _document(document) {
  // Read-only text: typed pieces and display breaks are never undone.
  _document->setUndoRedoEnabled(false);
}

std::optional<QString> appendedTail(const MdNode& before, const MdNode& after) {
  if (!sameAttributes(before, after)) return std::nullopt;
  if (after.kind == MdNode::Kind::Text) {
    if (after.text.size() <= before.text.size() || !after.text.startsWith(before.text)) return std::nullopt;
    return after.text.mid(before.text.size());
  }
  if (!flowKind(after.kind) || before.text != after.text || before.children.size() != after.children.size() ||
      after.children.empty())
    return std::nullopt;
  const size_t last = after.children.size() - 1;
  for (size_t i = 0; i < last; ++i)
    if (!(before.children[i] == after.children[i])) return std::nullopt;
  return appendedTail(before.children[last], after.children[last]);
}

bool BlockDocument::render(const MdNode& root, const MarkdownStyle& style) {
  // A streamed piece re-parses the block before the open one too; most often it is the same.
  if (_hasShown && style == _style && root == _shown) return true;
  if (_hasShown && style == _style) {
    if (const auto tail = appendedTail(_shown, root)) {
      // Rich text collapses runs of white space; typed text must look the same.
      QString typed = tail->simplified();
      if (tail->front().isSpace() && !typed.isEmpty()) typed.prepend(QLatin1Char(' '));
      if (tail->back().isSpace() && !typed.isEmpty()) typed.append(QLatin1Char(' '));
      if (typed.isEmpty() && !tail->isEmpty()) typed = QStringLiteral(" ");
      QTextCursor cursor(_document);
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(typed);
      splitBlock(_document, _document->lastBlock(), kDisplayBlockChars);
      _shown = root;
      return true;
    }
  }
  // No layout while the text is set and its long paragraphs split: a layout of the whole line
  // would come first otherwise.
  const QSizeF page = _document->pageSize();
  _document->setPageSize(QSizeF(0, 0));
  _document->setHtml(markdownHtml(root, style));
  splitLongBlocks(_document, kDisplayBlockChars);
  _document->setPageSize(page);
  _shown = root;
  _style = style;
  _hasShown = true;
  return false;
}

}  // namespace corvelle::app
