// Sentence packing, overlap and slicing of document text.

#include "knowledge/document_chunker.h"

#include <gtest/gtest.h>

using corvelle::app::DocumentChunk;
using corvelle::app::DocumentChunker;

namespace {

// Pins how document text becomes chunks: it is cut into sentences, which are packed up to 2000
// UTF-16 units, and a new chunk opens with the last whole sentences of the one before, up to 200
// units. Text with no sentence end is sliced by length instead. The tests build input of exact
// length, run chunkDocument and compare content, positions and ids; they share no state, so their
// order is free.
nlohmann::ordered_json meta() { return {{"fileName", "a.md"}, {"fileType", "md"}, {"knowledgeBaseId", "kb"}}; }

// The full stop is part of the length, so sentence(999) is 998 letters and a stop. The length must
// be at least 1, which gives the stop alone.
QString sentence(int length, QChar fill = QLatin1Char('x')) {
  // `length` units ending in a full stop.
  return QString(length - 1, fill) + QLatin1Char('.');
}

}  // namespace

TEST(Chunker, SentencesKeepTheirClosingMarks) {
  struct Case {
    const char* text;
    QStringList sentences;
  };
  // A sentence ends where closing marks are followed by white space, and a run of marks stays
  // together. A line break without a mark does not split, trailing blanks add no empty sentence,
  // and a leading blank stays with the text after it.
  const Case cases[] = {
      {"First point. Second point.", {"First point.", "Second point."}},
      {"Wait... what?! Yes", {"Wait...", "what?!", "Yes"}},
      {"One.\n\nTwo!\tThree", {"One.", "Two!", "Three"}},
      {"No marks\nacross lines", {"No marks\nacross lines"}},
      {"Trailing.   ", {"Trailing."}},
      {" . Then", {" .", "Then"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DocumentChunker::splitIntoSentences(QString::fromUtf8(c.text)), c.sentences) << c.text;
  // The quoted passage is the document's own text.
  const auto chunks = DocumentChunker::chunkDocument(QStringLiteral("First point. Second point."), "d", meta());
  // 12 + 1 + 13 = 26 units fit in one chunk, and joining with a single space gives the source back
  // unchanged.
  ASSERT_EQ(chunks.size(), 1);
  EXPECT_EQ(chunks[0].content, QStringLiteral("First point. Second point."));
}

TEST(Chunker, EmptyTextGivesNoChunks) {
  EXPECT_TRUE(DocumentChunker::chunkDocument(QString(), "d", meta()).isEmpty());
  EXPECT_TRUE(DocumentChunker::chunkDocument(QStringLiteral(" \n\t "), "d", meta()).isEmpty());
}

TEST(Chunker, TheLimitIsOnTheCandidate) {
  // 999 + 1 + 1000 = exactly 2000 units stays one chunk; one more unit starts a new chunk.
  const QString a = sentence(999), b = sentence(1000), c = sentence(1001);
  auto exact = DocumentChunker::chunkDocument(a + QLatin1Char(' ') + b, "d", meta());
  ASSERT_EQ(exact.size(), 1);
  EXPECT_EQ(exact[0].content.size(), 2000);
  // 999 + 1 + 1001 = 2001 is one unit too many, so the first sentence is closed as a chunk of its
  // own. The joining space counts towards the limit.
  auto over = DocumentChunker::chunkDocument(a + QLatin1Char(' ') + c, "d", meta());
  ASSERT_EQ(over.size(), 2);
  EXPECT_EQ(over[0].content, a);
  // The 999-unit sentence is longer than the overlap allows: the next chunk starts with a blank.
  EXPECT_EQ(over[1].content, QLatin1Char(' ') + c);
}

TEST(Chunker, UnpunctuatedTextIsSliced) {
  const auto chunks = DocumentChunker::chunkDocument(QString(4500, QLatin1Char('y')), "doc", meta());
  ASSERT_EQ(chunks.size(), 3);
  // The slices do not overlap and the end index is exclusive: 0 to 2000, 2000 to 4000, 4000 to
  // 4500.
  const int sizes[] = {2000, 2000, 500};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].content.size(), sizes[i]);
    EXPECT_EQ(chunks[i].startIndex, i * 2000);
    EXPECT_EQ(chunks[i].endIndex, i * 2000 + sizes[i]);
    EXPECT_EQ(chunks[i].chunkIndex, i);
    EXPECT_EQ(chunks[i].id, QStringLiteral("doc_chunk_%1").arg(i));
    EXPECT_EQ(chunks[i].documentId, "doc");
    EXPECT_EQ(chunks[i].metadata, meta());
  }
}

TEST(Chunker, ASliceNeverSplitsAnEmoji) {
  // The emoji's two units sit across the 2000th unit.
  const QString text = QString(1999, QLatin1Char('z')) + QString::fromUtf8("😀") + QString(10, QLatin1Char('z'));
  const auto chunks = DocumentChunker::chunkDocument(text, "d", meta());
  ASSERT_EQ(chunks.size(), 2);
  // A cut at 2000 would part the surrogate pair at indices 1999 and 2000, so it moves back by one
  // unit. The second chunk then holds 2 + 10 = 12 units.
  EXPECT_EQ(chunks[0].content.size(), 1999);
  EXPECT_TRUE(chunks[1].content.startsWith(QString::fromUtf8("😀")));
  // A lone surrogate has no UTF-8 form and would come back as a replacement character, so the
  // round trip exposes a split pair.
  for (const DocumentChunk& chunk : chunks)
    EXPECT_EQ(QString::fromUtf8(chunk.content.toUtf8()), chunk.content) << "valid UTF-8 both ways";
  EXPECT_EQ(chunks[0].content + chunks[1].content, text);
}

TEST(Chunker, OverlapIsWholeSentencesOfAtMost200Units) {
  // Many short sentences: each new chunk begins with the previous chunk's last sentences.
  QStringList sentences;
  // Padding the number to three digits makes all sentences 32 units long. Joined, they take 120 *
  // 32 + 119 = 3959 units, which cannot fit in one chunk. Six of them make an overlap of 197
  // units; a seventh would bring it to 230.
  for (int i = 0; i < 120; ++i)
    sentences.append(QStringLiteral("Sentence number %1 says little.").arg(i, 3, 10, QLatin1Char('0')));
  const auto chunks = DocumentChunker::chunkDocument(sentences.join(QLatin1Char(' ')), "d", meta());
  ASSERT_GE(chunks.size(), 2);
  for (qsizetype i = 1; i < chunks.size(); ++i) {
    const QString overlap = DocumentChunker::lastSentences(chunks[i - 1].content);
    EXPECT_FALSE(overlap.isEmpty());
    EXPECT_LE(overlap.size(), 200);
    EXPECT_TRUE(chunks[i].content.startsWith(overlap + QLatin1Char(' '))) << i;
    EXPECT_TRUE(overlap.endsWith(QLatin1Char('.'))) << "never a part of a sentence";
    EXPECT_LE(chunks[i - 1].content.size(), 2000);
  }
}

TEST(Chunker, ALongSentenceAfterTextJoinsTheOverlapAndMayExceedTheLimit) {
  const QString first = QStringLiteral("Short one. Short two.");
  const QString huge = sentence(3000);
  // The first two sentences are closed as a chunk because adding the long one passes the limit. At
  // 21 units they fit whole into the overlap, so the second chunk is 21 + 1 + 3000 = 3022 units. A
  // long sentence that follows other text is kept whole here, unlike the lone one that is sliced.
  const auto chunks =
      DocumentChunker::chunkDocument(first + QLatin1Char(' ') + huge + QStringLiteral(" End."), "d", meta());
  ASSERT_EQ(chunks.size(), 3);
  EXPECT_EQ(chunks[0].content, first);
  EXPECT_EQ(chunks[1].content, first + QLatin1Char(' ') + huge);
  EXPECT_GT(chunks[1].content.size(), 2000);
  EXPECT_EQ(chunks[2].chunkIndex, 2);
}
