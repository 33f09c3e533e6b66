#include "conversation/rendering/block_document.h"

#include <QTextCursor>
#include <QTextDocument>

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

bool sameAttributes(const MdNode& a, const MdNode& b) {
  return a.kind == b.kind && a.language == b.language && a.href == b.href && a.level == b.level && a.flag == b.flag &&
         a.task == b.task;
}

}  // namespace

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
      _shown = root;
      return true;
    }
  }
  _document->setHtml(markdownHtml(root, style));
  _shown = root;
  _style = style;
  _hasShown = true;
  return false;
}

}  // namespace corvelle::app
