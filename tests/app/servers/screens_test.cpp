// The server screens against loopback peers, and screenshots of each for a person to look at
// (written to $CORVELLE_SCREENSHOT_DIR when set).

#include "servers_test_support.h"

#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/ui/cloud_ai_config_screen.h"
#include "cloud_providers/ui/cloud_ai_dialogs.h"
#include "cloud_providers/ui/cloud_ai_sheets.h"
#include "cloud_providers/verovizo_provider.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "servers/ui/ollama_models_settings.h"
#include "servers/ui/screen_model_profiles.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvelle::test {
namespace {

// Does nothing unless the directory variable is set, so an ordinary run neither resizes nor shows
// the widget here. No check may therefore rely on this call having made a widget visible.
void screenshot(QWidget& w, const char* name, QSize size = {560, 720}) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w.resize(size);
  w.show();
  // The condition never holds, so this is a plain pause of 150 ms between showing the widget and
  // grabbing it.
  waitUntil([] { return false; }, 150);
  w.grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// The name follows from the id: "1" gives "Server 1", which the deletion message checked below
// repeats. Credential and backend stay at their defaults until a test sets them.
OllamaProfile screenProfile(const QString& id, const QString& host) {
  OllamaProfile p;
  p.id = id;
  p.name = QStringLiteral("Server ") + id;
  p.host = host;
  return p;
}

class ServerScreensTest : public ServersTest {};

TEST_F(ServerScreensTest, ProfilesScreenDeletesAndResyncsTheSession) {
  OllamaProfile first = screenProfile(QStringLiteral("1"), QStringLiteral("http://one:11434"));
  first.authValue = QStringLiteral("secret");
  OllamaProfileManager::addProfile(first);
  // Points the session at the first server before the screen exists, so that the checks after the
  // deletion see a real change of host and headers.
  syncActiveOllamaClient();
  OllamaServerProfilesScreen screen;
  // Answers the confirmation in place of a question box, which would otherwise wait for a person.
  screen.confirmDelete = [](QWidget*, const OllamaProfile&) { return true; };
  // Searches again on each call, because the set of buttons changes when the profiles are
  // reloaded.
  auto deleteButtons = [&]() { return screen.findChildren<QPushButton*>(QStringLiteral("deleteButton")); };
  waitUntil([] { return false; }, 50);
  ASSERT_EQ(deleteButtons().size(), 1);
  // The last remaining profile cannot be deleted, so its button is off.
  EXPECT_FALSE(deleteButtons()[0]->isEnabled());

  OllamaProfile second = screenProfile(QStringLiteral("2"), QStringLiteral("https://two.example"));
  second.backendType = OnlineBackendType::openaiCompatible;
  OllamaProfileManager::addProfile(second);
  // The second profile went straight to the manager, so the screen has to be told to read the list
  // again.
  screen._loadProfiles();
  waitUntil([] { return false; }, 50);
  for (auto* b : deleteButtons())
    if (b->isVisible() || !b->isHidden()) EXPECT_TRUE(b->isEnabled());
  screenshot(screen, "server_profiles");

  screen._setActiveProfile(screen.profiles()[0]);  // the active one: the screen taps do nothing, the call is harmless
  // Index 0 is the first profile, which the session was synced to. The remaining profile has to
  // take over.
  screen._deleteProfile(screen.profiles()[0]);
  // The deleted server and its credential are no longer what the chat talks to.
  EXPECT_EQ(session().ollamaHost, QStringLiteral("https://two.example"));
  // The second profile has no credential, so an empty JSON object shows that nothing of "secret"
  // was carried over to the new host.
  EXPECT_EQ(session().hostHeadersJson, QStringLiteral("{}"));
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Profile \"Server 1\" deleted"));
}

// Walks the editor through its checks in order: name, form of the host, then a request to the
// server. Each failure leaves its own message, and saving also moves the session to the new host.
TEST_F(ServerScreensTest, EditorValidatesTestsAndSaves) {
  HttpPeer ollama;
  // Atomic because the handler counts on a thread of the peer while the test reads the number
  // here.
  std::atomic<int> requests{0};
  // An idle connection is dropped after one second, so one that the client keeps open does not
  // occupy the peer for long.
  ollama.server.set_keep_alive_timeout(1);
  ollama.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("Ollama is running", "text/plain");
  });
  ollama.start();
  HttpPeer compat;
  compat.server.set_keep_alive_timeout(1);
  compat.server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  compat.start();

  ProfileEditorScreen editor;
  finish(editor._validateAndSave());
  EXPECT_EQ(editor.errorMessage(), QStringLiteral("Profile name is required"));
  editor.nameField()->setText(QStringLiteral("Home"));
  // A host and port without a scheme is refused as a URL, before anything is sent.
  editor.hostField()->setText(QStringLiteral("localhost:11434"));
  finish(editor._validateAndSave());
  EXPECT_EQ(editor.errorMessage(), QStringLiteral("Invalid host URL"));
  // Neither of the two refused attempts may have reached the peer.
  EXPECT_EQ(requests, 0);
  // Choosing a backend also clears the message left by the last attempt, even though Ollama is
  // what the editor starts with.
  editor.setBackend(OnlineBackendType::ollama);
  EXPECT_FALSE(editor.errorMessage());
  editor.hostField()->setText(ollama.url(QStringLiteral("/")));
  editor.credentialField()->setText(QStringLiteral("tok"));
  editor.setMaxTokens(4096);
  screenshot(editor, "profile_editor");
  finish(editor._validateAndSave());
  EXPECT_FALSE(editor.errorMessage());
  // One successful save makes exactly one request to the server's root.
  EXPECT_EQ(requests, 1);
  auto saved = OllamaProfileManager::getActiveProfile();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->host, ollama.url());  // the trailing "/" is gone
  EXPECT_EQ(saved->maxTokens, 4096);
  EXPECT_EQ(session().ollamaHost, ollama.url());

  // Editing: "Default" removes the number, an emptied credential removes the credential.
  ProfileEditorScreen edit(*saved);
  // An empty optional is how the editor expresses "Default"; the saved profile must then carry no
  // number instead of the earlier 4096.
  edit.setMaxTokens(std::nullopt);
  edit.credentialField()->clear();
  finish(edit._validateAndSave());
  saved = OllamaProfileManager::getActiveProfile();
  EXPECT_FALSE(saved->maxTokens);
  EXPECT_FALSE(saved->authValue);
  // Looks into the credential store itself, since a profile without authValue would not prove that
  // the stored entry is gone.
  EXPECT_FALSE(SecureStorageManager::get(OllamaProfileManager::credentialKey(saved->id)));

  // An OpenAI-compatible server that refuses the key still counts as reachable.
  ProfileEditorScreen compatEditor;
  compatEditor.setBackend(OnlineBackendType::openaiCompatible);
  compatEditor.nameField()->setText(QStringLiteral("LM"));
  compatEditor.hostField()->setText(compat.url());
  finish(compatEditor._validateAndSave());
  EXPECT_FALSE(compatEditor.errorMessage());
  // "Home" and "LM": the edit above replaced the first profile under its id and did not add
  // another.
  EXPECT_EQ(OllamaProfileManager::getProfiles().size(), 2);

  ProfileEditorScreen dead;
  dead.nameField()->setText(QStringLiteral("Dead"));
  // No listener is expected on port 1, so the connection fails and the message for an unreachable
  // Ollama server appears.
  dead.hostField()->setText(QStringLiteral("http://127.0.0.1:1"));
  finish(dead._validateAndSave());
  EXPECT_EQ(dead.errorMessage(),
            QStringLiteral("Could not connect to Ollama server. Make sure the server is running."));
  screenshot(dead, "profile_editor_error");
}

TEST_F(ServerScreensTest, ModelsScreenListsAndReportsPartialUnloads) {
  HttpPeer server;
  RequestLog log;
  server.server.set_keep_alive_timeout(1);
  server.server.Get("/api/tags", [&](const httplib::Request& req, httplib::Response& res) {
    log.add(req);
    res.set_content(
        R"({"models":[{"name":"llama3.2:latest","size":2019393189,"digest":"d","modified_at":"2026-12-01T10:00:00Z"},{"name":"qwen2.5-coder:7b","size":4683087332,"digest":"e","modified_at":"2026-11-01T10:00:00Z"}]})",
        "application/json");
  });
  // The loaded models differ from the installed ones above, so the test can tell which list the
  // unload works through.
  server.server.Get("/api/ps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"a:1b","size":1073741824},{"name":"b:2b","size":5000000}]})",
                    "application/json");
  });
  server.server.Post("/api/generate", [](const httplib::Request& req, httplib::Response& res) {
    // Fails the unload of b:2b alone. The quotes in the search make it match the complete JSON
    // string and not part of a longer name.
    res.status = req.body.find("\"b:2b\"") != std::string::npos ? 500 : 200;
  });
  server.start();
  OllamaProfile p = screenProfile(QStringLiteral("1"), server.url());
  p.authValue = QStringLiteral("tok");
  OllamaProfileManager::addProfile(p);
  syncActiveOllamaClient();
  // The two installed models get different roles: one is current in the session, the other is the
  // stored default.
  session().currentModelName = QStringLiteral("llama3.2:latest");
  prefs().setString(QStringLiteral("defaultOnlineModel"), QStringLiteral("qwen2.5-coder:7b"));

  OllamaModelsSettings screen;
  // Waits for the loaded models as well as the list, because the unload below acts on them.
  ASSERT_TRUE(
      waitUntil([&] { return !screen.loading() && screen.managementSupported() && !screen.loadedModels().isEmpty(); }));
  EXPECT_EQ(screen.models().size(), 2);
  // RequestLog stores header names in lower case, hence "authorization". The stored credential
  // "tok" goes out as a bearer token.
  EXPECT_EQ(log.all().at(0).headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("modelCount"))->text(),
            QStringLiteral("ⓘ  2 models available on your Ollama server"));
  screenshot(screen, "server_models");
  finish(screen._unloadAll());
  // Of the loaded a:1b and b:2b the first answers 200 and the second 500, so one of two is
  // unloaded and the message ends with the failing status.
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Unloaded 1 of 2 models. Unload failed (500)"));
}

// In Arabic a text the catalogue translates shows translated, a server text falls back to
// English, a count picks its word, and the layout mirrors.
TEST_F(ServerScreensTest, ScreensTakeTheirTextsFromTheCatalogue) {
  HttpPeer server;
  server.server.set_keep_alive_timeout(1);
  server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"models":[{"name":"llama3.2:latest","size":2019393189,"digest":"d","modified_at":"2026-12-01T10:00:00Z"}]})",
        "application/json");
  });
  server.start();
  OllamaProfile p = screenProfile(QStringLiteral("1"), server.url());
  p.authValue = QStringLiteral("tok");
  OllamaProfileManager::addProfile(p);
  syncActiveOllamaClient();

  // Applied before any screen is built, so that each one is created with the Arabic texts and
  // layout.
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  // The language belongs to the whole process. The destructor puts English back even when an
  // ASSERT leaves the test early, and being declared before the screens it runs after they are
  // destroyed.
  struct English {
    ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);

  OllamaServerProfilesScreen profiles;
  waitUntil([] { return false; }, 50);
  EXPECT_EQ(profiles.findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("إدارة ملفات تعريف الخوادم"));
  EXPECT_EQ(profiles.layoutDirection(), Qt::RightToLeft);
  screenshot(profiles, "server_profiles_ar");

  ProfileEditorScreen editor(OllamaProfileManager::getProfiles().value(0));
  const QString save = editor.findChild<QPushButton*>(QStringLiteral("saveTopButton"))->text();
  EXPECT_EQ(save, AppLocalizations::current().tooltipSave());
  // The check above would also pass if the catalogue fell back to English; this one proves that a
  // translation exists.
  EXPECT_NE(save, QStringLiteral("Save"));
  screenshot(editor, "profile_editor_ar");

  OllamaModelsSettings models;
  ASSERT_TRUE(waitUntil([&] { return !models.loading() && models.models().size() == 1; }));
  // With a count of one the text says "one model" in words, without a digit.
  EXPECT_EQ(models.findChild<QLabel*>(QStringLiteral("modelCount"))->text(),
            QStringLiteral("ⓘ  يتوفر نموذج واحد على خادم Ollama لديك"));
  screenshot(models, "server_models_ar");

  ScreenModelProfiles modelProfiles;
  screenshot(modelProfiles, "model_profiles_ar");

  // The models screen goes by the host in the session. The profile is still stored, yet without
  // that host the guide appears.
  session().ollamaHost.reset();
  OllamaModelsSettings guide;
  ASSERT_TRUE(waitUntil([&] { return !guide.loading(); }));
  screenshot(guide, "server_models_guide_ar");
}

TEST_F(ServerScreensTest, ModelsScreenWithoutServerShowsTheGuide) {
  OllamaModelsSettings screen;
  ASSERT_TRUE(waitUntil([&] { return !screen.loading(); }));
  EXPECT_EQ(screen.errorText(), QStringLiteral("No server host configured"));
  // The screen itself may never be shown, and then isVisible() would be false for any child.
  // isVisibleTo() asks whether the button would show along with the screen.
  EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("addModelButton"))->isVisibleTo(&screen));
  screenshot(screen, "server_models_guide");
}

TEST_F(ServerScreensTest, ModelProfilesScreen) {
  ScreenModelProfiles screen;
  // The count and the position used below are fixed, so adding or reordering profiles means
  // changing this test too.
  ASSERT_EQ(screen.profiles().size(), 40);
  screen._applyProfile(1);
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Applied profile: Code Assistant"));
  screenshot(screen, "model_profiles");
}

TEST_F(ServerScreensTest, CloudSettingsResetRemovesAStoredValue) {
  CloudProviderManager::instance().resetForTesting();
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("openrouter"));
  // A stored value for the sheet to remove: saving with an empty top_p must delete this key, not
  // leave 0.5 in place.
  prefs().setDouble(QStringLiteral("cloud.advanced.openrouter.top_p"), 0.5);
  CloudAIConfigScreen screen;
  ASSERT_TRUE(waitUntil([&] { return !screen.loading(); }));
  screenshot(screen, "cloud_ai_config");
  // The translated screens serve the pictures alone, so a run without the variable skips building
  // them. If it is set but empty they are built, and screenshot() writes nothing.
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) {
    for (const char* code : {"ar", "ja"}) {
      Localization::instance().apply(QLocale(QString::fromLatin1(code)));
      CloudAIConfigScreen translated;
      ASSERT_TRUE(waitUntil([&] { return !translated.loading(); }));
      screenshot(translated, (std::string("cloud_ai_config_") + code).c_str());
    }
    Localization::instance().apply(QLocale(QStringLiteral("en")));
  }
  // Empty values stand for parameters left at their default, top_p among them. The 0.3 is the
  // frequency penalty, which has to be stored.
  CloudSettingsSheet::Values values{0.7, 4096, std::nullopt, 0.3, std::nullopt};
  CloudSettingsSheet sheet(
      QStringLiteral("OpenRouter"), values,
      {QStringLiteral("topP"), QStringLiteral("frequencyPenalty"), QStringLiteral("presencePenalty")},
      [&](CloudSettingsSheet::Values v) -> QCoro::Task<> {
        // The sheet stores nothing itself. It hands its values to the screen, which writes them
        // under the active provider, here openrouter.
        auto saving = screen._saveSettings(v);
        co_await std::move(saving);
      });
  screenshot(sheet, "cloud_settings_sheet", {460, 640});
  finish(sheet.saveSettings());
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("cloud.advanced.openrouter.top_p")));
  EXPECT_EQ(prefs().getDouble(QStringLiteral("cloud.advanced.openrouter.frequency_penalty")), 0.3);
  EXPECT_EQ(CloudSettingsSheet::chipText(4096), QStringLiteral("4K"));
  EXPECT_EQ(CloudSettingsSheet::chipText(512), QStringLiteral("512"));
  // The manager is shared by the whole process, so the active provider must not carry over into
  // later tests.
  CloudProviderManager::instance().resetForTesting();
}

// The typed address is never stored, not even while the check waits for the gateway:
// a chat sending meanwhile must still reach the stored one.
TEST_F(ServerScreensTest, GatewayTestLeavesTheStoredAddressAlone) {
  HttpPeer gateway;
  gateway.server.set_keep_alive_timeout(1);
  // The handler sets arrived and then waits for release, which holds the check open while the test
  // looks at the stored address.
  std::atomic<bool> arrived{false};
  std::atomic<bool> release{false};
  gateway.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(R"({"choices":[{"message":{"content":"hi"}}]})", "application/json");
  });
  gateway.start();
  auto* vero = CloudProviderManager::instance().provider<VeroVizoProvider>(QStringLiteral("verovizo"));
  ASSERT_TRUE(vero);
  prefs().setString(QStringLiteral("cloud.verovizo_base_url"), QStringLiteral("http://old.lan:18789"));
  VeroVizoServerDialog dialog(vero, QStringLiteral("http://old.lan:18789"), std::nullopt);
  // The typed address differs from the stored one, so a store in passing would show up in either
  // check below.
  dialog.urlField()->setText(gateway.url() + QStringLiteral("/"));
  dialog.tokenField()->setText(QStringLiteral("tok"));
  // The task starts running at once and is awaited only further down, which leaves room to look at
  // the preferences in between.
  auto checking = dialog.testConnection();
  // Kept in a variable and asserted only after the release: leaving the test here would keep the
  // handler waiting for good.
  const bool reached = waitUntil([&] { return arrived.load(); });
  EXPECT_EQ(prefs().getString(QStringLiteral("cloud.verovizo_base_url")), QStringLiteral("http://old.lan:18789"));
  release = true;
  ASSERT_TRUE(reached);
  finish(std::move(checking));
  // The check passes against the typed address, and even that success leaves the stored one as it
  // was.
  EXPECT_EQ(dialog.result(), true) << dialog.message().toStdString();
  EXPECT_EQ(prefs().getString(QStringLiteral("cloud.verovizo_base_url")), QStringLiteral("http://old.lan:18789"));
  screenshot(dialog, "gateway_dialog", {460, 480});
}

// Once a key dialog is shown (inside the screen's own wait for it), `act` answers it. The
// timer lives as long as `owner`: the answer's coroutine runs on in the closure it holds.
void whenKeyDialogShows(QObject* owner, std::function<QCoro::Task<>(ApiKeyDialog*)> act) {
  // Polling is needed because the dialog is created inside the screen's own call, which hands out
  // no pointer to it. Call this before starting that call.
  auto* poll = new QTimer(owner);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act]() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<ApiKeyDialog*>(w);
      if (!dialog || !dialog->isVisible()) continue;
      // Stopped before answering: the answer can run the event loop, and another tick would answer
      // the same dialog twice.
      poll->stop();
      // A timer slot cannot await, so the answer runs on by itself while the screen waits for the
      // dialog to close.
      platform::detach(act(dialog), "test answers the key dialog");
      return;
    }
  });
  poll->start();
}

// The provider is the active one (its first key), so it is listed in the top card.
QWidget* keyMark(CloudAIConfigScreen& screen) {
  // Null when the card has no mark and also when there is no card, so wait for loading to end
  // before reading it as "checked".
  auto* card = screen.findChild<QWidget*>(QStringLiteral("heroCard"));
  return card ? card->findChild<QLabel*>(QStringLiteral("keyNotChecked")) : nullptr;
}

// Offline, or with a service that fails the check, a typed key can still be saved: it lands in
// the credential store (never in the preferences file or on the screen) and the provider's
// tile says "not checked" until a later check of the stored key passes.
TEST_F(ServerScreensTest, AKeyWhoseCheckFailsCanBeSavedUncheckedAndIsCheckedLater) {
  QString refused;
  {
    // The peer is gone at the end of this block, but its address stays in refused: a port that
    // answered a moment ago and now turns connections away.
    HttpPeer gone;
    gone.start();
    refused = gone.url();
  }
  HttpPeer failing;
  // Like some services, it quotes the key it was sent, in text that would be markup.
  failing.server.Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 503;
    // Cutting 7 characters removes "Bearer " and leaves the bare key, which the reply then carries
    // back into the dialog.
    res.set_content(R"({"error":{"message":"<b>service unavailable</b> for )" +
                        req.get_header_value("Authorization").substr(7) + R"("}})",
                    "application/json");
  });
  failing.start();
  std::atomic<bool> accept{false};
  HttpPeer passing;
  passing.server.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    // While accept is false even the right key gets 401, so one peer can serve both the failing
    // and the passing round.
    res.status = accept && req.get_header_value("Authorization") == "Bearer sk-unchecked-0042" ? 200 : 401;
    res.set_content(R"({"data":[]})", "application/json");
  });
  passing.start();
  auto& manager = CloudProviderManager::instance();
  auto* openai = manager.getProvider(QStringLiteral("openai"));
  ASSERT_TRUE(openai);
  const QString key = QStringLiteral("sk-unchecked-0042");
  for (const QString& base : {refused, failing.url()}) {
    SCOPED_TRACE(base.toStdString());
    // Each round starts without a key, so the dialog opens empty and the mark can only come from
    // this round's save.
    manager.resetForTesting();
    manager.deleteApiKey(QStringLiteral("openai"));
    prefs().setString(QStringLiteral("cloud.openai_base_url"), base);
    CloudAIConfigScreen screen;
    ASSERT_TRUE(waitUntil([&] { return !screen.loading(); }));
    bool saveWasOff = false;
    whenKeyDialogShows(&screen, [&](ApiKeyDialog* dialog) -> QCoro::Task<> {
      // The dialog may be destroyed while the check is awaited; the guard then turns null and the
      // rest is skipped.
      QPointer<ApiKeyDialog> guard(dialog);
      QTest::keyClicks(dialog->keyField(), key);
      EXPECT_FALSE(dialog->saveButton()->isEnabled());
      co_await dialog->testConnection();
      if (!guard) co_return;
      EXPECT_EQ(dialog->result(), false);
      // Carried out of the coroutine so that the check after finish() also proves the answer got
      // this far; an early return would leave it false.
      saveWasOff = !dialog->saveButton()->isEnabled();
      EXPECT_TRUE(dialog->saveUncheckedButton()->isEnabled());
      // The failing service quotes the key in its error, so every label is searched for it. The
      // status must be plain text, so that the quoted tags are not rendered.
      for (auto* label : dialog->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(key)) << label->text().toStdString();
        if (label->objectName() == QLatin1String("statusBox")) EXPECT_EQ(label->textFormat(), Qt::PlainText);
      }
      // Both rounds would write the same file name, so only the first takes the picture.
      if (base == refused) screenshot(*dialog, "api_key_dialog_unchecked", {460, 520});
      dialog->saveUncheckedButton()->click();
    });
    finish(screen._showApiKeyDialog(openai));
    EXPECT_TRUE(saveWasOff);
    EXPECT_EQ(manager.getApiKey(QStringLiteral("openai")), key);
    EXPECT_FALSE(manager.isApiKeyChecked(QStringLiteral("openai")));
    ASSERT_TRUE(waitUntil([&] { return keyMark(screen) != nullptr; }));
    EXPECT_EQ(static_cast<QLabel*>(keyMark(screen))->text(), AppLocalizations::current().cloudKeyNotChecked());
    for (auto* label : screen.findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(key));
    // Reads the raw file from disk, so the key would be found under whatever name it had been
    // written.
    QFile file(Preferences::instance().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(key.toUtf8()));
  }

  // Light, dark and Arabic.
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // The pictures build on the key that the last round left stored and unchecked.
  if (!dir.isEmpty()) {
    for (const char* look : {"light", "dark", "arabic"}) {
      prefs().setString(QStringLiteral("brightness"),
                        QString::fromLatin1(QLatin1String(look) == QLatin1String("dark") ? "dark" : "light"));
      AppTheme::apply();
      const bool arabic = QLatin1String(look) == QLatin1String("arabic");
      Localization::instance().apply(QLocale(arabic ? QStringLiteral("ar") : QStringLiteral("en")));
      QApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
      CloudAIConfigScreen shown;
      ASSERT_TRUE(waitUntil([&] { return !shown.loading(); }));
      screenshot(shown, (std::string("cloud_key_not_checked_") + look).c_str(), {560, 900});
    }
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    // Removing the value and applying the theme again returns to the default look for the rest of
    // the test.
    prefs().remove(QStringLiteral("brightness"));
    AppTheme::apply();
  }

  // Later, online: the stored key is tested as it stands; once it passes it is checked.
  prefs().setString(QStringLiteral("cloud.openai_base_url"), passing.url());
  CloudAIConfigScreen screen;
  // A newly built screen must still show the mark, so the unchecked state comes from storage and
  // not from the earlier screen.
  ASSERT_TRUE(waitUntil([&] { return !screen.loading() && keyMark(screen); }));
  // The failing round has to come first: once a check has passed, the key counts as checked and
  // the mark is gone.
  for (bool passes : {false, true}) {
    accept = passes;
    whenKeyDialogShows(&screen, [&](ApiKeyDialog* dialog) -> QCoro::Task<> {
      QPointer<ApiKeyDialog> guard(dialog);
      EXPECT_TRUE(dialog->testButton()->isEnabled());
      co_await dialog->testConnection();
      if (!guard) co_return;
      EXPECT_EQ(dialog->result(), passes);
      // Nothing new was typed: there is nothing to save, only to close.
      EXPECT_FALSE(dialog->saveButton()->isEnabled());
      EXPECT_FALSE(dialog->saveUncheckedButton()->isEnabled());
      // Closing without saving still keeps the outcome of the check, as the two expectations after
      // finish() show.
      dialog->reject();
    });
    finish(screen._showApiKeyDialog(openai));
    EXPECT_EQ(manager.isApiKeyChecked(QStringLiteral("openai")), passes);
    EXPECT_EQ(keyMark(screen) == nullptr, passes);
  }
  // Checking changes only the state of the key, never the key itself.
  EXPECT_EQ(manager.getApiKey(QStringLiteral("openai")), key);
  manager.deleteApiKey(QStringLiteral("openai"));
  prefs().remove(QStringLiteral("cloud.openai_base_url"));
  manager.resetForTesting();
}

TEST_F(ServerScreensTest, TopModelsSummary) {
  auto model = [](const char* name, const char* price) {
    CloudModel m;
    m.name = QString::fromUtf8(name);
    m.outputPricing = QString::fromUtf8(price);
    return m;
  };
  // Sorted by output price, highest first, and cut to three names: b and d tie at 25 and keep
  // their given order, a follows with 10, and c with 5 drops out.
  EXPECT_EQ(topModelsSummary({model("a", "$10.00 / 1M tokens"), model("b", "$25.00 / 1M tokens"),
                              model("c", "$5.00 / 1M tokens"), model("d", "$25.00 / 1M tokens")}),
            QStringLiteral("b, d, a"));
  // A model whose price is not a number is still listed.
  EXPECT_EQ(topModelsSummary({model("only", "free")}), QStringLiteral("only"));
  EXPECT_EQ(parsePricePerMillion(QStringLiteral("$15.00 / 1M tokens")), 15.0);
  EXPECT_FALSE(parsePricePerMillion(QStringLiteral("n/a")));
}

}  // namespace
}  // namespace corvelle::test
