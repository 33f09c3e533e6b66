/*
 * Cuts a transcript into parts that fit one model call and runs an action over them: each part
 * gets its own reply, and the joined replies go into one closing call. The context size gives a
 * character budget, a share of it becomes the part size, and whole words are packed up to that
 * size. Nothing is kept between runs, and the model is reached only through the generator passed
 * in.
 */
#include "notes/note_chunking.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvelle::app::note_chunking {

namespace {

QStringList wordsOf(const QString& text) {
  QStringList words;
  // -1 means no word is open, so a run of blanks adds no empty words. The loop goes one step past
  // the text and treats its end as a blank, which closes the last word.
  qsizetype start = -1;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    const bool space = i == text.size() || text.at(i).isSpace();
    if (space && start >= 0) {
      words << text.mid(start, i - start);
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
  }
  return words;
}

// One action call per part, in order; the non-empty answers.
QCoro::Task<QStringList> mapParts(NoteGenerator generator, NoteActionKind kind, std::optional<QString> languageCode,
                                  QStringList parts) {
  QStringList kept;
  for (const QString& part : parts) {
    auto asking = generator(note_actions::buildActionPrompt(kind, part, languageCode));
    // Awaited before the next part is asked, so calls never overlap and the replies keep the order
    // of the parts.
    const QString raw = co_await std::move(asking);
    const QString reply = note_actions::stripReasoning(raw);
    if (!reply.isEmpty()) kept << reply;
  }
  co_return kept;
}

}  // namespace

qsizetype budgetChars(std::optional<qint64> contextSize) {
  if (!contextSize || *contextSize <= 0) return 6000;
  // A context of 8192 gives (8192 - 2048) * 4 = 24576 characters. Zero or a negative size counts
  // as unknown.
  if (*contextSize > 2048) return qsizetype((*contextSize - 2048) * 4);
  return qsizetype(std::llround(double(*contextSize) * 4 * 0.25));
}

qsizetype partSize(qsizetype budget, qsizetype floor) {
  // A budget of 6000 gives 4800. With the floor of 500, a budget of 600 gives 480, raised to 500,
  // and a budget of 400 gives 400, because std::clamp needs a lower bound no higher than the upper
  // one.
  const auto share = qsizetype(std::llround(double(budget) * 0.8));
  return std::clamp(share, std::min(floor, budget), budget);
}

QStringList chunkTranscript(const QString& text, qsizetype budget) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  // A text that fits keeps its line breaks; only a text that is cut gets its words rejoined with
  // blanks.
  if (trimmed.size() <= budget) return {trimmed};
  QStringList parts;
  QString buffer;
  for (const QString& word : wordsOf(trimmed)) {
    if (word.size() >= budget) {
      // The words gathered so far go out first, or the long word would land ahead of them.
      if (!buffer.isEmpty()) parts << std::exchange(buffer, QString());
      parts << word;
      continue;
    }
    // The 1 is the joining blank: with a budget of 10, two words of five letters need 11 and so
    // are split.
    if (!buffer.isEmpty() && buffer.size() + 1 + word.size() > budget)
      parts << std::exchange(buffer, QString());
    else if (!buffer.isEmpty())
      buffer += u' ';
    buffer += word;
  }
  if (!buffer.isEmpty()) parts << buffer;
  return parts;
}

QCoro::Task<QString> runAction(NoteGenerator generator, NoteActionKind kind, std::optional<QString> languageCode,
                               std::optional<qint64> contextSize, QString transcript) {
  const QString text = transcript.trimmed();
  if (text.isEmpty()) co_return QString();
  const qsizetype part = partSize(budgetChars(contextSize), kActionPartFloor);
  QStringList parts = chunkTranscript(text, part);
  // A short transcript skips the loop and goes straight into the closing call.
  QString toReduce = parts.value(0);
  qsizetype previousLength = text.size();
  while (parts.size() > 1) {
    auto mapping = mapParts(generator, kind, languageCode, parts);
    const QStringList replies = co_await std::move(mapping);
    if (replies.isEmpty()) co_return QString();
    const QString joined = replies.join(QStringLiteral("\n\n"));
    parts = chunkTranscript(joined, part);
    toReduce = parts.value(0);
    if (joined.size() <= part) break;
    // Map again only while each round shrinks the text, so a model that repeats itself
    // cannot keep the action going.
    if (joined.size() >= previousLength) break;
    previousLength = joined.size();
  }
  auto reducing = generator(note_actions::buildActionPrompt(kind, toReduce, languageCode));
  const QString raw = co_await std::move(reducing);
  co_return note_actions::stripReasoning(raw);
}

}  // namespace corvelle::app::note_chunking
