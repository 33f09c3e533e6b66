// The note record: reading sidecars with their defaults and type errors, the stored time
// forms, copyWith, action keys and the lookups over them, and the language tables.

#include "common/temp_home.h"
#include "notes/note.h"
#include "notes/note_languages.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

// The text is parsed before fromJson runs, so a slip in a test's JSON throws the parser's own
// exception, not NoteFormatError. The ordered json type keeps keys in the order they are written,
// which the key order checks below depend on.
Note readNote(const char* text) { return Note::fromJson(json::parse(text)); }

QString qs(const char* text) { return QString::fromUtf8(text); }

}  // namespace

TEST(NoteRecord, SidecarFieldsReadWithTheirDefaults) {
  // Only the id is present, so each value checked below is a default. An id has no default: the
  // next test shows a read without one failing.
  const Note bare = readNote(R"({"id":"note_1"})");
  EXPECT_EQ(bare.title, "Untitled");
  EXPECT_EQ(bare.createdAt.text(), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(bare.durationMs, 0);
  EXPECT_FALSE(bare.audioPath);
  EXPECT_TRUE(bare.segments.isEmpty());
  EXPECT_EQ(bare.engineId, "unknown");
  EXPECT_TRUE(bare.actions.isEmpty());
  EXPECT_FALSE(bare.category);
  EXPECT_EQ(bare.titleSource, TitleSource::Auto);
  EXPECT_FALSE(bare.outputLanguage);

  // Mixes nulls, fractions and list elements of the wrong kind that a read tolerates. A null title
  // counts as absent, and list elements that are not objects are skipped. The next test has the
  // faults that stop a read.
  const Note n = readNote(R"({
    "id": "note_2", "title": null, "createdAt": "not a date", "durationMs": 1500.9,
    "segments": [{"startMs": 250.7, "text": null}, 3, "x", {"text": "hi"}],
    "actions": {"summary": null, "key_points": 3, "action_items": "- a"},
    "category": "  Work ", "titleSource": "AI",
    "qa": [{"question": "q"}, [], {"answer": "a", "createdAt": "2026-09-01"}],
    "translations": {"es": "hola", "de": [{"startMs": 5, "text": "Hallo"}, null]},
    "outputLanguage": "   "})");
  EXPECT_EQ(n.title, "Untitled");
  // A string that is no date falls back to the epoch, while a createdAt that is not a string at
  // all fails the read.
  EXPECT_EQ(n.createdAt, NoteTime::epoch());
  // Fractions are cut off, not rounded: 1500.9 gives 1500 here, and 250.7 gives 250 in the first
  // segment.
  EXPECT_EQ(n.durationMs, 1500);
  // Of four elements, the number 3 and the string "x" are dropped. An object stays even when
  // incomplete: null text becomes empty and a lacking startMs becomes 0. The size check is fatal
  // because the next lines index the list.
  ASSERT_EQ(n.segments.size(), 2);
  EXPECT_EQ(n.segments[0], (NoteSegment{250, QString()}));
  EXPECT_EQ(n.segments[1], (NoteSegment{0, "hi"}));
  EXPECT_EQ(n.actions.keys(), (QList<QString>{"summary", "key_points", "action_items"}));
  // An action value that is not a string is kept as its JSON text, so null turns into the four
  // letters "null" instead of vanishing.
  EXPECT_EQ(n.actions.value("summary"), "null");
  EXPECT_EQ(n.actions.value("key_points"), "3");
  // A category keeps its surrounding blanks, yet one made only of blanks reads as none, as the
  // check further down shows.
  EXPECT_EQ(n.category, "  Work ");
  // The source names are case-sensitive: "AI" is unknown and falls back to Auto, while "ai" is
  // read as Ai.
  EXPECT_EQ(n.titleSource, TitleSource::Auto);
  ASSERT_EQ(n.qa.size(), 2);
  EXPECT_EQ(n.qa[0].answer, "");
  // A bare date becomes midnight without a zone, so the text carries no trailing Z.
  EXPECT_EQ(n.qa[1].createdAt.text(), "2026-09-01T00:00:00.000");
  // The "es" entry is a string, not a list of segments, so the whole language is dropped. In "de"
  // only the null element goes, leaving one segment.
  EXPECT_EQ(n.translations.keys(), (QList<QString>{"de"}));
  EXPECT_EQ(n.translations.value("de")->size(), 1);
  EXPECT_FALSE(n.outputLanguage);

  EXPECT_FALSE(readNote(R"({"id":"n","category":"   "})").category);
  EXPECT_EQ(readNote(R"({"id":"n","titleSource":"user"})").titleSource, TitleSource::User);
  EXPECT_EQ(readNote(R"({"id":"n","titleSource":"ai"})").titleSource, TitleSource::Ai);
}

// Tolerance ends at a field's own kind. A segment that is not an object is skipped, but an object
// whose text is a number fails the whole note. The value 1e300 is a number, yet it does not fit a
// 64-bit duration and is refused as well.
TEST(NoteRecord, AFieldOfTheWrongKindFailsTheRead) {
  for (const char* text :
       {R"({"title":"t"})", R"({"id":7})", R"({"id":"n","title":5})", R"({"id":"n","durationMs":"90"})",
        R"({"id":"n","segments":{}})", R"({"id":"n","segments":[{"text":1}]})", R"({"id":"n","actions":[]})",
        R"({"id":"n","category":true})", R"({"id":"n","createdAt":12})", R"({"id":"n","translations":[]})",
        R"({"id":"n","durationMs":1e300})"}) {
    EXPECT_THROW(readNote(text), NoteFormatError) << text;
  }
}

TEST(NoteRecord, StoredTimesKeepTheirForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unreadable
  };
  // A time without a zone stays without one, and an offset is converted to UTC: 12:22:33.5+02:00
  // becomes 10:22:33.500Z. The fraction has at least three digits, and six only when the last
  // three are not all zero, so .123456 stays and .123000 shrinks to .123.
  const Case cases[] = {
      {"2026-09-01T10:22:33.123", "2026-09-01T10:22:33.123"},
      {"2026-09-01T10:22:33.123456", "2026-09-01T10:22:33.123456"},
      {"2026-09-01T10:22:33.123000", "2026-09-01T10:22:33.123"},
      {"2026-09-01T10:22:33Z", "2026-09-01T10:22:33.000Z"},
      {"2026-09-01T12:22:33.5+02:00", "2026-09-01T10:22:33.500Z"},
      {"2026-09-01", "2026-09-01T00:00:00.000"},
      {"2026-09-01 08:15", "2026-09-01T08:15:00.000"},
      {"2026-02-30", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = NoteTime::parse(qs(c.in));
    if (!c.out) {
      EXPECT_FALSE(parsed) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(parsed->text(), qs(c.out)) << c.in;
  }
}

TEST(NoteRecord, JsonRoundTripKeepsEveryField) {
  Note n;
  n.id = "note_123";
  n.title = "Team sync";
  n.createdAt = *NoteTime::parse("2026-09-01T10:22:33.123456");
  n.durationMs = 90000;
  n.audioPath = "/tmp/a.wav";
  n.segments = {{0, "Hello"}, {1500, "world"}};
  n.engineId = "whisper-base";
  n.actions.set("summary@es", "Hola");
  n.actions.set("summary", "Hi");
  n.category = "Work";
  n.titleSource = TitleSource::Ai;
  n.qa = {{"Why?", "Because", *NoteTime::parse("2026-09-02T08:00:00.000Z")}};
  n.translations.set("es", {{0, "Hola"}});
  n.outputLanguage = "es";
  const json j = n.toJson();
  // The exact text is compared because a round trip alone would not notice a key renamed in both
  // directions. It also fixes the order: "summary@es" was set first and stays ahead of "summary".
  EXPECT_EQ(j.dump(), R"({"id":"note_123","title":"Team sync","createdAt":"2026-09-01T10:22:33.123456",)"
                      R"("durationMs":90000,"audioPath":"/tmp/a.wav","segments":[{"startMs":0,"text":"Hello"},)"
                      R"({"startMs":1500,"text":"world"}],"engineId":"whisper-base",)"
                      R"("actions":{"summary@es":"Hola","summary":"Hi"},"category":"Work","titleSource":"ai",)"
                      R"("qa":[{"question":"Why?","answer":"Because","createdAt":"2026-09-02T08:00:00.000Z"}],)"
                      R"("translations":{"es":[{"startMs":0,"text":"Hola"}]},"outputLanguage":"es"})");
  EXPECT_EQ(Note::fromJson(j), n);
}

TEST(NoteRecord, CopyWithReplacesOnlyWhatItIsGiven) {
  Note n;
  n.id = "note_1";
  n.durationMs = 5;
  n.audioPath = "/a.wav";
  n.category = "Work";
  n.outputLanguage = "de";
  const Note same = n.copyWith({});
  EXPECT_EQ(same, n);

  // Designated initializers must follow the declaration order of the fields. Whatever is left out
  // keeps its old value, here the category and the audio path.
  const Note renamed = n.copyWith({.title = "New", .titleSource = TitleSource::User, .outputLanguage = "fr"});
  EXPECT_EQ(renamed.title, "New");
  EXPECT_EQ(renamed.titleSource, TitleSource::User);
  EXPECT_EQ(renamed.outputLanguage, "fr");
  EXPECT_EQ(renamed.category, "Work");
  EXPECT_EQ(renamed.audioPath, "/a.wav");
  EXPECT_EQ(renamed.id, n.id);
  EXPECT_EQ(renamed.durationMs, 5);

  // clearCategory wins over a category given in the same call.
  EXPECT_FALSE(n.copyWith({.category = "Idea", .clearCategory = true}).category);
  EXPECT_EQ(n.copyWith({.category = "Idea"}).category, "Idea");
  // Leaving a field out means "keep it", so emptying one needs a flag of its own.
  EXPECT_FALSE(n.copyWith({.clearAudioPath = true}).audioPath);
}

TEST(NoteRecord, ActionKeysAndLookups) {
  struct KeyCase {
    const char* kind;
    std::optional<QString> language;
    const char* key;
  };
  // A blank language counts as none and adds no "@", and a real one is trimmed before it is
  // appended.
  for (const KeyCase& c : {KeyCase{"summary", std::nullopt, "summary"}, KeyCase{"summary", QString("  "), "summary"},
                           KeyCase{"summary", QString(" es "), "summary@es"}}) {
    EXPECT_EQ(formatActionKey(qs(c.kind), c.language), qs(c.key));
  }
  struct ReadCase {
    const char* key;
    const char* kind;
    std::optional<QString> language;
  };
  // The key splits at its first "@", so "a@b@c" gives kind "a" and language "b@c". With nothing
  // before the "@", the whole key is the kind. A blank language is dropped together with its "@".
  for (const ReadCase& c : {ReadCase{"summary@es", "summary", QString("es")}, ReadCase{"@es", "@es", std::nullopt},
                            ReadCase{"summary@ ", "summary", std::nullopt}, ReadCase{"a@b@c", "a", QString("b@c")},
                            ReadCase{"key_points", "key_points", std::nullopt}}) {
    const ActionKey read = readActionKey(qs(c.key));
    EXPECT_EQ(read.kind, qs(c.kind)) << c.key;
    EXPECT_EQ(read.language, c.language) << c.key;
  }

  Note n;
  n.actions.set("summary", "x");
  // With no Spanish result stored, the lookup falls back to the plain key. Once "summary@es"
  // exists it wins, and its text comes back untrimmed.
  EXPECT_EQ(n.actionFor("summary", QString("es")), "x");
  n.actions.set("summary@es", "  y ");
  EXPECT_EQ(n.actionFor("summary", QString("es")), "  y ");
  EXPECT_FALSE(n.actionFor("key_points", std::nullopt));

  Note best;
  best.actions.set("summary@de", "Text");
  best.actions.set("summary", "  ");
  best.outputLanguage = "fr";
  // The output language "fr" has no result and the plain one is blank, so the German text is
  // taken. A French result then takes over, although it was added last.
  EXPECT_EQ(best.bestActionFor("summary"), "Text");
  best.actions.set("summary@fr", "Texte");
  EXPECT_EQ(best.bestActionFor("summary"), "Texte");
  EXPECT_FALSE(best.bestActionFor("action_items"));
}

TEST(NoteRecord, ResultsGroupedByLanguage) {
  Note n;
  n.actions.set("summary@es", "a");
  n.actions.set("summary", "b");
  n.actions.set("key_points@es", "c");
  n.actions.set("action_items@ es", "d");
  n.actions.set("@x", "e");
  // Languages come in order of first appearance, and "@ es" is trimmed into the same group as
  // "@es". The key "@x" has no kind before its "@", so it belongs to the results without a
  // language and keeps its full key.
  EXPECT_EQ(n.actionLanguages(), (QList<std::optional<QString>>{QString("es"), std::nullopt}));
  EXPECT_EQ(n.actionsInLanguage(QString("es")).keys(), (QList<QString>{"summary", "key_points", "action_items"}));
  EXPECT_EQ(n.actionsInLanguage(std::nullopt).keys(), (QList<QString>{"summary", "@x"}));
  EXPECT_TRUE(n.actionsInLanguage(QString("de")).isEmpty());
}

TEST(NoteRecord, TranscriptJoinsSegmentTexts) {
  Note n;
  n.segments = {{0, " Hello "}, {1, ""}, {2, "world "}};
  // Texts are joined with one blank each and only the ends are trimmed. The three inner blanks are
  // the one after "Hello" plus the two joins around the empty segment.
  EXPECT_EQ(n.transcript(), "Hello   world");
  EXPECT_EQ(Note{}.transcript(), "");
}

TEST(NoteLanguages, LookupsByCode) {
  EXPECT_EQ(noteLanguages().size(), 22);
  EXPECT_EQ(noteLanguageByCode(QString(" es "))->englishName, "Spanish");
  // Codes are matched case-sensitively, and an unknown, blank or absent code finds nothing.
  for (const auto& code : {std::optional<QString>("ES"), std::optional<QString>("he"), std::optional<QString>("  "),
                           std::optional<QString>()})
    EXPECT_FALSE(noteLanguageByCode(code));
  // Unlike noteLanguageByCode, this lookup does not trim the code.
  EXPECT_FALSE(TranslationManager::getLanguageByCode(" es "));
  EXPECT_EQ(TranslationManager::getLanguageByCode("ur")->nativeName, qs("اردو"));
}

TEST(NoteLanguages, TranslationPrompt) {
  EXPECT_EQ(TranslationManager::generateTranslationPrompt("Hola", "de"),
            "Translate the following text to German.\n"
            "Only provide the translation, no explanations or additional text.\n"
            "If the text is already in German, provide a note saying \"This text is already in German\" followed by "
            "the original text.\n\nText to translate:\n\"Hola\"");
  // An unknown code falls back to English, and the prompt names its target language three times.
  EXPECT_EQ(TranslationManager::generateTranslationPrompt("Hola", "xx").count("English"), 3);
}

TEST(NoteLanguages, PickerSearch) {
  const auto codes = [](const QString& search) {
    QStringList out;
    for (const auto& l : TranslationManager::filterLanguages(search)) out << l.code;
    return out;
  };
  EXPECT_EQ(codes("deu"), QStringList({"de"}));
  EXPECT_EQ(codes("ind"), QStringList({"hi", "id"}));
  // The search ignores case and looks at the names too: "es" is found inside Portuguese, Chinese,
  // Japanese, Vietnamese and Indonesian. Matches keep the order of the table.
  EXPECT_EQ(codes("ES"), QStringList({"es", "pt", "zh", "ja", "vi", "id"}));
  EXPECT_EQ(codes(qs("日本")), QStringList({"ja"}));
  EXPECT_EQ(codes("").size(), 22);
  EXPECT_TRUE(codes("zz").isEmpty());
}

TEST(NoteLanguages, LastTargetSurvivesInPreferences) {
  // Has to exist before the preferences are opened and outlive the reset, so that the second
  // opening finds what the first one stored.
  corvelle::test::TempHome home;
  corvelle::platform::Preferences::instance();
  EXPECT_EQ(TranslationManager::getLastTargetLanguage(), "en");
  TranslationManager::setLastTargetLanguage("ja");
  // Drops the open instance, so the value read after reopening must come from storage and not from
  // memory.
  corvelle::platform::Preferences::resetForTesting();
  EXPECT_EQ(TranslationManager::getLastTargetLanguage(), "en");  // not open yet
  corvelle::platform::Preferences::instance();
  EXPECT_EQ(TranslationManager::getLastTargetLanguage(), "ja");
}
