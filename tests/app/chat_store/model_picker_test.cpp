// The model picker: row ids, the active row, the rows of each source, applying a row, and the
// "Add Model" sheet against an Ollama-style server on 127.0.0.1.

#include "chat_store/model_picker.h"
#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/ollama_model_catalogue.h"
#include "chat_store/ui/add_model_sheet.h"
#include "chat_store/ui/model_selector_sheet.h"
#include "cloud_providers/cloud_provider.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"

#include <QApplication>
#include <QDialog>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// Each test gets a home of its own and fresh session, preference and secure storage state. The
// home is created first and removed last, because the others may read or write files while they
// are being reset.
class ModelPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    resetSessionForTesting();
    // Set after the session reset, so that the reset cannot undo it. The session keeps a plain
    // pointer, and the instance it points to is not owned by it.
    session().sharedPrefs = &Preferences::instance();
  }
  void TearDown() override {
    resetSessionForTesting();
    SecureStorageManager::resetForTesting();
    _home.reset();
  }
  Preferences& prefs() { return Preferences::instance(); }

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(ModelPickerTest, RowIdGrammar) {
  // Each line gives an id and the parts expected from it. The two reserved ids are matched whole,
  // "cloud::" marks a cloud model, and any other id with "::" is a local one. What is left is
  // online, so a single colon, as in "llama3.2:latest", or a slash does not split it. A missing
  // name falls back to the model id, and a missing format stays unset.
  const struct {
    const char* id;
    ModelRowKind kind;
    const char* model;
    const char* name;
    std::optional<QString> format;
  } cases[] = {
      {"__manage_local_models__", ModelRowKind::ManageLocal, "__manage_local_models__", "__manage_local_models__", {}},
      {"__add_compat_model__", ModelRowKind::AddCompat, "__add_compat_model__", "__add_compat_model__", {}},
      {"cloud::gpt-x::GPT X", ModelRowKind::Cloud, "gpt-x", "GPT X", {}},
      {"cloud::gpt-x::A::B", ModelRowKind::Cloud, "gpt-x", "A", {}},  // a name with "::" is cut there
      {"cloud::gpt-x", ModelRowKind::Cloud, "gpt-x", "gpt-x", {}},
      {"cloud::", ModelRowKind::Cloud, "", "", {}},
      {"qwen-1::Qwen 1::gguf", ModelRowKind::Local, "qwen-1", "Qwen 1", QStringLiteral("gguf")},
      {"qwen-1::Qwen 1", ModelRowKind::Local, "qwen-1", "Qwen 1", {}},
      {"llama3.2:latest", ModelRowKind::Online, "llama3.2:latest", "llama3.2:latest", {}},
      {"Qwen/Qwen2.5-7B-Instruct", ModelRowKind::Online, "Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto p = parseModelRowId(QString::fromUtf8(c.id));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.modelId, QString::fromUtf8(c.model));
    EXPECT_EQ(p.displayName, QString::fromUtf8(c.name));
    EXPECT_EQ(p.format, c.format);
  }
  // The builders and the parser have to agree on the grammar, as the picker passes rows around by
  // these strings.
  EXPECT_EQ(parseModelRowId(cloudRowId(QStringLiteral("m"), QStringLiteral("M"))).kind, ModelRowKind::Cloud);
  EXPECT_EQ(localRowId(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("mlx")), QStringLiteral("a::A::mlx"));
}

LocalModel localModel(const QString& id, const QString& name, ModelFormat format) {
  LocalModel m;
  m.id = id;
  m.name = name;
  m.modelFormat = format;
  // 2 × 1024³ bytes, which the row test below expects to see as "2.00 GB".
  m.sizeBytes = 2147483648LL;
  return m;
}

TEST_F(ModelPickerTest, ActiveRowResolution) {
  const LocalModel gguf = localModel(QStringLiteral("q"), QStringLiteral("Qwen"), ModelFormat::Gguf);
  CloudModel known;
  known.id = QStringLiteral("gpt-x");
  known.name = QStringLiteral("GPT X");
  struct Case {
    const char* what;
    ActiveRowInputs in;
    ActiveRow expected;
  };
  std::vector<Case> cases;
  // The inputs are built up step by step and push_back takes a copy, so each case keeps the values
  // as they were at that point. An expected {} means that no row is active.
  ActiveRowInputs in;
  in.mode = 1;
  cases.push_back({"offline without a saved id", in, {}});
  in.savedLocalId = QStringLiteral("gone");
  in.downloaded = {gguf};
  cases.push_back({"offline with a model no longer downloaded", in, {}});
  in.savedLocalId = QStringLiteral("q");
  // The id matches a downloaded model but the format does not. Both have to agree, since the same
  // id may be present in more than one format.
  in.savedLocalFormat = QStringLiteral("mlx");
  cases.push_back({"offline with another format saved", in, {}});
  in.savedLocalFormat = QStringLiteral("gguf");
  cases.push_back({"offline", in, {QStringLiteral("q::Qwen::gguf"), QStringLiteral("Qwen")}});
  ActiveRowInputs cloud;
  cloud.mode = 3;
  cloud.cloudModelId = QStringLiteral("gpt-x");
  cases.push_back({"cloud without provider", cloud, {}});
  // Without an active provider a saved cloud model is ignored, as the case before shows. With one,
  // the name comes from the list of known models.
  cloud.cloudProviderActive = true;
  cloud.cloudKnownModels = {known};
  cases.push_back({"cloud", cloud, {QStringLiteral("cloud::gpt-x::GPT X"), QStringLiteral("GPT X")}});
  // A saved model that is missing from the known list remains active, with its id standing in for
  // the name. This differs from the local case, where a missing model gives no row.
  cloud.cloudModelId = QStringLiteral("retired");
  cases.push_back(
      {"cloud model no longer listed", cloud, {QStringLiteral("cloud::retired::retired"), QStringLiteral("retired")}});
  ActiveRowInputs online;
  online.mode = 2;
  online.currentModelName = QStringLiteral("llama3.2:3b");
  cases.push_back({"auto", online, {QStringLiteral("llama3.2:3b"), QStringLiteral("llama3.2")}});
  // The row id is the full model name in both cases. Without a display name the label is that name
  // less its tag, "llama3.2" for "llama3.2:3b"; a display name takes precedence over it.
  online.mode = 0;
  online.currentModelDisplayName = QStringLiteral("Llama");
  cases.push_back({"online with display name", online, {QStringLiteral("llama3.2:3b"), QStringLiteral("Llama")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolveActiveRow(c.in), c.expected);
  }
}

TEST_F(ModelPickerTest, LocalRowsMarkTheCurrentModel) {
  LocalModel a = localModel(QStringLiteral("a"), QStringLiteral("Alpha"), ModelFormat::Gguf);
  a.isReasoningModel = true;
  LocalModel b = localModel(QStringLiteral("arm/gpu-b"), QStringLiteral("Beta"), ModelFormat::Litertlm);
  // The second argument, "x", matches neither model while the last one, "a", matches the first, so
  // the green colour checked below can come only from the last.
  const auto rows = buildLocalRows({a, b}, QStringLiteral("x"), std::nullopt, QStringLiteral("a"));
  // Two models and the action row for managing them, which comes at the end.
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].id, QStringLiteral("a::Alpha::gguf"));
  EXPECT_EQ(rows[0].subtitle, QStringLiteral("2.00 GB"));
  EXPECT_EQ(rows[0].formatLabel, QStringLiteral("GGUF"));
  EXPECT_EQ(rows[0].color, QColor(0x38, 0x8E, 0x3C));  // loaded in the engine
  EXPECT_TRUE(rows[0].isReasoning);
  EXPECT_EQ(rows[1].formatLabel, QStringLiteral("LiteRT"));
  EXPECT_TRUE(rows[1].isGpu);
  EXPECT_NE(rows[1].color, QColor(0x38, 0x8E, 0x3C));
  EXPECT_EQ(rows[2].id, model_row_ids::kManageLocal);
  EXPECT_TRUE(rows[2].isAction);

  const auto online = onlineModelRow(QStringLiteral("llama3.2:1b"), false);
  // The label drops the tag, but the id keeps it, because the id is what gets applied as the model
  // name.
  EXPECT_EQ(online.label, QStringLiteral("llama3.2"));
  EXPECT_EQ(online.id, QStringLiteral("llama3.2:1b"));
}

// The comparison ignores case, surrounding spaces, a trailing slash and a missing scheme, and no
// host at all counts as the default. Another port or another host does not, even on the same
// machine.
TEST_F(ModelPickerTest, DefaultOnlineHost) {
  for (const char* host :
       {"", "http://localhost:11434/", "HTTP://LOCALHOST:11434", "localhost:11434", " http://localhost:11434 "})
    EXPECT_TRUE(isDefaultOnlineHost(QString::fromUtf8(host))) << host;
  EXPECT_TRUE(isDefaultOnlineHost(std::nullopt));
  for (const char* host : {"http://localhost:11435", "http://10.0.0.2:11434", "https://ollama.com"})
    EXPECT_FALSE(isDefaultOnlineHost(QString::fromUtf8(host))) << host;
}

TEST_F(ModelPickerTest, ApplyingCloudAndOnlineRows) {
  ModelSelectorData data;
  ModelRow visionRow = onlineModelRow(QStringLiteral("llava:7b"), true);
  // The list holds one row, which takes images. The two applyOnline calls then show a model that
  // is in the list and one that is not.
  data.onlineRows = {visionRow};
  ModelPicker::applyOnline(QStringLiteral("llava:7b"), data);
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode")), 0);
  EXPECT_EQ(session().currentModelName, QStringLiteral("llava:7b"));
  EXPECT_TRUE(session().currentModelMultimodal);
  ModelPicker::applyOnline(QStringLiteral("phi4"), data);
  // The fallback passed here is true, so a false result proves that the value was written and is
  // not just absent. An online model without a row is taken to be text only.
  EXPECT_FALSE(prefs().getBool(QStringLiteral("multimodal"), true));

  // The data has no cloud rows. The name therefore comes from the row id itself, and the image
  // setting takes the opposite default to the online case.
  ModelPicker::applyCloud(parseModelRowId(QStringLiteral("cloud::m1::Model One")), data);
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode")), 3);
  EXPECT_EQ(prefs().getString(QStringLiteral("cloud_model")), QStringLiteral("m1"));
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("Model One"));
  EXPECT_TRUE(session().currentModelMultimodal);  // no such row: assumed to take images
}

TEST_F(ModelPickerTest, AGoneLocalModelIsReportedAndNothingIsWritten) {
  prefs().setInt(QStringLiteral("inference_mode"), 0);
  prefs().setString(QStringLiteral("model"), QStringLiteral("before"));
  // Stands for a selection that has already put the name into the session before the load finds
  // the model missing. The load then has to take it back out.
  session().currentModelName = QStringLiteral("gone");
  const auto result = resultOf(ModelPicker::loadLocalAfterSelection(QStringLiteral("gone"), QStringLiteral("gguf"),
                                                                    QStringLiteral("Gone Model"), {}));
  EXPECT_EQ(result.outcome, ModelPicker::LocalLoadResult::Outcome::NotFound);
  EXPECT_EQ(result.error, QStringLiteral("Gone Model is no longer downloaded"));
  EXPECT_FALSE(session().currentModelName);
  EXPECT_FALSE(session().replyIdle);
  // The stored mode and model are still the earlier ones, so the next start of the app goes back
  // to a choice that worked.
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode")), 0);
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("before"));
  EXPECT_FALSE(session().modelLoading);
}

TEST_F(ModelPickerTest, ViewSectionsAndFiltering) {
  ModelSelectorSheet sheet;
  ModelSelectorData data;
  data.localRows = buildLocalRows({localModel(QStringLiteral("a"), QStringLiteral("Alpha"), ModelFormat::Gguf)},
                                  std::nullopt, std::nullopt, std::nullopt);
  data.cloudRows = {actionRow(model_row_ids::kConfigureCloud)};
  data.onlineRows = {onlineModelRow(QStringLiteral("llama3.2:1b"), false), actionRow(model_row_ids::kAddOllama)};
  sheet.setData(data);
  // The list mixes headings, marked with "# ", and row ids in the order shown, so one comparison
  // covers the sections, their order and the place of the action rows.
  EXPECT_EQ(sheet.shownEntries(),
            (QStringList{"# Local Models", "a::Alpha::gguf", "__manage_local_models__", "# Cloud AI",
                         "__configure_cloud_ai__", "# Online", "llama3.2:1b", "__add_ollama_model__"}));
  sheet.setQuery(QStringLiteral("GGUF"));  // labels only: a format does not match
  // The model rows are filtered out, but headings and action rows stay, so a person can still add
  // or manage models when a search finds nothing.
  EXPECT_EQ(sheet.shownEntries(), (QStringList{"# Local Models", "__manage_local_models__", "# Cloud AI",
                                               "__configure_cloud_ai__", "# Online", "__add_ollama_model__"}));
  // With an error set, the online section ends in a retry entry.
  data.onlineError = QStringLiteral("refused");
  sheet.setData(data);
  EXPECT_EQ(sheet.shownEntries().last(), QStringLiteral("retry"));
  // On the default host the same error ends in the entry for configuring a server instead. The
  // active section appears even though "x" is not among the rows.
  data.onlineDefaultHost = true;
  data.activeId = QStringLiteral("x");
  data.activeLabel = QStringLiteral("X");
  sheet.setData(data);
  EXPECT_EQ(sheet.shownEntries().first(), QStringLiteral("# Active"));
  EXPECT_EQ(sheet.shownEntries().last(), QStringLiteral("__configure_online__"));
}

TEST_F(ModelPickerTest, CatalogueSearchAndPullStatus) {
  EXPECT_EQ(ollamaModelCatalogue().size(), 19);
  EXPECT_EQ(catalogueMatches(QString()).size(), 19);
  EXPECT_FALSE(showsCustomPull(QString()));
  // Several of these names do not contain "vision", so the search must look at more than the name.
  QStringList vision;
  for (const auto& m : catalogueMatches(QStringLiteral("vision"))) vision << m.name;
  EXPECT_EQ(vision, (QStringList{"gemma3", "llama3.2-vision", "llava", "moondream", "qwen3.5"}));
  EXPECT_FALSE(showsCustomPull(QStringLiteral("vision")));
  // Pulling by name is offered in two cases: the text names a tag, as here, or it matches nothing
  // in the catalogue, as on the next line. A plain search with matches, such as "vision", does not
  // offer it.
  EXPECT_TRUE(showsCustomPull(QStringLiteral("llama3.2:1b")));
  EXPECT_TRUE(showsCustomPull(QStringLiteral("nothing-like-it")));
  const auto& llama = ollamaModelCatalogue()[1];
  EXPECT_TRUE(isCatalogueModelInstalled(llama, {QStringLiteral("llama3.2-vision:11b")}));
  EXPECT_EQ(llama.defaultSize(), QStringLiteral("2.0 GB"));
  EXPECT_EQ(llama.fullName(*llama.defaultVariant()), QStringLiteral("llama3.2:3b"));

  // 50 of 200 is 25%, and the layer's own name is replaced by a general text.
  EXPECT_EQ(pullStatus(QStringLiteral("pulling abc"), 50, 200).text, QStringLiteral("Downloading layers... 25%"));
  // A total of zero leaves the fraction unset, which avoids a division by zero and lets a caller
  // tell unknown progress from 0%.
  EXPECT_FALSE(pullStatus(QStringLiteral("pulling abc"), 0, 0).fraction);
  EXPECT_EQ(pullStatus(QStringLiteral("pulling manifest"), 0, 0).text, QStringLiteral("pulling manifest"));
  EXPECT_EQ(pullStatus(QStringLiteral("verifying sha256 digest"), 0, 0).text, QStringLiteral("Verifying..."));
  EXPECT_EQ(pullStatus(QStringLiteral("writing manifest"), 0, 0).text, QStringLiteral("Writing manifest..."));
  EXPECT_EQ(pullStatus(QString(), 0, 0).text, QStringLiteral("Pulling manifest..."));
}

TEST_F(ModelPickerTest, CompatModelSelection) {
  // The name is trimmed first, so blanks alone count as empty. The call is refused and the session
  // is left untouched.
  EXPECT_FALSE(applyCompatModelSelection(QStringLiteral("   ")));
  EXPECT_FALSE(session().currentModelName);
  OllamaProfile p;
  p.id = QStringLiteral("1");
  p.name = QStringLiteral("LM");
  p.host = QStringLiteral("http://127.0.0.1:1234");
  p.backendType = OnlineBackendType::openaiCompatible;
  p.supportsVision = true;
  // No call makes this profile active, yet its settings apply below: the first profile added is
  // the one in use.
  OllamaProfileManager::addProfile(p);
  EXPECT_TRUE(applyCompatModelSelection(QStringLiteral("  mistral-7b  ")));
  EXPECT_EQ(session().currentModelName, QStringLiteral("mistral-7b"));
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("mistral-7b"));
  EXPECT_TRUE(session().currentModelMultimodal);  // the profile says its models take images
}

// An Ollama-style server with a pull that streams progress and a listing that knows what
// was pulled.
struct PullPeer {
  HttpPeer peer;
  // Requests are handled on the server's own threads while the test reads the list of pulls, so
  // both lists are accessed under this mutex.
  std::mutex mutex;
  std::vector<std::string> listed{"llama3.2:latest"};
  std::vector<std::string> pulled;
  PullPeer() {
    // An idle connection is dropped after one second, so stopping the server does not have to wait
    // long for clients that keep theirs open.
    peer.server.set_keep_alive_timeout(1);
    peer.server.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      std::string body = "{\"models\":[";
      // The comma goes before each item but the first, so an empty or one-item list is valid JSON
      // too.
      for (size_t i = 0; i < listed.size(); ++i)
        body += (i ? "," : "") + std::string("{\"name\":\"") + listed[i] + "\",\"model\":\"" + listed[i] +
                "\",\"details\":{\"families\":[\"llama\"]}}";
      res.set_content(body + "]}", "application/json");
    });
    peer.server.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock is held for this inner block alone. The pulled model is listed straight away,
        // with the ":latest" tag that a request for plain "mistral" leads to.
        std::lock_guard lock(mutex);
        pulled.push_back(req.body);
        listed.push_back("mistral:latest");
      }
      // The server calls this after the handler has returned, so it captures nothing from it. The
      // lines are sent with short pauses so that the client sees a stream and not one block.
      res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
        for (const char* line :
             {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"pulling x\",\"total\":100,\"completed\":40}\n",
              "{\"status\":\"success\"}\n"}) {
          sink.write(line, strlen(line));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sink.done();
        return true;
      });
    });
    // Plays the registry, which is asked whether a model exists: "mistral" does, any other name
    // gives 404.
    peer.server.Get(R"(/library/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.matches[1] == "mistral" ? 200 : 404;
    });
    // The routes are registered before the server starts, so no request can arrive ahead of its
    // handler.
    peer.start();
  }
};

TEST_F(ModelPickerTest, AddModelSheetPullsAndSelectsTheModel) {
  PullPeer server;
  // The model server and the registry are both pointed at the local peer, so the test needs no
  // network.
  session().ollamaHost = server.peer.url();
  prefs().setString(QStringLiteral("ollama_registry_base_url"), server.peer.url());
  QWidget host;
  int dismissed = 0;
  AddModelSheet* sheet = resultOf(AddModelSheet::open(&host, {}, [&dismissed]() { ++dismissed; }));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->installedNames(), QStringList{QStringLiteral("llama3.2")});
  // Takes the place of the question put to the person, which would otherwise wait for an answer
  // that nobody gives.
  sheet->confirmCustomPull = [](QWidget*, const QString&) { return true; };

  // Already on the server: no request at all.
  sheet->setSearchText(QStringLiteral("llama3.2:latest"));
  finish(sheet->tapCustomPull());
  EXPECT_EQ(sheet->errorText(), QStringLiteral("Model already exists on server"));
  // This name is not on the server, so the registry is asked next, and its 404 becomes the error
  // shown.
  sheet->setSearchText(QStringLiteral("not-there"));
  finish(sheet->tapCustomPull());
  EXPECT_EQ(sheet->errorText(), QStringLiteral("Model not found on Ollama registry"));

  // A size picked and then left behind does not ride along with a pull by name.
  sheet->tapCard(ollamaModelCatalogue()[2]);
  EXPECT_EQ(sheet->view(), AddModelSheet::View::sizeChoice);
  sheet->backToCatalogue();
  sheet->setSearchText(QStringLiteral("mistral"));
  // The sheet may be deleted once it closes. A QPointer turns null in that case, so the checks
  // below can ask about it without touching freed memory.
  QPointer<AddModelSheet> watch(sheet);
  bool found = false;
  QObject::connect(sheet, &AddModelSheet::finishedPull, [&found](bool f) { found = f; });
  finish(sheet->tapCustomPull());
  EXPECT_FALSE(watch && watch->selectedModel());
  ASSERT_TRUE(waitUntil([&]() { return !watch || watch->isClosed(); }, 15000));
  EXPECT_TRUE(found);
  EXPECT_EQ(dismissed, 1);
  // The name selected is the one from the server's listing, with its tag, although the request
  // asked for "mistral" without one.
  EXPECT_EQ(session().currentModelName, QStringLiteral("mistral:latest"));
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("mistral:latest"));
  std::lock_guard lock(server.mutex);
  // Exactly one pull arrived: neither the model that was already there nor the unknown one got as
  // far as a request to pull.
  ASSERT_EQ(server.pulled.size(), 1u);
  EXPECT_NE(server.pulled[0].find("\"model\":\"mistral\""), std::string::npos);
}

// Does nothing unless the variable names a directory, so ordinary runs write no files and do not
// show the widget here.
void shoot(QWidget& w, const QString& name, QSize size = {460, 600}) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w.resize(size);
  w.show();
  // The condition is never met, so this just waits out its 150 ms and gives the window time to be
  // laid out and painted before it is captured.
  waitUntil([] { return false; }, 150);
  w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The picker and the "Add Model" sheet take their texts from the catalogue: in Arabic the
// translated ones change and the layout mirrors.
TEST_F(ModelPickerTest, PickerAndAddModelSheetFollowTheLanguage) {
  PullPeer server;
  session().ollamaHost = server.peer.url();
  ModelSelectorData data;
  data.activeId = QStringLiteral("llama3.2:latest");
  data.activeLabel = QStringLiteral("llama3.2");
  data.localRows = buildLocalRows({localModel(QStringLiteral("a"), QStringLiteral("Alpha"), ModelFormat::Gguf)},
                                  std::nullopt, std::nullopt, std::nullopt);
  data.cloudRows = {actionRow(model_row_ids::kConfigureCloud)};
  data.onlineRows = {onlineModelRow(QStringLiteral("llama3.2:latest"), false), actionRow(model_row_ids::kAddOllama)};
  QStringList headings;
  for (const QString code : {QStringLiteral("en"), QStringLiteral("ar")}) {
    Localization::instance().apply(QLocale(code));
    ModelSelectorSheet picker;
    picker.setData(data);
    // The first heading is the active section, as an active id is set, so index 1 is the local
    // one. value() gives an empty string if it is missing, and the comparison at the end then
    // fails without a crash.
    headings << picker.shownEntries().filter(QStringLiteral("# ")).value(1);
    EXPECT_EQ(picker.layoutDirection(), code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    shoot(picker, QStringLiteral("model_picker_") + code);

    QWidget host;
    AddModelSheet* sheet = resultOf(AddModelSheet::open(&host, {}));
    ASSERT_NE(sheet, nullptr);
    shoot(*sheet, QStringLiteral("add_model_") + code, {500, 600});
    sheet->tapCard(ollamaModelCatalogue()[2]);
    shoot(*sheet, QStringLiteral("add_model_size_") + code, {500, 600});
    sheet->close();
  }
  // The language belongs to a process-wide instance, so it is set back to English for the tests
  // that compare English texts.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  EXPECT_EQ(headings[0], QStringLiteral("# Local Models"));
  // Only the words are translated; the "# " in front is the same marker in both languages.
  EXPECT_EQ(headings[1], QStringLiteral("# ") + QString::fromUtf8("النماذج المحلية"));
}

TEST_F(ModelPickerTest, OnlineRowsFromAnOllamaProfile) {
  PullPeer server;
  OllamaProfile p;
  p.id = QStringLiteral("1");
  p.name = QStringLiteral("Local");
  p.host = server.peer.url();
  OllamaProfileManager::addProfile(p);
  // Brings the client into line with the profile just added. The same call is needed after the
  // switch to the second profile further down.
  syncActiveOllamaClient();
  const auto data = resultOf(ModelPicker::loadAllModels());
  // Loading the models returns before the online ones are known and marks them as pending; their
  // rows come from the separate fetch below.
  EXPECT_TRUE(data.onlineLoading);
  const auto online = resultOf(ModelPicker::fetchOnlineRows());
  EXPECT_FALSE(online.error);
  // One model from the server, then the action row for adding another.
  ASSERT_EQ(online.rows.size(), 2);
  EXPECT_EQ(online.rows[0].id, QStringLiteral("llama3.2:latest"));
  EXPECT_EQ(online.rows[1].id, model_row_ids::kAddOllama);

  OllamaProfile dead = p;
  dead.id = QStringLiteral("2");
  // Nothing is expected to listen on this port, so the connection fails.
  dead.host = QStringLiteral("http://127.0.0.1:1");
  OllamaProfileManager::addProfile(dead);
  OllamaProfileManager::setActiveProfile(QStringLiteral("2"));
  syncActiveOllamaClient();
  const auto failed = resultOf(ModelPicker::fetchOnlineRows());
  EXPECT_TRUE(failed.error);
  // A failed fetch gives no rows at all, not even the action row. The host was set explicitly and
  // is not the default one, which decides whether the picker offers a retry or configuration.
  EXPECT_TRUE(failed.rows.isEmpty());
  EXPECT_FALSE(failed.defaultHost);
}

}  // namespace
}  // namespace corvelle::test
