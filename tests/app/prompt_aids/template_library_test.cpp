#include "common/temp_home.h"
#include "platform/preferences.h"
#include "prompt_aids/template_autofill.h"
#include "prompt_aids/template_manager.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>

#include <functional>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::TempHome;
using json = nlohmann::ordered_json;

namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

const PromptTemplate& builtIn(const char* id) {
  for (const auto& t : TemplateManager::builtInTemplates())
    if (t.id == S(id)) return t;
  throw std::runtime_error(id);
}

PromptTemplate custom(const char* id, const char* category = "Custom") {
  return PromptTemplate{S(id), S("Name ") + S(id), {}, S("Say {thing}"), S(category), {S("thing")}, false};
}

// A fixed local time for the statistics and the date default.
struct FixedClock {
  explicit FixedClock(QDateTime t) {
    TemplateManager::setClockForTesting([t]() { return t; });
  }
  ~FixedClock() { TemplateManager::setClockForTesting({}); }
};

QStringList ids(const QList<PromptTemplate>& list) {
  QStringList out;
  for (const auto& t : list) out << t.id;
  return out;
}

}  // namespace

TEST(TemplateLibrary, BuiltInsMatchTheGoldenCopyWordForWord) {
  QFile golden(S(PROMPT_AIDS_TEST_DATA "/builtin_templates.tsv"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(golden.readAll()).split(u'\n', Qt::SkipEmptyParts);
  const auto& list = TemplateManager::builtInTemplates();
  ASSERT_EQ(lines.size(), 33);
  ASSERT_EQ(list.size(), 33);
  for (int i = 0; i < 33; ++i) {
    const QStringList f = lines[i].split(u'\t');
    ASSERT_EQ(f.size(), 7) << i;
    const auto& t = list[i];
    EXPECT_EQ(t.id, f[1]);
    EXPECT_EQ(t.name, f[2]);
    EXPECT_EQ(t.category, f[3]);
    EXPECT_EQ(t.variables, f[4].split(u','));
    EXPECT_EQ(t.description, f[5]);
    EXPECT_EQ(t.templateText, QString(f[6]).replace(S("\\n"), S("\n"))) << t.id.toStdString();
    EXPECT_EQ(TemplateManager::extractVariables(t.templateText), t.variables) << t.id.toStdString();
    EXPECT_TRUE(t.isBuiltIn);
  }
  EXPECT_EQ(TemplateManager::getCategories(list),
            QStringList({S("Analysis"), S("Business"), S("Communication"), S("Content"), S("Creativity"),
                         S("Development"), S("Language"), S("Learning"), S("Productivity")}));
}

TEST(TemplateLibrary, ExtractAndFill) {
  struct Extract {
    const char* text;
    QStringList names;
  };
  const Extract extracts[] = {
      {"{a} {b} {a}", {S("a"), S("b")}}, {"{}", {}},          {"{ two words }", {S(" two words ")}},
      {"{{param}}", {S("{param")}},      {"open { only", {}},
  };
  for (const auto& e : extracts) EXPECT_EQ(TemplateManager::extractVariables(S(e.text)), e.names) << e.text;
  EXPECT_EQ(TemplateManager::extractVariables(builtIn("explain_code").templateText),
            QStringList({S("language"), S("code")}));

  struct Fill {
    const char* text;
    TemplateValues values;
    const char* expected;
  };
  const Fill fills[] = {
      {"{a}-{a}", {{S("a"), S("x")}}, "x-x"},
      {"Focus: {focus}", {}, "Focus: {focus}"},
      {"Focus: {focus}.", {{S("focus"), QString()}}, "Focus: ."},
      {"{}", {{QString(), S("x")}}, "{}"},
      {"{{param}}", {{S("param"), S("x")}}, "{x}"},
      {"{Case}", {{S("case"), S("x")}}, "{Case}"},
      // Values go in literally: a value that holds a placeholder of another entry stays as typed,
      // whichever entry the map walks first.
      {"{a} {z}", {{S("a"), S("use {z} here")}, {S("z"), S("Z")}}, "use {z} here Z"},
      {"{z} {a}", {{S("z"), S("{a}")}, {S("a"), S("A")}}, "{a} A"},
      {"code: {code}", {{S("code"), S("f(){ return {code}; } $1 \\1")}}, "code: f(){ return {code}; } $1 \\1"},
  };
  for (const auto& f : fills) EXPECT_EQ(TemplateManager::fillTemplate(S(f.text), f.values), S(f.expected)) << f.text;
  // A name holding "{" still fills, and a text of many unmatched "{" before one "}" comes
  // back as it was (in one pass: each "{" no longer copies the rest of the text out).
  EXPECT_EQ(TemplateManager::fillTemplate(S("{a{b}"), {{S("a{b"), S("x")}}), S("x"));
  const QString braces = QString(400'000, u'{') + S("tail}");
  EXPECT_EQ(TemplateManager::fillTemplate(braces, {{S("tail"), S("T")}}), QString(399'999, u'{') + S("T"));
}

TEST(TemplateLibrary, CustomTemplatesSurviveAnUnreadableEntry) {
  TempHome home;
  auto& prefs = Preferences::instance();
  EXPECT_EQ(TemplateManager::loadTemplates(nullptr).size(), 33);

  const json bad = json{{"id", "broken"}, {"name", 7}};
  const json storedBuiltIn =
      json{{"id", "b"},        {"name", "B"}, {"template", "t"}, {"category", "c"}, {"variables", json::array()},
           {"isBuiltIn", true}};
  json stored = json::array({custom("one").toJson(), bad, storedBuiltIn});
  prefs.setString(S("prompt_templates"), QString::fromStdString(stored.dump()));

  auto all = TemplateManager::loadTemplates(&prefs);
  ASSERT_EQ(all.size(), 35);  // the broken entry is skipped, the stored built-in loads
  EXPECT_EQ(all[33].id, S("one"));
  EXPECT_EQ(all[34].id, S("b"));

  TemplateManager::saveCustomTemplate(&prefs, custom("two"));
  json after = json::parse(prefs.getString(S("prompt_templates"))->toStdString());
  ASSERT_EQ(after.size(), 3u);  // the stored built-in is dropped, the broken entry kept as it was
  EXPECT_EQ(after[0]["id"], "one");
  EXPECT_EQ(after[1], bad);
  EXPECT_EQ(after[2]["id"], "two");

  TemplateManager::deleteTemplate(&prefs, S("one"));
  TemplateManager::deleteTemplate(&prefs, S("code_review"));  // a built-in removes nothing
  after = json::parse(prefs.getString(S("prompt_templates"))->toStdString());
  EXPECT_EQ(after, json::array({bad, custom("two").toJson()}));

  // A value that is no list at all is never overwritten.
  prefs.setString(S("prompt_templates"), S("{not json"));
  EXPECT_EQ(TemplateManager::loadTemplates(&prefs).size(), 33);
  EXPECT_THROW(TemplateManager::saveCustomTemplate(&prefs, custom("three")), TemplateFormatError);
  EXPECT_EQ(prefs.getString(S("prompt_templates")), S("{not json"));
}

TEST(TemplateLibrary, FromJsonRequiresItsKeys) {
  const json ok = custom("x").toJson();
  EXPECT_EQ(PromptTemplate::fromJson(ok).variables, QStringList{S("thing")});
  json noDescription = ok;
  noDescription.erase("description");
  noDescription.erase("isBuiltIn");
  EXPECT_EQ(PromptTemplate::fromJson(noDescription).description, QString());
  for (const char* key : {"id", "name", "template", "category", "variables"}) {
    json broken = ok;
    broken[key] = nullptr;
    EXPECT_THROW(PromptTemplate::fromJson(broken), TemplateFormatError) << key;
  }
  json badVariable = ok;
  badVariable["variables"] = json::array({"a", 1});
  EXPECT_THROW(PromptTemplate::fromJson(badVariable), TemplateFormatError);
}

TEST(TemplateLibrary, RecentsCountsAndSuggestions) {
  TempHome home;
  Preferences::instance();
  FixedClock clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
  const auto all = TemplateManager::builtInTemplates();
  EXPECT_EQ(ids(TemplateManager::getSuggested(all)),
            QStringList({S("code_review"), S("summarize"), S("email_draft"), S("brainstorm"), S("explain_code")}));

  TemplateManager::recordUsage(S("summarize"));
  TemplateManager::recordUsage(S("summarize"));
  EXPECT_EQ(TemplateManager::getRecentIds(), QStringList{S("summarize")});
  EXPECT_EQ(TemplateManager::getUseCount(S("summarize")), 2);
  EXPECT_EQ(TemplateManager::getUsageStats()["summarize"]["lastUsed"], "2026-03-04T05:06:07.089");

  // Eleven distinct uses: the oldest falls out, five are shown.
  const QStringList order{S("code_review"), S("explain_code"),  S("debug_help"), S("refactor_code"), S("unit_tests"),
                          S("api_design"),  S("technical_doc"), S("sql_query"),  S("brainstorm"),    S("translate")};
  for (const auto& id : order) TemplateManager::recordUsage(id);
  QStringList recent = TemplateManager::getRecentIds();
  EXPECT_EQ(recent.size(), 10);
  EXPECT_FALSE(recent.contains(S("summarize")));
  EXPECT_EQ(recent.first(), S("translate"));
  EXPECT_EQ(ids(TemplateManager::getRecent(all)),
            QStringList({S("translate"), S("brainstorm"), S("sql_query"), S("technical_doc"), S("api_design")}));

  // Most used first, ties in order of first use.
  EXPECT_EQ(ids(TemplateManager::getSuggested(all)),
            QStringList({S("summarize"), S("code_review"), S("explain_code"), S("debug_help"), S("refactor_code")}));
  // Once every used template is gone, no defaults come back.
  EXPECT_TRUE(TemplateManager::getSuggested({custom("unused")}).isEmpty());
}

TEST(TemplateLibrary, FavoritesAndSearch) {
  TempHome home;
  Preferences::instance();
  auto all = TemplateManager::builtInTemplates();
  all << custom("mine");
  TemplateManager::toggleFavorite(S("mine"));
  TemplateManager::toggleFavorite(S("summarize"));
  TemplateManager::toggleFavorite(S("code_review"));
  TemplateManager::toggleFavorite(S("summarize"));
  TemplateManager::toggleFavorite(S("summarize"));
  EXPECT_EQ(TemplateManager::getFavoriteIds(), QStringList({S("mine"), S("code_review"), S("summarize")}));
  // Listed in template order, not in the order of marking.
  EXPECT_EQ(ids(TemplateManager::getFavorites(all)), QStringList({S("code_review"), S("summarize"), S("mine")}));
  all.removeLast();
  TemplateManager::toggleFavorite(S("code_review"));
  TemplateManager::toggleFavorite(S("summarize"));
  EXPECT_TRUE(TemplateManager::hasFavorites());
  EXPECT_TRUE(TemplateManager::getFavorites(all).isEmpty());

  EXPECT_EQ(TemplateManager::searchTemplates(all, QString()).size(), all.size());
  const auto code = TemplateManager::searchTemplates(all, S("CODE"));
  EXPECT_TRUE(ids(code).contains(S("code_review")));
  EXPECT_TRUE(ids(code).contains(S("technical_doc")));  // "code" inside the text only
  EXPECT_TRUE(ids(TemplateManager::searchTemplates(all, S("from_lang"))).contains(S("translate")));
  EXPECT_EQ(ids(TemplateManager::searchTemplates(all, S("pros & cons analysis"))), QStringList{S("pros_cons")});
  EXPECT_TRUE(TemplateManager::searchTemplates(all, S("pros & cons analysis ")).isEmpty());
}

// Favourites, recents, statistics and remembered values that cannot be read stay as stored;
// the readable ones beside them are still written.
TEST(TemplateLibrary, UnreadableStoredValuesAreNotOverwritten) {
  struct Case {
    const char* key;
    const char* stored;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"template_favorites", "{not json", []() { TemplateManager::toggleFavorite(S("summarize")); }},
      {"template_favorites", R"({"summarize":1})", []() { TemplateManager::toggleFavorite(S("summarize")); }},
      {"template_recent", R"("summarize")", []() { TemplateManager::recordUsage(S("summarize")); }},
      {"template_usage_stats", R"(["summarize"])", []() { TemplateManager::recordUsage(S("summarize")); }},
      {"template_remembered_values", "[1,2]",
       []() {
         TemplateAutoFillManager::rememberValues({{S("language"), S("Go")}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    TempHome home;
    auto& prefs = Preferences::instance();
    prefs.setString(S(c.key), S(c.stored));
    c.write();
    EXPECT_EQ(prefs.getString(S(c.key)), S(c.stored));
  }
  // A broken recent list does not stop the use from being counted.
  TempHome home;
  Preferences::instance().setString(S("template_recent"), S("{cut"));
  TemplateManager::recordUsage(S("summarize"));
  EXPECT_EQ(TemplateManager::getUseCount(S("summarize")), 1);
}

TEST(TemplateAutoFill, ProposesFromEachSourceInOrder) {
  TempHome home;
  Preferences::instance();
  FixedClock clock(QDateTime(QDate(2026, 3, 4), QTime(9, 0)));
  TemplateAutoFillManager::rememberValues({{S("Language"), S("Rust")}, {S("tone"), S("formal")}});
  TemplateAutoFillManager::rememberValues({{S("tone"), QString()}, {S("code"), S("not remembered")}});
  json remembered = json::parse(Preferences::instance().getString(S("template_remembered_values"))->toStdString());
  EXPECT_EQ(remembered, (json{{"language", "Rust"}, {"tone", "formal"}}));

  const std::optional<TemplateAttachment> doc = TemplateAttachment{S("Report.pdf"), S("Body")};
  const std::optional<TemplateAttachment> emptyDoc = TemplateAttachment{S("Empty.txt"), QString()};
  const QString error = S("TypeError: x is undefined");
  const QString code = S("let total = 1;");

  struct Case {
    const char* what;
    std::optional<TemplateAttachment> attachment;
    QStringList variables;
    std::optional<QString> clipboard;
    TemplateValues expected;
  };
  const Case cases[] = {
      {"error text on the clipboard",
       std::nullopt,
       {S("language"), S("error"), S("code")},
       error,
       {{S("language"), S("Rust")}, {S("error"), error}}},
      {"code on the clipboard", std::nullopt, {S("code"), S("error")}, code, {{S("code"), code}}},
      {"database takes content before the remembered name",
       doc,
       {S("database"), S("topic")},
       std::nullopt,
       {{S("database"), S("Body")}, {S("topic"), S("Report.pdf")}}},
      {"context is a content word", std::nullopt, {S("context")}, S("clip"), {{S("context"), S("clip")}}},
      {"the key keeps its spelling", std::nullopt, {S("Language")}, std::nullopt, {{S("Language"), S("Rust")}}},
      {"an empty attachment ends the steps",
       emptyDoc,
       {S("text"), S("title")},
       S("clip"),
       {{S("title"), S("Empty.txt")}}},
      {"defaults",
       std::nullopt,
       {S("date"), S("length"), S("word_count"), S("duration"), S("focus")},
       S(""),
       {{S("date"), S("March 4, 2026")},
        {S("length"), S("3-5")},
        {S("word_count"), S("500")},
        {S("duration"), S("15")}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TemplateAutoFillManager::autoFillVariables(c.attachment, c.variables, c.clipboard), c.expected) << c.what;
}

TEST(TemplateAutoFill, CodeAndErrorTests) {
  const QString prose = S("This sentence is long enough to pass the fifty character mark easily. ");
  struct Case {
    QString text;
    bool code;
  };
  const Case cases[] = {
      {prose + S("(a) (b) (c)"), false},     // six bracket characters
      {prose + S("(a) (b) (c) (d)"), true},  // eight
      {S("(a) (b) (c) (d)"), false},         // not longer than 50
      {S("Please let me know"), true},       // "let" and a word, even in prose
      {S("x => y"), true},
      {S("if (x) {\n}"), true},
      {S("#include <a>"), true},
      {S("just words"), false},
      {S("class\u00a0Foo"), true},  // ECMAScript's \s takes the no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateAutoFillManager::looksLikeCode(c.text), c.code) << c.text.toStdString();
  EXPECT_TRUE(TemplateAutoFillManager::looksLikeError(S("Stack Trace follows")));
  EXPECT_FALSE(TemplateAutoFillManager::looksLikeError(S("all good")));
}

TEST(TemplateAutoFill, OneTapRuleCountsAndLabels) {
  const auto& docSummary = builtIn("document_summary");
  EXPECT_TRUE(TemplateAutoFillManager::canOneClickApply(docSummary, {}));
  EXPECT_EQ(TemplateManager::fillTemplate(docSummary.templateText, {}).right(7), S("{focus}"));
  const auto& explain = builtIn("explain_code");
  const TemplateValues both{{S("language"), S("C")}, {S("code"), S("x")}};
  EXPECT_TRUE(TemplateAutoFillManager::canOneClickApply(explain, both));
  EXPECT_FALSE(TemplateAutoFillManager::canOneClickApply(explain, {{S("code"), S("x")}}));
  EXPECT_EQ(TemplateAutoFillManager::getUnfilledCount(explain, {{S("code"), S("x")}}), 1);
  const auto& translate = builtIn("translate");
  EXPECT_FALSE(TemplateAutoFillManager::canOneClickApply(
      translate, {{S("from_lang"), S("a")}, {S("to_lang"), S("b")}, {S("text"), S("c")}}));
  EXPECT_EQ(TemplateAutoFillManager::getUnfilledCount(builtIn("brainstorm"), {}), 2);  // constraints is optional
  EXPECT_FALSE(TemplateAutoFillManager::canOneClickApply(custom("none"), {}));
  PromptTemplate plain = custom("plain");
  plain.variables.clear();
  EXPECT_TRUE(TemplateAutoFillManager::canOneClickApply(plain, {}));

  EXPECT_EQ(TemplateAutoFillManager::getAutoFillSource(S("topic"), true, true), S("from attachment"));
  EXPECT_EQ(TemplateAutoFillManager::getAutoFillSource(S("input"), false, true), S("from clipboard"));
  EXPECT_EQ(TemplateAutoFillManager::getAutoFillSource(S("Tone"), false), S("remembered"));
  EXPECT_EQ(TemplateAutoFillManager::getAutoFillSource(S("date"), true), S("current date"));
  EXPECT_EQ(TemplateAutoFillManager::getAutoFillSource(S("input"), false), S("auto-filled"));
}

TEST(TemplateAutoFill, ClipboardReadsPlainText) {
  QGuiApplication::clipboard()->setText(S("copied"));
  EXPECT_EQ(TemplateAutoFillManager::getClipboardContent(), std::optional<QString>(S("copied")));
}
