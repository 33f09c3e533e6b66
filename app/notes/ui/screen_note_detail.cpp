/*
 * Builds the page for one voice note, with the seek bar under its play button. The screen reads
 * the note, the busy state and the languages from NoteDetailModel, and rebuild() fills the page
 * again when the model signals a change, playback starts or stops, or the language or palette
 * changes. Model coroutines started from buttons mostly go through run(), which shows their
 * returned message in a snack bar. Whether a player exists decides which playback controls appear,
 * so it is attached before the page is built and released before a recording or note is deleted.
 */
#include "notes/ui/screen_note_detail.h"

#include "notes/note_detail_views.h"

#include "app_services/media.h"
#include "conversation/ui/message/markdown_body.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/localization.h"
#include "notes/note_languages.h"
#include "notes/note_query.h"
#include "notes/ui/screen_notes.h"
#include "platform/detach.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QCoroSignal>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

using knowledge_ui::plain;
using knowledge_ui::styled;

namespace {

// Asks for current() on every call instead of holding a reference, so a rebuild after a language
// change takes its texts from whatever is current then.
const AppLocalizations& l10n() { return AppLocalizations::current(); }

// A missing code and a code the table doesn't know end in the same "unknown" label, so callers can
// pass an optional straight through.
QString languageName(const std::optional<QString>& code) {
  if (auto language = noteLanguageByCode(code)) return language->englishName;
  return l10n().noteLanguageUnknown();
}

// Knows the same three kinds that actionChips() offers, so a new kind needs an entry in both
// places. A kind not listed here is shown as its raw string.
QString actionTitle(const QString& kind) {
  if (kind == QLatin1String("summary")) return l10n().noteSummary();
  if (kind == QLatin1String("action_items")) return l10n().noteActionItems();
  if (kind == QLatin1String("key_points")) return l10n().noteKeyPoints();
  return kind;
}

// The object name is also the stylesheet selector: "#name" keeps the background and rounding on
// this frame, where a bare rule would spread to the child widgets. The colour is read once, at
// creation, so a palette change needs a new card.
QFrame* card(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QLatin1String(name));
  frame->setStyleSheet(QStringLiteral("QFrame#%1{background:%2;border-radius:12px;}")
                           .arg(QLatin1String(name), parent->palette().color(QPalette::AlternateBase).name()));
  return frame;
}

// The placeholder colour is written into the stylesheet as a fixed value, so the label doesn't
// follow a later palette change by itself; changeEvent() rebuilds the page for that.
QLabel* muted(const QString& text, QWidget* parent) {
  auto* label = styled(text, "bodySmall", parent);
  label->setStyleSheet(QStringLiteral("color:%1;").arg(parent->palette().color(QPalette::PlaceholderText).name()));
  return label;
}

// A transcript line: the time, a thin rule and the text; clickable when it can seek.
class TranscriptLine : public QWidget {
 public:
  // An empty tap function is allowed and makes a line that only shows text: no hand cursor, and a
  // click does nothing.
  TranscriptLine(const QString& time, const QString& text, std::function<void()> tap, QWidget* parent)
      : QWidget(parent), _tap(std::move(tap)) {
    setObjectName(QStringLiteral("noteTranscriptLine"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    auto* clock = muted(time, this);
    clock->setWordWrap(false);
    clock->setFixedWidth(46);
    // AlignLeading follows the layout direction, so the time also sits at the outer edge in
    // right-to-left languages. AlignTop keeps it level with the first row of a text that wraps.
    clock->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    QFont tabular = clock->font();
    tabular.setFamily(QStringLiteral("DejaVu Sans Mono"));
    clock->setFont(tabular);
    row->addWidget(clock);
    auto* rule = new QFrame(this);
    rule->setFixedWidth(1);
    rule->setStyleSheet(QStringLiteral("background:%1;").arg(palette().color(QPalette::Mid).name()));
    row->addWidget(rule);
    auto* body = styled(text, "bodyMedium", this);
    body->setObjectName(QStringLiteral("noteTranscriptText"));
    // Transcript text is data, so anything in it that looks like markup has to appear literally
    // instead of being rendered as rich text.
    body->setTextFormat(Qt::PlainText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(body, 1);
    if (_tap) setCursor(Qt::PointingHandCursor);
  }
  bool tappable() const { return bool(_tap); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (_tap && event->button() == Qt::LeftButton) _tap();
    QWidget::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> _tap;
};

}  // namespace

// The player may be null, in which case the bar stays disabled at 00:00. A drag passes through
// three steps: sliderMoved stores the value in _drag, sliderReleased sends it to the player, and a
// position report close to it clears _drag so that the bar follows playback again.
NoteSeekBar::NoteSeekBar(MediaPlayer* player, QWidget* parent) : QWidget(parent), _player(player) {
  setObjectName(QStringLiteral("noteSeekBar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("noteSeekSlider"));
  const QColor primary = palette().color(QPalette::Highlight);
  // No filled part: Qt fills the wrong side of a mirrored slider.
  _slider->setStyleSheet(QStringLiteral("QSlider::groove:horizontal{height:3px;background:%1;border-radius:1px;}"
                                        "QSlider::handle:horizontal{background:%2;width:12px;height:12px;"
                                        "margin:-5px 0;border-radius:6px;}")
                             .arg(palette().color(QPalette::Midlight).name(), primary.name()));
  column->addWidget(_slider);
  auto* times = new QHBoxLayout();
  _position = muted(QString(), this);
  _position->setObjectName(QStringLiteral("noteSeekPosition"));
  _duration = muted(QString(), this);
  _duration->setObjectName(QStringLiteral("noteSeekDuration"));
  times->addWidget(_position);
  times->addStretch(1);
  times->addWidget(_duration);
  column->addLayout(times);
  // Qt emits sliderMoved only while the handle is held, so ordinary playback updates don't start a
  // drag. The refresh makes the time label follow the handle before any seek has happened.
  connect(_slider, &QSlider::sliderMoved, this, [this](int value) {
    _drag = value;
    refresh();
  });
  // The seek waits for the release, so a drag across the recording causes one jump and not one for
  // each step. A press and release without movement leaves _drag empty and seeks nowhere.
  connect(_slider, &QSlider::sliderReleased, this, [this]() {
    if (!_player || !_drag) return;
    _player->setPosition(qint64(std::llround(*_drag)));
    // The player seeks at once; the next position report clears the drag.
  });
  if (_player) {
    connect(_player, &MediaPlayer::durationChanged, this, &NoteSeekBar::refresh);
    connect(_player, &MediaPlayer::positionChanged, this, [this](qint64 position) {
      // Reports from before the seek may still arrive after the release, and clearing on them
      // would make the handle jump back. With a drag to 42000 ms, a late report of 5000 is 37000
      // away and is ignored, while 41200 is 800 away and ends the drag.
      if (_drag && !_slider->isSliderDown() && std::llabs(position - qint64(std::llround(*_drag))) < 1000)
        _drag.reset();
      refresh();
    });
  }
  // Fills in the labels and range now, since a player that is already loaded may not signal again
  // soon.
  refresh();
}

QString NoteSeekBar::positionText() const { return _position->text(); }
QString NoteSeekBar::durationText() const { return _duration->text(); }

// Derives the whole display from the player and _drag. A negative duration counts as 0 and the
// position is held within 0 and the duration, so the labels never show a time outside the
// recording. A stored drag wins over the real position.
void NoteSeekBar::refresh() {
  const qint64 m = _player ? std::max<qint64>(0, _player->duration()) : 0;
  const qint64 p = _player ? std::clamp<qint64>(_player->position(), 0, m) : 0;
  const double v = _drag ? std::clamp(*_drag, 0.0, double(m)) : double(p);
  // setRange() and setValue() can make a held slider emit sliderMoved, which would store a drag
  // the user never made and call back into this method.
  const QSignalBlocker quiet(_slider);
  if (m > 0) {
    _slider->setEnabled(true);
    // QSlider works in int while the player reports 64-bit milliseconds, so the range stops at
    // INT_MAX, a little under 25 days.
    _slider->setRange(0, int(std::min<qint64>(m, INT_MAX)));
    // While the handle is held it belongs to the user; setting the value here would pull it from
    // under the pointer.
    if (!_slider->isSliderDown()) _slider->setValue(int(std::llround(v)));
  } else {
    _slider->setEnabled(false);
    _slider->setRange(0, 1);
    _slider->setValue(0);
  }
  // Minutes are not split into hours: 65400 ms gives 65 s and "01:05", while 3900000 ms gives
  // "65:00". Fractions of a second are cut off, not rounded.
  const auto clock = [](qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
  };
  _position->setText(clock(std::llround(v)));
  _duration->setText(clock(m));
}

// The model is a child of the screen and lives as long as it does. The player must be attached
// before the first rebuild(), because headerBlock() and transcriptSection() look at _player to
// decide whether to add playback controls and clickable lines.
ScreenNoteDetail::ScreenNoteDetail(Note note, NoteDetailServices services, QWidget* parent)
    : QWidget(parent), _model(new NoteDetailModel(std::move(note), std::move(services), this)) {
  setObjectName(QStringLiteral("screenNoteDetail"));
  // Both hooks get working defaults here and may be replaced after construction; deleteAudio() and
  // deleteNote() go through them and not through the dialog or navigator directly.
  confirm = [](QWidget* context, QString title, QString body) { return confirmNoteDelete(context, title, body); };
  close = [this]() { Navigator::of(this).pop(); };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 10, 8, 6);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("noteDetailTitle"));
  _title->setTextFormat(Qt::PlainText);
  _title->setProperty("textStyle", QStringLiteral("titleLarge"));
  // With an ignored horizontal size hint the label takes the width the bar has left, however long
  // the title is. elideTitle() then cuts the text to that width; if the text set the width
  // instead, a long title could push the page wider.
  _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bar->addWidget(_title, 1);
  _menu = new QToolButton(this);
  _menu->setObjectName(QStringLiteral("noteDetailMenu"));
  _menu->setText(QStringLiteral("⋮"));
  _menu->setAutoRaise(true);
  _menu->setPopupMode(QToolButton::InstantPopup);
  // The menu object lives as long as the button. Only its entries are replaced, by rebuild().
  _menu->setMenu(new QMenu(_menu));
  _menu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0px;}"));
  bar->addWidget(_menu);
  outer->addLayout(bar);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  _column = new QVBoxLayout(body);
  _column->setContentsMargins(16, 12, 16, 32);
  _column->setSpacing(0);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  attachPlayer();
  connect(_model, &NoteDetailModel::changed, this, &ScreenNoteDetail::rebuild);
  connect(_model, &NoteDetailModel::audioGone, this, &ScreenNoteDetail::releasePlayer);
  rebuild();
  // Runs detached so that the page appears without waiting. Until the model has a value for
  // activeModel(), rebuild() leaves out the line that names it.
  platform::detach(_model->loadActiveModel(), "note active model");
}

ScreenNoteDetail::~ScreenNoteDetail() {
  // As the list's: the model outlives this part of the screen.
  _model->disconnect(this);
  releasePlayer();
}

// Does nothing when a player is already open, so it can be called after any attempt at deletion.
// It doesn't redraw the page: each caller runs rebuild() afterwards to make the controls appear.
void ScreenNoteDetail::attachPlayer() {
  // The player exists only for a recording that is there now.
  const Note& n = _model->note();
  if (_player || !n.audioPath || !QFileInfo(*n.audioPath).isFile()) return;
  _player = new MediaPlayer(this);
  _player->setSource(*n.audioPath);
  // Only a start or stop of playback rebuilds the page, to switch the play icon. Position reports
  // go to the seek bar alone, as a full rebuild for each of them would be far too heavy.
  connect(_player, &MediaPlayer::playingChanged, this, &ScreenNoteDetail::rebuild);
}

// May be called repeatedly; without a player it does nothing. _player becomes null at once while
// the object itself goes later through deleteLater(), so code further up the call stack can still
// finish with it. The seek bar and the transcript lines hold QPointers, which turn null when the
// object is really destroyed.
void ScreenNoteDetail::releasePlayer() {
  if (!_player) return;
  _player->stop();
  _player->disconnect(this);
  _player->deleteLater();
  _player = nullptr;
}

// An empty text means there is nothing to report, so results from the model can be passed in
// without a check.
void ScreenNoteDetail::say(const QString& text) {
  if (!text.isEmpty()) showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

// Awaits a model flow and shows its message. The lambda captures nothing and takes both values as
// parameters, because parameters are kept in the coroutine frame while captures would die with the
// temporary lambda. The pointer is checked after the wait since the page may have been closed
// meanwhile.
void ScreenNoteDetail::run(QCoro::Task<QString> flow) {
  QPointer<ScreenNoteDetail> self(this);
  platform::detach(
      [](QPointer<ScreenNoteDetail> self, QCoro::Task<QString> flow) -> QCoro::Task<> {
        const QString message = co_await std::move(flow);
        if (self) self->say(message);
      }(self, std::move(flow)),
      "note flow");
}

// Refills the menu and the scrolling column from the model's present state. Widgets in the column
// are short-lived, so don't keep pointers to them in the class; pickLanguage() finds its chip by
// object name for this reason.
void ScreenNoteDetail::rebuild() {
  const Note& note = _model->note();
  elideTitle();

  QMenu* menu = _menu->menu();
  menu->clear();
  const auto entry = [&](const QString& text, const char* value) {
    QAction* action = menu->addAction(plain(text));
    action->setObjectName(QLatin1String(value));
    // The value is passed by copy into the coroutine's own parameter. A rebuild during a wait
    // clears the menu and may destroy this action and its lambda, and runMenu() still has its
    // string.
    connect(action, &QAction::triggered, this,
            [this, v = QString::fromLatin1(value)]() { platform::detach(runMenu(v), "note menu"); });
  };
  entry(l10n().commonRename(), "rename");
  entry(l10n().notesRenameWithAi(), "rename_ai");
  entry(l10n().notesCopyTranscript(), "copy");
  // Follows the stored path and not the player, so the entry is offered even when the file is no
  // longer on disk.
  if (note.audioPath) entry(l10n().notesDeleteAudio(), "audio");
  entry(l10n().notesDeleteNote(), "delete");
  _menu->setToolTip(l10n().noteDetailMenu());

  // takeAt() hands the item over to the caller, hence the delete at the end of the loop. The
  // widgets go through deleteLater() because a rebuild can start inside the click handler of one
  // of them. Removing the parent at once keeps findChild() from returning a retired widget that
  // has the same name as its replacement.
  while (QLayoutItem* item = _column->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    delete item;
  }
  QWidget* host = _column->parentWidget();
  _column->addWidget(headerBlock());
  _column->addSpacing(20);
  _column->addWidget(actionChips());
  if (_model->activeModel()) {
    _column->addSpacing(8);
    auto* where = muted(l10n().noteDetailActionsRunOn(*_model->activeModel()), host);
    where->setObjectName(QStringLiteral("noteActiveModel"));
    _column->addWidget(where);
  }
  const bool busy = _model->busy().has_value();
  // Depends on the stored path alone, so these controls also appear when no player could be opened
  // for the file.
  if (note.audioPath) {
    _column->addSpacing(16);
    if (!_model->hasTranscript()) {
      auto* none = styled(l10n().notesNotTranscribedActions(), "bodyMedium", host);
      none->setObjectName(QStringLiteral("noteNotTranscribed"));
      _column->addWidget(none);
      _column->addSpacing(8);
    }
    auto* row = new QWidget(host);
    auto* flow = new ChipFlowLayout(row, 4);
    auto* choose = new QPushButton(QStringLiteral("🎚  ") + plain(l10n().notesChooseModel()), row);
    choose->setObjectName(QStringLiteral("noteChooseModel"));
    choose->setFlat(true);
    connect(choose, &QPushButton::clicked, this, [this]() {
      // The hook is static and may be unset; the button then does nothing.
      if (openModelSheet) platform::detach(openModelSheet(this), "transcription model sheet");
    });
    flow->addWidget(choose);
    // busy() is an optional, and an empty one compares unequal to any string, so no separate check
    // is needed when nothing runs.
    const bool transcribing = _model->busy() == QStringLiteral("transcribe");
    // A running transcription takes precedence over the other two labels; otherwise the wording
    // depends on whether a transcript already exists.
    auto* transcribe = new QPushButton(
        transcribing ? QStringLiteral("⏳  ") + plain(l10n().noteDetailTranscribing())
                     : QStringLiteral("📝  ") + plain(_model->hasTranscript() ? l10n().noteDetailTranscribeAgain()
                                                                             : l10n().noteDetailTranscribeThis()),
        row);
    transcribe->setObjectName(QStringLiteral("noteTranscribe"));
    transcribe->setFlat(true);
    // Any running flow disables this button, whichever kind it is. Translation and the action
    // chips ask locked() instead.
    transcribe->setEnabled(!busy);
    connect(transcribe, &QPushButton::clicked, this, [this]() { run(_model->transcribe()); });
    flow->addWidget(transcribe);
    _column->addWidget(row);
  }
  if (_model->hasTranscript()) {
    _column->addSpacing(8);
    const bool translating = _model->busy() == QStringLiteral("translate");
    auto* translate = new QPushButton(translating ? QStringLiteral("⏳  ") + plain(l10n().noteTranslating())
                                                  : QStringLiteral("🌐  ") + plain(l10n().noteTranslateTranscript()),
                                      host);
    translate->setObjectName(QStringLiteral("noteTranslate"));
    translate->setFlat(true);
    translate->setEnabled(!_model->locked());
    connect(translate, &QPushButton::clicked, this, [this]() { run(_model->translate()); });
    auto* line = new QHBoxLayout();
    line->addWidget(translate);
    line->addStretch(1);
    _column->addLayout(line);
  }
  if (!note.qa.isEmpty()) {
    _column->addSpacing(18);
    auto* heading = styled(QStringLiteral("❓ ") + l10n().notesAnswers(), "titleSmall", host);
    heading->setStyleSheet(QStringLiteral("font-weight:600;"));
    _column->addWidget(heading);
    for (const NoteQa& qa : note.qa) {
      _column->addSpacing(8);
      QFrame* box = card(host, "noteAnswer");
      auto* inner = new QVBoxLayout(box);
      inner->setContentsMargins(12, 10, 12, 10);
      auto* top = new QHBoxLayout();
      auto* question = styled(qa.question, "bodyMedium", box);
      question->setTextFormat(Qt::PlainText);
      question->setStyleSheet(QStringLiteral("font-style:italic;font-weight:600;"));
      top->addWidget(question, 1);
      auto* remove = new QToolButton(box);
      remove->setObjectName(QStringLiteral("noteRemoveAnswer"));
      remove->setText(QStringLiteral("✕"));
      remove->setAutoRaise(true);
      remove->setToolTip(l10n().notesRemoveAnswer());
      // The answer is captured by value: qa refers to an entry in the model's note, which
      // removeAnswer() is about to change.
      connect(remove, &QToolButton::clicked, this, [this, qa]() { say(_model->removeAnswer(qa)); });
      top->addWidget(remove, 0, Qt::AlignTop);
      inner->addLayout(top);
      auto* answer = new MarkdownBody(box);
      answer->setLivePreviews(false);
      answer->setMarkdown(qa.answer);
      inner->addWidget(answer);
      _column->addWidget(box);
    }
  }
  // Results are grouped by output language. The language joins the heading only when there are at
  // least two: with one, a summary reads "✨" and its title, and with two it also gets " · " and
  // the language name, since the same kind can then appear twice.
  const QList<std::optional<QString>> languages = note.actionLanguages();
  for (const std::optional<QString>& language : languages) {
    for (const auto& [kind, text] : note.actionsInLanguage(language)) {
      _column->addSpacing(16);
      QFrame* box = card(host, "noteResult");
      auto* inner = new QVBoxLayout(box);
      inner->setContentsMargins(12, 10, 12, 10);
      QString title = QStringLiteral("✨ ") + actionTitle(kind);
      if (languages.size() >= 2) title += QStringLiteral(" · ") + languageName(language);
      auto* heading = new QLabel(title, box);
      heading->setObjectName(QStringLiteral("noteResultTitle"));
      heading->setStyleSheet(
          QStringLiteral("color:%1;font-weight:600;").arg(palette().color(QPalette::Highlight).name()));
      inner->addWidget(heading);
      auto* markdown = new MarkdownBody(box);
      markdown->setLivePreviews(false);
      markdown->setMarkdown(text);
      inner->addWidget(markdown);
      _column->addWidget(box);
    }
  }
  _column->addSpacing(28);
  _column->addWidget(transcriptSection());
  _column->addStretch(1);
}

// Without a player the card still shows duration, date and tags, which come from the note and the
// model. The play button, the seek bar and the tap hint all depend on _player, so they appear or
// vanish together.
QWidget* ScreenNoteDetail::headerBlock() {
  const Note& note = _model->note();
  QFrame* box = card(_column->parentWidget(), "noteHeader");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(14, 12, 14, 12);
  auto* top = new QHBoxLayout();
  if (_player) {
    auto* play = new QToolButton(box);
    play->setObjectName(QStringLiteral("notePlay"));
    const bool playing = _player->playing();
    play->setText(playing ? QStringLiteral("⏸") : QStringLiteral("▶"));
    play->setToolTip(playing ? l10n().noteDetailPause() : l10n().noteDetailPlay());
    // Half of the 44 pixel side is the 22 pixel radius in the style below, which makes the button
    // a circle. Change the two together.
    play->setFixedSize(44, 44);
    const QColor primary = palette().color(QPalette::Highlight);
    play->setStyleSheet(QStringLiteral("QToolButton{background:%1;color:%2;border-radius:22px;font-size:18px;}")
                            .arg(primary.name(), palette().color(QPalette::HighlightedText).name()));
    connect(play, &QToolButton::clicked, this, [this]() {
      // The button can outlast the player: releasePlayer() clears _player at once, while the
      // button stays until the next rebuild.
      if (!_player) return;
      if (!_player->available()) return say(l10n().mediaPlaybackFailed(_player->error()));
      if (_player->playing()) return _player->pause();
      // Play at the end starts over: at 60000 of 60000 ms it first goes back to 0, and at 59000 it
      // goes on from there. The check for a duration above 0 avoids a needless seek while the
      // length is still unknown and both values are 0.
      if (_player->duration() > 0 && _player->position() >= _player->duration()) _player->setPosition(0);
      _player->play();
    });
    top->addWidget(play);
  }
  auto* texts = new QVBoxLayout();
  auto* duration = new QLabel(noteClockText(note.durationMs), box);
  duration->setObjectName(QStringLiteral("noteDuration"));
  duration->setProperty("textStyle", QStringLiteral("titleMedium"));
  duration->setStyleSheet(QStringLiteral("font-weight:600;"));
  texts->addWidget(duration);
  auto* date = muted(noteDateText(note.createdAt), box);
  date->setObjectName(QStringLiteral("noteDate"));
  texts->addWidget(date);
  top->addLayout(texts, 1);
  column->addLayout(top);
  // Each rebuild makes a new bar. It reads the position from the player in its constructor, so the
  // shown playback time carries over.
  if (_player) column->addWidget(new NoteSeekBar(_player, box));
  auto* tags = new QWidget(box);
  auto* flow = new ChipFlowLayout(tags, 8);
  const auto tag = [&](const QString& text, const char* name) {
    auto* label = new QLabel(text, tags);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("border:1px solid %1;border-radius:8px;padding:2px 8px;")
                             .arg(palette().color(QPalette::Mid).name()));
    flow->addWidget(label);
  };
  tag(QStringLiteral("〰 ") + _model->engineLabel(), "noteEngineTag");
  if (note.category) tag(QStringLiteral("🏷 ") + noteCategoryLabel(*note.category), "noteCategoryTag");
  column->addWidget(tags);
  if (_player) {
    column->addSpacing(8);
    auto* hint = muted(l10n().notesTapToJump(), box);
    hint->setObjectName(QStringLiteral("noteTapHint"));
    column->addWidget(hint);
  }
  return box;
}

QWidget* ScreenNoteDetail::actionChips() {
  auto* row = new QWidget(_column->parentWidget());
  row->setObjectName(QStringLiteral("noteActionChips"));
  auto* flow = new ChipFlowLayout(row, 8);
  const auto busy = _model->busy();
  const QString style = QStringLiteral("QPushButton{padding:5px 12px;border-radius:8px;border:1px solid %1;}")
                            .arg(palette().color(QPalette::Mid).name());
  // The kind does two jobs: it names the widget and is compared with busy(). While "ask" runs, its
  // chip shows the hourglass in place of the question mark and the other chips keep their own
  // look. Each chip is disabled while the model is locked.
  const auto chip = [&](const QString& text, const QString& kind, const QString& icon) {
    auto* button = new QPushButton((busy == kind ? QStringLiteral("⏳ ") : icon) + plain(text), row);
    button->setObjectName(QStringLiteral("noteChip_") + kind);
    button->setStyleSheet(style);
    button->setEnabled(!_model->locked());
    flow->addWidget(button);
    return button;
  };
  for (const auto& [text, kind] : {std::pair{l10n().noteSummary(), QStringLiteral("summary")},
                                   std::pair{l10n().noteActionItems(), QStringLiteral("action_items")},
                                   std::pair{l10n().noteKeyPoints(), QStringLiteral("key_points")}}) {
    QPushButton* button = chip(text, kind, QString());
    connect(button, &QPushButton::clicked, this, [this, kind]() { run(_model->runAction(kind)); });
  }
  QPushButton* ask = chip(l10n().noteAsk(), QStringLiteral("ask"), QStringLiteral("❓ "));
  connect(ask, &QPushButton::clicked, this, [this]() { platform::detach(askQuestion(), "note question"); });
  auto* language = new QPushButton(QStringLiteral("🌐 ") + plain(languageName(_model->outputLanguage())), row);
  language->setObjectName(QStringLiteral("noteOutputLanguage"));
  language->setToolTip(l10n().noteOutputLanguage());
  language->setStyleSheet(style);
  // Looks at busy() and not at locked(), so the output language can still be chosen when the model
  // is locked with nothing running.
  language->setEnabled(!busy);
  connect(language, &QPushButton::clicked, this, [this]() { platform::detach(pickLanguage(), "note language"); });
  flow->addWidget(language);
  return row;
}

// Builds the heading, a language switch when there are translations, and then the lines. Only
// lines built while a player exists can be clicked to seek.
QWidget* ScreenNoteDetail::transcriptSection() {
  const Note& note = _model->note();
  auto* section = new QWidget(_column->parentWidget());
  section->setObjectName(QStringLiteral("noteTranscript"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* heading = styled(l10n().notesTranscript(), "titleSmall", section);
  heading->setStyleSheet(QStringLiteral("font-weight:600;"));
  column->addWidget(heading);
  column->addSpacing(10);
  if (!note.translations.isEmpty()) {
    column->addSpacing(8);
    auto* segments = new QWidget(section);
    segments->setObjectName(QStringLiteral("noteTranscriptLanguages"));
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // A button group is exclusive by default, so checking one language unchecks the previous one.
    // The group belongs to the segments widget and goes with it.
    auto* group = new QButtonGroup(segments);
    const auto segment = [&](const QString& text, const std::optional<QString>& code) {
      auto* button = new QPushButton(plain(text), segments);
      button->setObjectName(QStringLiteral("noteView_") + code.value_or(QStringLiteral("original")));
      button->setCheckable(true);
      // Compares two optionals: with no view language set, both sides are empty and the "original"
      // button is the checked one.
      button->setChecked(_model->viewLanguage() == code);
      group->addButton(button);
      connect(button, &QPushButton::clicked, this, [this, code]() { _model->setViewLanguage(code); });
      row->addWidget(button);
    };
    segment(l10n().noteShowOriginal(), std::nullopt);
    for (const QString& code : note.translations.keys()) {
      const auto language = noteLanguageByCode(code);
      // A code without a table entry is shown as it is, so two unknown languages can still be told
      // apart, which the shared label from languageName() wouldn't allow.
      segment(language ? language->englishName : code, code);
    }
    row->addStretch(1);
    column->addWidget(segments);
    column->addSpacing(8);
  }
  // Tests the note's own segments and not the shown ones, so the notice is about the recording and
  // doesn't depend on the chosen view language.
  if (note.segments.isEmpty()) {
    auto* none = styled(l10n().notesNoSpeech(), "bodyMedium", section);
    none->setObjectName(QStringLiteral("noteNoSpeech"));
    column->addWidget(none);
    return section;
  }
  for (const NoteSegment& segment : _model->shownSegments()) {
    std::function<void()> tap;
    if (_player) {
      // The line may outlive the player until the next rebuild, so the click holds a guarded
      // pointer. The start time is copied because the segment itself is gone after this pass of
      // the loop.
      QPointer<MediaPlayer> player(_player);
      const qint64 at = segment.startMs;
      tap = [player, at]() {
        if (player) player->setPosition(at);
      };
    }
    column->addWidget(new TranscriptLine(noteClockText(segment.startMs), segment.text, std::move(tap), section));
  }
  return section;
}

// Dispatches on the values that rebuild() gives its entries; an unknown value does nothing. After
// a wait the screen may be gone, so the AI rename touches it only through the guarded pointer.
QCoro::Task<> ScreenNoteDetail::runMenu(QString value) {
  QPointer<ScreenNoteDetail> self(this);
  if (value == QLatin1String("rename")) {
    co_await renameByHand();
  } else if (value == QLatin1String("rename_ai")) {
    auto naming = _model->renameWithAi();
    const QString message = co_await std::move(naming);
    if (self) self->say(message);
  } else if (value == QLatin1String("copy")) {
    const auto [text, message] = _model->copyTranscript();
    QGuiApplication::clipboard()->setText(text);
    say(message);
  } else if (value == QLatin1String("audio")) {
    co_await deleteAudio();
  } else if (value == QLatin1String("delete")) {
    co_await deleteNote();
  }
}

// Both a refusal and a page closed during the question end the flow before anything is touched.
QCoro::Task<> ScreenNoteDetail::deleteAudio() {
  QPointer<ScreenNoteDetail> self(this);
  auto asking = confirm(this, l10n().noteDetailDeleteAudioTitle(), l10n().noteDetailDeleteAudioBody());
  const bool yes = co_await std::move(asking);
  if (!self || !yes) co_return;
  // The player lets go of the file before it is removed.
  releasePlayer();
  say(_model->deleteAudio());
  // A failed delete may have left the recording in place: it stays playable.
  attachPlayer();
  // The page is drawn again after attachPlayer(), as any redraw during the deletion happened
  // without a player and so without playback controls.
  rebuild();
}

// Success and failure part after the model's answer. If the note is still there, the player and
// the page are restored and the message is shown. If it is gone, the page closes, and nothing may
// follow close() because it can end the life of this screen.
QCoro::Task<> ScreenNoteDetail::deleteNote() {
  QPointer<ScreenNoteDetail> self(this);
  auto asking = confirm(this, l10n().notesListDeleteTitle(), l10n().notesListDeleteBody(_model->note().title));
  const bool yes = co_await std::move(asking);
  if (!self || !yes) co_return;
  releasePlayer();
  const auto [gone, message] = _model->deleteNote();
  if (!gone) {
    say(message);
    attachPlayer();
    rebuild();
    co_return;
  }
  if (close) close();
}

QCoro::Task<> ScreenNoteDetail::renameByHand() {
  QPointer<ScreenNoteDetail> self(this);
  const Note note = _model->note();
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("noteRenameDialog"));
  dialog->setWindowTitle(l10n().notesRenameTitle());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styled(l10n().notesRenameTitle(), "titleLarge", dialog));
  column->addWidget(new QLabel(l10n().notesTitleField(), dialog));
  auto* title = new QLineEdit(note.title, dialog);
  title->setObjectName(QStringLiteral("noteRenameTitle"));
  column->addWidget(title);
  column->addSpacing(16);
  column->addWidget(new QLabel(l10n().notesCategoryField(), dialog));
  auto* category = new QComboBox(dialog);
  category->setObjectName(QStringLiteral("noteRenameCategory"));
  // "No category" is stored as an empty string, which is turned back into an empty optional when
  // the dialog is saved. It has to stay the first item, because index 0 is selected for a note
  // without a category.
  category->addItem(l10n().notesNoCategory(), QString());
  for (const QString& c : noteCategories()) category->addItem(noteCategoryLabel(c), c);
  // A stored category outside the list stays choosable.
  if (note.category && !noteCategories().contains(*note.category)) category->addItem(*note.category, *note.category);
  // The lookup finds its item because an unlisted category was added just above. A result of -1
  // would leave nothing selected, currentData() would read as empty, and saving would drop the
  // category.
  category->setCurrentIndex(note.category ? category->findData(*note.category) : 0);
  column->addWidget(category);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(plain(l10n().notesListCancel()), dialog);
  auto* save = new QPushButton(plain(l10n().notesListSave()), dialog);
  save->setObjectName(QStringLiteral("noteRenameSave"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // A title of spaces only keeps the dialog open. Save is the default button, so the Enter key
  // passes through the same check.
  connect(save, &QPushButton::clicked, dialog, [dialog, title]() {
    if (!title->text().trimmed().isEmpty()) dialog->accept();
  });
  // open() returns at once and the coroutine waits for finished() below, so the rest of the
  // program keeps running while the dialog is up.
  dialog->open();
  title->setFocus();
  title->selectAll();
  // The dialog belongs to the window and is destroyed with it, and title and category go too. That
  // is why the guard is tested before either field is read.
  QPointer<QDialog> guard(dialog);
  const int answer = co_await qCoro(dialog, &QDialog::finished);
  if (guard && answer == QDialog::Accepted && self) {
    const QString chosen = category->currentData().toString();
    say(_model->rename(title->text(), chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen)));
  }
  // Closing only hides the dialog. Without this, each rename would leave another one behind as a
  // child of the window.
  if (guard) guard->deleteLater();
}

QCoro::Task<> ScreenNoteDetail::askQuestion() {
  // Asks the model again at the time of the call, so no question dialog opens while another flow
  // is running.
  if (_model->busy()) co_return;
  QPointer<ScreenNoteDetail> self(this);
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("noteAskDialog"));
  dialog->setWindowTitle(l10n().notesAskTitle());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styled(l10n().notesAskTitle(), "titleLarge", dialog));
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("noteAskField"));
  field->setPlaceholderText(l10n().notesAskHint());
  column->addWidget(field);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(plain(l10n().notesListCancel()), dialog);
  auto* ask = new QPushButton(plain(l10n().noteAsk()), dialog);
  ask->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(ask);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(ask, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
  field->setFocus();
  QPointer<QDialog> guard(dialog);
  const int answer = co_await qCoro(dialog, &QDialog::finished);
  // The text is read only if the dialog still exists. Unlike the rename dialog, this one accepts
  // empty input; an empty or blank question is dropped below without a message.
  const QString question = guard ? field->text().trimmed() : QString();
  if (guard) guard->deleteLater();
  if (!self || answer != QDialog::Accepted || question.isEmpty()) co_return;
  run(_model->ask(question));
}

// The code comes from the language sheet if that hook is set, otherwise from a menu. In both cases
// an empty optional means the user chose nothing, and the output language stays as it was.
QCoro::Task<> ScreenNoteDetail::pickLanguage() {
  QPointer<ScreenNoteDetail> self(this);
  std::optional<QString> code;
  if (chooseLanguage) {
    auto choosing = chooseLanguage(this);
    code = co_await std::move(choosing);
  } else {
    // Without the language sheet: the same targets as a menu under the chip.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("noteLanguageMenu"));
    for (const TranslationLanguage& language : TranslationManager::languages()) {
      QAction* action = menu.addAction(plain(language.flag + QStringLiteral("  ") + language.englishName +
                                             QStringLiteral(" · ") + language.nativeName));
      action->setData(language.code);
      action->setCheckable(true);
      action->setChecked(language.code == _model->outputLanguage());
    }
    // Found by name because every rebuild creates a new chip. The point (0, height) is its lower
    // left corner, so the menu opens right below it; without a chip the mouse position is used.
    auto* chip = findChild<QWidget*>(QStringLiteral("noteOutputLanguage"));
    QAction* chosen = menu.exec(chip ? chip->mapToGlobal(QPoint(0, chip->height())) : QCursor::pos());
    if (chosen) {
      code = chosen->data().toString();
      TranslationManager::setLastTargetLanguage(*code);
    }
  }
  if (!self || !code) co_return;
  say(_model->chooseOutputLanguage(*code));
}

// Cuts the title to the label's present width and leaves the full text in the tooltip. At least 80
// pixels are assumed, so a label only 40 wide is still given text cut for 80 and not just an
// ellipsis.
void ScreenNoteDetail::elideTitle() {
  const QString& title = _model->note().title;
  _title->setText(_title->fontMetrics().elidedText(title, Qt::ElideRight, std::max(80, _title->width())));
  _title->setToolTip(title);
}

// The visible title was cut for the old width, so it is cut again from the full title in the
// model.
void ScreenNoteDetail::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elideTitle();
}

// Translated texts and palette colours are copied into labels and stylesheets when the widgets are
// made, so neither change would show without building them again.
void ScreenNoteDetail::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
  QWidget::changeEvent(event);
}

}  // namespace corvelle::app
