#pragma once

#include "conversation/rendering/markdown_tree.h"

#include <QString>

#include <vector>

namespace corvelle::app {

// The parsed blocks of a reply that grows while it streams. Each update re-parses only
// from the block that holds the newest line; blocks before it stay as they were.
class StreamingMarkdown {
 public:
  // Takes the whole reply as it stands (not only the new piece). Returns the index of the
  // first block that was parsed again; blocks before it are unchanged.
  size_t update(const QString& reply);

  const std::vector<MarkdownBlock>& blocks() const { return _blocks; }
  // The sanitised text the blocks index into.
  const QString& text() const { return _text; }
  // The reply as last given.
  const QString& raw() const { return _raw; }

 private:
  // Sanitises the reply into _text; the index from which the text may differ from before.
  qsizetype sanitize(const QString& reply);

  QString _raw;
  QString _text;
  std::vector<MarkdownBlock> _blocks;
  // Where the sanitiser's backslash sits in _text (-1: none), and in the unescaped text the
  // last "]" and the first "[" after it, kept so that an appended piece is scanned alone.
  qsizetype _backslash = -1;
  qsizetype _lastClose = -1;
  qsizetype _openAfter = -1;
};

}  // namespace corvelle::app
