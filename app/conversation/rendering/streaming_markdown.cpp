#include "conversation/rendering/streaming_markdown.h"

#include "conversation/rendering/markdown_sanitize.h"

namespace corvelle::app {

size_t StreamingMarkdown::update(const QString& reply) {
  if (reply == _raw && !_blocks.empty()) return _blocks.size();
  const QString text = sanitizeMarkdown(reply);
  // Where the new text first differs from the old one.
  qsizetype changed = 0;
  const qsizetype common = std::min(text.size(), _text.size());
  if (text.size() >= _text.size() && QStringView(text).left(_text.size()) == _text) {
    changed = _text.size();
  } else {
    while (changed < common && text.at(changed) == _text.at(changed)) ++changed;
  }
  // A block stays when the line that starts the block after it is complete and unchanged:
  // every choice that ended it was made on whole lines that are still there.
  size_t keep = 0;
  while (keep + 1 < _blocks.size()) {
    const qsizetype nextStart = _blocks[keep + 1].start;
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), nextStart);
    if (lineEnd < 0 || lineEnd >= changed) break;
    ++keep;
  }
  const qsizetype from = keep < _blocks.size() ? _blocks[keep].start : (keep == 0 ? 0 : _blocks.back().end);
  _blocks.resize(keep);
  auto fresh = parseMarkdownBlocks(text, keep == 0 ? 0 : from);
  for (auto& b : fresh) _blocks.push_back(std::move(b));
  _raw = reply;
  _text = text;
  return keep;
}

}  // namespace corvelle::app
