#pragma once

#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/markdown_tree.h"

#include <QString>

#include <optional>

class QTextDocument;

namespace corvelle::app {

// The text that `after` adds to the end of `before`'s last text run, when that is the only
// difference and the run ends the document's flow (paragraphs, headings, lists, inline
// styles); none otherwise.
std::optional<QString> appendedTail(const MdNode& before, const MdNode& after);

// One block of markdown in a text document. While a reply streams, most pieces only lengthen
// the last run of text: those are typed onto the end of the document, so only its last line
// is laid out again; anything else sets the whole block anew.
class BlockDocument {
 public:
  explicit BlockDocument(QTextDocument* document) : _document(document) {}
  // True when the piece was appended (or nothing changed), false when the block was set anew.
  bool render(const MdNode& root, const MarkdownStyle& style);

 private:
  QTextDocument* _document;
  MdNode _shown;
  MarkdownStyle _style;
  bool _hasShown = false;
};

}  // namespace corvelle::app
