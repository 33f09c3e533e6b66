// The note detail screen on a real temporary home with a real note: its flows write the note's
// files before they show anything, deletes ask first, and the sections follow the note.

#include "common/temp_home.h"
#include "notes/note_detail_model.h"
#include "notes/note_store.h"
#include "notes/notes_list_model.h"
#include "notes/transcription/transcription_engine.h"
#include "notes/ui/screen_note_detail.h"
#include "notes/ui/screen_notes.h"
#include "startup/notes_wiring.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <QCoroSignal>

namespace corvelle::app {
namespace {

// Runs a flow to its end and returns the message it reports. The lambda takes the flow and the
// output as parameters instead of capturing them, so the coroutine frame owns the flow and does
// not depend on the lambda object. If the task does not finish, the expectation fails and the
// message stays empty.
QString runFlow(QCoro::Task<QString> flow) {
  QString message;
  EXPECT_TRUE(test::runTask([](QCoro::Task<QString> flow, QString& out) -> QCoro::Task<> {
    out = co_await std::move(flow);
  }(std::move(flow), message)));
  return message;
}

// GoogleTest builds a new fixture for each test, so each starts with its own home and no notes.
class NoteDetailOnHome : public ::testing::Test {
 protected:
  // Must be declared before the store: members are built in order, and the store has to be opened
  // with the temporary home already in place.
  test::TempHome home;
  NoteStore store = NoteStore::documents();

  // A recorded note: its WAV under the store's audio folder and a two-line transcript.
  Note recorded(bool withTranscript = true) {
    Note n;
    // The id is fixed, so calling this again replaces the same note and brings its recording back.
    // Tests use that to reset between rounds.
    n.id = QStringLiteral("note_1700000000000");
    n.title = QStringLiteral("Recording 2023-11-14T22:13");
    n.createdAt = NoteTime::local(QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20)));
    n.durationMs = 61'500;
    n.engineId = QStringLiteral("whisper-base");
    n.audioPath = store.prepareAudioFile(n.id);
    QFile wav(*n.audioPath);
    EXPECT_TRUE(wav.open(QIODevice::WriteOnly));
    wav.write(QByteArray("RIFF") + QByteArray(40, '\0'));
    wav.close();
    if (withTranscript) n.segments = {{0, "we ship on friday"}, {61'499, "Sam owns the deploy"}};
    // A key without a language, unlike the summary@de form, which lets the tests check how such a
    // result is kept and labelled.
    n.actions.set("summary", "Shipping friday.");
    return store.write(n);
  }
  // A note that is missing or unreadable comes back as a default Note, so a check on its fields
  // fails normally instead of stopping the test.
  Note onDisk(const QString& id) { return store.read(id).value_or(Note{}); }
};

TEST_F(NoteDetailOnHome, ManualEditsAreWrittenFirst) {
  const Note note = recorded();
  // Empty services are enough here, since manual edits need neither an engine nor a model. Each
  // edit is checked by reading the file back, not by asking the model what it holds.
  NoteDetailModel model(note, {});
  EXPECT_EQ(model.rename("  Launch plan  ", QString("Meeting")), "");
  EXPECT_EQ(onDisk(note.id).title, "Launch plan");
  EXPECT_EQ(onDisk(note.id).titleSource, TitleSource::User);
  EXPECT_EQ(onDisk(note.id).category, QString("Meeting"));
  // No category given means the stored one is removed, not kept.
  EXPECT_EQ(model.rename("x", std::nullopt), "");
  EXPECT_FALSE(onDisk(note.id).category.has_value());
  EXPECT_EQ(model.rename("   ", QString("Idea")), "");  // a blank title changes nothing
  EXPECT_EQ(onDisk(note.id).title, "x");

  EXPECT_EQ(model.chooseOutputLanguage("de"), "");
  EXPECT_EQ(onDisk(note.id).outputLanguage, QString("de"));
  EXPECT_EQ(model.outputLanguage(), "de");

  const auto [text, said] = model.copyTranscript();
  EXPECT_EQ(text, "we ship on friday Sam owns the deploy");
  EXPECT_EQ(said, "Transcript copied.");

  const NoteQa first{"who?", "Sam", NoteTime::local(QDateTime(QDate(2024, 1, 1), QTime(9, 0)))};
  const NoteQa second{"when?", "friday", NoteTime::local(QDateTime(QDate(2024, 1, 2), QTime(9, 0)))};
  Note withQa = onDisk(note.id);
  // The same answer is stored twice so that the removal has to drop each equal entry, leaving only
  // the first question.
  withQa.qa = {second, first, second};
  store.write(withQa);
  // A new model is built because the one above still holds the note as it was before the answers
  // were written.
  NoteDetailModel answers(withQa, {});
  answers.removeAnswer(second);
  EXPECT_EQ(onDisk(note.id).qa, QList<NoteQa>{first});
}

// The note's own language wins if it is a known code, then the interface language, then English.
// An unknown code is passed over rather than used: xx on the note gives way to de, and tlh as the
// interface language ends in en.
TEST_F(NoteDetailOnHome, OutputLanguageFallsBackInOrder) {
  Note note;
  const std::tuple<std::optional<QString>, QString, QString> cases[] = {
      {QString("ja"), "de", "ja"},
      {QString("xx"), "de", "de"},
      {std::nullopt, "fr", "fr"},
      {std::nullopt, "tlh", "en"},  // nothing stored: "en"
  };
  for (const auto& [own, ui, want] : cases) {
    note.outputLanguage = own;
    EXPECT_EQ(NoteDetailModel::resolveOutputLanguage(note, ui), want) << ui.toStdString();
  }
}

TEST_F(NoteDetailOnHome, TranscribeKeepsResultsAndReportsEachOutcome) {
  const Note note = recorded(false);
  NoteDetailServices services;
  // No engine: the message names the real size of the smallest multilingual model.
  NoteDetailModel none(note, services);
  // The services are still empty at this point, so no engine can be resolved and the flow ends
  // with advice instead of a transcript.
  const QString noEngine = runFlow(none.transcribe());
  EXPECT_TRUE(noEngine.contains("Whisper base is 197 MB")) << noEngine.toStdString();

  // The fake engine reads this list by reference at each call, so clearing it later turns the same
  // model's next run into a failure.
  QList<NoteSegment> next = {{0, "hello there"}, {4000, "general"}};
  services.resolveEngine = []() { return std::optional<QString>("whisper-base"); };
  services.transcribe = [&](QString path) -> QCoro::Task<std::pair<QList<NoteSegment>, QString>> {
    EXPECT_EQ(path, *note.audioPath);
    if (next.isEmpty()) throw std::runtime_error("decoder crashed");
    // The engine reported here differs from the one resolved above, and the note must record the
    // one that did the work.
    co_return std::pair{next, QString("whisper-tiny-en")};
  };
  // Uses the whole transcript as the title, which shows that retitling happens after the new
  // segments are in the note.
  services.retitle = [](const Note& n) { return n.copyWith(NoteChanges{.title = n.transcript()}); };
  NoteDetailModel model(note, services);
  EXPECT_EQ(runFlow(model.transcribe()), "Transcribed.");
  const Note written = onDisk(note.id);
  EXPECT_EQ(written.segments, next);
  EXPECT_EQ(written.engineId, "whisper-tiny-en");
  EXPECT_EQ(written.title, "hello there general");
  EXPECT_EQ(written.actions.value("summary"), QString("Shipping friday."));  // earlier results stay
  // The model must hold exactly what was written, or its next edit would start from a stale note.
  EXPECT_EQ(model.note(), written);
  EXPECT_FALSE(model.busy());

  next.clear();
  // The text of the exception is passed on after a fixed prefix.
  EXPECT_EQ(runFlow(model.transcribe()), "Transcription failed: decoder crashed");
  EXPECT_EQ(onDisk(note.id), written);  // a failure changes nothing
}

// Edits made while a flow waits on its engine: the flow's write keeps a typed title, and a note
// deleted meanwhile does not come back when the flow ends.
TEST_F(NoteDetailOnHome, AFlowEndingLateKeepsEditsAndDeletes) {
  // Holds a flow in mid-run. The timer fires only after the test starts it and the event loop
  // runs, so whatever the test does before that happens while the engine is still at work.
  QTimer gate;
  gate.setSingleShot(true);
  NoteDetailServices services;
  services.resolveEngine = []() { return std::optional<QString>("whisper-base"); };
  services.transcribe = [&](QString) -> QCoro::Task<std::pair<QList<NoteSegment>, QString>> {
    // The captured gate is read before the wait and nothing captured is used after it. Keep it so:
    // the model may be destroyed while this is suspended.
    co_await qCoro(&gate, &QTimer::timeout);
    co_return std::pair{QList<NoteSegment>{{0, "late words"}}, QString("whisper-base")};
  };
  services.runAction = [&](QString, QString, QString) -> QCoro::Task<QString> {
    co_await qCoro(&gate, &QTimer::timeout);
    co_return QStringLiteral("late summary");
  };
  // Awaits the flow and raises a flag the test can poll. It captures nothing, and the flag it
  // refers to outlives each run because the test waits for it.
  const auto started = [](QCoro::Task<QString> flow, bool& done) -> QCoro::Task<> {
    co_await std::move(flow);
    done = true;
  };

  const Note note = recorded();
  auto model = std::make_unique<NoteDetailModel>(note, services);
  bool done = false;
  // QCoro tasks start at once, so the flow is already under way when the rename below is made.
  auto transcribing = started(model->transcribe(), done);
  EXPECT_EQ(model->rename("Typed while transcribing", std::nullopt), "");
  gate.start(0);
  ASSERT_TRUE(test::waitUntil([&]() { return done; }));
  // Both changes survive: the title typed during the wait and the segments that came after it.
  // Writing back the note as it was when the flow began would lose the title.
  EXPECT_EQ(onDisk(note.id).title, "Typed while transcribing");
  EXPECT_EQ(onDisk(note.id).transcript(), "late words");

  // Both kinds of flow are tried, since each writes its own kind of result to the note once the
  // wait ends.
  for (const bool transcribe : {true, false}) {
    done = false;
    auto flow = transcribe ? model->transcribe() : model->runAction("summary");
    auto running = started(std::move(flow), done);
    EXPECT_TRUE(model->deleteNote().first);
    // From here the flow has to finish without its model, so it may not touch the model's members
    // after the wait.
    model.reset();  // the screen closes after a delete
    gate.start(0);
    ASSERT_TRUE(test::waitUntil([&]() { return done; }));
    EXPECT_FALSE(QFile::exists(store.sidecarPath(note.id))) << transcribe;
    EXPECT_TRUE(store.list().isEmpty()) << transcribe;
    // Puts the deleted note back under the same id, so that the next round has something to work
    // on.
    recorded();
    model = std::make_unique<NoteDetailModel>(onDisk(note.id), services);
  }
}

TEST_F(NoteDetailOnHome, ActionsAndQuestionsStoreTheirResults) {
  const Note note = recorded();
  NoteDetailServices services;
  QString reply = "- ship";
  services.runAction = [&](QString kind, QString language, QString transcript) -> QCoro::Task<QString> {
    EXPECT_EQ(transcript, note.transcript());
    // This exception carries a message meant for the person, and it is shown unchanged, without
    // the prefix a failed transcription gets.
    if (reply == "unavailable") throw NoteServiceUnavailable("Load a local model first, then try this action again.");
    co_return kind + "@" + language + ":" + reply;
  };
  // The padding is deliberate: the question must arrive trimmed and the answer must be trimmed
  // before it is stored, so that "  who  " ends as "who!".
  services.ask = [](QString question, QString, QString) -> QCoro::Task<QString> { co_return "  " + question + "!  "; };
  NoteDetailModel model(note, services);
  model.chooseOutputLanguage("es");
  EXPECT_EQ(runFlow(model.runAction("key_points")), "");
  // The chosen language becomes part of the key, so the new result stands beside the earlier
  // summary instead of replacing it.
  EXPECT_EQ(onDisk(note.id).actions.keys(), (QList<QString>{"summary", "key_points@es"}));
  EXPECT_EQ(onDisk(note.id).actions.value("key_points@es"), QString("key_points@es:- ship"));
  reply = "unavailable";
  EXPECT_EQ(runFlow(model.runAction("summary")), "Load a local model first, then try this action again.");
  EXPECT_EQ(runFlow(model.ask("  who  ")), "");
  ASSERT_EQ(onDisk(note.id).qa.size(), 1);
  EXPECT_EQ(onDisk(note.id).qa.front().answer, "who!");

  // Same id again, now without a transcript. The refusal has to come before the service is called:
  // the fake would otherwise report a transcript that differs from the first note's.
  const Note silent = recorded(false);
  NoteDetailModel empty(silent, services);
  EXPECT_TRUE(empty.locked());
  EXPECT_TRUE(runFlow(empty.runAction("summary")).startsWith("This note has no transcript yet"));
}

// The person deletes the note (from the list, with this screen closed) while a flow still runs:
// its late result must not write the note back, and a reply never overwrites newer edits.
TEST_F(NoteDetailOnHome, AResultArrivingAfterTheNoteWasDeletedDoesNotBringItBack) {
  const Note note = recorded();
  NoteDetailServices services;
  bool deleteMeanwhile = true;
  // Changes the note through the store, behind the model's back. The fakes below call it before
  // they return, which places the change after the flow has started and before it writes its
  // result.
  const auto meanwhile = [&] {
    if (deleteMeanwhile)
      store.deleteNote(note.id);
    else
      store.write(onDisk(note.id).copyWith({.title = QStringLiteral("Renamed meanwhile")}));
  };
  services.resolveEngine = []() { return std::optional<QString>("whisper-base"); };
  services.transcribe = [&](QString) -> QCoro::Task<std::pair<QList<NoteSegment>, QString>> {
    meanwhile();
    co_return std::pair{QList<NoteSegment>{{0, "late words"}}, QString("whisper-base")};
  };
  services.runAction = [&](QString, QString, QString) -> QCoro::Task<QString> {
    meanwhile();
    co_return "late result";
  };
  services.ask = [&](QString, QString, QString) -> QCoro::Task<QString> {
    meanwhile();
    co_return "late answer";
  };
  services.translate = [&](QList<NoteSegment> segments, QString) -> QCoro::Task<QList<NoteSegment>> {
    meanwhile();
    co_return segments;
  };
  // Offers a title but no category, so the rename flow has something to write in either case.
  services.name = [&](QString, QString) -> QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> {
    meanwhile();
    co_return std::pair{std::optional<QString>(), std::optional<QString>("Late title")};
  };
  const std::vector<std::pair<const char*, std::function<QCoro::Task<QString>(NoteDetailModel&)>>> flows{
      {"transcribe", [](NoteDetailModel& m) { return m.transcribe(); }},
      {"action", [](NoteDetailModel& m) { return m.runAction("summary"); }},
      {"ask", [](NoteDetailModel& m) { return m.ask("when?"); }},
      {"translate", [](NoteDetailModel& m) { return m.translate(); }},
      {"rename", [](NoteDetailModel& m) { return m.renameWithAi(); }},
  };
  // Each flow runs twice, first with the note deleted under it and then with the note renamed
  // under it.
  for (const auto& [name, flow] : flows) {
    SCOPED_TRACE(name);
    // Has to be set again on each pass, because the second half of the loop leaves it false.
    deleteMeanwhile = true;
    const Note fresh = recorded();
    auto model = std::make_unique<NoteDetailModel>(fresh, services);
    model->chooseOutputLanguage("es");
    runFlow(flow(*model));
    // Both files are checked, as a late write could bring back the Markdown file as well as the
    // data.
    EXPECT_FALSE(QFileInfo::exists(store.sidecarPath(fresh.id)));
    EXPECT_FALSE(QFileInfo::exists(store.markdownPath(fresh.id)));

    deleteMeanwhile = false;
    model = std::make_unique<NoteDetailModel>(recorded(), services);
    model->chooseOutputLanguage("es");
    runFlow(flow(*model));
    // The AI rename is left out because the title is the very thing it sets, so this test does not
    // fix which of the two titles wins.
    if (std::string(name) != "rename") {
      EXPECT_EQ(onDisk(fresh.id).title, "Renamed meanwhile");
    }
  }
}

TEST_F(NoteDetailOnHome, DeletesAskAndReport) {
  const Note note = recorded();
  ScreenNoteDetail screen(note, {});
  screen.resize(520, 800);
  ASSERT_NE(screen.player(), nullptr);
  QStringList asked;
  bool answer = false;
  // Stands in for the question dialog: it notes the title asked and gives the answer currently
  // set, so one screen can be declined first and accepted later.
  screen.confirm = [&](QWidget*, QString title, QString) -> QCoro::Task<bool> {
    asked << title;
    co_return answer;
  };
  bool closed = false;
  screen.close = [&]() { closed = true; };

  ASSERT_TRUE(test::runTask(screen.deleteAudio()));
  EXPECT_TRUE(QFile::exists(*note.audioPath));  // declined
  answer = true;
  ASSERT_TRUE(test::runTask(screen.deleteAudio()));
  EXPECT_FALSE(QFile::exists(*note.audioPath));
  EXPECT_FALSE(onDisk(note.id).audioPath.has_value());
  // The player, the tap hint and the audio menu entry must be gone as soon as the flow ends, since
  // all three depend on a recording that no longer exists.
  EXPECT_EQ(screen.player(), nullptr);
  EXPECT_EQ(screen.findChild<QWidget*>("noteTapHint"), nullptr);
  EXPECT_EQ(screen.findChild<QAction*>("audio"), nullptr);
  EXPECT_EQ(onDisk(note.id).segments.size(), 2);  // the transcript stays

  // A delete that fails keeps the screen open and says why.
  QFile::remove(store.markdownPath(note.id));
  // A folder with something in it now stands where the Markdown file was, and a plain file removal
  // cannot delete that. The file had to go first, because no folder can be made beneath a file.
  QDir().mkpath(store.markdownPath(note.id) + "/blocker");
  // Calls the model directly to see the message, so no question is asked for this attempt.
  const auto [gone, said] = NoteDetailModel(onDisk(note.id), {}).deleteNote();
  EXPECT_FALSE(gone);
  EXPECT_TRUE(said.startsWith("Could not delete the note: ")) << said.toStdString();
  ASSERT_TRUE(test::runTask(screen.deleteNote()));
  EXPECT_FALSE(closed);
  // The failed attempt must leave the note's data in place, or there would be nothing left to
  // delete on the second try.
  EXPECT_TRUE(QFile::exists(store.sidecarPath(note.id)));
  QDir(store.markdownPath(note.id)).removeRecursively();
  ASSERT_TRUE(test::runTask(screen.deleteNote()));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(QFile::exists(store.sidecarPath(note.id)));
  // Two questions for the audio and two for the note. The direct call on the model adds none.
  EXPECT_EQ(asked.size(), 4);
}

// A delete that fails with the recording still in place leaves it playable on the open screen.
TEST_F(NoteDetailOnHome, AFailedDeleteKeepsTheRecordingPlayable) {
  const auto playable = [](ScreenNoteDetail& screen) {
    // Widgets given to deleteLater stay in the tree until their event is handled. Handling those
    // events first keeps findChild from finding a play button that is already on its way out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return screen.player() != nullptr && screen.findChild<QToolButton*>("notePlay") != nullptr;
  };
  const auto yes = [](QWidget*, QString, QString) -> QCoro::Task<bool> { co_return true; };

  // The recording kept beside the notes rather than in their audio folder; the Markdown file
  // cannot be removed.
  Note kept = recorded();
  // The path lies in the folder that contains the notes folder, so clearing the store's audio
  // folder would not touch this file.
  const QString beside = QFileInfo(store.notesDir()).absolutePath() + "/kept.wav";
  ASSERT_TRUE(QFile::copy(*kept.audioPath, beside));
  kept.audioPath = beside;
  store.write(kept);
  {
    // The inner scope destroys this screen before the second half records a new note under the
    // same id.
    ScreenNoteDetail screen(kept, {});
    screen.confirm = yes;
    bool closed = false;
    screen.close = [&]() { closed = true; };
    ASSERT_TRUE(playable(screen));
    QFile::remove(store.markdownPath(kept.id));
    QDir().mkpath(store.markdownPath(kept.id) + "/blocker");
    ASSERT_TRUE(test::runTask(screen.deleteNote()));
    EXPECT_FALSE(closed);
    // Closing the player before the delete is not enough by itself: when the delete fails and the
    // recording remains, the screen has to offer playback again.
    EXPECT_TRUE(playable(screen));
    QDir(store.markdownPath(kept.id)).removeRecursively();
  }

  // The note's data cannot be read, so its recording is not deleted.
  const Note note = recorded();
  ScreenNoteDetail screen(note, {});
  screen.confirm = yes;
  ASSERT_TRUE(playable(screen));
  QFile::remove(store.sidecarPath(note.id));
  // A folder in place of the data file makes the note unreadable while its recording stays intact
  // on disk.
  QDir().mkpath(store.sidecarPath(note.id));
  ASSERT_TRUE(test::runTask(screen.deleteAudio()));
  EXPECT_TRUE(QFile::exists(*note.audioPath));
  EXPECT_TRUE(playable(screen));
}

TEST_F(NoteDetailOnHome, SectionsFollowTheNote) {
  Note plain = recorded();
  // Only the link to the recording is dropped. The screen goes by the note's path, so the WAV
  // still on disk must not bring the player back.
  plain.audioPath.reset();
  plain.segments = {{0, "one"}, {61'499, "two"}};
  plain.actions.set("summary@de", "Zusammenfassung");
  plain.translations.set("de", {{0, "eins"}, {61'499, "zwei"}});
  store.write(plain);
  ScreenNoteDetail screen(plain, {});
  EXPECT_EQ(screen.player(), nullptr);
  EXPECT_EQ(screen.findChild<QWidget*>("noteTranscribe"), nullptr);
  EXPECT_EQ(screen.findChild<QAction*>("audio"), nullptr);
  // 61,500 ms is rounded to 62 seconds, hence 01:02. The segment that starts at 61,499 ms is shown
  // as 01:01 further down.
  EXPECT_EQ(screen.findChild<QLabel*>("noteDuration")->text(), "01:02");
  EXPECT_EQ(screen.findChild<QLabel*>("noteDate")->text(), "2023-11-14 22:13:20");
  QStringList titles;
  for (auto* label : screen.findChildren<QLabel*>("noteResultTitle")) titles << label->text();
  // The key without a language gets a label saying so, and the part after the @ in the other is
  // shown as a language name.
  EXPECT_EQ(titles, (QStringList{"✨ Summary · Language not recorded", "✨ Summary · German"}));
  QStringList times;
  for (auto* label : screen.findChildren<QLabel*>()) {
    // The time labels are picked out by position: they sit in a transcript line but do not carry
    // the object name of the text label.
    if (label->parentWidget() && label->parentWidget()->objectName() == "noteTranscriptLine" &&
        label->objectName() != "noteTranscriptText")
      times << label->text();
  }
  EXPECT_EQ(times, (QStringList{"00:00", "01:01"}));
  // Switches to the German view. No events are handled between the click and the search below, so
  // the original lines must already be out of the tree or they would be counted too.
  screen.findChild<QPushButton*>("noteView_de")->click();
  QStringList texts;
  for (auto* label : screen.findChildren<QLabel*>("noteTranscriptText")) texts << label->text();
  EXPECT_EQ(texts, (QStringList{"eins", "zwei"}));

  // A note with a recording but no transcript: chips locked, the transcribe row explains.
  const Note untranscribed = recorded(false);
  ScreenNoteDetail other(untranscribed, {});
  EXPECT_NE(other.player(), nullptr);
  EXPECT_FALSE(other.findChild<QPushButton*>("noteChip_summary")->isEnabled());
  // The language can be chosen before there is a transcript, unlike the actions, which need one.
  EXPECT_TRUE(other.findChild<QPushButton*>("noteOutputLanguage")->isEnabled());
  EXPECT_NE(other.findChild<QWidget*>("noteNotTranscribed"), nullptr);
  EXPECT_EQ(other.findChild<QPushButton*>("noteTranscribe")->text(), "📝  Transcribe this recording");
  EXPECT_NE(other.findChild<QWidget*>("noteNoSpeech"), nullptr);
}

// The start-up wiring hands the screens the real services: on an empty home no engine can
// run, so the recording stays untranscribed with the message naming the real model size.
TEST_F(NoteDetailOnHome, WiredServicesOnAnEmptyHome) {
  // The screens' openers checked below are static, so what the wiring puts there outlasts this
  // test within the process.
  wireNotes();
  EXPECT_NE(TranscriptionRegistry::instance().byId("platform_stt"), nullptr);
  EXPECT_TRUE(ScreenNotes::openCapture);
  EXPECT_TRUE(ScreenNoteDetail::openModelSheet);
  EXPECT_EQ(NotesListSource::documents().engineLabel("none"), "Not transcribed");
  const Note note = recorded(false);
  // Built without a services argument, unlike the other models here, so it takes the ones the
  // wiring has set up.
  NoteDetailModel model(note);
  EXPECT_EQ(model.engineLabel(), "Whisper base (multilingual)");
  EXPECT_TRUE(runFlow(model.transcribe()).contains("197 MB"));
  // A run that finds no engine must leave the stored note exactly as it was.
  EXPECT_EQ(onDisk(note.id), note);
}

}  // namespace
}  // namespace corvelle::app
