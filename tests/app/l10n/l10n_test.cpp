/*
 * Tests the message catalogues, the classes generated from them, the Python scripts that build and
 * guard them, and the choice of language at run time. The helpers at the top read the English
 * texts once and make sample arguments; the per-language tests then render a message through
 * parseMessage and renderMessage and compare it with what the generated class returns. Two tests
 * run a script with QProcess on a small tree in a temporary folder and judge it by exit code and
 * output. Key counts, many texts and the locale tables are written out, so changing one of them in
 * the product means changing it here too.
 */
#include "catalogue_check.h"

#include "common/temp_home.h"

#include "l10n/gen/app_localizations.h"
#include "l10n/gen/app_localizations_keys.h"
#include "l10n/locale_resolution.h"
#include "l10n/message_select.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace corvelle::app {
namespace {

using test::catalogueProblems;
using test::parseMessage;
using test::readCatalogue;
using test::renderMessage;

// The folder is a string literal supplied by the build. The code goes into the name unchanged, so
// "pt" gives app_pt.arb.
QString cataloguePath(const QString& code) {
  return QDir(QStringLiteral(CORVELLE_L10N_CATALOGUE_DIR)).filePath(QStringLiteral("app_%1.arb").arg(code));
}

const nlohmann::ordered_json& english() {
  // Read once, on first use, and shared by reference from then on. The English file has to be
  // readable, because the optional is dereferenced at once. Its "@" metadata entries are kept, and
  // intPlaceholders depends on that.
  static const nlohmann::ordered_json en = *readCatalogue(cataloguePath(QStringLiteral("en")));
  return en;
}

// The English-only texts of the feature areas (catalogue/en/<area>.arb), merged.
const nlohmann::ordered_json& fragments() {
  static const nlohmann::ordered_json merged = [] {
    // Starts as an empty object, so a catalogue without fragments still gives an object and not
    // null.
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    const QDir dir(QDir(QStringLiteral(CORVELLE_L10N_CATALOGUE_DIR)).filePath(QStringLiteral("en")));
    // Sorting by name fixes the order of the merge. If two fragments held the same key, the later
    // file's text would win here; the generator test below shows that the build refuses a key
    // defined twice.
    for (const QString& name : dir.entryList({QStringLiteral("*.arb")}, QDir::Files, QDir::Name)) {
      const auto file = readCatalogue(dir.filePath(name));
      // A fragment that cannot be read or parsed is passed over without a word here.
      // EveryLanguageTranslatesTheScreensAreas asserts that each English fragment is a JSON
      // object, so such a file is still noticed.
      if (!file || !file->is_object()) continue;
      for (const auto& [key, value] : file->items())
        if (key[0] != '@') all[key] = value;
    }
    return all;
  }();
  return merged;
}

// One language's translations of the feature areas (catalogue/<code>/<area>.arb), merged.
nlohmann::ordered_json languageFragments(const QString& code) {
  // Built afresh on each call and returned by value, so callers may add to it. A language without
  // a folder of its own gives an empty object, since the directory listing is then empty.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  const QDir dir(QDir(QStringLiteral(CORVELLE_L10N_CATALOGUE_DIR)).filePath(code));
  for (const QString& name : dir.entryList({QStringLiteral("*.arb")}, QDir::Files, QDir::Name)) {
    const auto file = readCatalogue(dir.filePath(name));
    if (!file || !file->is_object()) continue;
    for (const auto& [key, value] : file->items())
      if (key[0] != '@') all[key] = value;
  }
  return all;
}

// Argument values that cannot be mistaken for catalogue text: each placeholder gets its name
// in brackets, int placeholders a number of their own.
// The placeholders the English texts declare as int, as "key/name".
const std::set<std::string>& intPlaceholders() {
  static const std::set<std::string> ints = [] {
    std::set<std::string> found;
    // Adds the int placeholders of one file. An entry "@k" whose placeholders hold "size" with
    // type "int" is stored as "k/size", the form that sampleArguments looks up.
    auto collect = [&](const nlohmann::ordered_json& file) {
      for (const auto& [key, value] : file.items()) {
        // The length test comes first because key[1] is read next. Entries with "@@", such as
        // "@@locale", describe the whole file and have no placeholders to collect.
        if (key.size() < 2 || key[0] != '@' || key[1] == '@' || !value.contains("placeholders")) continue;
        for (const auto& [name, spec] : value["placeholders"].items())
          if (spec.is_object() && spec.value("type", std::string()) == "int") found.insert(key.substr(1) + '/' + name);
      }
    };
    // The main file's metadata is still in english(), but fragments() drops every "@" entry, so
    // the fragment files are read again below to get theirs.
    collect(english());
    const QDir dir(QDir(QStringLiteral(CORVELLE_L10N_CATALOGUE_DIR)).filePath(QStringLiteral("en")));
    for (const QString& name : dir.entryList({QStringLiteral("*.arb")}, QDir::Files, QDir::Name))
      if (const auto file = readCatalogue(dir.filePath(name)); file && file->is_object()) collect(*file);
    return found;
  }();
  return ints;
}

// Gives the same values in two forms: a list in placeholder order for the generated method, and a
// map by name, filled through values, for renderMessage. Both sides of a comparison thus start
// from the same data. The pointer must not be null.
QStringList sampleArguments(const AppLocalizationsKey& key, QMap<QString, QString>* values) {
  QStringList args;
  // Counts up for each int, so two ints in one message get different values and a swap shows. For
  // placeholders family, count and totalCount the arguments are the bracketed name, 7 and 8.
  int number = 7;
  for (const QString& name : key.placeholders) {
    // An int is known by its name, either "count" or an ending in "Count", or by the type declared
    // in the English metadata. The key name is part of the lookup, so the same placeholder name
    // may be an int in one message and text in another.
    const bool isInt = name == u"count" || name.endsWith(QStringLiteral("Count")) ||
                       intPlaceholders().count(std::string(key.name) + '/' + name.toStdString());
    const QString value = isInt ? QString::number(number++) : QStringLiteral("\u27e6%1\u27e7").arg(name);
    args << value;
    values->insert(name, value);
  }
  return args;
}

// ---- every catalogue file ---------------------------------------------------------------------

class CatalogueFile : public ::testing::TestWithParam<const char*> {};

// Checks one language in two steps: its main file against the English one, then each generated
// method against an independent rendering of the text it should have been built from. Comparing
// through a second parser means that an error in the generator's reading of a message is not
// repeated in the expected value.
TEST_P(CatalogueFile, HasEveryKeyWithTheEnglishPlaceholdersAndTheGeneratedClassSaysTheSame) {
  const QString code = QString::fromLatin1(GetParam());
  const auto file = readCatalogue(cataloguePath(code));
  // An absent file only skips the test, while a file that is there but does not parse comes back
  // as null and fails on the next check.
  if (!file) GTEST_SKIP() << "no catalogue file for " << GetParam() << " yet: the build uses the English texts";
  ASSERT_FALSE(file->is_null()) << "not valid JSON";

  const QStringList problems = catalogueProblems(english(), *file, code);
  EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();

  // The class compiled from the file returns exactly the file's texts.
  const auto texts = lookupAppLocalizations(QLocale(code));
  // Stops here if the lookup gave another language's class, because every comparison below would
  // then be made against the wrong texts.
  ASSERT_EQ(texts->localeName(), code);
  // For English this stays empty: the folder named "en" holds the English fragments themselves,
  // which are reached through fragments() instead.
  const auto translatedAreas = code == u"en" ? nlohmann::ordered_json::object() : languageFragments(code);
  // A key's text is looked for in the language's main file, then in its translated areas, then in
  // the English fragments, and the first that has it supplies the expected text.
  for (const auto& key : appLocalizationsKeys()) {
    SCOPED_TRACE(key.name);
    // A key the language has no text for yet is an area's English-only text.
    const auto& source = file->contains(key.name)             ? *file
                         : translatedAreas.contains(key.name) ? translatedAreas
                                                              : fragments();
    ASSERT_TRUE(source.contains(key.name)) << "neither the file nor a fragment has the key";
    const auto message = parseMessage(QString::fromStdString(source[key.name].get<std::string>()));
    ASSERT_TRUE(message.error.isEmpty()) << message.error.toStdString();
    QMap<QString, QString> values;
    const QStringList args = sampleArguments(key, &values);
    // A message whose only placeholder is "reason" is called with several codes instead of the
    // bracketed sample, which names no case. The list holds plain case names, a qualified one and
    // an unknown one, so the generated choice and renderMessage are compared on each kind.
    if (key.placeholders == QStringList{QStringLiteral("reason")}) {
      for (const char* reason : {"url", "host", "timeout", "ratelimit", "other", "Reason.timeout", "nothing"}) {
        values[QStringLiteral("reason")] = QString::fromLatin1(reason);
        EXPECT_EQ(key.call(*texts, {QString::fromLatin1(reason)}), renderMessage(message, values)) << reason;
      }
      // The checks below expect an argument to be visible in the text, which does not hold for a
      // value that only picks a case.
      continue;
    }
    const QString text = key.call(*texts, args);
    // Checked apart from the comparison below, since two empty texts would be equal.
    EXPECT_FALSE(text.trimmed().isEmpty());
    EXPECT_EQ(text, renderMessage(message, values));
    // A select's value picks a case and is not shown; every other argument shows once.
    QStringList selects;
    for (const auto& part : message.parts)
      if (part.kind == test::MessagePart::Select) selects << part.text;
    for (const QString& name : key.placeholders) {
      if (!selects.contains(name)) {
        // Catches an argument that was dropped or inserted twice. An int is shown as bare digits,
        // so a text that itself contains a 7 would make the first int count twice and fail here.
        EXPECT_EQ(text.count(values[name]), 1) << name.toStdString();
      }
    }
  }
}

// The code becomes the end of the test's name. Such names may hold only letters, digits and
// underscores, so a code with a hyphen would have to be converted in this function.
INSTANTIATE_TEST_SUITE_P(AllLanguages, CatalogueFile, ::testing::ValuesIn(kAppLocalizationsCodes),
                         [](const auto& info) { return std::string(info.param); });

// The screens' areas that speak every language: each language has its own file for each of
// them, sound against the English fragment, and not a copy of the English texts.
TEST(CatalogueAreas, EveryLanguageTranslatesTheScreensAreas) {
  const QDir root(QStringLiteral(CORVELLE_L10N_CATALOGUE_DIR));
  // Every fragment of the English catalogue, so a new area cannot be left out of the check.
  const QStringList areas = QDir(root.filePath(QStringLiteral("en"))).entryList({QStringLiteral("*.arb")}, QDir::Files);
  // With a wrong or empty folder the loop would run zero times and the test would pass without
  // checking a thing.
  ASSERT_FALSE(areas.isEmpty());
  for (const QString& name : areas) {
    const std::string area = name.toStdString();
    const auto en = readCatalogue(root.filePath(QStringLiteral("en/") + name));
    ASSERT_TRUE(en && en->is_object()) << area;
    for (const char* code : kAppLocalizationsCodes) {
      // English is the measure itself: its texts would all count as copies.
      if (std::string_view(code) == "en") continue;
      SCOPED_TRACE(std::string(code) + "/" + area);
      const auto file = readCatalogue(root.filePath(QString::fromLatin1(code) + u'/' + name));
      // An ASSERT leaves the whole test, so after one absent file the remaining languages and
      // areas are not looked at in that run.
      ASSERT_TRUE(file && file->is_object()) << "no translation";
      // The fragment takes the place of the English catalogue here. Only the translated file has
      // its "@@locale" compared with the code, so the English fragment needs no such entry, but
      // each translated area file does.
      const QStringList problems = catalogueProblems(*en, *file, QString::fromLatin1(code));
      EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
      // These two counts feed the limit below: fewer than a quarter of an area's texts may equal
      // the English ones. With 8 keys one copy passes, as 4 is less than 8, while two copies give
      // 8 and fail.
      int keys = 0;
      int asEnglish = 0;
      for (const auto& [key, value] : en->items()) {
        if (key[0] == '@') continue;
        ++keys;
        // The presence test has to come first, because reading an absent key from a const JSON
        // object is not allowed.
        if (file->contains(key) && (*file)[key] == value) ++asEnglish;
      }
      // Names such as "Chat" or "PDF File" may stay; most of an area may not. An area of one
      // text (a unit such as "{size} MB") is judged by the script check below.
      if (keys > 1) EXPECT_LT(asEnglish * 4, keys) << asEnglish << " of " << keys << " texts are the English ones";
    }
  }
}

// In a language written in another script, an English text left as it is stands out on every
// screen: only names, addresses and code may stay in Latin letters.
TEST(CatalogueAreas, LanguagesInOtherScriptsKeepNoEnglishTextButNames) {
  // Names and code stay as they are; units and short terms ("GPU", "Top P", "URL") have no
  // English word of four letters and pass anyway.
  static const std::set<std::string> names = {"appTitle",
                                              "noSelectedModel",
                                              "settingsVersion",
                                              "wikiTitle",
                                              "toolsCatalogueFamilyWiki",
                                              "mcpInfoTitle",
                                              "mcpFieldCommandHint",
                                              "mcpFieldUrlHint",
                                              "serversTopPValue",
                                              "localLlmFlashAttention",
                                              "localApiCodePython",
                                              "columnVideoUrlLabel",
                                              "serversModelfile",
                                              "onboardingToursGuideRidazUzodaTitle"};
  // Date patterns: their letters are format codes.
  static const std::set<std::string> patterns = {"polishWikiDateOtherYear"};
  // Placeholder names are English words too, so "{modelName}" is cut out before words are looked
  // for. The pattern takes only a bare name between braces; a select is left in the text.
  const QRegularExpression placeholder(QStringLiteral("\\{\\w+\\}"));
  // Matches a run of Latin letters with at least one small letter in it. "JSON" therefore never
  // counts, however long it is, and "Top" is found but is shorter than the four letters asked for
  // below; "Open" is long enough and counts.
  const QRegularExpression englishWord(QStringLiteral("[A-Za-z]*[a-z][A-Za-z]*"));
  // Takes its text by value because it edits it.
  auto hasEnglishWord = [&](QString text) {
    text.remove(placeholder);
    for (auto it = englishWord.globalMatch(text); it.hasNext();)
      if (it.next().capturedLength() >= 4) return true;
    return false;
  };
  // Listed by hand, so a new language written in another script is covered only once it is added
  // here.
  for (const char* code : {"ar", "fa", "ur", "ja", "zh", "ko", "ru", "hi", "bn"}) {
    SCOPED_TRACE(code);
    const auto file = readCatalogue(cataloguePath(QString::fromLatin1(code)));
    ASSERT_TRUE(file && file->is_object());
    auto texts = languageFragments(QString::fromLatin1(code));
    // The main file is laid over the area texts, so its text wins for a key found in both. Its "@"
    // entries come along as well and are passed over in the loop below.
    for (const auto& [key, value] : file->items()) texts[key] = value;
    for (const auto& [key, value] : texts.items()) {
      if (key[0] == '@' || names.count(key) || patterns.count(key) || !value.is_string()) continue;
      const auto& source = english().contains(key) ? english() : fragments();
      // Only texts identical to the English ones go on to the word check. A real translation may
      // therefore contain Latin words, such as a product name, without failing.
      if (!source.contains(key) || source[key] != value) continue;
      EXPECT_FALSE(hasEnglishWord(QString::fromStdString(value.get<std::string>())))
          << key << " is the English text: " << value.get<std::string>();
    }
  }
}

// The delete question tells how to stop it: in every language it names the switch and the
// settings page that hold it, as that page shows them.
TEST(Catalogue, TheDeleteQuestionNamesTheSwitchThatStopsIt) {
  for (const char* code : kAppLocalizationsCodes) {
    SCOPED_TRACE(code);
    const auto texts = lookupAppLocalizations(QLocale(QString::fromLatin1(code)));
    // The labels must occur in the question letter for letter. A translation that inflects one of
    // them or changes its capitals fails, even if a reader would still understand it.
    const QString question = texts->deleteDialogDescription();
    EXPECT_TRUE(question.contains(texts->settingsAskBeforeDeletion())) << question.toStdString();
    EXPECT_TRUE(question.contains(texts->settingsTitleBehavior())) << question.toStdString();
  }
}

TEST(CatalogueCheck, RejectsAMissingKeyAPlaceholderMismatchAndASelectWithoutOther) {
  // A copy, because english() hands out one shared object that the other tests read.
  auto broken = english();
  broken["@@locale"] = "xx";
  // Drops the metadata but keeps "@@locale", so what is left looks like a translation file.
  // erase() returns the entry after the removed one, so the iterator is advanced only when nothing
  // was erased.
  for (auto it = broken.begin(); it != broken.end();) {
    if (it.key()[0] == '@' && it.key() != "@@locale")
      it = broken.erase(it);
    else
      ++it;
  }
  // From here on each line damages one key in its own way, and the list of expected problems below
  // names each damage. The select is wrong twice over: it has a case "proxy" that English lacks,
  // and it has no "other".
  broken.erase("tip3");
  broken["wikiSaved"] = "Gespeichert: {file}";
  broken["localModelsDeleteModelBody"] = "Delete {modelName}?";
  broken["settingsHostInvalid"] = "Issue: {reason, select, url{Invalid URL} proxy{Proxy} timeout{Slow}}";
  broken["optionNewChat"] = "";
  // The text ends inside a placeholder. Only the start of the message is compared below, so the
  // parser's own wording may change without breaking this test.
  broken["tooltipSend"] = "Send {";

  const QString problems = catalogueProblems(english(), broken, QStringLiteral("xx")).join(u'\n');
  // Matched as parts of the joined list, so further problems and their order do not matter.
  for (const char* expected : {"missing key tip3", "wikiSaved: placeholders file, English has fileName",
                               "localModelsDeleteModelBody: placeholders modelName, English has modelName,size",
                               "select case not in English: proxy", "settingsHostInvalid: select without \"other\"",
                               "optionNewChat: empty text", "tooltipSend: "})
    EXPECT_TRUE(problems.contains(QString::fromLatin1(expected))) << expected << "\n" << problems.toStdString();

  // The opposite case: measured against itself, the English catalogue has no problems. This would
  // fail if the checks above complained about sound texts too.
  EXPECT_TRUE(catalogueProblems(english(), english(), QStringLiteral("en")).isEmpty());
}

// The generator on a small catalogue: an area's fragment joins in English for every language
// until the language translates the whole area; a key that two files define, a translation
// that lacks a key or changes a placeholder, and a translation of no area stop the build.
TEST(CatalogueGenerator, FragmentsJoinInEnglishUntilTranslatedAndBadFilesStopTheBuild) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Makes the folder first, because QFile does not create one. The file object goes out of scope
  // at the end of the lambda, which closes the file and puts the text on disk before the generator
  // runs. A failed ASSERT in here leaves only the lambda, not the test.
  const auto write = [&](const QString& name, const QByteArray& text) {
    QDir().mkpath(QFileInfo(dir.filePath(name)).path());
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  // The smallest useful catalogue: one key in both main files and one area that exists in English
  // only, which makes the German class fall back for toolsRun.
  write(QStringLiteral("app_en.arb"), R"({"@@locale": "en", "hello": "Hello"})");
  write(QStringLiteral("app_de.arb"), R"({"@@locale": "de", "hello": "Hallo"})");
  write(QStringLiteral("en/tools.arb"), R"({"toolsRun": "Run {name}", "@toolsRun": {"placeholders": {"name": {}}}})");
  // Succeeds only when the process ended normally with exit code 0. Its two output streams are
  // merged, so an error text is found whichever of them the script writes it to.
  const auto generate = [&](QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        QStringLiteral(CORVELLE_PYTHON3),
        {QStringLiteral(CORVELLE_L10N_GENERATOR), QStringLiteral("--catalogue"), dir.path(), QStringLiteral("--out"),
         dir.filePath(QStringLiteral("out")), QStringLiteral("--codes"), QStringLiteral("en,de")});
    EXPECT_TRUE(process.waitForFinished(60000));
    *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  };
  QString output;
  ASSERT_TRUE(generate(&output)) << output.toStdString();
  QFile german(dir.filePath(QStringLiteral("out/l10n/gen/app_localizations_de.cpp")));
  ASSERT_TRUE(german.open(QIODevice::ReadOnly));
  const QByteArray source = german.readAll();
  // Three things about the German class: it has the German text from its own file, it has a method
  // for the untranslated area with a parameter for the placeholder, and that method uses the
  // English piece "Run ". The piece ends at the blank because the placeholder splits the text.
  EXPECT_TRUE(source.contains("\"Hallo\"")) << source.constData();
  EXPECT_TRUE(source.contains("AppLocalizationsDe::toolsRun(const QString& name)")) << source.constData();
  EXPECT_TRUE(source.contains("\"Run \"")) << source.constData();

  // Reads the file anew on each call, since a later run of the generator writes it again. A file
  // that cannot be opened gives empty bytes, which makes the positive check below fail.
  const auto germanSource = [&] {
    QFile file(dir.filePath(QStringLiteral("out/l10n/gen/app_localizations_de.cpp")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  write(QStringLiteral("de/tools.arb"), R"({"@@locale": "de", "toolsRun": "{name} ausf\u00fchren"})");
  ASSERT_TRUE(generate(&output)) << output.toStdString();
  EXPECT_TRUE(germanSource().contains("\" ausf")) << germanSource().constData();
  EXPECT_FALSE(germanSource().contains("\"Run \"")) << germanSource().constData();

  // Each row is a single bad file and a part of the complaint it must cause: a key left out, a
  // placeholder renamed, a locale that does not fit the folder, and a translation of an area that
  // English does not have.
  const struct {
    const char* file;
    const char* text;
    const char* problem;
  } bad[] = {
      {"de/tools.arb", R"({"@@locale": "de"})", "missing keys: toolsRun"},
      {"de/tools.arb", R"({"@@locale": "de", "toolsRun": "{werkzeug} ausf\u00fchren"})", "placeholders"},
      {"de/tools.arb", R"({"@@locale": "fr", "toolsRun": "{name}"})", "@@locale"},
      {"de/other.arb", R"({"@@locale": "de", "x": "y"})", "there is no English fragment other.arb"},
  };
  for (const auto& c : bad) {
    const QString saved = dir.filePath(QString::fromLatin1(c.file));
    // The first pass overwrites the valid German tools.arb written above, so from here on that
    // translation is gone.
    write(QString::fromLatin1(c.file), c.text);
    EXPECT_FALSE(generate(&output)) << c.file << " " << c.text;
    EXPECT_TRUE(output.contains(QString::fromLatin1(c.problem))) << c.problem << "\n" << output.toStdString();
    // Removes the bad file again, so that each run fails because of its own row and not because of
    // an earlier one.
    QFile::remove(saved);
  }

  // No bad file is left at this point, so the failure can only come from this fragment, whose key
  // "hello" the main English file already has.
  write(QStringLiteral("en/more.arb"), R"({"hello": "Hi"})");
  EXPECT_FALSE(generate(&output));
  EXPECT_TRUE(output.contains(QStringLiteral("key hello is already defined in app_en.arb"))) << output.toStdString();
}

TEST(CatalogueCheck, ApostrophesAndQuotedBracesFollowTheMessageSyntax) {
  // Holds the three uses of an apostrophe. Before a letter it stands for itself, as in "it'll";
  // doubled it gives one, so the model name ends up between single quotes; before a brace it opens
  // a quotation, so {literal} is text and not a placeholder.
  const auto message = parseMessage(QStringLiteral("it'll load ''{modelName}'' or '{literal}' now"));
  ASSERT_TRUE(message.error.isEmpty());
  EXPECT_EQ(renderMessage(message, {{QStringLiteral("modelName"), QStringLiteral("M")}}),
            QStringLiteral("it'll load 'M' or {literal} now"));
}

TEST(Catalogue, HasTheKeysOfTheEnglishFileAndTheirArgumentCounts) {
  // Counts the main English file's keys, those without placeholders as plain and those with at
  // least one as built. Keys found only in the areas go into areaKeys instead and do not change
  // either number.
  int plain = 0;
  int built = 0;
  std::set<std::string> areaKeys;
  for (const auto& key : appLocalizationsKeys()) {
    if (english().contains(key.name))
      (key.placeholders.isEmpty() ? plain : built)++;
    else
      areaKeys.insert(key.name);
  }
  // Exact on purpose: adding or removing a key in the main English file, or giving a plain text
  // its first placeholder, means adjusting these two numbers, which add up to 393.
  EXPECT_EQ(plain, 367);
  EXPECT_EQ(built, 26);
  // Every other key is one area's English-only text, and every such text became a key.
  std::set<std::string> fragmentKeys;
  for (const auto& [key, value] : fragments().items()) fragmentKeys.insert(key);
  // Being equal as sets, neither side may have a key of its own: a generated key without a text
  // fails just as a fragment text without a generated key does.
  EXPECT_EQ(areaKeys, fragmentKeys);
  const auto en = lookupAppLocalizations(QLocale(QStringLiteral("en")));
  EXPECT_EQ(en->appTitle(), QStringLiteral("Corvelle"));
  EXPECT_EQ(en->replyToModel(QStringLiteral("llama3")), QStringLiteral("Reply to llama3\u2026"));
  // The typed methods are called directly here, counts as ints, while the tests over all keys pass
  // their arguments as strings through key.call.
  EXPECT_EQ(en->toolsFamilySummary(QStringLiteral("Web"), 3, 5), QStringLiteral("Web \u00b7 3 of 5 on"));
  EXPECT_EQ(en->settingsKeepModelLoadedSet(QStringLiteral("1")), QStringLiteral("Keep model loaded for 1 minutes"));
  EXPECT_EQ(en->notesLoadError(QVariant(QStringLiteral("disk full"))),
            QStringLiteral("Could not read your notes.\ndisk full"));
  // Only the beginning is compared, so the rest of this text can be reworded freely.
  EXPECT_TRUE(en->modelDialogAddAssuranceDescription(QStringLiteral("qwen"))
                  .startsWith(QStringLiteral("Pressing 'Add' will download the model 'qwen' directly from")));
  EXPECT_EQ(en->wikiPageNotWritten(QStringLiteral("Schema")), QStringLiteral("\"Schema\" has not been written yet"));
}

// ---- the literal check ------------------------------------------------------------------------

// scripts/check-literals on a small tree: a sentence and a button word in a screen, or in a
// logic file that takes catalogue texts, fail it; names, logs, style sheets, comments and other
// logic files do not; an allow-list entry lets one pass.
TEST(LiteralCheck, FailsOnATextForAPersonInAScreenUntilItIsAllowed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir root(dir.path());
  // Creates the folders up front, since the write helper below makes none. The folder app/demo
  // comes into being as the parent of app/demo/ui.
  ASSERT_TRUE(root.mkpath(QStringLiteral("app/demo/ui")) && root.mkpath(QStringLiteral("scripts")));
  auto write = [&](const QString& path, const QByteArray& text) {
    QFile f(root.filePath(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  write(QStringLiteral("app/demo/ui/page.cpp"),
        "// Some words in a comment\n"
        "void f() {\n"
        "  auto* l = new QLabel(QStringLiteral(\"Save your work\"), this);\n"
        "  l->setObjectName(QStringLiteral(\"save button\"));\n"
        "  platform::detach(save(),\n"
        "                   \"save work\");\n"
        "  b->setText(QStringLiteral(\"Open\"));\n"
        "  s->setStyleSheet(QStringLiteral(\"QLabel { color: red; }\"));\n"
        "  id = QStringLiteral(\"saveButton\");\n"
        "  b->setToolTip(QStringLiteral(R\"(Keep \"both\" copies)\"));\n"
        "  sql = R\"x(SELECT name // from)x\";\n"
        "}\n");
  // The counterpart to notice.cpp below: it lies outside a ui folder and does not use the
  // catalogue, so its sentence must not be reported.
  write(QStringLiteral("app/demo/logic.cpp"), "QString t() { return QStringLiteral(\"Not a screen\"); }\n");
  // A logic file that takes texts from the catalogue speaks to a person: it is read too.
  write(QStringLiteral("app/demo/notice.cpp"),
        "QString n() { return AppLocalizations::current().hello() + QStringLiteral(\"Left in English\"); }\n");
  // Returns only what the script writes to standard output; the exit code goes out through the
  // pointer, which is set on every call.
  auto run = [&](int* code) {
    QProcess p;
    p.start(QStringLiteral(CORVELLE_PYTHON3),
            {QStringLiteral(CORVELLE_CHECK_LITERALS), QStringLiteral("--root"), root.path()});
    EXPECT_TRUE(p.waitForFinished(60000));
    *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
  };
  int code = 0;
  QString out = run(&code);
  // Python also exits with 1 when a script dies of an uncaught exception, so this code alone
  // proves little. The checks of the output below show that the texts were really found.
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.contains(QStringLiteral("app/demo/ui/page.cpp:3: \"Save your work\""))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("page.cpp:7: \"Open\""))) << out.toStdString();
  // A raw string literal is read as any other.
  EXPECT_TRUE(out.contains(QStringLiteral("page.cpp:10: \"Keep \"both\" copies\""))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("app/demo/notice.cpp:1: \"Left in English\""))) << out.toStdString();
  // These words must not occur anywhere in the output, so they also must not turn up in a path or
  // a summary line. They stand for a comment, an object name, an argument on a continued line, a
  // style sheet, an identifier and the plain logic file.
  for (const char* quiet : {"comment", "save button", "save work", "color", "saveButton", "Not a screen"})
    EXPECT_FALSE(out.contains(QString::fromLatin1(quiet))) << quiet;

  // An entry is a path, a tab and the text, with "*" in place of the path in the entries that name
  // no file. The text is given without its C++ quoting, so the inner quotes of the raw tooltip
  // appear as they are.
  write(QStringLiteral("scripts/literals-allow.txt"),
        "# allowed\napp/demo/ui/page.cpp\tSave your work\n*\tOpen\n*\tKeep \"both\" copies\n*\tSELECT name // from\n"
        "app/demo/notice.cpp\tLeft in English\n");
  // The sources are the same as before. Exit code 0 therefore means that every text reported in
  // the first run is covered by an entry, so a single one left out would keep this test failing.
  out = run(&code);
  EXPECT_EQ(code, 0) << out.toStdString();
}

// ---- the select rule --------------------------------------------------------------------------

TEST(SelectRule, PicksTheNamedCaseThenTheLastPartOfAQualifiedCodeThenOther) {
  const auto en = lookupAppLocalizations(QLocale(QStringLiteral("en")));
  // Read from top to bottom, the rows follow the rule. "timeout" names a case itself;
  // "ReplyError.timeout" does not, but the part after its last dot does; "connectionError" has no
  // dot and no case, so it gets "other". The empty code and "a.b.", whose last part is empty, end
  // there as well.
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"timeout", "Issue: Request Failed. Server issues"},
      {"ReplyError.timeout", "Issue: Request Failed. Server issues"},
      {"host", "Issue: Invalid Host"},
      {"url", "Issue: Invalid URL"},
      {"ratelimit", "Issue: Too many requests"},
      {"other", "Issue: Request Failed"},
      {"connectionError", "Issue: Request Failed"},
      {"", "Issue: Request Failed"},
      {"a.b.", "Issue: Request Failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(en->settingsHostInvalid(QString::fromLatin1(c.code)), QString::fromLatin1(c.text)) << c.code;
}

// ---- locale resolution ------------------------------------------------------------------------

TEST(LocaleResolution, ForcedLanguageThenTheSystemsFirstSupportedLocaleThenEnglish) {
  // Rows with no forced language show the system list being searched in order: Hebrew is passed
  // over for German, and with nothing usable left the result is en_US. The old code "in" comes out
  // as Indonesian. An unknown code, an empty one and "FR" in capitals are all treated as if no
  // language were forced.
  const struct {
    const char* forced;  // nullptr: app_locale unset
    QStringList system;
    // Includes the region, which a forced code does not carry: "fr" becomes fr_FR even when the
    // system is German, and "ar" becomes ar_EG.
    const char* locale;  // QLocale::name() of the result
    // The class found for that locale goes by language alone, so pt_BR is served by "pt" and zh_TW
    // by "zh".
    const char* classCode;
  } cases[] = {
      {nullptr, {QStringLiteral("pt-BR")}, "pt_BR", "pt"},
      {nullptr, {QStringLiteral("es-MX")}, "es_MX", "es"},
      {nullptr, {QStringLiteral("zh-Hant-TW")}, "zh_TW", "zh"},
      {nullptr, {QStringLiteral("in-ID")}, "id_ID", "id"},
      {nullptr, {QStringLiteral("in")}, "id_ID", "id"},
      {nullptr, {QStringLiteral("he-IL"), QStringLiteral("de-DE")}, "de_DE", "de"},
      {nullptr, {QStringLiteral("he-IL")}, "en_US", "en"},
      {nullptr, {}, "en_US", "en"},
      {"fr", {QStringLiteral("de-DE")}, "fr_FR", "fr"},
      {"xx", {QStringLiteral("de-DE")}, "de_DE", "de"},
      {"", {QStringLiteral("de-DE")}, "de_DE", "de"},
      {"FR", {QStringLiteral("ja-JP")}, "ja_JP", "ja"},
      {"ar", {}, "ar_EG", "ar"},
  };
  // Set up before the preferences are used, so the values written below are made while the
  // temporary home is in place.
  test::TempHome home;
  auto& prefs = platform::Preferences::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced ? c.forced : "(unset)");
    SCOPED_TRACE(c.system.join(u' ').toStdString());
    // Both branches are needed: a language stored in one pass would still be there in the next,
    // and an unset preference is a different case from the stored empty string in the table.
    if (c.forced)
      prefs.setString(QStringLiteral("app_locale"), QString::fromLatin1(c.forced));
    else
      prefs.remove(QStringLiteral("app_locale"));
    const QLocale locale = resolveAppLocale(appLocaleOverride(&prefs), c.system);
    EXPECT_EQ(locale.name(), QString::fromLatin1(c.locale));
    EXPECT_EQ(lookupAppLocalizations(locale)->localeName(), QString::fromLatin1(c.classCode));
  }
  // Without a preferences object there is no override, so the caller falls back to the system's
  // languages.
  EXPECT_EQ(appLocaleOverride(nullptr), std::nullopt);
}

TEST(LocaleResolution, TheDelegateServesExactlyTheEighteenLanguages) {
  const AppLocalizationsDelegate delegate;
  for (const QString& code : supportedLanguageCodes()) {
    EXPECT_TRUE(delegate.isSupported(QLocale(code))) << code.toStdString();
    // Loading goes through the delegate and must give the class of exactly this code, so a
    // supported language that fell back to another class would fail.
    EXPECT_EQ(delegate.load(QLocale(code))->localeName(), code);
  }
  // Adding a language changes this number. English has to stay first in the list, whatever the
  // order of the others.
  EXPECT_EQ(supportedLanguageCodes().size(), 18);
  EXPECT_EQ(supportedLanguageCodes().first(), QStringLiteral("en"));
  // An unsupported language without and with a region, and "C", the neutral locale of Qt. None of
  // them may quietly turn into English at this level; falling back is the job of resolveAppLocale.
  for (const char* tag : {"he", "nl-NL", "C"}) {
    EXPECT_FALSE(delegate.isSupported(QLocale(QString::fromLatin1(tag)))) << tag;
    // Written as try and catch because the wording of the error is checked as well. The failure
    // after the call is reached only if nothing was thrown, and an exception of another type is
    // not caught here, so it fails the test too.
    try {
      lookupAppLocalizations(QLocale(QString::fromLatin1(tag)));
      ADD_FAILURE() << tag << " loaded";
    } catch (const LocalizationError& e) {
      EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
          QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"")))
          << e.what();
    }
  }
}

// ---- built texts of each language -------------------------------------------------------------

struct BuiltText {
  const char* code;
  // Has to equal a generated key's name, or the search in the test finds nothing.
  const char* key;
  // In the order of the key's placeholders, with counts written as strings, which is the form that
  // call() takes.
  QStringList args;
  const char16_t* expected;
};

class LanguageBuiltTexts : public ::testing::TestWithParam<BuiltText> {};

TEST_P(LanguageBuiltTexts, JoinPiecesAndArgumentsInTheLanguagesOrder) {
  const BuiltText& row = GetParam();
  // The same leniency as in the test of whole files: a language without a file is skipped, since
  // its class would give English texts.
  if (!QFile::exists(cataloguePath(QString::fromLatin1(row.code))))
    GTEST_SKIP() << "no catalogue file for " << row.code << " yet";
  const auto texts = lookupAppLocalizations(QLocale(QString::fromLatin1(row.code)));
  const auto& keys = appLocalizationsKeys();
  // Looks the method up by name, comparing characters, because the names are C strings and
  // comparing the pointers would say nothing about the text.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return qstrcmp(k.name, row.key) == 0; });
  // Stops before the iterator is used, so a misspelt key in the table fails with a message and not
  // with a crash.
  ASSERT_NE(key, keys.end());
  EXPECT_EQ(key->call(*texts, row.args), QString::fromUtf16(row.expected));
}

// Five rows for each language but English: one argument, three arguments, one in quotation marks,
// a select reached through a qualified code, and a select that falls back. The numbers 2 and 5
// differ so that word order shows: German has "2 von 5", while Hindi, Japanese and Turkish put the
// 5 first. Chinese uses "ratelimit" for its fallback row, as its text has no such case and gives
// the general one. Escapes hold the expected text, with the readable form beside them.
const BuiltText kBuiltTexts[] = {
    {"es", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"\u00BFA\u00F1adir M?"},  // ¿Añadir M?
    {"es",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 de 5 activas"},  // F · 2 de 5 activas
    {"es",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u00ABP\u00BB a\u00FAn no se ha escrito"},  // «P» aún no se ha escrito
    {"es",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Problema: Solicitud fallida. Problemas del servidor"},  // Problema: Solicitud fallida. Problemas del
                                                               // servidor
    {"es",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Problema: Solicitud fallida"},                                                // Problema: Solicitud fallida
    {"pt", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"Adicionar M?"},  // Adicionar M?
    {"pt",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 de 5 ativas"},  // F · 2 de 5 ativas
    {"pt",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" ainda n\u00E3o foi escrita"},  // "P" ainda não foi escrita
    {"pt",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Problema: Falha na solicita\u00E7\u00E3o. Problemas no servidor"},  // Problema: Falha na solicitação.
                                                                           // Problemas no servidor
    {"pt",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Problema: Falha na solicita\u00E7\u00E3o"},  // Problema: Falha na solicitação
    {"de", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"M hinzuf\u00FCgen?"},  // M hinzufügen?
    {"de",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 von 5 aktiv"},  // F · 2 von 5 aktiv
    {"de",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u201EP\u201C wurde noch nicht geschrieben"},  // „P“ wurde noch nicht geschrieben
    {"de",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Fehler: Request Fehlgeschlagen. Server Fehler"},  // Fehler: Request Fehlgeschlagen. Server Fehler
    {"de",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Fehler: Request Fehlgeschlagen"},                                            // Fehler: Request Fehlgeschlagen
    {"fr", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"Ajouter M ?"},  // Ajouter M ?
    {"fr",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 sur 5 activ\u00E9s"},  // F · 2 sur 5 activés
    {"fr",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u00AB P \u00BB n\u2019a pas encore \u00E9t\u00E9 \u00E9crite"},  // « P » n’a pas encore été écrite
    {"fr",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Probl\u00E8me : \u00C9chec de la requ\u00EAte. Probl\u00E8mes du serveur"},  // Problème : Échec de la
                                                                                    // requête. Problèmes du serveur
    {"fr",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Probl\u00E8me : \u00C9chec de la requ\u00EAte"},                             // Problème : Échec de la requête
    {"it", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"Aggiungi M?"},  // Aggiungi M?
    {"it",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 di 5 attivi"},  // F · 2 di 5 attivi
    {"it",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u00ABP\u00BB non \u00E8 ancora stata scritta"},  // «P» non è ancora stata scritta
    {"it",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Problema: Richiesta fallita. Problema col server"},  // Problema: Richiesta fallita. Problema col server
    {"it",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Problema: Richiesta fallita"},  // Problema: Richiesta fallita
    {"ar",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"\u0647\u0644 \u062A\u0631\u064A\u062F \u0625\u0636\u0627\u0641\u0629 M\u061F"},  // هل تريد إضافة M؟
    {"ar",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 \u0645\u0646 5 \u0645\u0641\u0639\u0651\u0644\u0629"},  // F · 2 من 5 مفعّلة
    {"ar",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u0644\u0645 \u062A\u064F\u0643\u062A\u0628 \"P\" \u0628\u0639\u062F"},  // لم تُكتب "P" بعد
    {"ar",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u0645\u0634\u0643\u0644\u0629: \u0641\u0634\u0644 \u0627\u0644\u0637\u0644\u0628. "
     u"\u0645\u0634\u0643\u0644\u0627\u062A \u0641\u064A \u0627\u0644\u062E\u0627\u062F\u0645"},  // مشكلة: فشل
                                                                                                  // الطلب. مشكلات
                                                                                                  // في الخادم
    {"ar",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u0645\u0634\u0643\u0644\u0629: \u0641\u0634\u0644 \u0627\u0644\u0637\u0644\u0628"},  // مشكلة: فشل الطلب
    {"fa",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M \u0627\u0641\u0632\u0648\u062F\u0647 \u0634\u0648\u062F\u061F"},  // M افزوده شود؟
    {"fa",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 \u0627\u0632 5 \u0641\u0639\u0627\u0644"},  // F · 2 از 5 فعال
    {"fa",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u00ABP\u00BB \u0647\u0646\u0648\u0632 \u0646\u0648\u0634\u062A\u0647 \u0646\u0634\u062F\u0647 "
     u"\u0627\u0633\u062A"},  // «P» هنوز نوشته نشده است
    {"fa",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u0645\u0634\u06A9\u0644: \u062F\u0631\u062E\u0648\u0627\u0633\u062A \u0646\u0627\u0645\u0648\u0641\u0642 "
     u"\u0628\u0648\u062F. \u0645\u0634\u06A9\u0644 \u0627\u0632 \u0633\u0631\u0648\u0631"},  // مشکل: درخواست ناموفق
                                                                                              // بود. مشکل از سرور
    {"fa",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u0645\u0634\u06A9\u0644: \u062F\u0631\u062E\u0648\u0627\u0633\u062A \u0646\u0627\u0645\u0648\u0641\u0642 "
     u"\u0628\u0648\u062F"},  // مشکل: درخواست ناموفق بود
    {"ur",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M \u0634\u0627\u0645\u0644 \u06A9\u0631\u06CC\u06BA\u061F"},  // M شامل کریں؟
    {"ur",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5 \u0645\u06CC\u06BA \u0633\u06D2 2 \u0641\u0639\u0627\u0644"},  // F · 5 میں سے 2 فعال
    {"ur",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" \u0627\u0628\u06BE\u06CC \u0644\u06A9\u06BE\u0627 \u0646\u06C1\u06CC\u06BA \u06AF\u06CC\u0627"},  // "P"
                                                                                                               // ابھی
                                                                                                               // لکھا
                                                                                                               // نہیں
                                                                                                               // گیا
    {"ur",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u0645\u0633\u0626\u0644\u06C1: \u062F\u0631\u062E\u0648\u0627\u0633\u062A "
     u"\u0646\u0627\u06A9\u0627\u0645\u06D4 \u0633\u0631\u0648\u0631 \u06A9\u06D2 "
     u"\u0645\u0633\u0627\u0626\u0644"},  // مسئلہ: درخواست ناکام۔ سرور کے مسائل
    {"ur",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u0645\u0633\u0626\u0644\u06C1: \u062F\u0631\u062E\u0648\u0627\u0633\u062A "
     u"\u0646\u0627\u06A9\u0627\u0645"},  // مسئلہ: درخواست ناکام
    {"bn",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M \u09AF\u09CB\u0997 \u0995\u09B0\u09AC\u09C7\u09A8?"},  // M যোগ করবেন?
    {"bn",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5\u099F\u09BF\u09B0 \u09AE\u09A7\u09CD\u09AF\u09C7 2\u099F\u09BF \u099A\u09BE\u09B2\u09C1"},  // F ·
                                                                                                              // 5টির
                                                                                                              // মধ্যে
                                                                                                              // 2টি
                                                                                                              // চালু
    {"bn",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" \u098F\u0996\u09A8\u0993 \u09B2\u09C7\u0996\u09BE \u09B9\u09AF\u09BC\u09A8\u09BF"},  // "P" এখনও লেখা
                                                                                                  // হয়নি
    {"bn",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u09B8\u09AE\u09B8\u09CD\u09AF\u09BE: \u0985\u09A8\u09C1\u09B0\u09CB\u09A7 "
     u"\u09AC\u09CD\u09AF\u09B0\u09CD\u09A5\u0964 \u09B8\u09BE\u09B0\u09CD\u09AD\u09BE\u09B0\u09C7 "
     u"\u09B8\u09AE\u09B8\u09CD\u09AF\u09BE"},  // সমস্যা: অনুরোধ ব্যর্থ। সার্ভারে সমস্যা
    {"bn",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u09B8\u09AE\u09B8\u09CD\u09AF\u09BE: \u0985\u09A8\u09C1\u09B0\u09CB\u09A7 "
     u"\u09AC\u09CD\u09AF\u09B0\u09CD\u09A5"},  // সমস্যা: অনুরোধ ব্যর্থ
    {"hi",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M \u091C\u094B\u0921\u093C\u0947\u0902?"},  // M जोड़ें?
    {"hi",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5 \u092E\u0947\u0902 \u0938\u0947 2 \u091A\u093E\u0932\u0942"},  // F · 5 में से 2 चालू
    {"hi",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" \u0905\u092D\u0940 \u0932\u093F\u0916\u093E \u0928\u0939\u0940\u0902 \u0917\u092F\u093E "
     u"\u0939\u0948"},  // "P" अभी लिखा नहीं गया है
    {"hi",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u0938\u092E\u0938\u094D\u092F\u093E: \u0905\u0928\u0941\u0930\u094B\u0927 \u0935\u093F\u092B\u0932\u0964 "
     u"\u0938\u0930\u094D\u0935\u0930 \u092E\u0947\u0902 \u0938\u092E\u0938\u094D\u092F\u093E"},  // समस्या: अनुरोध
                                                                                                  // विफल। सर्वर में
                                                                                                  // समस्या
    {"hi",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u0938\u092E\u0938\u094D\u092F\u093E: \u0905\u0928\u0941\u0930\u094B\u0927 \u0935\u093F\u092B\u0932"},  // समस्या:
                                                                                                               // अनुरोध
                                                                                                               // विफल
    {"vi", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"Th\u00EAm M?"},  // Thêm M?
    {"vi",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 b\u1EADt 2/5"},  // F · bật 2/5
    {"vi",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" ch\u01B0a \u0111\u01B0\u1EE3c vi\u1EBFt"},  // "P" chưa được viết
    {"vi",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"S\u1EF1 c\u1ED1: Y\u00EAu c\u1EA7u th\u1EA5t b\u1EA1i. M\u00E1y ch\u1EE7 g\u1EB7p s\u1EF1 c\u1ED1"},  // Sự
                                                                                                             // cố:
                                                                                                             // Yêu
                                                                                                             // cầu
                                                                                                             // thất
                                                                                                             // bại.
                                                                                                             // Máy
                                                                                                             // chủ
                                                                                                             // gặp
                                                                                                             // sự
                                                                                                             // cố
    {"vi",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"S\u1EF1 c\u1ED1: Y\u00EAu c\u1EA7u th\u1EA5t b\u1EA1i"},  // Sự cố: Yêu cầu thất bại
    {"ja",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M \u3092\u8FFD\u52A0\u3057\u307E\u3059\u304B\uFF1F"},  // M を追加しますか？
    {"ja",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5 \u4EF6\u4E2D 2 \u4EF6\u30AA\u30F3"},  // F · 5 件中 2 件オン
    {"ja",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u300CP\u300D\u306F\u307E\u3060\u4F5C\u6210\u3055\u308C\u3066\u3044\u307E\u305B\u3093"},  // 「P」はまだ作成されていません
    {"ja",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u554F\u984C: "
     u"\u30EA\u30AF\u30A8\u30B9\u30C8\u5931\u6557\u3002\u30B5\u30FC\u30D0\u30FC\u306E\u554F\u984C"},  // 問題:
                                                                                                      // リクエスト失敗。サーバーの問題
    {"ja",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u554F\u984C: \u30EA\u30AF\u30A8\u30B9\u30C8\u5931\u6557"},  // 問題: リクエスト失敗
    {"ko",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"M\uC744(\uB97C) \uCD94\uAC00\uD560\uAE4C\uC694?"},  // M을(를) 추가할까요?
    {"ko",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5\uAC1C \uC911 2\uAC1C \uCF1C\uC9D0"},  // F · 5개 중 2개 켜짐
    {"ko",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\"\uC740(\uB294) \uC544\uC9C1 \uC791\uC131\uB418\uC9C0 \uC54A\uC558\uC2B5\uB2C8\uB2E4"},  // "P"은(는)
                                                                                                    // 아직 작성되지
                                                                                                    // 않았습니다
    {"ko",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\uBB38\uC81C: \uC694\uCCAD \uC2E4\uD328. \uC11C\uBC84 \uBB38\uC81C"},  // 문제: 요청 실패. 서버 문제
    {"ko",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\uBB38\uC81C: \uC694\uCCAD \uC2E4\uD328"},                                      // 문제: 요청 실패
    {"zh", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"\u6DFB\u52A0M?"},  // 添加M?
    {"zh",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 \u5DF2\u5F00\u542F 2/5"},  // F · 已开启 2/5
    {"zh", "wikiPageNotWritten", {QStringLiteral("P")}, u"\u201CP\u201D\u5C1A\u672A\u7F16\u5199"},  // “P”尚未编写
    {"zh",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u95EE\u9898\uFF1A\u8BF7\u6C42\u5931\u8D25\u3002\u670D\u52A1\u5668\u95EE\u9898"},  // 问题：请求失败。服务器问题
    {"zh",
     "settingsHostInvalid",
     {QStringLiteral("ratelimit")},
     u"\u95EE\u9898\uFF1A\u8BF7\u6C42\u5931\u8D25"},                                 // 问题：请求失败
    {"id", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"Tambahkan M?"},  // Tambahkan M?
    {"id",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 2 dari 5 aktif"},                                                 // F · 2 dari 5 aktif
    {"id", "wikiPageNotWritten", {QStringLiteral("P")}, u"\"P\" belum ditulis"},  // "P" belum ditulis
    {"id",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Masalah: Permintaan gagal. Masalah server"},  // Masalah: Permintaan gagal. Masalah server
    {"id",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Masalah: Permintaan gagal"},  // Masalah: Permintaan gagal
    {"ru",
     "modelDialogAddAssuranceTitle",
     {QStringLiteral("M")},
     u"\u0414\u043E\u0431\u0430\u0432\u0438\u0442\u044C M?"},  // Добавить M?
    {"ru",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 \u0432\u043A\u043B\u044E\u0447\u0435\u043D\u043E 2 \u0438\u0437 5"},  // F · включено 2 из 5
    {"ru",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\u0421\u0442\u0440\u0430\u043D\u0438\u0446\u0430 \u00ABP\u00BB \u0435\u0449\u0451 \u043D\u0435 "
     u"\u043D\u0430\u043F\u0438\u0441\u0430\u043D\u0430"},  // Страница «P» ещё не написана
    {"ru",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"\u041F\u0440\u043E\u0431\u043B\u0435\u043C\u0430: \u0417\u0430\u043F\u0440\u043E\u0441 \u043D\u0435 "
     u"\u0432\u044B\u043F\u043E\u043B\u043D\u0435\u043D. \u041F\u0440\u043E\u0431\u043B\u0435\u043C\u044B \u0441 "
     u"\u0441\u0435\u0440\u0432\u0435\u0440\u043E\u043C"},  // Проблема: Запрос не выполнен. Проблемы с сервером
    {"ru",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"\u041F\u0440\u043E\u0431\u043B\u0435\u043C\u0430: \u0417\u0430\u043F\u0440\u043E\u0441 \u043D\u0435 "
     u"\u0432\u044B\u043F\u043E\u043B\u043D\u0435\u043D"},  // Проблема: Запрос не выполнен
    {"tr", "modelDialogAddAssuranceTitle", {QStringLiteral("M")}, u"M Ekle?"},  // M Ekle?
    {"tr",
     "toolsFamilySummary",
     {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("5")},
     u"F \u00B7 5 ara\u00E7tan 2 tanesi a\u00E7\u0131k"},  // F · 5 araçtan 2 tanesi açık
    {"tr",
     "wikiPageNotWritten",
     {QStringLiteral("P")},
     u"\"P\" hen\u00FCz yaz\u0131lmad\u0131"},  // "P" henüz yazılmadı
    {"tr",
     "settingsHostInvalid",
     {QStringLiteral("ErrorReason.timeout")},
     u"Sorun: \u0130stek Ba\u015Far\u0131s\u0131z. Sunucu sorunlar\u0131"},  // Sorun: İstek Başarısız. Sunucu
                                                                             // sorunları
    {"tr",
     "settingsHostInvalid",
     {QStringLiteral("unknown")},
     u"Sorun: \u0130stek Ba\u015Far\u0131s\u0131z"},  // Sorun: İstek Başarısız
};

INSTANTIATE_TEST_SUITE_P(Parts, LanguageBuiltTexts, ::testing::ValuesIn(kBuiltTexts), [](const auto& info) {
  // The index keeps the names unique, because settingsHostInvalid occurs twice for each language:
  // the two Spanish rows end in _3 and _4. Inserting a row therefore renames the tests of all rows
  // after it.
  return std::string(info.param.code) + "_" + info.param.key + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace corvelle::app
