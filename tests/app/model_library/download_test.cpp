/*
 * Drives the download stack against HTTP servers run by the tests themselves, from single
 * transfers up to whole catalogue downloads with their projectors and merge lists. FileServer
 * offers one route per server behaviour and logs each request it handles, and the tests compare
 * that log, the files on disk and the reported status with what they expect. The Downloads fixture
 * gives each test its own temporary home and server, and points the model hub at that server, so
 * hub addresses lead back to it. The managers are process-wide singletons, so the fixture resets
 * them before and after each test. Manager downloads report their end through onDownloadUpdate, so
 * tests install that callback first and then wait on what it records.
 */
#include "local_inference/download_cache.h"
#include "local_inference/inference_environment.h"
#include "model_library/custom_model_manager.h"
#include "model_library/download_engine.h"
#include "model_library/local_model_manager.h"
#include "model_library/merge_list.h"
#include "model_library/model_hub.h"

#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/merge_list_peer.h"

#include "app_services/secure_storage_manager.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Builds a repeatable body of n bytes: the four letters GGUF, then a pattern set by position and
// seed. n must be at least 4, because the letters are written without a length check. With seed 0
// the byte at index 4 is 124 and with seed 7 it is 131; two such seeds differ at every position
// from 4 on, so bytes from one body cannot pass for the other's.
QByteArray body(qint64 n, char seed = 0) {
  QByteArray b(n, Qt::Uninitialized);
  b[0] = 'G';
  b[1] = 'G';
  b[2] = 'U';
  b[3] = 'F';
  for (qint64 i = 4; i < n; ++i) b[i] = char((i * 31 + seed) & 0xff);
  return b;
}

// A file server on 127.0.0.1 that honours Range (or not), cuts a body on request, answers
// 416 and redirects, and remembers the headers each request carried.
struct FileServer {
  HttpPeer peer;
  QByteArray data = body(300000);
  std::string etag = "\"v1\"";
  bool honourIfRange = true;  // the versioned file answers a stale If-Range with the whole file
  // Taken by each helper that touches seen or mergeLists, because httplib calls the handlers on
  // its own threads while the test thread reads the log or changes a list.
  std::mutex lock;
  // Path and headers of each request in arrival order. Each hop of a redirect is a request of its
  // own and gets its own entry, so the first and last entries show what was sent before and after
  // the redirect.
  std::vector<std::pair<std::string, httplib::Headers>> seen;
  // One-shot: the versioned route clears it when it cuts an answer, so the request after that is
  // served normally.
  bool cutNext = false;
  // Polled by the held route on a server thread while the test thread sets it, hence atomic.
  // Nothing sets it back to false, so a held request made after the release runs straight through.
  std::atomic<bool> released{false};
  // Merge lists by name ("catalogue" for the catalogue's own path): HTTP status and body.
  std::map<std::string, std::pair<int, std::string>> mergeLists;

  // Calls record before taking the lock, because record locks the same non-recursive mutex and
  // would deadlock inside it. A name that was never set answers 404 with no body.
  void serveMergeList(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    record(req);
    std::lock_guard<std::mutex> g(lock);
    const auto it = mergeLists.find(name);
    res.status = it == mergeLists.end() ? 404 : it->second.first;
    if (it != mergeLists.end()) res.set_content(it->second.second, "text/plain");
  }
  // Replaces an earlier entry of the same name, which lets a test turn a list that was served with
  // 200 into a 404 between two fetches.
  void setMergeList(const std::string& name, int status, std::string body) {
    std::lock_guard<std::mutex> g(lock);
    mergeLists[name] = {status, std::move(body)};
  }
  int requestsFor(const std::string& path) {
    std::lock_guard<std::mutex> g(lock);
    return int(std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.first == path; }));
  }

  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(lock);
    seen.emplace_back(req.path, req.headers);
  }
  // Returns a copy, so a test can walk the log without holding the lock and a late request cannot
  // change it underfoot.
  std::vector<std::pair<std::string, httplib::Headers>> requests() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }

  FileServer() {
    auto& s = peer.server;
    s.Get("/range/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      serve(req, res, true);
    });
    s.Get("/norange/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      serve(req, res, false);
    });
    s.Get("/cut/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const size_t total = size_t(data.size());
      // Announces the whole length, then drops the connection halfway.
      res.set_content_provider(total, "application/octet-stream",
                               [this, total](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib calls the provider again with the offset reached so
                                 // far. For 300000 bytes the first call at offset 0 writes 150000;
                                 // the second, at 150000, returns false, which closes the
                                 // connection short of the announced length.
                                 if (offset >= total / 2) return false;
                                 sink.write(data.constData() + offset, total / 2 - offset);
                                 return true;
                               });
    });
    // Refuses whatever range is asked and names a total of 1000 bytes. A partial file of 5000
    // bytes cannot match that total, so this 416 cannot mean that the part is already whole.
    s.Get("/gone/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 416;
      res.set_header("Content-Range", "bytes */1000");
    });
    s.Get("/gated/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 403;
      res.set_content("Access to model is restricted", "text/plain");
    });
    // A file that may change between two requests; its first answer can be cut halfway.
    s.Get("/versioned/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::string full(data.constData(), size_t(data.size()));
      // Stale means that the client named a version other than the current one. A request without
      // If-Range is not stale and gets its range as asked.
      const bool stale = req.has_header("If-Range") && req.get_header_value("If-Range") != etag;
      // The cut applies just to a request for the whole file. A client that still holds a part
      // would send Range, skip this branch and leave cutNext set.
      if (!req.has_header("Range") && cutNext) {
        cutNext = false;
        res.set_header("ETag", etag);
        const size_t total = full.size();
        res.set_content_provider(total, "application/octet-stream",
                                 [this, total](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= total / 2) return false;
                                   sink.write(data.constData() + offset, total / 2 - offset);
                                   return true;
                                 });
        return;
      }
      // Ranges are switched off only for a stale If-Range that the server honours, which yields a
      // 200 with the whole new file. With honourIfRange false, the same request gets a 206 cut
      // from the new file, and the new ETag is the client's one sign that its part is old.
      serve(req, res, !(stale && honourIfRange));
    });
    s.Get(R"(/redirect/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Off-host: the same server under another host name.
      res.set_redirect(QStringLiteral("http://localhost:%1/range/model.gguf").arg(peer.port).toStdString(), 302);
    });
    s.Get("/held/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Sends the first half, then holds the connection open until released.
      const size_t total = size_t(data.size());
      res.set_content_provider(total, "application/octet-stream",
                               [this, total](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call writes bytes 0 to 149999 and returns. The next
                                 // call arrives with offset 150000, waits for the release on this
                                 // server thread and then sends the rest, so the client sits at
                                 // exactly half in between.
                                 if (offset < total / 2) {
                                   sink.write(data.constData() + offset, total / 2 - offset);
                                   return true;
                                 }
                                 while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 sink.write(data.constData() + offset, total - offset);
                                 return true;
                               });
    });
    s.Get(R"(/merges/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      serveMergeList(req, res, req.matches[1].str());
    });
    s.Get(corvelle::test::kCatalogueMergeListPath,
          [this](const httplib::Request& req, httplib::Response& res) { serveMergeList(req, res, "catalogue"); });
    // The Location has no host, so the redirect stays on the host and port of the request, unlike
    // the redirect route, which switches to localhost.
    s.Get(R"(/samehost/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("/range/model.gguf", 302);
    });
    peer.start();
  }

  // With ranges on, the server's own Range handling answers 206 (or 416); with them off the
  // whole body goes out as 200.
  void serve(const httplib::Request& req, httplib::Response& res, bool ranges) {
    const std::string full(data.constData(), size_t(data.size()));
    res.set_header("ETag", etag);
    if (ranges && req.has_header("Range")) {
      static const QRegularExpression re(QStringLiteral("bytes=(\\d+)-"));
      const auto m = re.match(QString::fromStdString(req.get_header_value("Range")));
      // A start at or past the end gets a 416 that carries the real total: with 300000 bytes,
      // "bytes=300000-" is refused while "bytes=299999-" still yields one byte. The total lets a
      // client tell a finished part from a useless one.
      if (m.captured(1).toULongLong() >= full.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(full.size()));
        return;
      }
      // Hands over the whole body and sets no status; httplib sees the Range header on the
      // request, cuts the slice and answers 206.
      res.set_content(full, "application/octet-stream");
      return;
    }
    // Chunked, so the server's range handling cannot touch it.
    res.status = 200;
    // Chunked also means that no Content-Length is sent, so the client does not learn the size up
    // front. The provider is called with growing offsets: 300000 bytes go out as four chunks of
    // 65536 and one of 37856, and the call after that ends the body with done().
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset < size_t(data.size())) {
        sink.write(data.constData() + offset, std::min<size_t>(65536, size_t(data.size()) - offset));
      } else {
        sink.done();
      }
      return true;
    });
  }
};

// Writes the side file that ties a part to the address and ETag it came from. A part without one
// is not resumed, so a test that lays down a part by hand needs this as well. The assertion leaves
// just this helper when it fails; the calling test carries on.
void writeValidator(const QString& target, const QString& url, const std::string& etag) {
  QFile f(DownloadEngine::validatorPath(target));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray::fromStdString(
      nlohmann::json{{"url", url.toStdString()}, {"etag", etag}, {"lastModified", ""}, {"revision", ""}}.dump()));
}

// A missing header and an empty one both come back as an empty string. httplib compares header
// names without regard to case, so the spelling the client used does not matter.
std::string header(const httplib::Headers& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

struct Downloads : ::testing::Test {
  corvelle::test::TempHome home;
  FileServer server;
  void SetUp() override {
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    // Set again before each test, so a test may point the hub elsewhere without putting it back.
    ModelHub::setBaseUrl(server.peer.url());
  }
  void TearDown() override {
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
  }
  QString target() const { return home.file(QStringLiteral("out/model.gguf")); }
};

}  // namespace

// Runs one engine call per table row, each with its own starting part, and checks the outcome,
// both files on disk, the progress and the first Range header. The folder is made up front because
// opening a QFile for writing does not create missing directories.
TEST_F(Downloads, TransferCasesAgainstALocalServer) {
  QDir().mkpath(home.file(QStringLiteral("out")));
  const qint64 size = server.data.size();
  struct Case {
    const char* name;
    const char* path;
    qint64 partBefore;  // -1: no partial file
    DownloadResult::Outcome outcome;
    qint64 finalBytes;      // length of the finished file (0 when none)
    qint64 partAfter;       // -1: no partial file left
    const char* rangeSent;  // the Range header the first request carried, "" for none
  };
  // The two 416 rows end differently because of the total the server names. A part of 300000 bytes
  // asks for "bytes=300000-", hears a total of 300000 and counts as complete; a part of 5000 hears
  // 1000, so the download fails and the part is dropped. A cut transfer fails too but keeps its
  // 150000 bytes for a later resume.
  const Case cases[] = {
      {"fresh", "/range/model.gguf", -1, DownloadResult::Outcome::Complete, size, -1, ""},
      {"empty partial restarts", "/range/model.gguf", 0, DownloadResult::Outcome::Complete, size, -1, ""},
      {"resume with 206", "/range/model.gguf", 1000, DownloadResult::Outcome::Complete, size, -1, "bytes=1000-"},
      {"server ignores the range", "/norange/model.gguf", 1000, DownloadResult::Outcome::Complete, size, -1,
       "bytes=1000-"},
      {"partial already whole (416)", "/range/model.gguf", size, DownloadResult::Outcome::Complete, size, -1,
       "bytes=300000-"},
      {"unresumable 416", "/gone/model.gguf", 5000, DownloadResult::Outcome::Failed, 0, -1, "bytes=5000-"},
      {"cut mid-body keeps the part", "/cut/model.gguf", -1, DownloadResult::Outcome::Failed, 0, size / 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(target());
    QFile::remove(DownloadEngine::partPath(target()));
    // Zero and -1 are different starts: 0 creates an empty part with a validator, which must still
    // lead to a request without Range, while -1 creates neither.
    if (c.partBefore >= 0) {
      // The file object ends with this block, which flushes and closes it, so the bytes are on
      // disk before the engine looks at the part.
      QFile part(DownloadEngine::partPath(target()));
      ASSERT_TRUE(part.open(QIODevice::WriteOnly));
      part.write(server.data.left(c.partBefore));
      writeValidator(target(), server.peer.url(QString::fromLatin1(c.path)), server.etag);
    }
    // Without this the first entry examined below would belong to an earlier row.
    server.seen.clear();
    QList<int> percents;
    DownloadRequest req;
    req.url = QUrl(server.peer.url(QString::fromLatin1(c.path)));
    req.targetPath = target();
    req.onProgress = [&](int p, qint64, qint64) { percents << p; };
    const DownloadResult r = resultOf(DownloadEngine::download(req));
    EXPECT_EQ(r.outcome, c.outcome) << r.error.toStdString();
    if (c.finalBytes > 0) {
      QFile f(target());
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      // Comparing the contents and not just the length catches a part joined at the wrong offset,
      // or a 200 body appended to the 1000 bytes already there.
      EXPECT_EQ(f.readAll(), server.data);
      EXPECT_EQ(percents.last(), 100);
      // Progress may repeat a value but must not go back, even when the server ignores the range
      // and the transfer starts over from zero.
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    } else {
      EXPECT_FALSE(QFileInfo::exists(target()));
      EXPECT_FALSE(r.error.isEmpty());
    }
    const QFileInfo part(DownloadEngine::partPath(target()));
    if (c.partAfter < 0) {
      EXPECT_FALSE(part.exists());
    } else {
      EXPECT_EQ(part.size(), c.partAfter);
    }
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    auto range = reqs.front().second.find("Range");
    EXPECT_EQ(range == reqs.front().second.end() ? std::string() : range->second, std::string(c.rangeSent));
  }
  // The cut transfer resumes from where it stopped once the server behaves.
  QFile::remove(DownloadEngine::partPath(target()));
  {
    QFile part(DownloadEngine::partPath(target()));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(server.data.left(size / 2));
  }
  // The part was laid down by hand, so its validator is too, and it names the /range/ address that
  // is requested next rather than the route that cut the transfer.
  writeValidator(target(), server.peer.url(QStringLiteral("/range/model.gguf")), server.etag);
  DownloadRequest again;
  again.url = QUrl(server.peer.url(QStringLiteral("/range/model.gguf")));
  again.targetPath = target();
  EXPECT_TRUE(resultOf(DownloadEngine::download(again)).ok());
  EXPECT_EQ(QFileInfo(target()).size(), size);
}

// A download cut halfway, then resumed after the file changed on the server: the part of the
// old version is never joined to the new one, whether the server honours If-Range or not.
TEST_F(Downloads, AResumeAgainstAChangedFileStartsAgainFromZero) {
  QDir().mkpath(home.file(QStringLiteral("out")));
  const QString url = server.peer.url(QStringLiteral("/versioned/model.gguf"));
  const QByteArray first = server.data;
  // Same length, different seed: a file made of half of each version would pass any size check, so
  // only the ETag or the bytes themselves can give it away.
  const QByteArray second = body(first.size(), 7);
  struct Case {
    const char* name;
    bool changes;
    bool honourIfRange;
    bool dropValidator;     // a part without its validator
    int requests;           // of the resume
    bool resumedWithRange;  // the resume's first request asked for a range
  };
  // The request counts follow from the server's answer. An honoured If-Range returns the new file
  // at once, so one request is enough. An ignored one returns a 206 whose ETag is "v2" against the
  // stored "v1", so the engine must throw the part away and ask again, which makes two. Without a
  // validator it asks for the whole file straight away, with no Range.
  const Case cases[] = {
      {"unchanged file resumes", false, true, false, 1, true},
      {"changed file, server honours If-Range", true, true, false, 1, true},
      {"changed file, server ignores If-Range", true, false, false, 2, true},
      {"part without a validator", false, true, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(target());
    server.data = first;
    server.etag = "\"v1\"";
    server.honourIfRange = c.honourIfRange;
    // The route cuts only a request without Range, so each round must begin with no part on disk.
    // The checks at the end of the round before ensure that the part and its validator are gone.
    server.cutNext = true;
    // Each transfer names itself: Qt may send a GET cut off once more by itself, after the cut
    // transfer has failed, and that copy is not the resume's.
    DownloadRequest req;
    req.url = QUrl(url);
    req.targetPath = target();
    req.headers = {{"X-Transfer", "cut"}};
    const DownloadResult cut = resultOf(DownloadEngine::download(req));
    ASSERT_EQ(cut.outcome, DownloadResult::Outcome::Failed);
    ASSERT_EQ(QFileInfo(DownloadEngine::partPath(target())).size(), first.size() / 2);
    ASSERT_TRUE(QFileInfo::exists(DownloadEngine::validatorPath(target())));
    if (c.dropValidator) QFile::remove(DownloadEngine::validatorPath(target()));
    if (c.changes) {
      server.data = second;
      server.etag = "\"v2\"";
    }
    server.seen.clear();
    req.headers = {{"X-Transfer", "resume"}};
    const DownloadResult resumed = resultOf(DownloadEngine::download(req));
    ASSERT_TRUE(resumed.ok()) << resumed.error.toStdString();
    QFile f(target());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 300000 bytes.
    EXPECT_TRUE(f.readAll() == (c.changes ? second : first));
    EXPECT_FALSE(QFileInfo::exists(DownloadEngine::partPath(target())));
    EXPECT_FALSE(QFileInfo::exists(DownloadEngine::validatorPath(target())));
    auto reqs = server.requests();
    std::erase_if(reqs, [](const auto& r) { return header(r.second, "X-Transfer") != "resume"; });
    ASSERT_EQ(int(reqs.size()), c.requests);
    EXPECT_EQ(!header(reqs.front().second, "Range").empty(), c.resumedWithRange);
    if (c.resumedWithRange) {
      EXPECT_EQ(header(reqs.front().second, "If-Range"), "\"v1\"");
    }
    // A restart asks for the whole file (an honoured If-Range needs none: its one answer is a 200).
    if (reqs.size() > 1) {
      EXPECT_TRUE(header(reqs.back().second, "Range").empty());
    }
  }
}

TEST_F(Downloads, TokenGoesToTheHubHostOnly) {
  QDir().mkpath(home.file(QStringLiteral("out")));
  struct Case {
    const char* name;
    QString url;
    bool tokenOnFirst;
    bool tokenOnLast;
  };
  const Case cases[] = {
      {"hub file", server.peer.url(QStringLiteral("/range/model.gguf")), true, true},
      {"redirect within the hub", server.peer.url(QStringLiteral("/samehost/x")), true, true},
      {"redirect off the hub drops it", server.peer.url(QStringLiteral("/redirect/x")), true, false},
      {"another host never gets it", QStringLiteral("http://localhost:%1/range/model.gguf").arg(server.peer.port),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(target());
    server.seen.clear();
    DownloadRequest req;
    req.url = QUrl(c.url);
    req.targetPath = target();
    req.hubToken = QStringLiteral("hf_secret");
    ASSERT_TRUE(resultOf(DownloadEngine::download(req)).ok());
    const auto reqs = server.requests();
    // True only for the exact bearer value; a missing header and a different value both give
    // false.
    auto auth = [](const httplib::Headers& h) {
      auto it = h.find("Authorization");
      return it != h.end() && it->second == "Bearer hf_secret";
    };
    EXPECT_EQ(auth(reqs.front().second), c.tokenOnFirst);
    EXPECT_EQ(auth(reqs.back().second), c.tokenOnLast);
  }

  // The hub's own host over a weaker scheme than the hub's never gets it either.
  ModelHub::setBaseUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.peer.port));
  QFile::remove(target());
  server.seen.clear();
  DownloadRequest plain;
  plain.url = QUrl(server.peer.url(QStringLiteral("/range/model.gguf")));
  plain.targetPath = target();
  plain.hubToken = QStringLiteral("hf_secret");
  ASSERT_TRUE(resultOf(DownloadEngine::download(plain)).ok());
  ASSERT_FALSE(server.requests().empty());
  for (const auto& [path, headers] : server.requests()) EXPECT_EQ(headers.count("Authorization"), 0u) << path;
}

// Follows a catalogue entry through the manager: the model file, then its projector, then the
// stored record after a restart. Only the addresses and the size are replaced, so the id, the file
// name and the rest of the entry stay those of the catalogue.
TEST_F(Downloads, CatalogueDownloadRegistersTheModelAndFetchesItsProjector) {
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  // A reading of zero free bytes does not stop a download: the tests that use it still expect
  // their transfers to run.
  manager.freeStorageBytes = []() { return qint64(0); };
  // downloadModel takes no token, so the header checked at the end can only come from this saved
  // one.
  CustomModelManager::instance().saveHuggingFaceToken(QStringLiteral("hf_secret"));
  LocalModel model = *manager.catalogueEntry(QStringLiteral("smolvlm2-256m-q8"));
  model.downloadUrl = server.peer.url(QStringLiteral("/range/model.gguf"));
  model.mmprojUrl = server.peer.url(QStringLiteral("/range/mmproj-test.gguf"));
  server.peer.server.Get("/range/mmproj-test.gguf", [this](const httplib::Request& req, httplib::Response& res) {
    server.record(req);
    server.serve(req, res, true);
  });
  // Has to agree with the body served here, because a file far shorter than the stated size is
  // refused after the transfer.
  model.sizeBytes = server.data.size();
  QList<std::pair<QString, DownloadTaskStatus>> updates;
  QString projectorFor;
  manager.onDownloadUpdate = [&](const QString& id, int, DownloadTaskStatus s) { updates.append({id, s}); };
  manager.onMmprojDownloaded = [&](const QString& id, const QString&) { projectorFor = id; };
  const auto task = resultOf(manager.downloadModel(model));
  ASSERT_TRUE(task.has_value());
  // downloadModel hands back a task before the transfers are over, so the test waits for the
  // projector callback before it looks at the results.
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return !projectorFor.isEmpty(); }));
  const auto downloaded = manager.getDownloadedModel(model.id);
  ASSERT_TRUE(downloaded.has_value());
  // The file is named after the model's id, not after the last part of the address, which is
  // model.gguf.
  EXPECT_EQ(downloaded->filePath, manager.getModelsDirectory() + QStringLiteral("/smolvlm2-256m-q8.gguf"));
  EXPECT_TRUE(manager.resolveMmprojPath(*downloaded).has_value());
  EXPECT_EQ(projectorFor, model.id);
  // The stored list reads back after a restart.
  manager.resetForTesting();
  finish(manager.initialize());
  EXPECT_TRUE(manager.getDownloadedModel(model.id).has_value());
  for (const auto& [path, headers] : server.requests()) {
    // Headers is a multimap, so a count of exactly one also catches a token that was added twice.
    EXPECT_EQ(headers.count("Authorization"), 1u) << path;
  }
}

// A server that answers even a request from byte zero with a 206 of the whole file: there is
// no part to compare, so the body is simply taken.
TEST_F(Downloads, AWholeFileSentAs206FromByteZeroIsTaken) {
  QDir().mkpath(home.file(QStringLiteral("out")));
  server.peer.server.Get("/always206/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
    server.record(req);
    const std::string full(server.data.constData(), size_t(server.data.size()));
    res.status = 206;
    res.set_header("ETag", server.etag);
    // The last position is inclusive: for 300000 bytes the header reads "bytes 0-299999/300000".
    res.set_header("Content-Range", "bytes 0-" + std::to_string(full.size() - 1) + "/" + std::to_string(full.size()));
    res.set_content(full, "application/octet-stream");
  });
  DownloadRequest req;
  req.url = QUrl(server.peer.url(QStringLiteral("/always206/model.gguf")));
  req.targetPath = target();
  const DownloadResult result = resultOf(DownloadEngine::download(req));
  ASSERT_TRUE(result.ok()) << result.error.toStdString();
  QFile f(target());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == server.data);
  // One request shows that the engine took the 206 as it came and did not drop it and ask again.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A stored model list that is not a list at all is kept aside; the next download is still
// recorded, so its file is not left on disk unlisted after a restart.
TEST_F(Downloads, AStoredModelListThatIsNotAListStillRecordsTheNextDownload) {
  auto& prefs = corvelle::platform::Preferences::instance();
  // An object where the manager expects an array. Its text has to turn up unchanged under the
  // second key, and the later check shows that storing a new list does not overwrite that copy.
  prefs.setJson(QStringLiteral("downloaded_models"), nlohmann::ordered_json{{"broken", true}});
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  EXPECT_EQ(prefs.getString(QStringLiteral("downloaded_models_unreadable"), QString()),
            QStringLiteral("{\"broken\":true}"));
  LocalModel model = *manager.catalogueEntry(QStringLiteral("qwen3-0.6b-q4"));
  model.downloadUrl = server.peer.url(QStringLiteral("/range/model.gguf"));
  model.sizeBytes = server.data.size();
  model.mmprojUrl.reset();
  manager.freeStorageBytes = []() { return qint64(0); };
  DownloadTaskStatus last = DownloadTaskStatus::Undefined;
  manager.onDownloadUpdate = [&](const QString&, int, DownloadTaskStatus s) { last = s; };
  ASSERT_TRUE(resultOf(manager.downloadModel(model)).has_value());
  // Waits for either end state, so a failed download stops the wait at once and the assertion
  // below reports it.
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&]() { return last == DownloadTaskStatus::Complete || last == DownloadTaskStatus::Failed; }));
  ASSERT_EQ(last, DownloadTaskStatus::Complete);
  manager.resetForTesting();
  finish(manager.initialize());
  EXPECT_TRUE(manager.getDownloadedModel(model.id).has_value());
  EXPECT_EQ(prefs.getString(QStringLiteral("downloaded_models_unreadable"), QString()),
            QStringLiteral("{\"broken\":true}"));
}

// Covers four ways a download is refused: an HTTP error, a body shorter than the model's size, too
// little storage and a format without an address. The first two still return a task and fail later
// through onDownloadUpdate; the last two throw from downloadModel itself.
TEST_F(Downloads, FailuresKeepTheirTextAndStorageIsCheckedFirst) {
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  LocalModel model = *manager.catalogueEntry(QStringLiteral("qwen3-0.6b-q4"));
  model.downloadUrl = server.peer.url(QStringLiteral("/gated/model.gguf"));
  DownloadTaskStatus last = DownloadTaskStatus::Undefined;
  manager.onDownloadUpdate = [&](const QString&, int, DownloadTaskStatus s) { last = s; };
  manager.freeStorageBytes = []() { return qint64(0); };
  ASSERT_TRUE(resultOf(manager.downloadModel(model)).has_value());
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return last == DownloadTaskStatus::Failed; }));
  EXPECT_TRUE(manager.lastDownloadErrors.value(model.id).contains(QStringLiteral("403")));
  EXPECT_FALSE(manager.getDownloadedModel(model.id).has_value());

  // A file that arrives whole from the server but far short of the model's size is not taken,
  // and the reason is in the person's language.
  {
    // Puts the language back in its destructor, because a failed ASSERT returns from the test and
    // would otherwise leave German set for the tests after it.
    struct English {
      ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
    } english;
    Localization::instance().apply(QLocale(QStringLiteral("de")));
    LocalModel truncated = model;
    truncated.downloadUrl = server.peer.url(QStringLiteral("/range/model.gguf"));
    // States 1200000 bytes while the server sends 300000. The transfer itself succeeds, so the
    // refusal can only come from the size check that follows it.
    truncated.sizeBytes = server.data.size() * 4;
    truncated.mmprojUrl.reset();
    last = DownloadTaskStatus::Undefined;
    ASSERT_TRUE(resultOf(manager.downloadModel(truncated)).has_value());
    ASSERT_TRUE(corvelle::test::waitUntil([&]() { return last == DownloadTaskStatus::Failed; }));
    EXPECT_EQ(manager.lastDownloadErrors.value(model.id),
              QStringLiteral("Die heruntergeladene Datei ist unvollst\u00e4ndig."));
    EXPECT_FALSE(manager.getDownloadedModel(model.id).has_value());
  }

  // 2,000,000,000 bytes plus an 800,000,000-byte projector against 2,900 MiB free.
  LocalModel big = model;
  big.sizeBytes = 2000000000;
  big.mmprojUrl = QStringLiteral("http://127.0.0.1:1/p.gguf");
  big.mmprojSizeBytes = 800000000;
  // 2900 MiB is 3,040,870,400 bytes, which is 240,870,400 more than the 2,800,000,000 needed, and
  // the download is still refused, so the check asks for headroom beyond the files. The message
  // shows the bare sum and the free space in units of 1024 cubed: 2.61 becomes 2.6 and 2.83
  // becomes 2.8.
  manager.freeStorageBytes = []() { return qint64(2900) * 1048576; };
  try {
    resultOf(manager.downloadModel(big));
    ADD_FAILURE() << "no storage error";
  } catch (const InsufficientStorageException& e) {
    EXPECT_EQ(e.message(),
              "Not enough storage: needs about 2.6 GB but only 2.8 GB is free. Free up space and try again.");
  }
  // The same oversized model with the same free space, yet the expected text is about the missing
  // address: that is reported ahead of any shortage of storage.
  try {
    resultOf(manager.downloadModel(big, ModelFormat::Tflite));
    ADD_FAILURE() << "a format without a URL downloads";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No download URL for format tflite on model qwen3-0.6b-q4");
  }
}

// "Retry" on a download that failed in a further format fetches that format again.
TEST_F(Downloads, RetryFetchesTheFormatThatFailed) {
  HttpPeer hub;
  std::mutex lock;
  std::vector<std::string> paths;
  // Answers 404 to every path and notes it, so both attempts fail and leave behind the address
  // that each one asked for.
  hub.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(lock);
      paths.push_back(req.path);
    }
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  manager.freeStorageBytes = []() { return qint64(1) << 40; };
  int failures = 0;
  manager.onDownloadUpdate = [&](const QString&, int, DownloadTaskStatus s) {
    // Counts failures instead of keeping the last status, because the retry ends in the same
    // status and could not be told from the first attempt.
    if (s == DownloadTaskStatus::Failed) ++failures;
  };
  const LocalModel model = *manager.catalogueEntry(QStringLiteral("smollm3-3b-q4"));
  ASSERT_TRUE(model.urlForFormat(ModelFormat::Litertlm).has_value());
  ASSERT_TRUE(resultOf(manager.downloadModel(model, ModelFormat::Litertlm)).has_value());
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return failures == 1; }));
  std::optional<QString> task;
  for (const auto& e : manager.availableModelsList())
    if (e.id == model.id) task = e.taskId;
  ASSERT_TRUE(task.has_value());
  // The retry is given the task id and nothing else, so the format has to come from what the
  // manager kept about that task. Falling back to the default format would show up as a path
  // without .litertlm.
  ASSERT_TRUE(resultOf(manager.retryDownload(*task)).has_value());
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return failures == 2; }));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(paths.size(), 2u);
  for (const auto& path : paths) EXPECT_NE(path.find(".litertlm"), std::string::npos) << path;
}

// Holds the update for a open while others arrive, then makes it throw. The updates for b and c
// must still be applied, and the error must still reach the caller that awaited a. The two updates
// for b are applied as one, which is why three entries are expected from four calls.
TEST_F(Downloads, HeldUpdatesAreAllAppliedWhenOneThrows) {
  auto& manager = LocalModelManager::instance();
  QStringList applied;
  int gate = 0;
  manager.applyUpdate = [&](QString task, int, DownloadTaskStatus) -> QCoro::Task<> {
    applied << task;
    if (task == QLatin1String("a")) {
      // Raises gate to 1, so the loop below keeps this update open until the test sets gate to 3.
      ++gate;
      // Let the others arrive while this one is still being applied.
      while (gate < 3) {
        auto tick = QCoro::sleepFor(std::chrono::milliseconds(2));
        co_await std::move(tick);
      }
      throw std::runtime_error("boom");
    }
  };
  // A QCoro task starts running when it is called, so by the time this returns a has been noted
  // and is waiting in its loop.
  auto first = manager.updateDownloadProgress(QStringLiteral("a"), 1, DownloadTaskStatus::Running);
  std::exception_ptr error;
  // Takes the task by value and the error by reference as parameters, because a coroutine keeps
  // its parameters in its own frame, whereas captures would live in the closure.
  auto run = [](QCoro::Task<> t, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  auto running = run(std::move(first), error);
  // These three calls finish while a is still open, so an update that is held back does not make
  // its caller wait until it has been applied.
  finish(manager.updateDownloadProgress(QStringLiteral("b"), 5, DownloadTaskStatus::Running));
  finish(manager.updateDownloadProgress(QStringLiteral("b"), 9, DownloadTaskStatus::Complete));
  finish(manager.updateDownloadProgress(QStringLiteral("c"), 100, DownloadTaskStatus::Complete));
  gate = 3;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return applied.size() == 3; }));
  EXPECT_EQ(applied, (QStringList{"a", "b", "c"}));
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return error != nullptr; }));
}

// "Clear download cache" with a download running: the hook the start-up installs keeps its
// ".part" file; a leftover one goes.
TEST_F(Downloads, ClearingTheCacheLeavesARunningDownloadsPartFile) {
  auto& env = InferenceEnvironment::instance();
  LocalModelManager::instance().installInferenceHooks();
  const QString models = home.file(QStringLiteral("models"));
  QDir().mkpath(models);
  env.modelsDirectory = [models] { return models; };
  const QString leftover = models + QStringLiteral("/old.gguf.part");
  const QString orphan = models + QStringLiteral("/gone.gguf.part.validator");
  // Three files of one byte each: a leftover part, its validator, and a validator whose part no
  // longer exists.
  for (const QString& path : {leftover, leftover + QStringLiteral(".validator"), orphan}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  DownloadRequest request;
  request.url = QUrl(server.peer.url() + QStringLiteral("/held/model.gguf"));
  request.targetPath = models + QStringLiteral("/model.gguf");
  int percent = 0;
  request.onProgress = [&](int p, qint64, qint64) { percent = p; };
  std::optional<DownloadResult> result;
  // Named: the closure must outlive the suspended coroutine that uses its captures.
  auto start = [&]() -> QCoro::Task<> { result = co_await DownloadEngine::download(request); };
  auto running = start();
  // The held route sends 150000 of 300000 bytes and stops, so progress reaches 50 and stays there:
  // the download is surely running while the cache is cleared.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return percent >= 50; }));
  const QString part = DownloadEngine::partPath(request.targetPath);
  ASSERT_TRUE(QFile::exists(part));

  // Each leftover part with its validator, and a validator whose part is gone.
  const bool runningValidator = QFile::exists(DownloadEngine::validatorPath(request.targetPath));
  // Two paths but three bytes: a validator beside its part is counted in the size without being
  // listed, while an orphaned one is listed by itself.
  EXPECT_EQ(findStalePartFiles().paths, (QStringList{orphan, leftover}));
  EXPECT_EQ(findStalePartFiles().bytes, 3);
  ASSERT_TRUE(removeStalePartFiles());
  EXPECT_TRUE(QFile::exists(part));
  EXPECT_EQ(QFile::exists(DownloadEngine::validatorPath(request.targetPath)), runningValidator);
  EXPECT_EQ(QDir(models).entryList(QDir::Files).filter(QStringLiteral("old.gguf")), QStringList());
  EXPECT_FALSE(QFile::exists(orphan));

  server.released = true;
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok()) << result->error.toStdString();
  // A finished download must leave the list of running parts, or its name would go on shielding a
  // later leftover from the cleanup.
  EXPECT_TRUE(DownloadEngine::runningPartFiles().isEmpty());
  // The environment is a singleton that the fixture does not reset, so the directory hook set
  // above is removed here.
  env.reset();
}

namespace {

// Gives the version line and then count merges, so count + 1 lines in all. The merges are
// identical, which the check accepts, so just their number matters.
std::string mergeLines(int count) {
  std::string out = "#version: 0.2\n";
  for (int i = 0; i < count; ++i) out += "a b\n";
  return out;
}

// Matches on the start of the name, so a part, a validator or a merge list of the model shows up
// as well as the model file. QDir sorts by name, which fixes the order the tests compare with.
QStringList leftoversIn(const QString& folder, const QString& id) {
  return QDir(folder).entryList({id + QStringLiteral("*")}, QDir::Files);
}

}  // namespace

TEST(MergeList, TheChecksOfAFetchedList) {
  const struct {
    const char* name;
    QByteArray bytes;
    const char* says;  // empty: a merge list
  } cases[] = {
      {"the published shape", "#version: 0.2\nt h\nth e</w>\n", ""},
      {"CRLF and no final newline", "#version: 0.2\r\nt h\r\na n", ""},
      {"symbols past ASCII", "#version: 0.2\n\xc4\xa0 t\n", ""},
      {"empty", "", "line 1"},
      {"no version line", "t h\nth e\n", "line 1"},
      {"only the version line", "#version: 0.2\n", "line 2"},
      {"one symbol", "#version: 0.2\nt h\nth\n", "line 3"},
      {"three symbols", "#version: 0.2\nt h e\n", "line 2"},
      {"a leading blank", "#version: 0.2\n t\n", "line 2"},
      {"a blank line inside", "#version: 0.2\nt h\n\na n\n", "line 3"},
      {"a tab", "#version: 0.2\nt\th x\n", "line 2"},
      {"invalid UTF-8", "#version: 0.2\n\xff h\n", "line 2"},
      {"an HTML page", "<!doctype html>\n<html>\n", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = merge_list::problem(c.bytes);
    if (*c.says == 0) {
      // gtest evaluates the streamed text only when the check fails, so the empty optional is not
      // dereferenced on success.
      EXPECT_EQ(problem, std::nullopt) << problem->toStdString();
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_TRUE(problem->contains(QLatin1String(c.says))) << problem->toStdString();
    }
  }
  // Tests both sides of the limit: exactly kMaxMerges is accepted and one more is refused.
  EXPECT_EQ(merge_list::problem(QByteArray::fromStdString(mergeLines(merge_list::kMaxMerges))), std::nullopt);
  EXPECT_EQ(merge_list::problem(QByteArray::fromStdString(mergeLines(merge_list::kMaxMerges + 1))),
            QStringLiteral("The merge list is larger than any text encoder's."));
  EXPECT_EQ(merge_list::pathForModel(QStringLiteral("/m/sdxs-512.gguf")), QStringLiteral("/m/sdxs-512.merges.txt"));
}

// The list comes before the model's file; a list that fails to arrive or is none fails the
// download with its reason before the large transfer, and leaves neither behind.
TEST_F(Downloads, AnImageModelBringsItsMergeListAndABadOneFailsTheDownload) {
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  manager.freeStorageBytes = []() { return qint64(0); };
  const auto entry = manager.catalogueEntry(QStringLiteral("sdxs-512"));
  ASSERT_TRUE(entry.has_value());
  // Every image entry names the list on the hub, resolved against its base address.
  for (const LocalModel& m : manager.getImageModels())
    EXPECT_EQ(m.mergesUrl, server.peer.url(QString::fromLatin1(corvelle::test::kCatalogueMergeListPath)))
        << m.id.toStdString();
  DownloadTaskStatus last = DownloadTaskStatus::Undefined;
  manager.onDownloadUpdate = [&](const QString&, int, DownloadTaskStatus s) { last = s; };
  const QString models = manager.getModelsDirectory();
  LocalModel model = *entry;
  model.downloadUrl = server.peer.url(QStringLiteral("/range/model.gguf"));
  model.sizeBytes = server.data.size();

  // Each row is a different way for the list to be unusable, with a piece of the reason the person
  // should see. The last body is a 14-byte version line plus kMaxBytes further bytes, so it is
  // over the size limit by 14, and the reason must be its size rather than its malformed second
  // line.
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* says;
  } failures[] = {
      {"not on the hub", 404, "", "404"},
      {"a page instead of a list", 200, "<html><body>Sign in</body></html>\n", "line 1"},
      {"three symbols on a line", 200, "#version: 0.2\nt h\nt h e\n", "line 3"},
      {"more merges than any encoder has", 200, mergeLines(merge_list::kMaxMerges + 1), "larger than"},
      {"larger than any list", 200, "#version: 0.2\n" + std::string(size_t(merge_list::kMaxBytes), 'a'), "4194304"},
  };
  int index = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const std::string name = std::to_string(index++);
    server.setMergeList(name, f.status, f.body);
    model.mergesUrl = server.peer.url(QStringLiteral("/merges/") + QString::fromStdString(name));
    // The round before ended with Failed in this variable; without the reset the wait below would
    // return before this download had finished.
    last = DownloadTaskStatus::Undefined;
    ASSERT_TRUE(resultOf(manager.downloadModel(model)).has_value());
    ASSERT_TRUE(corvelle::test::waitUntil([&]() { return last == DownloadTaskStatus::Failed; }));
    const QString text = manager.lastDownloadErrors.value(model.id);
    EXPECT_TRUE(text.startsWith(QStringLiteral("The text encoder's merge list could not be downloaded: ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String(f.says))) << text.toStdString();
    EXPECT_EQ(leftoversIn(models, model.id), QStringList{});
    EXPECT_FALSE(manager.getDownloadedModel(model.id).has_value());
  }
  // After five failed downloads the model file has not been asked for once, so a bad list costs no
  // large transfer.
  EXPECT_EQ(server.requestsFor("/range/model.gguf"), 0);

  server.setMergeList("good", 200, corvelle::test::smallMergeList());
  model.mergesUrl = server.peer.url(QStringLiteral("/merges/good"));
  last = DownloadTaskStatus::Undefined;
  ASSERT_TRUE(resultOf(manager.downloadModel(model)).has_value());
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return last == DownloadTaskStatus::Complete; }));
  ASSERT_TRUE(manager.getDownloadedModel(model.id).has_value());
  QFile list(models + QStringLiteral("/sdxs-512.merges.txt"));
  ASSERT_TRUE(list.open(QIODevice::ReadOnly));
  EXPECT_EQ(list.readAll().toStdString(), corvelle::test::smallMergeList());
  // Exactly the model and its list: no part or validator file stays behind.
  EXPECT_EQ(leftoversIn(models, model.id),
            (QStringList{QStringLiteral("sdxs-512.gguf"), QStringLiteral("sdxs-512.merges.txt")}));
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  // The last two requests give the order, the list first and the model file second.
  EXPECT_EQ(requests[requests.size() - 2].first, "/merges/good");
  EXPECT_EQ(requests.back().first, "/range/model.gguf");
}

// A model on disk without its list (downloaded before lists came with models) gets it when it
// is next loaded; one that cannot be fetched says what is missing; deleting the model takes it.
TEST_F(Downloads, AModelWithoutItsMergeListGetsItAtTheNextLoadAndLosesItWithTheModel) {
  auto& manager = LocalModelManager::instance();
  finish(manager.initialize());
  manager.freeStorageBytes = []() { return qint64(0); };
  server.setMergeList("catalogue", 200, corvelle::test::smallMergeList());
  LocalModel model = *manager.catalogueEntry(QStringLiteral("sdxs-512"));
  model.downloadUrl = server.peer.url(QStringLiteral("/range/model.gguf"));
  model.sizeBytes = server.data.size();
  DownloadTaskStatus last = DownloadTaskStatus::Undefined;
  manager.onDownloadUpdate = [&](const QString&, int, DownloadTaskStatus s) { last = s; };
  ASSERT_TRUE(resultOf(manager.downloadModel(model)).has_value());
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return last == DownloadTaskStatus::Complete; }));
  const QString list = manager.getModelsDirectory() + QStringLiteral("/sdxs-512.merges.txt");
  // Turns a complete download into a model that lacks its list, while the stored record still
  // counts it as downloaded.
  ASSERT_TRUE(QFile::remove(list));

  // After a restart, from the stored record.
  manager.resetForTesting();
  finish(manager.initialize());
  auto stored = manager.getDownloadedModel(model.id);
  ASSERT_TRUE(stored.has_value());
  stored->mergesUrl.reset();  // a record without it: the catalogue's entry of its id names the list
  const std::string path = corvelle::test::kCatalogueMergeListPath;
  const int before = server.requestsFor(path);
  // An empty result means that the list is in place; otherwise the result is the text to show. The
  // first call fetches the list and the second finds it usable, so the count rises by one and not
  // by two.
  EXPECT_EQ(resultOf(manager.ensureMergeList(*stored)), std::nullopt);
  EXPECT_TRUE(merge_list::isUsable(list));
  EXPECT_EQ(resultOf(manager.ensureMergeList(*stored)), std::nullopt);
  EXPECT_EQ(server.requestsFor(path), before + 1);

  // A damaged list is fetched again; one the hub no longer has says what is missing and where.
  {
    QFile damaged(list);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not a list");
  }
  server.setMergeList("catalogue", 404, "");
  const auto missing = resultOf(manager.ensureMergeList(*stored));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->startsWith(QStringLiteral("This model's text encoder needs its merge list at ") + list))
      << missing->toStdString();
  EXPECT_TRUE(missing->contains(QStringLiteral("404"))) << missing->toStdString();
  // The failed fetch leaves the damaged list where it was and adds no part file of its own.
  EXPECT_EQ(leftoversIn(manager.getModelsDirectory(), model.id),
            (QStringList{QStringLiteral("sdxs-512.gguf"), QStringLiteral("sdxs-512.merges.txt")}));
  // A hub that sends part of the list and then nothing more is given up on, leaving nothing.
  QFile::remove(list);
  LocalModel trickled = *stored;
  trickled.mergesUrl = server.peer.url(QStringLiteral("/held/model.gguf"));
  // The held route sends half a body and then goes quiet, so only this deadline ends the fetch.
  // The text speaks of a minute whatever the value set here, and the next line but one puts back
  // 60000, which is that minute, before the list is fetched again.
  manager.mergeListDeadlineMs = 300;
  const auto slow = resultOf(manager.ensureMergeList(trickled));
  manager.mergeListDeadlineMs = 60000;
  server.released = true;
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->endsWith(QStringLiteral("The model hub did not send it within a minute."))) << slow->toStdString();
  EXPECT_EQ(leftoversIn(manager.getModelsDirectory(), model.id), QStringList{QStringLiteral("sdxs-512.gguf")});

  server.setMergeList("catalogue", 200, corvelle::test::smallMergeList());
  // Neither the 404 nor the timeout is remembered: once the hub serves the list again, the same
  // call succeeds.
  EXPECT_EQ(resultOf(manager.ensureMergeList(*stored)), std::nullopt);
  EXPECT_TRUE(merge_list::isUsable(list));

  // The record has had no mergesUrl since the reset above, and the list must still go together
  // with the model file.
  manager.deleteModel(*stored);
  EXPECT_EQ(leftoversIn(manager.getModelsDirectory(), model.id), QStringList{});
}
