/*
 * Builds the form that creates or edits a character card. Values without a text box of their own
 * (temperature, avatar path, voice, accent) live in members that the controls and the refresh
 * functions work on, while the text fields are gathered by save(). save() merges everything into a
 * copy of the card, hands it to CharacterManager and returns the saved card, or nothing on
 * failure. The button in the title bar then closes the surrounding dialog with the card's id. The
 * speech engine, made on first need, serves both the voice list and the preview.
 */
#include "characters/ui/screen_character_editor.h"

#include "app_services/media.h"
#include "characters/character_manager.h"
#include "characters/ui/character_avatar.h"
#include "characters/ui/screen_characters.h"
#include "l10n/gen/app_localizations.h"
#include "telemetry/analytics_events.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QDateTime>
#include <QDialog>
#include <QFormLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTextCursor>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QtMath>

#include <cmath>

namespace corvelle::app {

namespace {

// Wider pictures are reduced to this width when they are copied into the avatars folder; narrower
// ones keep their size.
constexpr int kAvatarWidth = 512;

QString twoDecimals(double value) { return QString::number(value, 'f', 2); }

// QSlider holds whole numbers, so the decimal settings are stored as step indexes from 0 to
// `steps` and converted where they are used.
QSlider* stepSlider(QWidget* parent, int steps, const QString& objectName) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(objectName);
  slider->setRange(0, steps);
  return slider;
}

// Finds the nearest slider step for a stored value. Temperature 0.85 gives (0.85 - 0.1) / 0.05 =
// 15; rounding is needed because floating point may land just below a whole step, which a plain
// cast would cut to 14. A value off the scale, such as 2.0, is held at the last step, 22.
int stepOf(double value, double low, double step, int steps) {
  return qBound(0, int(std::lround((value - low) / step)), steps);
}

}  // namespace

// Maps the card's pitch of 0.7 to 1.3 onto -1 to 1: 1.0 becomes 0, 0.7 becomes -1, and anything
// outside is clamped.
double ScreenCharacterEditor::enginePitch(double pitch) { return qBound(-1.0, (pitch - 1.0) / 0.3, 1.0); }
// Maps the card's rate of 0.35 to 0.70 onto -1 to 1, with the middle, 0.525, at 0. The default
// rate of 0.5 therefore comes out slightly below it, at about -0.14.
double ScreenCharacterEditor::engineRate(double rate) { return qBound(-1.0, (rate - 0.525) / 0.175, 1.0); }

// Without a card the form starts empty and save() creates a new character. Without a surface,
// saving works the same but closes nothing.
ScreenCharacterEditor::ScreenCharacterEditor(std::optional<CharacterCard> card, QDialog* surface, QWidget* parent)
    : QWidget(parent), _card(std::move(card)), _surface(surface) {
  const auto& l10n = AppLocalizations::current();
  setObjectName(QStringLiteral("screenCharacterEditor"));
  // Stands in for the card's id in the avatar file name, since a new character gets its id in
  // save().
  _pendingId = QStringLiteral("pending");
  if (_card) {
    // A card that sets no temperature starts at 0.85.
    _temperature = _card->param(QStringLiteral("temperature")).value_or(0.85);
    _avatarPath = _card->avatarPath;
    _voice = _card->voice;
    _accent = _card->accent;
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 12, 16, 4);
  auto* title = new QLabel(_card ? l10n.charactersEditorEdit() : l10n.charactersEditorNew(), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  title->setFont(big);
  bar->addWidget(title, 1);
  auto* saveButton = new QToolButton(this);
  saveButton->setObjectName(QStringLiteral("characterEditorSave"));
  saveButton->setText(QStringLiteral("✓"));
  saveButton->setToolTip(l10n.charactersSave());
  saveButton->setAccessibleName(l10n.charactersSave());
  connect(saveButton, &QToolButton::clicked, this, [this]() {
    // When the name is blank or storing fails, save() gives nothing and the editor stays open with
    // what was typed.
    if (auto saved = save(); saved && _surface) closeSurface(_surface, QVariant::fromValue(saved->id));
  });
  bar->addWidget(saveButton);
  outer->addLayout(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 8, 16, 16);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  _avatar = new QToolButton(body);
  _avatar->setObjectName(QStringLiteral("characterEditorAvatar"));
  _avatar->setFixedSize(80, 80);
  _avatar->setIconSize(QSize(80, 80));
  _avatar->setAutoRaise(true);
  _avatar->setToolTip(l10n.charactersAvatarTooltip());
  _avatar->setAccessibleName(l10n.charactersAvatarTooltip());
  connect(_avatar, &QToolButton::clicked, this, [this]() {
    const QString path = CharacterFileDialogs::instance().pickImage(this);
    // An empty path means that no picture was chosen, so the present avatar stays.
    if (!path.isEmpty()) setAvatarFromFile(path);
  });
  column->addWidget(_avatar, 0, Qt::AlignHCenter);

  column->addWidget(new QLabel(l10n.charactersFieldName(), body));
  _name = new QLineEdit(_card ? _card->name : QString(), body);
  _name->setObjectName(QStringLiteral("characterEditorName"));
  // The import's bounds: what the editor saves must import again.
  _name->setMaxLength(int(kCharacterNameMax));
  column->addWidget(_name);
  _nameError = new QLabel(l10n.charactersNameRequired(), body);
  _nameError->setObjectName(QStringLiteral("characterEditorNameError"));
  _nameError->setStyleSheet(QStringLiteral("color:#d32f2f;"));
  _nameError->hide();
  column->addWidget(_nameError);
  // The placeholders go into the hint and the example as literal text, to show how they are typed.
  const QString user = QStringLiteral("{{user}}");
  const QString chr = QStringLiteral("{{char}}");
  _description = field(QStringLiteral("characterEditorDescription"), l10n.charactersFieldDescription(), 3,
                       l10n.charactersFieldDescriptionHint(), _card ? _card->description : QString());
  _personality = field(QStringLiteral("characterEditorPersonality"), l10n.charactersFieldPersonality(), 1,
                       l10n.charactersFieldPersonalityHint(), _card ? _card->personality : QString());
  _scenario = field(QStringLiteral("characterEditorScenario"), l10n.charactersFieldScenario(), 2,
                    l10n.charactersFieldScenarioHint(user, chr), _card ? _card->scenario : QString());
  _firstMes = field(QStringLiteral("characterEditorFirstMessage"), l10n.charactersFieldFirstMessage(), 3,
                    l10n.charactersFieldFirstMessageHint(), _card ? _card->firstMes : QString());
  // The greetings are joined one to a line here and split at line breaks again in save().
  _alternates = field(QStringLiteral("characterEditorAlternates"), l10n.charactersFieldAlternateGreetings(), 3,
                      QString(), _card ? _card->alternateGreetings.join(QLatin1Char('\n')) : QString());
  _example = field(QStringLiteral("characterEditorExample"), l10n.charactersFieldExample(), 4,
                   QStringLiteral("<START>\n") + user + QStringLiteral(": ...\n") + chr + QStringLiteral(": ..."),
                   _card ? _card->mesExample : QString());
  // field() leaves each caption in the edit's "label" property. Adding the pair to this layout
  // places them in order and makes `body` their parent in place of the editor.
  for (auto* edit : {_description, _personality, _scenario, _firstMes, _alternates, _example}) {
    column->addWidget(edit->property("label").value<QLabel*>());
    column->addWidget(edit);
  }

  auto* advancedToggle = new QToolButton(body);
  advancedToggle->setObjectName(QStringLiteral("characterEditorAdvanced"));
  advancedToggle->setCheckable(true);
  advancedToggle->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The arrow is part of the text: a style-drawn arrow beside the text overlaps it right to left.
  const QString closedArrow = layoutDirection() == Qt::RightToLeft ? QStringLiteral("◂") : QStringLiteral("▸");
  const QString advancedText = l10n.charactersAdvanced();
  advancedToggle->setText(closedArrow + QLatin1Char(' ') + advancedText);
  column->addWidget(advancedToggle);
  // The advanced part is built in full even while hidden, so save() can read the system prompt
  // whether or not it was opened.
  auto* advanced = new QWidget(body);
  auto* advancedColumn = new QVBoxLayout(advanced);
  advancedColumn->setContentsMargins(0, 0, 0, 0);
  _systemPrompt = field(QStringLiteral("characterEditorSystemPrompt"), l10n.charactersFieldSystemPrompt(), 3, QString(),
                        _card ? _card->systemPrompt : QString());
  advancedColumn->addWidget(_systemPrompt->property("label").value<QLabel*>());
  advancedColumn->addWidget(_systemPrompt);
  auto* temperatureRow = new QHBoxLayout;
  temperatureRow->addWidget(new QLabel(l10n.charactersTemperature(), advanced));
  // 22 steps of 0.05 cover 0.1 to 1.2.
  _temperatureSlider = stepSlider(advanced, 22, QStringLiteral("characterEditorTemperature"));
  // Set before the handler is connected, so opening the editor does not round the stored
  // temperature. A card with 0.87 puts the slider on step 15 but keeps 0.87 until the slider
  // moves.
  _temperatureSlider->setValue(stepOf(_temperature, 0.1, 0.05, 22));
  temperatureRow->addWidget(_temperatureSlider, 1);
  _temperatureLabel = new QLabel(twoDecimals(_temperature), advanced);
  temperatureRow->addWidget(_temperatureLabel);
  advancedColumn->addLayout(temperatureRow);
  connect(_temperatureSlider, &QSlider::valueChanged, this, [this](int step) {
    _temperature = 0.1 + step * 0.05;
    _temperatureLabel->setText(twoDecimals(_temperature));
  });
  advanced->hide();
  // The lambda takes the pointers and texts by value, because the constructor's locals are gone
  // when it runs. The hidden panel is its context, so the connection ends with the panel.
  connect(advancedToggle, &QToolButton::toggled, advanced,
          [advanced, advancedToggle, closedArrow, advancedText](bool on) {
            advanced->setVisible(on);
            advancedToggle->setText((on ? QStringLiteral("▾") : closedArrow) + QLatin1Char(' ') + advancedText);
          });
  column->addWidget(advanced);

  auto* voiceTitle = new QLabel(l10n.voiceCharacterVoiceTitle(), body);
  QFont bold = voiceTitle->font();
  bold.setBold(true);
  voiceTitle->setFont(bold);
  column->addWidget(voiceTitle);
  auto* voiceHint = new QLabel(l10n.voiceCharacterVoiceHint(), body);
  voiceHint->setWordWrap(true);
  // Disabled just to give the hint the palette's muted text colour.
  voiceHint->setEnabled(false);
  column->addWidget(voiceHint);
  auto* voiceLine = new QHBoxLayout;
  _voiceRow = new QPushButton(body);
  _voiceRow->setObjectName(QStringLiteral("characterEditorVoice"));
  _voiceRow->setStyleSheet(QStringLiteral("text-align:left;padding:6px;"));
  connect(_voiceRow, &QPushButton::clicked, this, &ScreenCharacterEditor::pickVoice);
  voiceLine->addWidget(_voiceRow, 1);
  auto* previewButton = new QPushButton(l10n.voiceCharacterVoicePreview(), body);
  previewButton->setObjectName(QStringLiteral("characterEditorPreview"));
  connect(previewButton, &QPushButton::clicked, this, &ScreenCharacterEditor::preview);
  voiceLine->addWidget(previewButton);
  column->addLayout(voiceLine);
  // Pitch and speed belong to a chosen voice; refreshVoice() hides this whole block while the
  // voice is automatic.
  _voiceSliders = new QWidget(body);
  auto* sliders = new QFormLayout(_voiceSliders);
  // 12 steps of 0.05 cover pitch 0.7 to 1.3, and the 7 steps on the next line cover speed 0.35 to
  // 0.70. The same bases and counts appear in the handler below and in refreshVoice(), and must be
  // changed together.
  _pitch = stepSlider(_voiceSliders, 12, QStringLiteral("characterEditorPitch"));
  _rate = stepSlider(_voiceSliders, 7, QStringLiteral("characterEditorSpeed"));
  _pitchLabel = new QLabel(_voiceSliders);
  _rateLabel = new QLabel(_voiceSliders);
  auto* pitchRow = new QHBoxLayout;
  pitchRow->addWidget(_pitch, 1);
  pitchRow->addWidget(_pitchLabel);
  auto* rateRow = new QHBoxLayout;
  rateRow->addWidget(_rate, 1);
  rateRow->addWidget(_rateLabel);
  sliders->addRow(l10n.charactersPitch(), pitchRow);
  sliders->addRow(l10n.charactersSpeed(), rateRow);
  column->addWidget(_voiceSliders);
  // Builds a fresh voice from the two sliders and carries over the name and locale, so the chosen
  // speaker is kept. Pitch step 6 gives 0.7 + 6 * 0.05 = 1.0. An automatic voice has nothing to
  // adjust.
  const auto slid = [this]() {
    if (!_voice) return;
    CharacterVoice next;
    next.name = _voice->name;
    next.locale = _voice->locale;
    next.pitch = 0.7 + _pitch->value() * 0.05;
    next.rate = 0.35 + _rate->value() * 0.05;
    _voice = next;
    refreshVoice();
  };
  connect(_pitch, &QSlider::sliderMoved, this, slid);
  connect(_rate, &QSlider::sliderMoved, this, slid);
  connect(_pitch, &QSlider::actionTriggered, this, [slid](int) { QMetaObject::invokeMethod(qApp, slid); });
  connect(_rate, &QSlider::actionTriggered, this, [slid](int) { QMetaObject::invokeMethod(qApp, slid); });
  column->addStretch(1);
  // These come last because they read the name field and set the voice row, sliders and labels
  // created above.
  refreshAvatar();
  refreshVoice();
}

// Speech started by the preview should not go on after the editor closes. An engine that was made
// just to list voices is left alone.
ScreenCharacterEditor::~ScreenCharacterEditor() {
  if (_previewed && _speech) _speech->stop();
}

// Makes one multi-line text box with a fixed height and a length cap. The caption is not laid out
// here but attached as a property, so the caller decides where the pair goes.
QPlainTextEdit* ScreenCharacterEditor::field(const QString& objectName, const QString& label, int lines,
                                             const QString& hint, const QString& text) {
  auto* edit = new QPlainTextEdit(this);
  edit->setObjectName(objectName);
  edit->setPlainText(text);
  edit->setPlaceholderText(hint);
  edit->setTabChangesFocus(true);
  // The import's bound on a text; the greetings field holds one greeting a line, each bounded
  // on its own when saved.
  const qsizetype cap =
      objectName == u"characterEditorAlternates" ? kCharacterTextMax * kCharacterListMax : kCharacterTextMax;
  // Cuts whatever lies past the cap, be it typed or pasted. Removing text emits textChanged again;
  // that nested call finds the length within the cap and returns, so this does not loop.
  connect(edit, &QPlainTextEdit::textChanged, edit, [edit, cap]() {
    // characterCount() counts the final paragraph's end too.
    if (edit->document()->characterCount() - 1 <= cap) return;
    QTextCursor cursor(edit->document());
    cursor.setPosition(int(cap));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  });
  // The styled padding and the document's margin count too, or a one-line field clips its text.
  edit->ensurePolished();
  const QMargins margins = edit->contentsMargins();
  const int inner = qCeil(2 * edit->document()->documentMargin());
  // With a line spacing of 20, three lines, a document margin of 4, no contents margins and a
  // frame of 1, the height is 60 + 8 + 2 = 70.
  edit->setFixedHeight(edit->fontMetrics().lineSpacing() * lines + inner + margins.top() + margins.bottom() +
                       2 * edit->frameWidth());
  auto* caption = new QLabel(label, this);
  edit->setProperty("label", QVariant::fromValue(caption));
  return edit;
}

// Draws from a copy of the card that carries the form's current name and picture, so _card itself
// stays as last saved. A path whose file is missing shows the camera sign, just like no path at
// all.
void ScreenCharacterEditor::refreshAvatar() {
  CharacterCard shown = _card.value_or(CharacterCard{});
  shown.name = _name->text();
  shown.avatarPath = _avatarPath;
  if (_avatarPath && CharacterImages::exists(*_avatarPath)) {
    // Radius 40 fills the 80 pixel button.
    _avatar->setIcon(QIcon(characterAvatar(shown, 40, devicePixelRatioF(), palette().color(QPalette::Mid),
                                           palette().color(QPalette::BrightText))));
    _avatar->setText(QString());
  } else {
    _avatar->setIcon(QIcon());
    _avatar->setText(QStringLiteral("📷"));
  }
}

// Copies the chosen picture into the avatars folder as a PNG, so the character does not depend on
// the original file. The copy is written when the picture is picked, but the card refers to it
// once save() runs. Every failure returns before _avatarPath changes, so the former avatar stays.
bool ScreenCharacterEditor::setAvatarFromFile(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // The same pixel limit as in CharacterImages::load(), checked from the header before decoding.
  if (!size.isValid() || qint64(size.width()) * size.height() > CharacterImages::kMaxPixels) return false;
  // The height passed here is the picture's own, so the width decides: 2048 x 1024 is read as 512
  // x 256.
  if (size.width() > kAvatarWidth) reader.setScaledSize(size.scaled(kAvatarWidth, size.height(), Qt::KeepAspectRatio));
  const QImage image = reader.read();
  if (image.isNull()) return false;
  const QString id = _card ? _card->id : _pendingId;
  // The time in milliseconds gives a new pick a new name. The cache of drawn avatars is keyed by
  // path and would otherwise go on showing the old picture.
  const QString target = CharacterManager::avatarsDir() + QLatin1Char('/') + id + QLatin1Char('_') +
                         QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".png");
  if (!image.save(target, "PNG")) return false;
  _avatarPath = target;
  refreshAvatar();
  return true;
}

// No value means the automatic voice.
void ScreenCharacterEditor::setVoice(std::optional<CharacterVoice> voice) {
  _voice = std::move(voice);
  refreshVoice();
}

// Brings the voice row, sliders and labels in line with _voice, and is called after each change to
// it.
void ScreenCharacterEditor::refreshVoice() {
  const auto& l10n = AppLocalizations::current();
  QString title = l10n.voiceCharacterVoiceAutomatic();
  QString subtitle = l10n.charactersVoiceAutomaticSubtitle();
  if (_voice) {
    title = _voice->name.value_or(l10n.charactersVoiceCustom());
    subtitle = l10n.charactersVoicePitchSpeed(twoDecimals(_voice->pitch), twoDecimals(_voice->rate));
    // The sliders are moved without sending signals, as the voice is the source here. They go to
    // the nearest step while the labels show the exact value: pitch 1.02 puts the slider on step 6
    // and still reads 1.02.
    const QSignalBlocker a(_pitch), b(_rate);
    _pitch->setValue(stepOf(_voice->pitch, 0.7, 0.05, 12));
    _rate->setValue(stepOf(_voice->rate, 0.35, 0.05, 7));
    _pitchLabel->setText(twoDecimals(_voice->pitch));
    _rateLabel->setText(twoDecimals(_voice->rate));
  }
  _voiceRow->setText(title + QLatin1Char('\n') + subtitle);
  _voiceSliders->setVisible(_voice.has_value());
}

MediaSpeech* ScreenCharacterEditor::speech() {
  // Created on first use, so an editor that neither lists voices nor previews starts no engine.
  // The editor is its parent and deletes it.
  if (!_speech) _speech = new MediaSpeech(this);
  return _speech;
}

// Offers the automatic voice in row 0 and the engine's voices below it, so row n stands for
// voices[n - 1]. A single click on a row accepts; closing the dialog any other way changes
// nothing.
void ScreenCharacterEditor::pickVoice() {
  const auto& l10n = AppLocalizations::current();
  QDialog sheet(this);
  sheet.setObjectName(QStringLiteral("characterVoicePicker"));
  auto* column = new QVBoxLayout(&sheet);
  auto* list = new QListWidget(&sheet);
  column->addWidget(list);
  auto* automatic = new QListWidgetItem(l10n.voiceCharacterVoiceAutomatic() + QLatin1Char('\n') +
                                        l10n.charactersVoicePickAutomatic());
  list->addItem(automatic);
  const auto voices = speech()->availableVoices();
  for (const auto& v : voices) list->addItem(v.name + QLatin1Char('\n') + v.locale.name());
  connect(list, &QListWidget::itemClicked, &sheet, [&sheet]() { sheet.accept(); });
  if (sheet.exec() != QDialog::Accepted) return;
  const int row = list->currentRow();
  // Also covers -1, the value for no current row, which keeps the index below from going under
  // zero.
  if (row <= 0) {
    setVoice(std::nullopt);
    return;
  }
  CharacterVoice chosen;
  chosen.name = voices[row - 1].name;
  chosen.locale = voices[row - 1].locale.name();
  // Changing the speaker keeps the pitch and speed already set; coming from the automatic voice
  // they start at 1.0 and 0.5.
  chosen.pitch = _voice ? _voice->pitch : 1.0;
  chosen.rate = _voice ? _voice->rate : 0.5;
  setVoice(chosen);
}

void ScreenCharacterEditor::preview() {
  // Tells the destructor that there may be speech to stop.
  _previewed = true;
  auto* engine = speech();
  const auto& l10n = AppLocalizations::current();
  if (!engine->available()) {
    showSnackBarIfPossible(this, SnackBar{l10n.mediaSpeechFailed(engine->error()), 4000, {}, {}});
    return;
  }
  if (_voice) {
    // The card's scales differ from the engine's, which run from -1 to 1 for both settings.
    engine->setPitch(enginePitch(_voice->pitch));
    engine->setRate(engineRate(_voice->rate));
    // A voice is looked up by name and locale together, so a custom voice that lacks either sets
    // just pitch and rate.
    if (_voice->name && _voice->locale) engine->setVoice(*_voice->name, *_voice->locale);
  }
  const QString name = _name->text().trimmed();
  engine->say(name.isEmpty() ? l10n.charactersPreviewSpeechNoName() : l10n.charactersPreviewSpeech(name));
}

// Returns nothing both for a blank name, which shows the error under the field, and for a failure
// to store, which shows no message here.
std::optional<CharacterCard> ScreenCharacterEditor::save() {
  if (_name->text().trimmed().isEmpty()) {
    _nameError->show();
    return std::nullopt;
  }
  _nameError->hide();
  const bool isNew = !_card;
  // Starting from the existing card keeps its id and the parts that the form does not show, such
  // as its capabilities.
  CharacterCard card = _card.value_or(CharacterCard{});
  if (isNew) card.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  QStringList alternates;
  // Blank lines are dropped and the rest trimmed: "Hi", an empty line and " Hello " give the two
  // greetings "Hi" and "Hello".
  for (const auto& line : _alternates->toPlainText().split(QLatin1Char('\n')))
    if (!line.trimmed().isEmpty()) alternates << line.trimmed();
  card.name = _name->text().trimmed();
  card.description = _description->toPlainText().trimmed();
  card.personality = _personality->toPlainText().trimmed();
  card.scenario = _scenario->toPlainText().trimmed();
  card.firstMes = _firstMes->toPlainText().trimmed();
  card.mesExample = _example->toPlainText().trimmed();
  card.systemPrompt = _systemPrompt->toPlainText().trimmed();
  card.alternateGreetings = alternates;
  if (_avatarPath) card.avatarPath = _avatarPath;
  // The parameters are replaced as a whole, with the slider's temperature and a fixed repeat
  // penalty.
  card.modelParams = {{QStringLiteral("temperature"), _temperature}, {QStringLiteral("penaltyRepeat"), 1.1}};
  card.voice = _voice;
  card.accent = _accent;
  try {
    CharacterManager::save(card);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Counted after the card has been stored, so a failed attempt is not reported as a new
  // character.
  if (isNew) {
    const auto event = analytics_events::characterCreated();
    FirebaseAnalyticsManager::instance().logEvent(event.name, event.params);
  }
  // From here on the editor holds an existing card: saving again updates the same id instead of
  // creating a second character.
  _card = card;
  return card;
}

}  // namespace corvelle::app
