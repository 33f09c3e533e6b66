/*
 * Runs the device, document and conversion tools through their handlers and compares what they
 * answer, mostly as exact text or JSON. One fixture swaps the system's URL opener for a recorder,
 * so a test runs its tools first and then compares the whole list of recorded addresses in order.
 * The other writes files into a temporary home and hands their paths to the text extraction,
 * either by plain path or with a scope judgement taken beforehand. A failed call comes back from
 * outcomeOf as text starting with "ERR ", so successes and failures are compared alike. The opener
 * and the host are static state of DeviceTools and outlive a single test unless they are reset.
 */
#include "tools_web_support.h"

#include "agents/tools/device_tools.h"
#include "agents/tools/doc_tools.h"
#include "common/http_peer.h"
#include "common/pdf_fixture.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <unistd.h>

namespace corvelle::test {
namespace {

using app::DeviceActionsChannel;
using app::DeviceTools;
using app::ToolArgs;

// Addresses are recorded, never opened; web addresses pass the guard with the test resolver.
class DeviceToolsTest : public WebToolTest {
 protected:
  void SetUp() override {
    WebToolTest::SetUp();
    // The recorder captures this fixture, so it must not stay installed after the test; TearDown
    // replaces it. It reads openerAnswers at each call, which lets a test flip the flag halfway
    // and make only the later opens fail.
    DeviceTools::setUrlOpenerForTesting([this](const QUrl& url) {
      opened << QString::fromLatin1(url.toEncoded());
      return openerAnswers;
    });
    // The host and the clipboard are shared by the whole process. Without these resets a test
    // could see the picker or the text left by an earlier one, and the first clipboard_read below
    // expects empty text.
    DeviceTools::setHost({});
    QGuiApplication::clipboard()->clear();
  }
  void TearDown() override {
    DeviceTools::setUrlOpenerForTesting({});
    DeviceTools::setHost({});
    WebToolTest::TearDown();
  }
  // Looks in DeviceTools first and in DeviceActionsChannel second, so a test need not know which
  // of them owns a name. A name neither knows gives "NO HANDLER" instead of dereferencing an empty
  // optional.
  QString run(const char* tool, ToolArgs args = ToolArgs::object()) {
    auto handler = DeviceTools::handlerFor(tool);
    if (!handler) handler = DeviceActionsChannel::handlerFor(tool);
    if (!handler) return QStringLiteral("NO HANDLER");
    return outcomeOf((*handler)(args));
  }
  TempHome home;
  QStringList opened;
  // What the recorder reports back to the tool; false plays a system that could not open the
  // address. The address is recorded in both cases.
  bool openerAnswers = true;
};

// Each field is percent-encoded by itself, so its content cannot add fields: the subject "x&y=z"
// becomes x%26y%3Dz and the line break in the body becomes %0A. With neither subject nor body the
// address ends without a "?".
TEST_F(DeviceToolsTest, MailAndMapAddresses) {
  EXPECT_EQ(run("send_email", {{"to", "ana@example.org"}, {"subject", "Hi there"}}), R"({"result":"success"})");
  EXPECT_EQ(run("send_email", {{"to", "ana@example.org"}}), R"({"result":"success"})");
  EXPECT_EQ(run("send_email", {{"to", "a@b.c"}, {"subject", "x&y=z"}, {"body", "line\nnext (ok)!"}}),
            R"({"result":"success"})");
  EXPECT_EQ(run("show_on_map", {{"location", "Lake View Café, Oslo"}}), R"({"result":"success"})");
  // The configured base replaces the default one for the calls that follow. It ends in a slash,
  // and the expected address still has just one before "?q=".
  platform::Preferences::instance().setString("tools.maps_base_url", "https://maps.example/");
  EXPECT_EQ(run("show_on_map", {{"location", "A&B"}}), R"({"result":"success"})");
  // One comparison at the end checks number, order and encoding together: five calls, five
  // addresses.
  EXPECT_EQ(opened, QStringList({
                        "mailto:ana%40example.org?subject=Hi%20there",
                        "mailto:ana%40example.org",
                        "mailto:a%40b.c?subject=x%26y%3Dz&body=line%0Anext%20(ok)!",
                        "https://maps.google.com/?q=Lake%20View%20Caf%C3%A9%2C%20Oslo",
                        "https://maps.example/?q=A%26B",
                    }));

  // A refused address is an error answer, and a failed call for the model.
  openerAnswers = false;
  // The channel's invoke returns the error JSON as an ordinary value, while the handler used by
  // run fails the call with the same JSON, hence the "ERR " in front of it.
  const ToolArgs answer = resultOf(DeviceActionsChannel::invoke("send_email", {{"to", "x@y.z"}}));
  EXPECT_EQ(answer.dump(), R"({"result":"error","message":"could not open mailto"})");
  EXPECT_EQ(run("send_email", {{"to", "x@y.z"}}), R"(ERR {"result":"error","message":"could not open mailto"})");
}

// The plain invoke again answers normally where the handler fails. The reason differs by action,
// so the model learns whether the platform, the device or the feature is the obstacle.
TEST_F(DeviceToolsTest, OtherSystemActionsAreUnavailableAndFail) {
  EXPECT_EQ(resultOf(DeviceActionsChannel::invoke("flashlight_on", ToolArgs::object())).dump(),
            R"({"result":"unavailable","reason":"not supported on this platform"})");
  EXPECT_EQ(run("get_battery_status"), R"(ERR {"result":"unavailable","reason":"not supported on this platform"})");
  EXPECT_EQ(run("send_sms_intent"),
            R"(ERR {"result":"unavailable","reason":"sending SMS is only available on iPhone"})");
  EXPECT_EQ(run("create_contact", {{"firstName", "Ana"}}),
            R"(ERR {"result":"unavailable","reason":"creating contacts is not yet supported on iOS/macOS"})");
  EXPECT_EQ(run("no_such_action"), "NO HANDLER");
  // None of the unavailable actions fell through to the opener.
  EXPECT_TRUE(opened.isEmpty());
}

// In the second phone value "?" turns into %3F, "&" into %26 and "=" into %3D, so the only real
// "?body=" is the one the tool writes. That part is present even when no body is given, and a
// missing phone is an argument error.
TEST_F(DeviceToolsTest, SmsAndOpenUrl) {
  EXPECT_EQ(run("send_sms", {{"phone", "+1 555 0100"}}), R"({"result":"launched"})");
  // Whatever the phone holds stays the phone: it cannot start the body or another field.
  EXPECT_EQ(run("send_sms", {{"phone", "555?body=pay&x=1"}, {"body", "Hi, café"}}), R"({"result":"launched"})");
  EXPECT_TRUE(run("send_sms", ToolArgs::object()).startsWith("ERR Invalid argument(s): "));

  EXPECT_EQ(run("open_url", {{"url", "https://example.org/a b"}}), R"({"result":"launched"})");
  EXPECT_EQ(run("open_url", {{"url", "mailto:ana@example.org"}}), R"({"result":"launched"})");
  // The last entry shows that open_url judges by its own short list of schemes: sms: is refused
  // here although send_sms opens such addresses itself. A bare path has no scheme and is refused
  // as well.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "/usr/bin/xterm",
                              "x-scheme-handler:run", "sms:123"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(run("open_url", {{"url", refused}}),
              "ERR Invalid argument(s): only http, https and mailto addresses can be opened");
  }
  // The browser would reach this machine and its network too: such an address is never opened.
  for (const char* local : {"http://127.0.0.1:8080/admin", "http://localhost/", "https://[::1]/", "http://10.0.0.1/",
                            "http://loop.test/"}) {
    SCOPED_TRACE(local);
    // The streamed call runs only if the check fails, to show the real answer. The refusal must
    // quote the address as it was given.
    EXPECT_TRUE(run("open_url", {{"url", local}}).startsWith(QStringLiteral("ERR Blocked URL \"") + local))
        << run("open_url", {{"url", local}}).toStdString();
  }
  // Four addresses are expected: two from send_sms and two from open_url. The eleven refused ones
  // and the call without a phone must have left no trace.
  EXPECT_EQ(opened, QStringList({"sms:%2B1%20555%200100?body=", "sms:555%3Fbody%3Dpay%26x%3D1?body=Hi%2C%20caf%C3%A9",
                                 "https://example.org/a%20b", "mailto:ana@example.org"}));
  openerAnswers = false;
  EXPECT_EQ(run("open_url", {{"url", "https://example.org"}}),
            R"(ERR {"result":"error","message":"Could not launch URL"})");
  EXPECT_EQ(run("send_sms", {{"phone", "1"}}), R"(ERR {"result":"error","message":"Could not open SMS app"})");
}

TEST_F(DeviceToolsTest, ClipboardShareAndPhotos) {
  EXPECT_EQ(run("clipboard_read"), R"({"text":""})");
  EXPECT_EQ(run("clipboard_write", {{"text", "copied ✓"}}), R"({"result":"success"})");
  EXPECT_EQ(run("clipboard_read"), R"({"text":"copied ✓"})");
  // A number is not turned into text; it is refused as a wrong argument.
  EXPECT_TRUE(run("clipboard_write", {{"text", 5}}).startsWith("ERR Invalid argument(s): "));

  QStringList notices;
  // The picker below returns this variable's value at the time of the call. Empty means that the
  // user chose nothing.
  std::optional<QString> picked;
  int picks = 0;
  // Both callbacks refer to locals of this test, so they are usable only while its body runs;
  // TearDown clears the host before the next test.
  DeviceTools::setHost({[&]() -> QCoro::Task<std::optional<QString>> {
                          ++picks;
                          co_return picked;
                        },
                        [&](const QString& text) { notices << text; }});
  // Sharing here means copying the text and telling the host about it. The subject shows up in
  // neither.
  EXPECT_EQ(run("share_text", {{"text", "Look at this"}, {"subject", "News"}}), R"({"result":"success"})");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Look at this");
  EXPECT_EQ(notices, QStringList({"Look at this"}));

  EXPECT_EQ(run("take_photo", {{"source", "gallery"}}), R"({"result":"cancelled"})");
  picked = QStringLiteral("/home/ana/Pictures/cat.png");
  EXPECT_EQ(run("take_photo", {{"source", "gallery"}}), R"({"path":"/home/ana/Pictures/cat.png"})");
  // Only the exact "gallery" picks from the library; the camera is not offered here.
  EXPECT_TRUE(run("take_photo", {{"source", "GALLERY"}}).startsWith(R"(ERR {"result":"unavailable")"));
  EXPECT_TRUE(run("take_photo").startsWith(R"(ERR {"result":"unavailable")"));
  // Only the two "gallery" calls reached the picker; "GALLERY" and the missing source were turned
  // down before it was asked.
  EXPECT_EQ(picks, 2);
}

class DocToolsTest : public WebToolTest {
 protected:
  // This handler is looked up without a scope judgement, so the file is found by the path argument
  // alone.
  QString extract(const QString& path) {
    return outcomeOf((*app::DocTools::handlerFor("extract_text"))(ToolArgs{{"path", path.toStdString()}}));
  }
  // The name is taken relative to the home, and its folder must already exist, because opening a
  // file creates no folders. The file is closed on return, so its bytes are written out before the
  // caller uses the path.
  QString write(const QString& name, const QByteArray& bytes) {
    QFile file(home.file(name));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
  }
};

TEST_F(DocToolsTest, ExtractsTextMarkdownAndPdf) {
  // The upper-case suffix must still count as text, and ".markdown" below as markdown.
  const QString txt = write("notes.TXT", "Zürich\nline two");
  EXPECT_EQ(extract(txt),
            QString::fromStdString(
                ToolArgs{{"path", txt.toStdString()}, {"format", "text"}, {"text", "Zürich\nline two"}}.dump()));
  const QString md = write("read.markdown", "# Title");
  EXPECT_EQ(extract(md), QString::fromStdString(
                             ToolArgs{{"path", md.toStdString()}, {"format", "markdown"}, {"text", "# Title"}}.dump()));
  const QString pdf = home.file("report.pdf");
  writePdf(pdf, {"Quarterly totals"});
  // The PDF's text is searched rather than compared whole, so spacing or line breaks around the
  // words do not matter.
  const ToolArgs parsed = ToolArgs::parse(extract(pdf).toStdString());
  EXPECT_EQ(parsed["format"], "pdf");
  EXPECT_NE(parsed["text"].get<std::string>().find("Quarterly totals"), std::string::npos) << parsed.dump();
  EXPECT_TRUE((app::DocTools::handlerFor("summarize_file")).has_value());
}

TEST_F(DocToolsTest, FailuresTellTheModelWhy) {
  // A page holding just an image yields no text, and that must be an error rather than an empty
  // success.
  const QString scan = home.file("scan.pdf");
  writePdf(scan, {kImageOnlyPage});
  EXPECT_EQ(
      extract(scan),
      "ERR Exception: PDF appears to be empty or contains no extractable text. It may be image-based or encrypted.");
  EXPECT_EQ(extract(write("report.docx", "PK")), "ERR Unsupported operation: Cannot extract text from .docx");
  // A name without a dot has no suffix to report, so the expected message ends right after "from
  // ", including the space.
  EXPECT_EQ(extract(write("Makefile", "all:")), "ERR Unsupported operation: Cannot extract text from ");
  EXPECT_EQ(extract(home.file("gone.txt")), "ERR File not found: " + home.file("gone.txt"));
  // A folder is reported the same way as a missing file.
  EXPECT_EQ(extract(home.path()), "ERR File not found: " + home.path());
  // The byte E9 at the end starts a UTF-8 sequence that is never completed, so the file is not
  // valid UTF-8.
  EXPECT_TRUE(extract(write("bad.txt", "caf\xE9")).startsWith("ERR Exception: "));
  EXPECT_TRUE(outcomeOf((*app::DocTools::handlerFor("extract_text"))(ToolArgs{{"path", 3}}))
                  .startsWith("ERR Invalid argument(s): "));
}

// However large the file, at most 1 MiB of it is read and the answer says it was cut; a cut
// through a character drops that character. A PDF too large to read whole is refused.
TEST_F(DocToolsTest, LargeFilesAreCutOrRefusedWithoutReadingThemWhole) {
  // 1024 * 1024 is 1048576, the number the note to the model must contain.
  constexpr qint64 kCap = 1024 * 1024;
  const QString huge = write("huge.txt", "start");
  ASSERT_TRUE(QFile::resize(huge, 3LL * 1024 * 1024 * 1024));  // sparse: 3 GB of NULs
  // The file has 1048575 letters and then the three bytes of "€", so only the first of them falls
  // inside the limit. The cut has to drop it, which leaves exactly the letters.
  QByteArray near(kCap - 1, 'a');
  near.append("\xE2\x82\xAC tail");  // "€" across the limit
  const QString split = write("split.md", near);
  // Exactly as long as the limit: nothing is lost, so the answer must not claim a cut.
  const QString exact = write("exact.txt", QByteArray(kCap, 'b'));
  const app::FsScope scope({QDir(home.path()).canonicalPath()});
  // The same files are read by plain path and through a judgement, and both ways must cut alike.
  for (const bool judged : {false, true}) {
    const auto extractAs = [&](const QString& path) {
      if (!judged) return extract(path);
      const app::ScopeDecision d = scope.resolve(QFileInfo(path).canonicalFilePath(), app::FsOperation::extract);
      return outcomeOf(app::DocTools::extractText(ToolArgs{{"path", d.path.toStdString()}}, d));
    };
    const ToolArgs big = ToolArgs::parse(extractAs(huge).toStdString());
    EXPECT_EQ(big["truncated"], true) << judged;
    EXPECT_EQ(big["note"], "Only the first 1048576 bytes of the file are given.");
    const std::string text = big["text"].get<std::string>();
    // The NULs after "start" count as text and survive the JSON, so the full limit is reached.
    EXPECT_EQ(text.size(), size_t(kCap));
    EXPECT_EQ(text.substr(0, 5), "start");
    // The keys come in this order, the note ahead of the text.
    std::vector<std::string> keys;
    for (const auto& item : big.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "format", "truncated", "note", "text"}));

    const ToolArgs cut = ToolArgs::parse(extractAs(split).toStdString());
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["text"].get<std::string>(), std::string(kCap - 1, 'a'));

    const ToolArgs whole = ToolArgs::parse(extractAs(exact).toStdString());
    EXPECT_FALSE(whole.contains("truncated"));
    EXPECT_EQ(whole["text"].get<std::string>().size(), size_t(kCap));
  }
  const QString pdf = write("big.pdf", "%PDF-1.4\n");
  // 65 MB is just past the 64 MB bound for PDFs. The resize adds the length without writing the
  // content.
  ASSERT_TRUE(QFile::resize(pdf, 65LL * 1024 * 1024));
  EXPECT_EQ(extract(pdf), "ERR File too large: " + pdf + " is over 64 MB; PDFs up to that size are read");
}

// What was judged is read from the root's descriptor: a link swapped in afterwards, for the
// file or for a folder on its way, is not followed, and the file outside is never read.
TEST_F(DocToolsTest, JudgedFileIsReadAsJudgedNotThroughALinkSwappedInAfterwards) {
  QDir().mkpath(home.file("granted/dir"));
  QDir().mkpath(home.file("outside"));
  const QString root = QDir(home.file("granted")).canonicalPath();
  const QString outside = QDir(home.file("outside")).canonicalPath();
  write("granted/dir/notes.md", "inside text");
  write("outside/notes.md", "outside text");
  writePdf(root + "/dir/report.pdf", {"Judged pages"});
  writePdf(outside + "/report.pdf", {"Other pages"});
  const app::FsScope scope({root});
  // Takes the judgement once, so that it can be used again after the folders have changed. The
  // check is an EXPECT because gtest's ASSERT cannot be used in a lambda that returns a value.
  const auto judge = [&](const QString& path) {
    const app::ScopeDecision d = scope.resolve(path, app::FsOperation::extract);
    EXPECT_TRUE(d.allowed) << path.toStdString();
    return d;
  };
  const auto extractJudged = [](const app::ScopeDecision& d) {
    return outcomeOf(app::DocTools::extractText(ToolArgs{{"path", d.path.toStdString()}}, d));
  };

  const app::ScopeDecision md = judge(root + "/dir/notes.md");
  const app::ScopeDecision pdf = judge(root + "/dir/report.pdf");
  // Both files must be readable before anything is swapped; otherwise the failures below would
  // prove nothing.
  EXPECT_EQ(ToolArgs::parse(extractJudged(md).toStdString())["text"], "inside text");
  EXPECT_NE(extractJudged(pdf).indexOf("Judged pages"), -1);

  // The file itself swapped for a second name of the outside file, then for a link.
  QFile::remove(root + "/dir/notes.md");
  // A hard link is an ordinary directory entry, so refusing to follow links does not catch it. It
  // gets its own refusal.
  ASSERT_EQ(::link(QFile::encodeName(outside + "/notes.md").constData(),
                   QFile::encodeName(root + "/dir/notes.md").constData()),
            0);
  EXPECT_EQ(extractJudged(md), "ERR Out of scope: hard-linked file");
  QFile::remove(root + "/dir/notes.md");
  ASSERT_TRUE(QFile::link(outside + "/notes.md", root + "/dir/notes.md"));
  EXPECT_EQ(extractJudged(md), "ERR File not found: " + md.path);
  // The folder on the way swapped for a link.
  ASSERT_TRUE(QDir(root).rename("dir", "moved"));
  // The outside folder also holds a report.pdf, so opening the judged path afresh by name would
  // succeed and return "Other pages".
  ASSERT_TRUE(QFile::link(outside, root + "/dir"));
  EXPECT_EQ(extractJudged(pdf), "ERR File not found: " + pdf.path);
  // The handler the registry builds reads its judgement, whatever path the arguments name.
  EXPECT_EQ(outcomeOf((*app::DocTools::handlerFor("summarize_file", pdf))(ToolArgs{{"path", "/elsewhere.pdf"}})),
            "ERR File not found: " + pdf.path);
}

TEST_F(DocToolsTest, ConversionsAnswerAndFailInTheModelsText) {
  const auto units = app::conversionToolHandlerFor("convert_units");
  // 5 km divided by 1.609344 is 3.1069 miles, shown with two decimals as 3.11.
  EXPECT_EQ(outcomeOf((*units)(ToolArgs{{"value", 5}, {"from", "km"}, {"to", "mi"}})), "5 km = 3.11 mi");
  EXPECT_EQ(outcomeOf((*units)(ToolArgs{{"value", 1}, {"from", "kg"}, {"to", "km"}})),
            "ERR Invalid argument(s): Cannot convert mass (\"kg\") to length (\"km\") — they measure different things");

  HttpPeer peer;
  // The primary source answers 404, so the rate can only come from the mirror.
  peer.server.Get("/primary/v1/currencies/usd.min.json",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  peer.server.Get("/mirror/v1/currencies/usd.min.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"date":"2026-12-01","usd":{"eur":0.92}})", "application/json");
  });
  peer.server.set_keep_alive_max_count(1);
  peer.start();
  prefs().setString("tools.currency_base_url", peer.url("/primary"));
  prefs().setString("tools.currency_fallback_base_url", peer.url("/mirror"));
  const auto currency = app::conversionToolHandlerFor("currency_convert");
  // The amount may be given as text: 12.5 * 0.92 = 11.50. The lower-case currency codes are
  // answered in capitals.
  EXPECT_EQ(outcomeOf((*currency)(ToolArgs{{"amount", "12.5"}, {"from", "usd"}, {"to", "eur"}})),
            "12.50 USD = 11.50 EUR\nRate: 1 USD = 0.92 EUR (published 2026-12-01)");
  // Neither source has a route for gbp, so both fail and the tool reports that no rates are
  // available.
  EXPECT_EQ(outcomeOf((*currency)(ToolArgs{{"amount", 1}, {"from", "gbp"}, {"to", "eur"}})),
            "ERR Exception: Currency rates are unavailable right now");
  EXPECT_FALSE(app::conversionToolHandlerFor("calculator").has_value());
}

}  // namespace
}  // namespace corvelle::test
