/*
 * Shows a scrolling list of voices, plays a short sample of one on request and hands the chosen
 * voice to a Choice, whose callbacks read and write the selection. Rows are not updated in place:
 * select(), preview() and the end of a sample change the state and call rebuild(), which asks the
 * Choice for the current name and creates the rows again. The state shared between them is
 * _previewing. While it holds a name, further previews are refused and the preview controls are
 * disabled; the synthesiser's end signal or a failed start clears it.
 */
#include "voice/ui/tts_voice_picker_sheet.h"

#include "app_services/media.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "voice/voice_services.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/rebuilt_content.h"

#include <QContextMenuEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

const AppLocalizations& l10n() { return AppLocalizations::current(); }

// The standard tier leaves the switch and shares the last return, so a value outside the
// enumerators also gets a text.
QString tierText(VoiceTier tier) {
  switch (tier) {
    case VoiceTier::premium:
      return l10n().voicePickerTierPremium();
    case VoiceTier::enhanced:
      return l10n().voicePickerTierEnhanced();
    case VoiceTier::standard:
      break;
  }
  return l10n().voicePickerTierStandard();
}

// A row taken by a click, Enter or Space, with a menu on right-click and the menu key.
class PickerRow : public QFrame {
 public:
  // Either callback may be empty: without onTap clicks and keys do nothing, and without fillMenu
  // no menu opens.
  PickerRow(std::function<void()> onTap, std::function<void(QMenu&)> fillMenu, QWidget* parent)
      : QFrame(parent), _onTap(std::move(onTap)), _fillMenu(std::move(fillMenu)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(
        QStringLiteral("PickerRow{border-radius:8px;} PickerRow:hover{background:palette(alternate-base);}"
                       " PickerRow:focus{border:2px solid palette(highlight);}"));
  }

 protected:
  // The row acts on release and only if the pointer is still inside, so a press can be cancelled
  // by dragging away. A tap can reach rebuild(), which replaces the content holding this row, so
  // nothing here touches the row after _onTap().
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _onTap) {
      _onTap();
      return;
    }
    // Other keys go to the base class, which ignores them, so a parent can still handle keys such
    // as Escape.
    QFrame::keyPressEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!_fillMenu) return;
    QMenu menu(this);
    _fillMenu(menu);
    // The menu key carries no useful pointer position, so the menu then opens at the row's centre.
    menu.exec(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(rect().center()));
  }

 private:
  std::function<void()> _onTap;
  std::function<void(QMenu&)> _fillMenu;
};

// Plain text keeps names and locales that contain markup characters literal. The parent may be
// null, as the layout that later takes the label gives it one.
QLabel* small(const QString& text, int pixels, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(pixels);
  label->setFont(font);
  return label;
}

// The end of every row keeps the mark's room, so the preview buttons line up.
QLabel* check(bool shown, QWidget* parent) {
  auto* mark = new QLabel(shown ? QStringLiteral("✓") : QString(), parent);
  // The name is set only on a visible mark, so a search for "check" finds just the selected row.
  if (shown) mark->setObjectName(QStringLiteral("check"));
  mark->setFixedWidth(20);
  mark->setAlignment(Qt::AlignCenter);
  mark->setStyleSheet(QStringLiteral("font-size:18px; color:palette(highlight);"));
  return mark;
}

QLabel* leading(const QString& glyph, QWidget* parent) {
  auto* icon = new QLabel(glyph, parent);
  icon->setFixedWidth(22);
  icon->setAlignment(Qt::AlignCenter);
  return icon;
}

// A voice's name is usually Latin: it follows the screen's side, not its own script's.
void alignWithScreen(QLabel* label) {
  // Without AlignAbsolute Qt mirrors left and right in a right-to-left layout, and the AlignRight
  // picked there would end up on the left.
  label->setAlignment((label->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignVCenter);
}

}  // namespace

// The callbacks capture nothing and look the preferences up on each call, so a voice stored by
// select is what the next selectedName returns. The two titles are read once, in the language
// current at this moment.
TtsVoicePickerSheet::Choice TtsVoicePickerSheet::savedVoiceChoice() {
  Choice choice;
  choice.selectedName = []() -> std::optional<QString> {
    const auto name = platform::Preferences::instance().getString(QStringLiteral("ttsVoiceName"));
    // An empty stored name counts as no voice, so the default row gets the mark.
    if (!name || name->isEmpty()) return std::nullopt;
    return name;
  };
  choice.select = [](const std::optional<TtsVoiceOption>& voice) {
    auto& prefs = platform::Preferences::instance();
    // Choosing the default removes the three keys together, so no locale or identifier of the
    // earlier voice remains.
    if (!voice) {
      prefs.remove(QStringLiteral("ttsVoiceName"));
      prefs.remove(QStringLiteral("ttsVoiceLocale"));
      prefs.remove(QStringLiteral("ttsVoiceIdentifier"));
      return;
    }
    prefs.setString(QStringLiteral("ttsVoiceName"), voice->name);
    prefs.setString(QStringLiteral("ttsVoiceLocale"), voice->locale);
    // A voice without an identifier must also erase the stored one, or the previous voice's
    // identifier would be paired with the new name.
    if (voice->identifier)
      prefs.setString(QStringLiteral("ttsVoiceIdentifier"), *voice->identifier);
    else
      prefs.remove(QStringLiteral("ttsVoiceIdentifier"));
  };
  choice.defaultTitle = l10n().voicePickerSystemDefault();
  choice.defaultSubtitle = l10n().voicePickerSystemDefaultSubtitle();
  return choice;
}

// The speech object is not owned and may be null; the list still works then, and preview() reports
// a failure instead of playing.
TtsVoicePickerSheet::TtsVoicePickerSheet(QList<TtsVoiceOption> voices, MediaSpeech* speech,
                                         std::function<void()> onSelected, Choice choice, QWidget* parent)
    : QWidget(parent),
      _voices(std::move(voices)),
      _speech(speech),
      _onSelected(std::move(onSelected)),
      _choice(std::move(choice)) {
  setObjectName(QStringLiteral("ttsVoicePickerSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 12, 16, 16);
  outer->setSpacing(8);
  auto* title = new QLabel(l10n().voicePickerTitle(), this);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size:18px; font-weight:700;"));
  outer->addWidget(title);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  _body = new QVBoxLayout(page);
  _body->setContentsMargins(0, 0, 0, 0);
  _body->addStretch(1);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);
  // The signal's flag is ignored, so the mark is cleared whichever value it carries.
  if (_speech) connect(_speech.data(), &MediaSpeech::utteranceEnded, this, [this](bool) { previewEnded(); });
  rebuild();
}

TtsVoicePickerSheet::~TtsVoicePickerSheet() {
  // Disconnecting comes before stop(): an end signal raised by stop() would otherwise run
  // previewEnded() and rebuild the rows of a sheet that is being destroyed.
  if (_speech) {
    _speech->disconnect(this);
    _speech->stop();
  }
}

QCoro::Task<> TtsVoicePickerSheet::open(QWidget* context, QList<TtsVoiceOption> voices,
                                        std::function<void()> onSelected, Choice choice) {
  // The lambda owns its data, and because it is not mutable its captures are const: each run
  // copies them into the new sheet. The builder itself lives in the coroutine's frame until the
  // awaited surface has finished.
  SurfaceBuilder builder = [voices = std::move(voices), onSelected = std::move(onSelected),
                            choice = std::move(choice)](QDialog* surface) -> QWidget* {
    auto* sheet = new TtsVoicePickerSheet(voices, voiceSynth(), onSelected, choice);
    sheet->dismiss = [surface]() { closeSurface(surface, QVariant(true)); };
    sheet->setMinimumSize(440, 480);
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(context, builder);
  co_await std::move(shown);
}

// The choice is stored before _onSelected runs, so a listener that reads the setting back sees the
// new voice. After dismiss() the method returns at once, since closing may take the sheet with it;
// otherwise rebuild() moves the mark.
void TtsVoicePickerSheet::select(const std::optional<TtsVoiceOption>& voice) {
  if (_choice.select) _choice.select(voice);
  if (_onSelected) _onSelected();
  if (_choice.closeOnSelect && dismiss) {
    dismiss();
    return;
  }
  rebuild();
}

void TtsVoicePickerSheet::preview(const TtsVoiceOption& voice) {
  // One sample at a time: a request made during a sample is dropped, not queued.
  if (_previewing) return;
  const QString failed = l10n().voicePickerPreviewFailed(voice.name);
  // This test precedes the setting of _previewing, so a missing synthesiser leaves the other
  // preview buttons usable.
  if (!_speech || !_speech->available()) {
    if (notice) notice(failed);
    showSnackBarIfPossible(this, SnackBar{failed, 4000, {}, {}});
    return;
  }
  _previewing = voice.name;
  rebuild();
  // The rate, pitch and volume are read for each sample, so it follows the saved settings; 0.5,
  // 1.0 and 0.8 apply where nothing is stored.
  auto& prefs = platform::Preferences::instance();
  _speech->stop();
  _speech->setSpeechRate(prefs.getDouble(QStringLiteral("ttsSpeechRate"), 0.5));
  _speech->setSpeechPitch(prefs.getDouble(QStringLiteral("ttsPitch"), 1.0));
  _speech->setVolume(prefs.getDouble(QStringLiteral("ttsVolume"), 0.8));
  const auto args = voice.toSetVoiceArgs();
  _speech->setVoice(args.value(QStringLiteral("name")), args.value(QStringLiteral("locale")));
  // A result of 1 counts as started. With any other result no end signal is awaited, so the lines
  // below clear the mark themselves and report the failure.
  if (_speech->speak(l10n().voicePickerPreviewSample()) == 1) return;  // the end clears the mark
  _previewing.reset();
  rebuild();
  if (notice) notice(failed);
  showSnackBarIfPossible(this, SnackBar{failed, 4000, {}, {}});
}

void TtsVoicePickerSheet::previewEnded() {
  // The synthesiser may also end speech that this sheet did not ask for; without a mark there is
  // nothing to redraw.
  if (!_previewing) return;
  _previewing.reset();
  rebuild();
}

QWidget* TtsVoicePickerSheet::sectionHeader(const QString& text) {
  auto* label = small(text, 12, nullptr);
  label->setObjectName(QStringLiteral("section"));
  QFont font = label->font();
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:palette(highlight); padding-top:8px;"));
  return label;
}

QWidget* TtsVoicePickerSheet::tierChip(VoiceTier tier) {
  auto* chip = small(tierText(tier), 11, nullptr);
  chip->setObjectName(QStringLiteral("tierChip"));
  QFont font = chip->font();
  font.setWeight(QFont::DemiBold);
  chip->setFont(font);
  const QString colours = tier == VoiceTier::premium
                              ? QStringLiteral("background:palette(highlight); color:palette(highlighted-text);")
                          : tier == VoiceTier::enhanced
                              ? QStringLiteral("background:palette(button); color:palette(button-text);")
                              : QStringLiteral("background:palette(alternate-base); color:palette(placeholder-text);");
  chip->setStyleSheet(colours + QStringLiteral(" border-radius:6px; padding:2px 8px;"));
  return chip;
}

QWidget* TtsVoicePickerSheet::upgradeHint() {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("upgradeHint"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* icon = new QLabel(QStringLiteral("ⓘ"), row);
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* text = small(l10n().voicePickerInstallHint(), 12, row);
  text->setWordWrap(true);
  layout->addWidget(text, 1);
  return row;
}

QWidget* TtsVoicePickerSheet::defaultTile(bool selected) {
  // The empty menu callback means that this row has no context menu.
  auto* row = new PickerRow([this]() { select(std::nullopt); }, nullptr, nullptr);
  row->setObjectName(QStringLiteral("defaultVoice"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->addWidget(leading(QStringLiteral("⚙"), row));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(_choice.defaultTitle, row);
  title->setTextFormat(Qt::PlainText);
  texts->addWidget(title);
  texts->addWidget(small(_choice.defaultSubtitle, 12, row));
  layout->addLayout(texts, 1);
  layout->addWidget(check(selected, row));
  return row;
}

QWidget* TtsVoicePickerSheet::voiceTile(const TtsVoiceOption& voice, const std::optional<QString>& selected) {
  // With no selection the optional never equals a name, so no voice row is marked and the default
  // row takes the mark.
  const bool chosen = selected == voice.name;
  // The callbacks need their own copy: `voice` refers to an entry of a list local to rebuild(),
  // which is gone by the time the user clicks.
  const TtsVoiceOption v = voice;
  auto* row = new PickerRow([this, v]() { select(v); },
                            [this, v](QMenu& menu) {
                              menu.addAction(l10n().voicePickerUseVoice(), this, [this, v]() { select(v); });
                              QAction* listen =
                                  menu.addAction(l10n().voicePickerPreview(), this, [this, v]() { preview(v); });
                              // The menu is filled each time it opens, so this reflects whether a
                              // sample is playing at that moment.
                              listen->setEnabled(!_previewing);
                            },
                            nullptr);
  row->setObjectName(QStringLiteral("voice_") + voice.name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->addWidget(leading(chosen ? QStringLiteral("🗣") : QStringLiteral("👤"), row));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new QLabel(row);
  name->setObjectName(QStringLiteral("name"));
  name->setTextFormat(Qt::PlainText);
  // The name is cut to 280 pixels by the label's own font; the tooltip keeps it whole.
  name->setText(name->fontMetrics().elidedText(voice.name, Qt::ElideRight, 280));
  name->setToolTip(voice.name);
  alignWithScreen(name);
  texts->addWidget(name);
  auto* subtitle = new QHBoxLayout;
  subtitle->setSpacing(6);
  subtitle->addWidget(small(voice.locale, 12, row));
  subtitle->addWidget(tierChip(voice.tier));
  if (voice.networkRequired) {
    auto* online = small(QStringLiteral("☁ ") + l10n().voicePickerOnline(), 11, row);
    online->setObjectName(QStringLiteral("online"));
    online->setStyleSheet(QStringLiteral("color:palette(placeholder-text);"));
    subtitle->addWidget(online);
  }
  subtitle->addStretch(1);
  texts->addLayout(subtitle);
  layout->addLayout(texts, 1);
  auto* listen = new QToolButton(row);
  listen->setObjectName(QStringLiteral("preview"));
  listen->setToolTip(l10n().voicePickerPreview());
  listen->setAccessibleName(l10n().voicePickerPreview());
  listen->setAutoRaise(true);
  listen->setEnabled(!_previewing);
  if (_previewing == voice.name) {
    auto* spinner = new QProgressBar(row);
    spinner->setObjectName(QStringLiteral("spinner"));
    // A range from 0 to 0 turns the bar into a busy indicator. The hidden button takes no room in
    // the layout, so the spinner stands in its place.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 16);
    layout->addWidget(spinner);
    listen->hide();
  } else {
    listen->setText(QStringLiteral("▶"));
  }
  connect(listen, &QToolButton::clicked, this, [this, v]() { preview(v); });
  layout->addWidget(listen);
  layout->addWidget(check(chosen, row));
  return row;
}

void TtsVoicePickerSheet::rebuild() {
  QVBoxLayout* column = replaceRebuiltContent(_body, _content, 2);

  // A Choice without a selectedName callback is treated as having no voice selected.
  const std::optional<QString> selected = _choice.selectedName ? _choice.selectedName() : std::nullopt;
  column->addWidget(defaultTile(!selected));
  QList<TtsVoiceOption> better, standard;
  // The conditional picks the target list, and appending keeps the given order: premium A,
  // standard B, enhanced C become better = A, C and standard = B.
  for (const auto& v : _voices) (v.tier == VoiceTier::standard ? standard : better).append(v);
  if (!better.isEmpty()) {
    column->addWidget(sectionHeader(l10n().voicePickerRecommended()));
    for (const auto& v : better) column->addWidget(voiceTile(v, selected));
  }
  if (!standard.isEmpty()) {
    column->addWidget(sectionHeader(l10n().voicePickerStandard()));
    for (const auto& v : standard) column->addWidget(voiceTile(v, selected));
  }
  // The hint appears when no premium or enhanced voice is present, which includes an empty list:
  // then only the default row and the hint are shown.
  if (better.isEmpty()) column->addWidget(upgradeHint());
}

}  // namespace corvelle::app
