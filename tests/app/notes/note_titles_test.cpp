// Automatic titles from transcripts and times, the naming prompt and reading a model's
// naming reply.

#include "notes/note.h"
#include "notes/note_naming.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// A local time, since no zone is given. Its 42 seconds must not show up in any title.
const QDateTime kRecorded(QDate(2026, 3, 1), QTime(9, 5, 42));

// True when every high surrogate is followed by a low one and every low one is preceded by a high
// one. A cut through an emoji leaves a lone half and fails this.
bool wellFormed(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // The bounds test comes first, so at() is not called past the end when a high half is the last
    // unit.
    if (c.isHighSurrogate() && (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())) return false;
    if (c.isLowSurrogate() && (i == 0 || !text.at(i - 1).isHighSurrogate())) return false;
  }
  return true;
}

}  // namespace

TEST(NoteTitles, FromTranscript) {
  const QString x72 = QString(72, u'x');
  // The text has 81 units with its only blank at 20, which is too early to cut at. The title is
  // therefore the first 72 units: 20 a's, the blank and 51 b's.
  const QString blankAt20 = QString(20, u'a') + u' ' + QString(60, u'b');
  // The blanks sit at 40 and 61 and the full stop at 82, beyond the cap of 72. The cut falls at
  // 61, which keeps the first two words.
  const QString lateSentence = QString(40, u'w') + u' ' + QString(20, u'v') + u' ' + QString(20, u'u') + u'.';
  struct Case {
    QString transcript;
    QString title;
  } cases[] = {
      {QStringLiteral("  Call the bank.\nThen lunch. "), QStringLiteral("Call the bank.")},
      {QStringLiteral("Really?  yes"), QStringLiteral("Really?")},
      // The first mark is past the cap: cut at the last blank after position 36.
      {lateSentence, QString(40, u'w') + u' ' + QString(20, u'v')},
      {x72, x72},
      {x72 + QStringLiteral(" more words here"), x72},
      // The only blank sits early, so the whole 72-unit prefix stays.
      {blankAt20, blankAt20.left(72)},
      {QStringLiteral("मैं कल दिल्ली जाऊँगा। फिर वापस आऊँगा।"), QStringLiteral("मैं कल दिल्ली जाऊँगा।")},
      {QStringLiteral(" \t\n "), QStringLiteral("Recording 2026-03-01T09:05")},
  };
  // A sentence ends at a full stop, a question mark or the Hindi danda, and the mark stays in the
  // title. A transcript of blanks alone has no words to use and gets the timestamp title.
  for (const auto& c : cases)
    EXPECT_EQ(note_naming::titleFromTranscript(c.transcript, kRecorded), c.title) << c.transcript.toStdString();
}

TEST(NoteTitles, CapNeverSplitsAnEmoji) {
  // Unit 72 would be the high half of the emoji.
  const QString text = QString(71, u'x') + QStringLiteral("😀 and on");
  const QString capped = note_naming::capWords(text);
  EXPECT_TRUE(wellFormed(capped));
  EXPECT_EQ(capped, QString(71, u'x'));
  // Before a late blank the emoji stays whole.
  const QString words = QString(50, u'y') + QStringLiteral(" 😀😀😀 ") + QString(30, u'z');
  // The last blank within the cap is at 57, after 50 letters, a blank and three emojis of two
  // units each. The cut there falls between whole characters.
  EXPECT_EQ(note_naming::capWords(words), QString(50, u'y') + QStringLiteral(" 😀😀😀"));
  // No blank and no mark: the automatic title is the cap, one unit short of the pair.
  QString emojis = QString(35, u'q');
  // Gives 35 + 40 = 75 units, with pairs starting at odd positions. A cut at 72 would split the
  // pair at 71 and 72, so the title stops at 71.
  for (int i = 0; i < 20; ++i) emojis += QStringLiteral("😀");
  const QString title = note_naming::titleFromTranscript(emojis, kRecorded);
  EXPECT_TRUE(wellFormed(title));
  EXPECT_EQ(title.size(), 71);
}

TEST(NoteTitles, TimestampIsLocalToTheMinute) {
  EXPECT_EQ(note_naming::timestampTitle(kRecorded), QStringLiteral("Recording 2026-03-01T09:05"));
  // The same moment in UTC must give the same title, so the time is converted to local before it
  // is formatted.
  const QDateTime utc = kRecorded.toUTC();
  EXPECT_EQ(note_naming::timestampTitle(utc), QStringLiteral("Recording 2026-03-01T09:05"));
}

TEST(NoteTitles, RetitleKeepsTypedTitlesAndEmptyTranscripts) {
  Note note;
  note.id = QStringLiteral("n1");
  note.title = QStringLiteral("Mine");
  note.createdAt = NoteTime::local(kRecorded);
  note.segments = {NoteSegment{0, QStringLiteral("Ship the release.")}, NoteSegment{1500, QStringLiteral("Today.")}};
  note.titleSource = TitleSource::User;
  EXPECT_EQ(note_naming::retitleFromTranscript(note).title, QStringLiteral("Mine"));
  // Automatic and model-made titles are both replaced, and the result is marked Auto whatever it
  // was before. Only the first sentence of the joined segments is used.
  for (const TitleSource source : {TitleSource::Auto, TitleSource::Ai}) {
    note.titleSource = source;
    const Note retitled = note_naming::retitleFromTranscript(note);
    EXPECT_EQ(retitled.title, QStringLiteral("Ship the release."));
    EXPECT_EQ(retitled.titleSource, TitleSource::Auto);
    EXPECT_EQ(retitled.id, note.id);
  }
  // The source is still Ai from the loop, so it is the blank transcript that protects the title
  // here. It does not fall back to a timestamp.
  note.segments = {NoteSegment{0, QStringLiteral("  ")}};
  EXPECT_EQ(note_naming::retitleFromTranscript(note).title, QStringLiteral("Mine"));
}

TEST(NoteTitles, NamingPrompt) {
  const QString head = QStringLiteral(
      "Read this transcript and give it a short name and one category.\n\n"
      "Reply in exactly this format and nothing else:\n"
      "Title: <a short name, at most 8 words>\n"
      "Category: <one of: Meeting, Idea, Task, Personal, Research, Other>\n\n"
      "Example:\nTitle: Standup with the platform team\nCategory: Meeting\n\n");
  EXPECT_EQ(note_naming::buildNamingPrompt(QStringLiteral("we met"), std::nullopt),
            head + QStringLiteral("Transcript:\nwe met"));
  // An unknown language code adds no language line, so the prompt equals the one without a
  // language. A known code is trimmed first, as " de " shows below.
  EXPECT_EQ(note_naming::buildNamingPrompt(QStringLiteral("we met"), QStringLiteral("xx")),
            head + QStringLiteral("Transcript:\nwe met"));
  EXPECT_EQ(note_naming::buildNamingPrompt(QStringLiteral("we met"), QStringLiteral(" de ")),
            head + QStringLiteral("Write the title in German (Deutsch). Write the category in English, exactly as "
                                  "spelled in the list above.\n\nTranscript:\nwe met"));
}

TEST(NoteTitles, ReadingTheNamingReply) {
  // Labels match in any case and with blanks around them. Markdown marks and quotes are stripped,
  // and a think block is ignored with the labels inside it. Categories take the spelling of the
  // prompt's list, so "TASK" becomes "Task" and "Work", which is not on it, gives none. The 80 n's
  // lose their underscores before the cap, or fewer than 72 would remain.
  struct Case {
    QString reply;
    std::optional<QString> title;
    std::optional<QString> category;
  } cases[] = {
      {QStringLiteral("**Title:** \"Budget review\"\n**Category:** meeting"), QStringLiteral("Budget review"),
       QStringLiteral("Meeting")},
      {QStringLiteral("<THINK>Title: wrong\nCategory: Idea</think>\n  title : `Grocery run'\ncategory:TASK"),
       QStringLiteral("Grocery run"), QStringLiteral("Task")},
      {QStringLiteral("Title: Plans\nCategory: Work"), QStringLiteral("Plans"), std::nullopt},
      {QStringLiteral("Category: Research"), std::nullopt, QStringLiteral("Research")},
      {QStringLiteral("Title: \"\"\nCategory:"), std::nullopt, std::nullopt},
      {QStringLiteral("Title: __") + QString(80, u'n') + QStringLiteral("__"), QString(72, u'n'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = note_naming::parseNamingResponse(c.reply);
    EXPECT_EQ(result.title, c.title) << c.reply.toStdString();
    EXPECT_EQ(result.category, c.category) << c.reply.toStdString();
  }
}
