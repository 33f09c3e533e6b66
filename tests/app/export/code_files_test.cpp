#include "export/code_file_export.h"
#include "export/code_file_naming.h"
#include "export/zip_api.h"
#include "l10n/localization.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <zip.h>

namespace corvelle::app {
namespace {

TEST(CodeFileNaming, NamesFromMessages) {
  struct Case {
    QString message;
    QStringList names;
    NameSource firstSource;
  };
  const Case cases[] = {
      {"```main.py\nprint(1)\n```", {"main.py"}, NameSource::InfoString},
      {"```python:src/app.py\nx\n```", {"src/app.py"}, NameSource::InfoString},
      {"```js title=\"app.js\"\nx\n```", {"app.js"}, NameSource::InfoString},
      {"```python main.py\nx\n```", {"snippet-1.py"}, NameSource::Fallback},
      {"**`utils/format.ts`**:\n```ts\nx\n```", {"utils/format.ts"}, NameSource::PrecedingText},
      {"Save this as main.py:\n```python\nx\n```", {"snippet-1.py"}, NameSource::Fallback},
      {"```css\n/* styles.css */\nbody{}\n```", {"styles.css"}, NameSource::LeadingComment},
      {"```html\n<!-- index.html -->\n<p>\n```", {"index.html"}, NameSource::LeadingComment},
      {"```python\n#!/usr/bin/env python\nx\n```", {"snippet-1.py"}, NameSource::Fallback},
      {"```main.py\na\n```\n```main.py\nb\n```\n```main.py\nc\n```",
       {"main.py", "main-2.py", "main-3.py"},
       NameSource::InfoString},
      {"```\n   \n```\n```a\n1\n```\n```b\n2\n```\n```rust\n3\n```",
       {"snippet-1.a", "snippet-2.b", "snippet-3.rs"},
       NameSource::Fallback},
      {"```f#\nx\n```", {"snippet-1.txt"}, NameSource::Fallback},
      {"```\nx\n```", {"snippet-1.txt"}, NameSource::Fallback},
      {"```Dockerfile\nFROM x\n```\n```.gitignore\nbuild\n```\n```README\nx\n```",
       {"Dockerfile", ".gitignore", "snippet-3.readme"},
       NameSource::InfoString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    const auto files = inferFiles(extractMessageSegments(c.message));
    QStringList names;
    for (const auto& f : files) names << f.name;
    EXPECT_EQ(names, c.names);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].source, c.firstSource);
  }
}

TEST(CodeFileNaming, SanitizeTable) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"D:\\proj\\src\\main.py", "proj/src/main.py"},
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/./x.txt", "abs/x.txt"},
      {"CON.txt", "_CON.txt"},
      {"dir/lpt1", "dir/_lpt1"},
      {"a/b/c/d/e/f/g/h/i/j.txt", "c/d/e/f/g/h/i/j.txt"},
      {"bad\x01name\x7f.py", "badname.py"},
      {"", "snippet-4.py"},
      {"..", "snippet-4.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.toStdString());
    EXPECT_EQ(sanitizeFileName(c.in, QStringLiteral("py"), 4), c.out);
  }
  EXPECT_EQ(sanitizeFileName(QString(), QStringLiteral("not valid!"), 2), QStringLiteral("snippet-2.txt"));
  const QString longName = QString(296, QLatin1Char('a')) + QStringLiteral(".py");
  const QString cut = sanitizeFileName(longName, QStringLiteral("py"), 1);
  EXPECT_EQ(cut.size(), 200);
  EXPECT_TRUE(cut.endsWith(QStringLiteral(".py")));
  QSet<QString> taken;
  EXPECT_EQ(dedupeFileName(QStringLiteral("a/b.c/file"), taken), QStringLiteral("a/b.c/file"));
  EXPECT_EQ(dedupeFileName(QStringLiteral("a/b.c/file"), taken), QStringLiteral("a/b.c/file-2"));
}

TEST(CodeFileExport, ZipEntriesAndPlans) {
  std::vector<InferredFile> files = {{"src/main.py", "print('é')\n", QStringLiteral("python"), NameSource::InfoString},
                                     {"same.txt", "one", std::nullopt, NameSource::InfoString},
                                     {"same.txt", "two", std::nullopt, NameSource::InfoString},
                                     {"", "x", QStringLiteral("python"), NameSource::Fallback}};
  const auto plan = planCodeExport(files);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->suggestedName, QStringLiteral("code.zip"));
  EXPECT_EQ(codeExportSavedNotice(*plan), QStringLiteral("Saved 4 files to code.zip"));

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(plan->bytes.constData(), zip_uint64_t(plan->bytes.size()), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 4);
  const char* expected[] = {"src/main.py", "same.txt", "same-2.txt", "snippet-4.py"};
  for (zip_uint64_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(zip_get_name(za, i, ZIP_FL_ENC_RAW), expected[i]);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attributes);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ((attributes >> 16) & 0777, 0644u);
  }
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  char buffer[64] = {};
  const auto n = zip_fread(f, buffer, sizeof buffer);
  zip_fclose(f);
  EXPECT_EQ(QByteArray(buffer, int(n)), QStringLiteral("print('é')\n").toUtf8());
  zip_close(za);

  const auto one = planCodeExport({{"src/app/main.py", "x", QStringLiteral("python"), NameSource::InfoString}});
  EXPECT_EQ(one->suggestedName, QStringLiteral("main.py"));
  EXPECT_EQ(one->type, QStringLiteral("py"));
  EXPECT_EQ(codeExportSavedNotice(*one), QStringLiteral("Saved main.py"));
  EXPECT_EQ(planCodeExport({{"Makefile", "all:", std::nullopt, NameSource::InfoString}})->type, QStringLiteral("txt"));
  EXPECT_FALSE(planCodeExport({}));

  const QString big(int(kCodeExportCapBytes), QLatin1Char('a'));
  EXPECT_FALSE(exceedsExportCap({{"a", big, std::nullopt, NameSource::Fallback}}));
  EXPECT_TRUE(exceedsExportCap(
      {{"a", big, std::nullopt, NameSource::Fallback}, {"b", "x", std::nullopt, NameSource::Fallback}}));
}

// libzip's failures reach a person as catalogue texts in the interface language; its code
// and own English words go to the log.
QStringList gLog;
void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) { gLog << text; }

TEST(ZipErrors, LibraryFailuresReadInTheInterfaceLanguage) {
  const std::vector<std::pair<int, QString>> english = {
      {ZIP_ER_MEMORY, "There was not enough memory to build the archive."},
      {ZIP_ER_WRITE, "The archive could not be written."},
      {ZIP_ER_TMPOPEN, "The archive could not be written."},
      {ZIP_ER_EXISTS, "Two files in the archive have the same name."},
      {ZIP_ER_INVAL, "The archive did not accept a file name or setting."},
      {ZIP_ER_ZLIB, "The files could not be compressed."},
      {ZIP_ER_CANCELLED, "Building the archive was cancelled."},
      {ZIP_ER_NOZIP, "The archive could not be built."},
      {999, "The archive could not be built."},
  };
  for (const auto& [code, want] : english) EXPECT_EQ(zipErrorText(code), want) << code;

  const ZipApi* zip = zipApi();
  ASSERT_TRUE(zip);
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  const auto previous = qInstallMessageHandler(keepLog);
  gLog.clear();
  // Real failures of the library: a buffer without its bytes, then a name added twice.
  zip_error_t error;
  zip->zip_error_init(&error);
  EXPECT_EQ(zip->zip_source_buffer_create(nullptr, 5, 0, &error), nullptr);
  const QString invalid = zipFailureText(*zip, &error, "buffer");
  zip_source_t* memory = zip->zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_TRUE(memory);
  zip_t* archive = zip->zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  ASSERT_TRUE(archive);
  static const char kBytes[] = "x";
  for (int i = 0; i < 2; ++i) {
    zip_source_t* data = zip->zip_source_buffer(archive, kBytes, 1, 0);
    if (zip->zip_file_add(archive, "a.txt", data, ZIP_FL_ENC_UTF_8) < 0) zip->zip_source_free(data);
  }
  const QString twice = zipFailureText(*zip, archive, "add");
  zip->zip_discard(archive);
  qInstallMessageHandler(previous);
  Localization::instance().apply(QLocale(QStringLiteral("en")));

  EXPECT_EQ(invalid, "Das Archiv hat einen Dateinamen oder eine Einstellung nicht angenommen.");
  EXPECT_EQ(twice, "Zwei Dateien im Archiv haben denselben Namen.");
  ASSERT_EQ(gLog.size(), 2);
  EXPECT_TRUE(gLog[0].contains("ZIP buffer") && gLog[0].contains(QString::number(ZIP_ER_INVAL)) &&
              gLog[0].contains("Invalid argument"))
      << gLog[0].toStdString();
  EXPECT_TRUE(gLog[1].contains(QString::number(ZIP_ER_EXISTS)) && gLog[1].contains("File already exists"))
      << gLog[1].toStdString();
}

}  // namespace
}  // namespace corvelle::app
