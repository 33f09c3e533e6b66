#include "conversation/rendering/streaming_markdown.h"

#include "conversation/rendering/markdown_sanitize.h"

#include <utility>

namespace corvelle::app {

qsizetype StreamingMarkdown::sanitize(const QString& reply) {
  const bool appended = !_raw.isEmpty() && reply.size() >= _raw.size() &&
                        !std::as_const(_raw).back().isHighSurrogate() && QStringView(reply).left(_raw.size()) == _raw;
  if (!appended) {
    // Anything but a longer copy of the same reply: the whole text again.
    const QString old = _text;
    const QString stripped = stripLoneSurrogates(reply);
    _lastClose = stripped.lastIndexOf(QLatin1Char(']'));
    _openAfter = stripped.indexOf(QLatin1Char('['), _lastClose < 0 ? 0 : _lastClose + 1);
    _backslash = _openAfter;
    _text = sanitizeMarkdown(reply);
    qsizetype changed = 0;
    const qsizetype common = std::min(old.size(), _text.size());
    while (changed < common && old.at(changed) == _text.at(changed)) ++changed;
    return changed;
  }
  // Only the new piece is scanned; the text moves only where the backslash moves.
  const QString tail = stripLoneSurrogates(reply.mid(_raw.size()));
  const qsizetype base = _text.size() - (_backslash >= 0 ? 1 : 0);  // length without the backslash
  for (qsizetype i = 0; i < tail.size(); ++i) {
    const QChar c = tail.at(i);
    if (c == QLatin1Char(']')) {
      _lastClose = base + i;
      _openAfter = -1;
    } else if (c == QLatin1Char('[') && _openAfter < 0) {
      _openAfter = base + i;
    }
  }
  const qsizetype oldSize = _text.size();
  if (_openAfter == _backslash) {
    _text.append(tail);
    return oldSize;
  }
  const qsizetype oldBackslash = _backslash;
  if (oldBackslash >= 0) _text.remove(oldBackslash, 1);
  _text.append(tail);
  if (_openAfter >= 0) _text.insert(_openAfter, QLatin1Char('\\'));
  _backslash = _openAfter;
  qsizetype changed = oldSize;
  if (oldBackslash >= 0) changed = std::min(changed, oldBackslash);
  if (_backslash >= 0) changed = std::min(changed, _backslash);
  return changed;
}

size_t StreamingMarkdown::update(const QString& reply) {
  if (reply == _raw && !_blocks.empty()) return _blocks.size();
  const qsizetype oldSize = _text.size();
  const qsizetype changed = sanitize(reply);
  _raw = reply;
  const QString& text = _text;
  if (!_blocks.empty())
    if (auto grown = grownOpenCode(_blocks.back(), text, oldSize, changed)) {
      _blocks.back() = std::move(*grown);
      return _blocks.size() - 1;
    }
  // A block stays when the line that starts the block after it is complete and unchanged:
  // every choice that ended it was made on whole lines that are still there. Block starts
  // rise, so the search runs back from the newest block.
  size_t keep = 0;
  for (size_t k = _blocks.size(); k-- > 1;) {
    const qsizetype nextStart = _blocks[k].start;
    if (nextStart >= changed) continue;
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), nextStart);
    if (lineEnd >= 0 && lineEnd < changed) {
      keep = k;
      break;
    }
  }
  const qsizetype from = keep == 0 ? 0 : _blocks[keep].start;
  _blocks.resize(keep);
  auto fresh = parseMarkdownBlocks(text, from);
  for (auto& b : fresh) _blocks.push_back(std::move(b));
  return keep;
}

}  // namespace corvelle::app
