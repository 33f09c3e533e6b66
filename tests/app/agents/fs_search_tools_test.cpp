#include "files_test_support.h"

#include "agents/tools/url_guard.h"
#include "common/http_peer.h"
#include "tools/tool_http.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSet>
#include <QTimer>

#include <cstdio>

namespace corvelle::test {
namespace {

using Json = nlohmann::ordered_json;

QStringList strings(const Json& list) {
  QStringList out;
  for (const auto& item : list) out << QString::fromStdString(item.get<std::string>());
  out.sort();
  return out;
}

using SearchToolsTest = FilesTest;

// Downloads pass the URL guard with a resolver that knows only "peer.test", the loopback peer
// (the one exempt origin), so no lookup leaves the machine.
class DownloadTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    app::UrlGuard::resetForTesting();
    app::UrlGuard::setResolverForTesting([this](QString host) -> QCoro::Task<QList<QHostAddress>> {
      ++lookups;
      if (host != u"peer.test") throw std::runtime_error("unknown test host");
      // With `rebind`, a second answer points elsewhere: the connection must keep to the first.
      if (rebind && lookups > 1) co_return QList<QHostAddress>{QHostAddress("10.0.0.9")};
      co_return QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)};
    });
  }
  void TearDown() override { app::UrlGuard::resetForTesting(); }
  void startPeer() {
    peer.server.set_keep_alive_max_count(1);
    peer.start();
    app::UrlGuard::setExemptOriginForTesting(QStringLiteral("peer.test"), peer.port);
  }
  std::string at(const char* path) const { return "http://peer.test:" + std::to_string(peer.port) + path; }

  HttpPeer peer;
  int lookups = 0;
  bool rebind = false;
};

TEST_F(SearchToolsTest, FindFilesSkipsBuildFoldersAndMatchesGlobsWithoutCase) {
  for (const char* f : {"/src/app.js", "/lib.js", "/node_modules/x/y.js", "/sub/build/out.js", "/.git/hooks/h.js",
                        "/build", "/src/README.md", "/.env", "/.ssh/id.js", "/keys/a.pem"})
    write(root + f, "x");
  EXPECT_EQ(strings(run(tool("find_files"), {{"path", s(root)}, {"glob", "*.js"}})["matches"]),
            QStringList({root + "/lib.js", root + "/src/app.js"}));
  EXPECT_EQ(strings(run(tool("find_files"), {{"path", s(root)}, {"glob", "readme*"}})["matches"]),
            QStringList{root + "/src/README.md"});
  EXPECT_EQ(strings(run(tool("find_files"), {{"path", s(root)}, {"contains", "/src/"}})["matches"]),
            QStringList({root + "/src/README.md", root + "/src/app.js"}));
  // Denied names are never found, whatever the glob.
  EXPECT_EQ(run(tool("find_files"), {{"path", s(root)}, {"glob", "*"}})["count"], 3);
  EXPECT_EQ(failure(tool("find_files"), {{"path", s(root)}}),
            R"(Invalid argument(s): find_files: pass "glob" and/or "contains")");
}

TEST_F(SearchToolsTest, GrepJudgesEveryFileAsARead) {
  write(root + "/notes.txt", "token=abc\nother\n");
  write(root + "/.env", "token=secret");
  write(root + "/.ssh/config", "token=ssh");
  write(root + "/server.PEM", "token=pem");
  write(root + "/bin.dat", QByteArray("token=\0bin", 10));
  write(outside + "/x.txt", "token=out");
  ASSERT_TRUE(QFile::link(outside + "/x.txt", root + "/link.txt"));
  ASSERT_TRUE(QFile::link(outside, root + "/linkdir"));
  QByteArray huge(app::FsSearchTools::kMaxSearchedFileBytes + 1, 'a');
  huge.prepend("token=");
  write(root + "/huge.txt", huge);
  const Json out = run(tool("grep"), {{"path", s(root)}, {"pattern", "token="}});
  EXPECT_EQ(strings(out["files"]), QStringList{root + "/notes.txt"});
  EXPECT_FALSE(out.contains("matches"));
}

TEST_F(SearchToolsTest, GrepPatternsLinesAndLimits) {
  write(root + "/a.txt", "a.b\n");
  write(root + "/b.txt", "axb\n");
  EXPECT_EQ(strings(run(tool("grep"), {{"path", s(root)}, {"pattern", "a.b"}, {"literal", true}})["files"]),
            QStringList{root + "/a.txt"});
  EXPECT_EQ(run(tool("grep"), {{"path", s(root)}, {"pattern", "a.b"}})["fileCount"], 2);
  EXPECT_TRUE(failure(tool("grep"), {{"path", s(root)}, {"pattern", "(a"}})
                  .startsWith(R"(Invalid argument(s): grep: invalid regex "(a" )"
                              "\xe2\x80\x94 "));

  QByteArray ten;
  for (int i = 1; i <= 10; ++i) ten += "hit " + QByteArray::number(i) + "  \n";
  write(root + "/ten.log", ten);
  const Json lines =
      run(tool("grep"),
          {{"path", s(root)}, {"pattern", "^hit"}, {"withLines", true}, {"maxResults", 3}, {"glob", "*.LOG"}});
  EXPECT_EQ(lines["fileCount"], 1);
  ASSERT_EQ(lines["matches"].size(), 3u);
  EXPECT_EQ(lines["matches"][2]["line"], 3);
  EXPECT_EQ(lines["matches"][2]["text"], "hit 3");

  // However large the model makes maxResults, the lines gathered stop near a megabyte.
  const QByteArray line = QByteArray(1000, 'w') + "\n";
  for (int f = 0; f < 4; ++f) write(root + "/big" + QString::number(f) + ".txt", line.repeated(1000));
  const Json big =
      run(tool("grep"),
          {{"path", s(root)}, {"pattern", "w"}, {"withLines", true}, {"maxResults", 1000000}, {"glob", "big*.txt"}});
  EXPECT_LE(big["matches"].size(), 1100u);
  EXPECT_GE(big["matches"].size(), 1000u);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["note"], "maxResults 1000000 is over this tool's limit; 1000 was used");
}

// A pattern that backtracks without end spends the call's match budget and is said to be too
// complex, never "no match"; the search runs off the UI thread, whose timer keeps firing.
TEST_F(SearchToolsTest, GrepTooComplexPatternIsSaidAndNeverHoldsTheWindow) {
  write(root + "/long.txt", QByteArray("hello world\n").repeated(200000) + QByteArray(40, 'a') + "!\n");
  int ticks = 0;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start();
  for (const bool withLines : {true, false}) {
    SCOPED_TRACE(withLines);
    const QString error = failure(tool("grep"), {{"path", s(root)}, {"pattern", "(a+)+$"}, {"withLines", withLines}});
    EXPECT_TRUE(error.startsWith(R"(Invalid argument(s): grep: pattern too complex )")) << s(error);
  }
  EXPECT_GT(ticks, 0);
  // A pattern that only looks odd still answers: an open \Q quotes to its end, and a comment
  // of the (?x) mode ends with the pattern.
  write(root + "/q.txt", "price a(b\n");
  EXPECT_EQ(run(tool("grep"), {{"path", s(root)}, {"pattern", "\\Qa(b"}})["fileCount"], 1);
  EXPECT_EQ(run(tool("grep"), {{"path", s(root)}, {"pattern", "(?x) price # the word"}})["fileCount"], 1);
  EXPECT_EQ(run(tool("grep"), {{"path", s(root)}, {"pattern", "absent"}})["fileCount"], 0);
  EXPECT_EQ(run(tool("grep"), {{"path", s(root)}, {"pattern", "a[(*]b"}})["fileCount"], 1);
  // A verb that ends the whole match early, or one that would raise the budget, is refused.
  for (const char* verb : {"a(*COMMIT)x", "(*LIMIT_MATCH=999999999)a"})
    EXPECT_TRUE(failure(tool("grep"), {{"path", s(root)}, {"pattern", verb}})
                    .startsWith(R"(Invalid argument(s): grep: invalid regex ")"))
        << verb;
}

// The walk and the matching stop once the call's cancel token fires, before or during the work.
TEST_F(SearchToolsTest, SearchesStopWhenTheCallIsCancelled) {
  for (int i = 0; i < 3000; ++i) write(root + "/t/f" + QString::number(i) + ".txt", "needle\n");
  const auto token = std::make_shared<app::ToolCancelToken>();
  QTimer::singleShot(0, token.get(), [token] { token->cancel(); });
  {
    app::ToolCancelToken::Scope current(token);
    EXPECT_EQ(failure(tool("grep"), {{"path", s(root)}, {"pattern", "needle"}, {"withLines", true}}), "Cancelled");
    EXPECT_EQ(failure(tool("list_dir"), {{"path", s(root)}, {"recursive", true}}), "Cancelled");
  }
  EXPECT_EQ(run(tool("find_files"), {{"path", s(root)}, {"glob", "*.txt"}})["count"], 200);
}

TEST_F(SearchToolsTest, EditFilePicksOccurrences) {
  const QString file = root + "/t.txt";
  struct Case {
    QByteArray text;
    Json args;
    QByteArray after;  // empty: the call fails with `error`
    QString error;
  };
  const QList<Case> cases = {
      {"one two one",
       {{"find", "one"}, {"replace", "1"}},
       "",
       R"(Invalid argument(s): edit_file: "one" appears 2 occurrences in )" + file +
           R"(. Pass "occurrence": <1..2> to pick one, or "replaceAll": true.)"},
      {"one two one", {{"find", "one"}, {"replace", "1"}, {"occurrence", 2}}, "one two 1", {}},
      {"one two one",
       {{"find", "one"}, {"replace", "1"}, {"occurrence", 3}},
       "",
       "Invalid argument(s): edit_file: occurrence 3 is out of range (1..2)"},
      {"one two one", {{"find", "one"}, {"replace", "1"}, {"replaceAll", true}}, "1 two 1", {}},
      {"aaaa", {{"find", "aa"}, {"replace", "b"}, {"replaceAll", true}}, "bb", {}},
      {"abc",
       {{"find", "zz"}, {"replace", "b"}},
       "",
       R"(Invalid argument(s): edit_file: "zz" does not appear in )" + file + " \u2014 nothing was changed"},
  };
  for (const Case& c : cases) {
    write(file, c.text);
    Json args = c.args;
    args["path"] = s(file);
    if (c.after.isEmpty()) {
      EXPECT_EQ(failure(tool("edit_file"), args), c.error);
      EXPECT_EQ(read(file), c.text);
    } else {
      EXPECT_EQ(run(tool("edit_file"), args)["bytesWritten"], c.after.size());
      EXPECT_EQ(read(file), c.after);
    }
  }
  write(file, "caf\xc3\xa9");
  EXPECT_EQ(run(tool("edit_file"), {{"path", s(file)}, {"find", "caf"}, {"replace", "th\u00e9"}})["bytesWritten"], 6);
}

TEST_F(SearchToolsTest, ApplyPatchIsAllOrNothing) {
  write(root + "/a.txt", "alpha");
  write(root + "/b.txt", "beta");
  const Json edits = Json::array({
      {{"path", s(root + "/a.txt")}, {"find", "alpha"}, {"replace", "ALPHA"}},
      {{"path", s(root + "/b.txt")}, {"find", "beta"}, {"replace", "BETA"}},
      {{"path", s(root + "/a.txt")}, {"find", "missing"}, {"replace", "x"}},
  });
  EXPECT_TRUE(failure(tool("apply_patch"), {{"edits", edits}}).contains("does not appear"));
  EXPECT_EQ(read(root + "/a.txt"), "alpha");
  EXPECT_EQ(read(root + "/b.txt"), "beta");

  Json good = edits;
  good.erase(2);
  good.push_back({{"path", s(root + "/a.txt")}, {"find", "ALPHA"}, {"replace", "done"}});
  const Json out = run(tool("apply_patch"), {{"edits", good}});
  EXPECT_EQ(out["applied"], 3);
  EXPECT_EQ(out["files"], Json::array({s(root + "/a.txt"), s(root + "/b.txt")}));
  EXPECT_EQ(read(root + "/a.txt"), "done");

  EXPECT_EQ(failure(tool("apply_patch"), {{"edits", Json::array()}}),
            R"(Invalid argument(s): apply_patch: "edits" must be a non-empty list)");
  EXPECT_EQ(failure(tool("apply_patch"), {{"edits", Json::array({1})}}),
            "Invalid argument(s): apply_patch: each edit must be an object");
  EXPECT_TRUE(failure(tool("apply_patch"), {{"edits", Json::array({{{"path", s(outside + "/x")}}})}})
                  .startsWith("Out of scope: "));
}

TEST_F(DownloadTest, DownloadJudgesTheFileWritesWholeOrNothingAndCaps) {
  peer.server.Get("/files/report.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'r'), "text/plain");
  });
  peer.server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://refused.invalid/x.txt");
  });
  peer.server.Get("/local", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/hostname");
  });
  peer.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  peer.server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(5000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 1000) return false;  // the connection drops after 1,000 of 5,000 bytes
      const std::string chunk(1000, 'b');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  startPeer();

  const Json whole = run(tool("download_file"), {{"url", at("/files/report.txt")}, {"dir", s(root + "/dl")}});
  EXPECT_EQ(whole["path"], s(root + "/dl/report.txt"));
  EXPECT_EQ(whole["bytes"], 5000);
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(read(root + "/dl/report.txt"), QByteArray(5000, 'r'));

  // A file that is there is replaced only when the call says so; a larger size than the tool
  // allows is cut to its ceiling, and the answer says so.
  write(root + "/dl/report.txt", "mine");
  EXPECT_TRUE(failure(tool("download_file"), {{"url", at("/files/report.txt")}, {"dir", s(root + "/dl")}})
                  .startsWith("File exists (ifExists=fail): " + root + "/dl/report.txt"));
  EXPECT_EQ(read(root + "/dl/report.txt"), "mine");
  const Json replaced = run(tool("download_file"), {{"url", at("/files/report.txt")},
                                                    {"dir", s(root + "/dl")},
                                                    {"ifExists", "overwrite"},
                                                    {"maxBytes", 4000000000LL}});
  EXPECT_EQ(replaced["bytes"], 5000);
  EXPECT_EQ(replaced["note"], "maxBytes 4000000000 is over this tool's limit; 104857600 was used");
  EXPECT_EQ(read(root + "/dl/report.txt"), QByteArray(5000, 'r'));
  EXPECT_EQ(QDir(root + "/dl").entryList(QDir::Files | QDir::Hidden), QStringList{"report.txt"});

  const Json cut =
      run(tool("download_file"),
          {{"url", at("/files/report.txt")}, {"dir", s(root)}, {"filename", "../../x.txt"}, {"maxBytes", 1000}});
  EXPECT_EQ(cut["path"], s(root + "/x.txt"));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(read(root + "/x.txt"), QByteArray(1000, 'r'));

  // The final file is judged, not only its folder.
  EXPECT_EQ(failure(tool("download_file"), {{"url", at("/files/report.txt")}, {"dir", s(root)}, {"filename", ".env"}}),
            "Out of scope: denied: matched blocklist");
  ASSERT_TRUE(QFile::link(outside + "/planted.txt", root + "/planted.txt"));
  EXPECT_TRUE(
      failure(tool("download_file"), {{"url", at("/files/report.txt")}, {"dir", s(root)}, {"filename", "planted.txt"}})
          .startsWith("Out of scope: "));

  // The machine itself by address, a refused redirect hop, another scheme, an error status or a
  // dropped connection: each fails and leaves nothing behind.
  const std::string literal = "http://127.0.0.1:" + std::to_string(peer.port) + "/files/report.txt";
  for (const std::string& url : {literal, at("/away"), at("/local")})
    EXPECT_TRUE(failure(tool("download_file"), {{"url", url}, {"dir", s(root + "/r")}}).startsWith("Blocked URL"))
        << url;
  EXPECT_EQ(failure(tool("download_file"), {{"url", "file:///etc/hostname"}, {"dir", s(root + "/r")}}),
            "download_file: only http and https addresses can be downloaded");
  EXPECT_EQ(failure(tool("download_file"), {{"url", at("/missing")}, {"dir", s(root + "/r")}}),
            "download_file: HTTP 404 for " + QString::fromStdString(at("/missing")));
  EXPECT_TRUE(failure(tool("download_file"), {{"url", at("/broken")}, {"dir", s(root + "/r")}})
                  .startsWith("download_file: Network error: "));
  EXPECT_TRUE(QDir(root + "/r").entryList(QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(outside + "/planted.txt"));
}

// The name is looked up once; a lookup that would now answer another address does not move
// the download, and the server still sees the name it serves.
TEST_F(DownloadTest, DownloadKeepsToTheAddressThatWasChecked) {
  std::string host;
  peer.server.Get("/files/a.bin", [&host](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content(std::string(300, 'a'), "application/octet-stream");
  });
  startPeer();
  rebind = true;
  const Json out = run(tool("download_file"), {{"url", at("/files/a.bin")}, {"dir", s(root)}});
  EXPECT_EQ(out["bytes"], 300);
  EXPECT_EQ(read(root + "/a.bin"), QByteArray(300, 'a'));
  EXPECT_EQ(host, "peer.test:" + std::to_string(peer.port));
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace corvelle::test

namespace corvelle::test {
namespace {

// One match may run far past the call's budget without reaching the step limit (a lookbehind
// before two stacked repeats is cubic on a run of one letter), and the stop flag is read only
// between matches: a call cancelled while that match runs answers a plain miss, long after the
// cancel, instead of "Cancelled".
TEST_F(SearchToolsTest, GrepCancelledDuringOneLongMatchIsNeverAMiss) {
  write(root + "/run.txt", QByteArray(4000, 'a') + "\n");
  const auto token = std::make_shared<app::ToolCancelToken>();
  QTimer::singleShot(200, token.get(), [token] { token->cancel(); });
  QElapsedTimer clock;
  clock.start();
  QString error;
  {
    app::ToolCancelToken::Scope current(token);
    error = failure(tool("grep"), {{"path", s(root)}, {"pattern", "(?<=a)a*a*[bc]"}});
  }
  std::printf("grep answered %lld ms after the start, cancelled at 200 ms\n", (long long)clock.elapsed());
  EXPECT_EQ(error, "Cancelled");
}

// A verb hidden where the verb check reads a class, though the engine does not: "#[" opens a
// comment in the (?x) mode. (*COMMIT) then turns a plain miss into "pattern too complex".
TEST_F(SearchToolsTest, GrepVerbsAreRefusedWhereverTheyHide) {
  write(root + "/a.txt", "say zzz\n");
  const QString error = failure(tool("grep"), {{"path", s(root)}, {"pattern", "(?x)#[\n(*COMMIT)zzz"}});
  EXPECT_TRUE(error.startsWith(R"(Invalid argument(s): grep: invalid regex ")")) << s(error);
}

// A file grep leaves out for its size is a cut like any other: the answer says so, so a miss
// is not read as "the text is nowhere in the folder".
TEST_F(SearchToolsTest, GrepSaysItLeftOutALargeFile) {
  QByteArray big(app::FsSearchTools::kMaxSearchedFileBytes + 1, 'x');
  big.prepend("needle\n");
  write(root + "/big.log", big);
  const Json out = run(tool("grep"), {{"path", s(root)}, {"pattern", "needle"}});
  EXPECT_EQ(out["fileCount"], 0);
  EXPECT_EQ(out.value("truncated", false), true) << out.dump();
}

// An overwrite replaces the person's file with the whole download or not at all: a body cut at
// the model's maxBytes is a part of the file, and the old file stays as it was.
TEST_F(DownloadTest, AnOverwriteNeverLeavesACutDownloadInPlaceOfTheFile) {
  peer.server.Get("/thesis.docx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 't'), "application/octet-stream");
  });
  startPeer();
  write(root + "/thesis.docx", "my whole thesis");
  const QString error =
      failure(tool("download_file"),
              {{"url", at("/thesis.docx")}, {"dir", s(root)}, {"ifExists", "overwrite"}, {"maxBytes", 1000}});
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(read(root + "/thesis.docx"), "my whole thesis");
}

// A name that appears at the target while the body is fetched is not replaced, nor is a link
// followed when the folder is swapped for one during the fetch.
TEST_F(DownloadTest, DownloadRacesDuringTheFetchReachNothing) {
  QString raced;
  std::function<void()> race;
  peer.server.Get("/files/r.txt", [&race](const httplib::Request&, httplib::Response& res) {
    if (race) race();
    res.set_content(std::string(100, 'r'), "text/plain");
  });
  startPeer();
  QDir().mkpath(root + "/dl");
  race = [this] { write(root + "/dl/r.txt", "appeared"); };
  EXPECT_TRUE(failure(tool("download_file"), {{"url", at("/files/r.txt")}, {"dir", s(root + "/dl")}})
                  .startsWith("File exists (ifExists=fail)"));
  EXPECT_EQ(read(root + "/dl/r.txt"), "appeared");
  EXPECT_EQ(QDir(root + "/dl").entryList(QDir::Files | QDir::Hidden), QStringList{"r.txt"});

  QDir().mkpath(root + "/dl2");
  race = [this] {
    QDir(root + "/dl2").removeRecursively();
    QFile::link(outside, root + "/dl2");
  };
  const QString error = failure(tool("download_file"), {{"url", at("/files/r.txt")}, {"dir", s(root + "/dl2")}});
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(QDir(outside).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
}  // namespace corvelle::test

namespace corvelle::test {
namespace {

// The call's time budget holds inside one match too: a match that never reaches the step limit
// (its cost grows with the line's length) ends as "pattern too complex", not minutes later.
TEST_F(SearchToolsTest, OneLongMatchEndsWithTheCallsBudget) {
  write(root + "/run.txt", QByteArray(30000, 'a') + "\n");
  QElapsedTimer clock;
  clock.start();
  const QString error = failure(tool("grep"), {{"path", s(root)}, {"pattern", "(?<=a)a*a*[bc]"}});
  std::printf("grep answered after %lld ms with a budget of %lld ms\n", (long long)clock.elapsed(),
              (long long)app::FsSearchTools::kGrepMatchBudget.count());
  EXPECT_TRUE(error.startsWith(R"(Invalid argument(s): grep: pattern too complex )")) << s(error);
}

}  // namespace
}  // namespace corvelle::test
