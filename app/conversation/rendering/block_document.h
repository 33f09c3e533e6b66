#pragma once

#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/markdown_tree.h"

#include <QString>

#include <optional>
#include <vector>

class QTextBlock;
class QTextCursor;
class QTextDocument;

namespace corvelle::app {

// The text that `after` adds to the end of `before`'s last text run, when that is the only
// difference and the run ends the document's flow (paragraphs, headings, lists, inline
// styles); none otherwise.
std::optional<QString> appendedTail(const MdNode& before, const MdNode& after);

// A paragraph longer than this many characters is shown as several display blocks, so that
// laying out the part in view never lays out megabytes of one line at once.
inline constexpr int kDisplayBlockChars = 8192;

// Where the text of a display block that starts at `start` ends: after a space where there is
// one in its second half, else at the last grapheme boundary, so that a split never falls inside
// a surrogate pair or a cluster of marks.
qsizetype displayBlockEnd(const QString& text, qsizetype start, int maxChars = kDisplayBlockChars);

// Splits each block of the document longer than `maxChars` into display blocks that read as
// one paragraph (no gap between them); the document's text stays the same apart from the breaks.
void splitLongBlocks(QTextDocument* document, int maxChars = kDisplayBlockChars);
// True for a display block that goes on with the paragraph of the block before it.
bool continuesParagraph(const QTextBlock& block);
// The plain text of a selection as the reply has it: display blocks of one paragraph join
// without a line break.
QString selectionPlainText(const QTextCursor& selection);
// The rich text of a selection, with the display blocks of one paragraph joined again.
QString selectionHtml(const QTextCursor& selection);

// A run of markdown longer than this many characters is shown in parts of about this size,
// each rendered and laid out when it is first drawn.
inline constexpr int kRunPartChars = 65536;

// The characters of text a node shows (its own and its children's).
qsizetype shownLength(const MdNode& node);
// Splits a run (a Document node) into Document parts of at most about `partChars` characters:
// top-level elements stay whole, except that a long paragraph is cut between its inline
// pieces and inside a text at a display-block end. Empty when the run fits in one part.
std::vector<MdNode> splitRun(const MdNode& run, int partChars = kRunPartChars);

// One block of markdown in a text document. While a reply streams, most pieces only lengthen
// the last run of text: those are typed onto the end of the document, so only its last line
// is laid out again; anything else sets the whole block anew.
class BlockDocument {
 public:
  explicit BlockDocument(QTextDocument* document);
  // True when the piece was appended (or nothing changed), false when the block was set anew.
  bool render(const MdNode& root, const MarkdownStyle& style);

 private:
  QTextDocument* _document;
  MdNode _shown;
  MarkdownStyle _style;
  bool _hasShown = false;
};

}  // namespace corvelle::app
