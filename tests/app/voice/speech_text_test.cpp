// Speakable text, captions and their spans, the voice addition to the system prompt.
#include "conversation/rendering/speech_text.h"
#include "voice/worker/voice_speech_text.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
namespace vst = corvelle::app::voice_speech_text;

namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(VoiceSpeechText, EachStepOfTheCleaner) {
  // The rows also fix what must survive. "(WHO)" and "(42)" disappear while "(kept)" stays, and an
  // image with alt text leaves "!alt" behind. Of the three hyphens in a-b-c-d only the first and
  // last become stops, giving "a. b-c. d". A change to one cleaning step can therefore show up in
  // a row written for another.
  const Case cases[] = {
      {"Look:\n```cpp\nint x = 1;\n```\nDone", "Look: Done"},
      {"Run `ls -la` now", "Run now"},
      {"## Title\nText", "Title Text"},
      {"A **bold** and __strong__ word", "A bold and strong word"},
      {"An *italic* and _soft_ word", "An italic and soft word"},
      {"~~gone~~ kept", "gone kept"},
      {"See [the docs](http://x.test/a) here", "See the docs here"},
      {"An image ![](http://x.test/i.png) and ![alt](http://x.test/j.png)", "An image and !alt"},
      {"Items:\n- one\n* two\n+ three\n\u2022 four", "Items: one two three four"},
      {"1. first\n2. second", "first second"},
      {"> quoted words", "quoted words"},
      {"above\n---\nbelow", "above below"},
      {"The WHO (WHO) said (42) and (kept)", "The WHO said and (kept)"},
      {"snake_case_word", "snakecaseword"},
      {"well-known x - y", "well. known x. y"},
      {"a-b-c-d", "a. b-c. d"},
      {"#tag | a <b> [c] {d}", "tag a b c d"},
      {"Wait... what. . now", "Wait. what. now"},
      {"  spaced \n\n out  ", "spaced out"},
      {"A *line\nbreak* here", "A line break here"},
      {"", ""},
  };
  // The input is added to the failure message because the expected text alone would not show which
  // row broke.
  for (const Case& c : cases)
    EXPECT_EQ(vst::cleanTextForSpeech(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// One reply goes through the three uses. With the flag set its directions are dropped from speech,
// and without it only the asterisks go. The caption keeps the asterisks because parseCaption needs
// them to tell directions from spoken words.
TEST(VoiceSpeechText, StageDirectionsInSpeechCaptionAndSpans) {
  const QString reply = QStringLiteral("*smiles warmly* Hello there. *waves*");
  EXPECT_EQ(vst::cleanTextForSpeech(reply, true), QStringLiteral("Hello there."));
  EXPECT_EQ(vst::cleanTextForSpeech(reply), QStringLiteral("smiles warmly Hello there. waves"));
  const QString caption = vst::cleanTextForCaption(reply);
  EXPECT_EQ(caption, QStringLiteral("*smiles warmly* Hello there. *waves*"));
  // The spans are parsed from the caption, not from the raw reply. They come out in text order
  // without asterisks or the spaces between runs, so "*smiles warmly* Hello there. *waves*" gives
  // three.
  const QList<CaptionSpan> spans = vst::parseCaption(caption);
  const QList<CaptionSpan> expected = {{QStringLiteral("smiles warmly"), true},
                                       {QStringLiteral("Hello there."), false},
                                       {QStringLiteral("waves"), true}};
  EXPECT_EQ(spans, expected);

  // Bold is never a direction; a direction across a line break is spoken.
  EXPECT_EQ(vst::cleanTextForSpeech(QStringLiteral("**Note** this"), true), QStringLiteral("Note this"));
  // Bold has to lose both pairs of asterisks here; a leftover single pair would be read by
  // parseCaption as a direction.
  EXPECT_EQ(vst::cleanTextForCaption(QStringLiteral("**Note** this")), QStringLiteral("Note this"));
  EXPECT_EQ(vst::cleanTextForSpeech(QStringLiteral("*leans\nin* ok"), true), QStringLiteral("leans in ok"));
  // A direction of markup alone leaves no run.
  EXPECT_EQ(vst::cleanTextForCaption(QStringLiteral("Hi *`x`* there")), QStringLiteral("Hi there"));

  // Empty and blank captions give an empty list, not a list holding one empty span.
  EXPECT_TRUE(vst::parseCaption(QString()).isEmpty());
  EXPECT_TRUE(vst::parseCaption(QStringLiteral("   ")).isEmpty());
  EXPECT_EQ(vst::cleanTextForCaption(QString()), QString());
  const QList<CaptionSpan> whole = {{QStringLiteral("sighs"), true}};
  EXPECT_EQ(vst::parseCaption(QStringLiteral(" *sighs* ")), whole);
  const QList<CaptionSpan> plain = {{QStringLiteral("Just words"), false}};
  EXPECT_EQ(vst::parseCaption(QStringLiteral(" Just words ")), plain);
}

TEST(VoicePrompt, PartsInOrder) {
  EXPECT_EQ(voice_prompt::buildVoiceSystemPrompt(false, false, std::nullopt, QStringLiteral("en_US")),
            QStringLiteral("Keep responses concise and conversational since they will be spoken aloud."));
  EXPECT_EQ(voice_prompt::buildVoiceSystemPrompt(false, true, QStringLiteral("Mode text"), QStringLiteral("de_DE")),
            QStringLiteral("You must write in the following language: de_DE!\n\nMode text\n\nKeep responses concise "
                           "and conversational since they will be spoken aloud."));
  const QString character =
      voice_prompt::buildVoiceSystemPrompt(true, false, QStringLiteral("Mode"), QStringLiteral("x"));
  EXPECT_TRUE(character.startsWith(QStringLiteral("This is a spoken conversation. Stay fully in character.")));
  EXPECT_FALSE(character.contains(QStringLiteral("Mode")));
}

}  // namespace

namespace {

// The replies written to break the renderer, at the sizes its test uses.
QList<std::pair<const char*, QString>> hostileReplies() {
  QString table = QStringLiteral("| n | square |\n|---|---|\n");
  for (int i = 0; i < 10000; ++i) table += QStringLiteral("| %1 | %2 |\n").arg(i).arg(qint64(i) * i);
  QString code = QStringLiteral("```python\n");
  // The loop is bounded by the size reached, not by a line count, so the block ends on a whole
  // line at or just past 1,048,576 characters.
  for (int i = 0; code.size() < 1024 * 1024; ++i) code += QStringLiteral("value_%1 = compute(%1)  # step\n").arg(i);
  code += QStringLiteral("```");
  return {
      {"nested list markers", QStringLiteral("- ").repeated(1500) + QStringLiteral("x")},
      {"carets in a formula", QStringLiteral("$") + QString(20000, QLatin1Char('^')) + QStringLiteral("x$")},
      {"nested quotes", QStringLiteral("> ").repeated(100) + QStringLiteral("deep")},
      {"nested emphasis",
       QStringLiteral("*a ").repeated(10000) + QStringLiteral("b") + QString(10000, QLatin1Char('*'))},
      {"a 1 MB code block", code},
      {"a 10,000-row table", table},
      {"20,000 blank lines", QStringLiteral("a\n") + QStringLiteral("\n").repeated(20000) + QStringLiteral("b")},
      {"nested markup",
       QStringLiteral("<b><i>").repeated(5000) + QStringLiteral("x") + QStringLiteral("</i></b>").repeated(5000)},
      {"a 5 MB line", QStringLiteral("word ").repeated(1024 * 1024)},
      {"a 5 MB line in bold",
       QStringLiteral("**") + QStringLiteral("word ").repeated(1024 * 1024) + QStringLiteral("end**")},
  };
}

// Most of these replies have no expected text. For them the test shows that each cleaner and the
// caption parser get to the end of the input at all.
TEST(VoiceSpeechText, HostileRepliesAreCleanedWhole) {
  for (const auto& [name, text] : hostileReplies()) {
    SCOPED_TRACE(name);
    const QString speech = vst::cleanTextForSpeech(text, true);
    const QString caption = vst::cleanTextForCaption(text);
    vst::parseCaption(caption);
    // This unqualified call reaches the function in corvelle::app, not the one in vst used above.
    // Null is not the same as empty: a reply cleaned down to an empty, non-null string still
    // passes.
    EXPECT_FALSE(cleanTextForSpeech(text).isNull());
    // The prefix matches both the plain line and the one in bold. In the bold one the markers
    // stand over five million characters apart, and the closing pair must still be found and
    // removed.
    if (QString(name).startsWith(QStringLiteral("a 5 MB line"))) {
      EXPECT_TRUE(speech.startsWith(QStringLiteral("word word")));
      EXPECT_FALSE(speech.contains(QLatin1Char('*')));
    }
  }
}

}  // namespace
