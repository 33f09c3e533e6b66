/*
 * Builds the voice settings page and its language sheet, and links them to the speech services and
 * the preference store. The page loads languages and voices through a set of source functions,
 * then makes its rows from those lists and the stored preferences. Controls write straight to the
 * store, and where other rows depend on the change the whole body is built again, so the store
 * rather than the widgets holds the truth. A refresh therefore has to carry the scroll position
 * and keyboard focus over from the old rows. The language sheet stores its choice when it
 * finishes, after which the page loads again.
 */
#include "settings/ui/screen_settings_voice.h"

#include "app_services/media.h"
#include "chat_session/session_state.h"
#include "conversation/composer_dictation.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"
#include "voice/ui/tts_voice_picker_sheet.h"
#include "voice/voice_services.h"
#include "voice/worker/tts_voice_apply.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace corvelle::app {

namespace kit = screen_settings;
using platform::Preferences;

namespace {

// Prefers the session's shared store and falls back to the process-wide one. The choice is made on
// each call, so a store the session gains later is picked up without rebuilding the page.
Preferences& voicePrefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return Preferences::instance();
}

// A recogniser or a model that reports far more languages than exist is cut short.
constexpr int kVoiceMaxLocales = 500;

struct Preset {
  double rate, pitch, volume;
};
constexpr Preset kVoicePresets[] = {{0.5, 1.0, 0.8}, {0.8, 1.1, 0.8}, {0.4, 0.9, 0.7}, {0.7, 1.2, 0.9}};

QString voiceVoiceLanguage() { return voicePrefs().getString(QStringLiteral("voiceLanguage"), QString()); }

// Both conditions are needed: a switch left on in the store does not enable the rows while speech
// recognition is unavailable.
bool voiceRowsEnabled() {
  return session().speechAvailable && voicePrefs().getBool(QStringLiteral("voiceModeEnabled"), false);
}

QIcon voiceInfoIcon() { return kit::infoGlyph(QApplication::palette().color(QPalette::PlaceholderText)); }

}  // namespace

// The services are looked up inside each function, at the time of the call, so a page made before
// a service exists can still use it later. A missing service gives an empty list or false rather
// than an error.
VoicePageSources VoicePageSources::app() {
  VoicePageSources s;
  s.locales = []() -> QStringList {
    SpeechRecognizer* speech = voiceServices().speech;
    return speech ? speech->locales() : QStringList{};
  };
  s.initialize = []() {
    SpeechRecognizer* speech = voiceServices().speech;
    return speech && speech->initialize();
  };
  s.ttsLanguages = []() {
    QStringList tags;
    // QLocale names use an underscore, as in "en_US"; the tags are given a hyphen, "en-US",
    // because speakableLocales compares in that form.
    if (MediaSpeech* voice = voiceSynth())
      for (const QLocale& locale : voice->availableLocales()) tags << locale.name().replace(QLatin1Char('_'), '-');
    return tags;
  };
  s.voices = []() {
    MediaSpeech* voice = voiceSynth();
    return voice ? platformVoiceMaps(*voice) : QVariantList{};
  };
  return s;
}

// Turns entries such as "en_US:English" into id and name pairs sorted by name. An entry without
// exactly one colon is dropped, and of entries with the same id the first one wins.
QList<std::pair<QString, QString>> parseLocaleEntries(const QStringList& entries) {
  QList<std::pair<QString, QString>> out;
  QSet<QString> seen;
  for (const QString& entry : entries) {
    // The limit counts accepted entries, so malformed or repeated ones do not use it up. It
    // applies before sorting, which means the languages kept are the first ones reported, not the
    // first by name.
    if (out.size() >= kVoiceMaxLocales) break;
    const QStringList parts = entry.split(QLatin1Char(':'));
    if (parts.size() != 2 || seen.contains(parts[0])) continue;
    seen.insert(parts[0]);
    out.append({parts[0], parts[1]});
  }
  // Plain string order, not the order of the user's locale; languages with equal names stay in the
  // order they were reported.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// Keeps the ids that speech output also covers. Only the comparison uses the hyphen form: "en_US"
// matches the tag "en-US" but is returned as "en_US", so the result can be checked against the
// stored language.
QStringList speakableLocales(const QStringList& localeIds, const QStringList& ttsLanguages) {
  QStringList out;
  for (const QString& id : localeIds)
    if (ttsLanguages.contains(QString(id).replace(QLatin1Char('_'), QLatin1Char('-')))) out << id;
  return out;
}

VoiceLanguageSheet::VoiceLanguageSheet(const QList<std::pair<QString, QString>>& locales, const QStringList& speakable,
                                       const QString& stored, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("voiceLanguageSheet"));
  setWindowTitle(AppLocalizations::current().settingsVoiceLanguageSheet());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* box = new QWidget(scroll);
  auto* flow = new ChipFlowLayout(box, 5);
  const QString speakableTip = AppLocalizations::current().settingsVoiceSpeakable();
  for (const auto& [id, name] : locales) {
    auto* chip = new QPushButton(name, box);
    chip->setObjectName(QStringLiteral("voiceLocale-") + id);
    chip->setCheckable(true);
    chip->setProperty("localeId", id);
    // Kept on the chip because show() needs it again each time it decides whether the chip carries
    // the speaker mark.
    chip->setProperty("speakable", speakable.contains(id));
    if (speakable.contains(id)) chip->setToolTip(speakableTip);
    connect(chip, &QPushButton::clicked, this, [this, id]() { toggleChip(id); });
    flow->addWidget(chip);
  }
  scroll->setWidget(box);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The chosen chip in the accent colour.
  box->setStyleSheet(
      QStringLiteral("QPushButton:checked{background:palette(highlight);"
                     "color:palette(highlighted-text);border-color:palette(highlight);}"));
  outer->addWidget(scroll);
  const bool wide = desktopLayoutNotRequired(parent);
  if (wide) setFixedWidth(332);
  resize(wide ? 332 : 420, 360);
  // Each opening starts from the stored language, when the list has it.
  show(std::any_of(locales.begin(), locales.end(), [&](const auto& l) { return l.first == stored; }) ? stored
                                                                                                     : QString());
  // The choice is written once, when the dialog finishes, however it was closed. An empty
  // selection writes nothing, so unticking the chosen chip, or opening with a stored language the
  // list lacks, leaves the stored language as it was.
  connect(this, &QDialog::finished, this, [this]() {
    if (_selection.isEmpty()) return;
    voicePrefs().setString(QStringLiteral("voiceLanguage"), _selection);
  });
}

// A second click on the chosen chip clears the selection. The button has already flipped its own
// checked state by now, and show() sets every chip again so that at most one stays checked.
void VoiceLanguageSheet::toggleChip(const QString& id) { show(_selection == id ? QString() : id); }

// Takes the place of QDialog's show() inside this class: it makes the given id the selection and
// redraws the chips, and does not open the window. An empty id leaves no chip checked.
void VoiceLanguageSheet::show(const QString& selection) {
  _selection = selection;
  for (auto* chip : findChildren<QPushButton*>()) {
    const QString id = chip->property("localeId").toString();
    if (id.isEmpty()) continue;
    const bool on = id == selection;
    chip->setChecked(on);
    // A speakable language that is not chosen carries the speaker mark.
    const QString name = chip->text().startsWith(QStringLiteral("🔊 ")) ? chip->text().mid(3) : chip->text();
    // The old mark is removed before a new one is added, so repeated calls do not stack marks. It
    // is three UTF-16 units long, two for the emoji and one for the space, hence the mid(3) above.
    chip->setText(!on && chip->property("speakable").toBool() ? QStringLiteral("🔊 ") + name : name);
  }
}

ScreenSettingsVoice::ScreenSettingsVoice(VoicePageSources sources, QWidget* parent)
    : QWidget(parent),
      _sources(std::move(sources)),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().settingsTitleVoice())) {
  setObjectName(QStringLiteral("screenSettingsVoice"));
  build();
  // The rows show at once, greyed where they are off; the languages follow.
  QTimer::singleShot(0, this, [this]() { load(); });
}

ScreenSettingsVoice::~ScreenSettingsVoice() = default;

// Reads languages, speakable languages and voices in that order, then rebuilds the rows. The steps
// fail separately: without languages the rest is skipped, without speech tags no language counts
// as speakable, and a failure while reading voices keeps the earlier list.
void ScreenSettingsVoice::load() {
  QStringList entries;
  try {
    entries = _sources.locales ? _sources.locales() : QStringList{};
  } catch (const std::exception& e) {
    // Unreadable languages: the page says what it can judge without them, and stays usable.
    qWarning().noquote() << "[settings] the speech languages could not be read:" << e.what();
    _locales.clear();
    _speakable.clear();
    _loading = false;
    refresh();
    return;
  }
  // Clearing the loading flag here lets statusText() judge the language when the final refresh
  // runs; while it is set the status stays empty.
  _locales = parseLocaleEntries(entries);
  _loading = false;
  QStringList ids;
  for (const auto& l : _locales) ids << l.first;
  QStringList tts;
  try {
    tts = _sources.ttsLanguages ? _sources.ttsLanguages() : QStringList{};
  } catch (const std::exception&) {
  }
  _speakable = speakableLocales(ids, tts);
  try {
    // With no language stored, voices are ranked for "en_US", the same fallback statusText() uses,
    // so the voice list and the status speak about the same language.
    const QString locale = voiceVoiceLanguage().isEmpty() ? QStringLiteral("en_US") : voiceVoiceLanguage();
    const QVariantList raw = _sources.voices ? _sources.voices() : QVariantList{};
    ensureBestVoiceSelected(voicePrefs(), raw, locale);
    _voices = rankVoices(raw, locale);
  } catch (const std::exception&) {
    // The voices it had stay.
  }
  refresh();
}

// Empty means nothing to report, and build() then hides the row. With recognition available but
// the language not speakable, the text depends on the voice switch: on gives the speech output
// message, off the general one. Recognition missing for a speakable language also gives the
// general one.
QString ScreenSettingsVoice::statusText() const {
  if (_loading) return {};
  const QString language = voiceVoiceLanguage().isEmpty() ? QStringLiteral("en_US") : voiceVoiceLanguage();
  const bool speakable = _speakable.contains(language);
  if (session().speechAvailable && speakable) return {};
  const auto& l = AppLocalizations::current();
  if (!speakable && voicePrefs().getBool(QStringLiteral("voiceModeEnabled"), false))
    return l.settingsVoiceTtsNotSupported();
  return l.settingsVoiceNotSupported();
}

// Without a chosen voice, this hints at better voices only if the list has one above the standard
// tier. With one, it gives quality and whether it needs the internet; a stored name that is not in
// the list gives no text.
QString ScreenSettingsVoice::voiceDescription() const {
  const auto& l = AppLocalizations::current();
  const QString name = voicePrefs().getString(QStringLiteral("ttsVoiceName"), QString());
  if (name.isEmpty()) {
    const bool better = std::any_of(_voices.begin(), _voices.end(),
                                    [](const TtsVoiceOption& v) { return v.tier != VoiceTier::standard; });
    return better ? l.settingsVoiceBetterVoices() : QString();
  }
  for (const TtsVoiceOption& v : _voices)
    if (v.name == name)
      return l.settingsVoiceQuality(voiceTierLabel(v.tier),
                                    v.networkRequired ? l.settingsVoiceNeedsInternet() : l.settingsVoiceWorksOffline());
  return {};
}

// Runs when the status row is clicked. The loading flag blocks a second run and, through the
// refresh, hides the status row while the attempt lasts.
void ScreenSettingsVoice::reinitialize() {
  if (_loading) return;
  _loading = true;
  refresh();
  // The page may be gone by the time the initialiser returns, so members are touched only after
  // this pointer is checked. The session flag is not part of the page and is set before that
  // check.
  QPointer<ScreenSettingsVoice> self(this);
  try {
    const bool ok = _sources.initialize && _sources.initialize();
    session().speechAvailable = ok;
    if (!self) return;
    if (!ok) kit::explain(this, AppLocalizations::current().settingsVoiceInitFailed());
  } catch (const std::exception& e) {
    if (!self) return;
    kit::explain(this, AppLocalizations::current().settingsVoiceError(QString::fromUtf8(e.what())));
  }
  _loading = false;
  refresh();
}

VoiceLanguageSheet* ScreenSettingsVoice::openLanguageSheet() {
  // The sheet reads the languages again, so a model downloaded meanwhile shows up.
  load();
  auto* sheet = new VoiceLanguageSheet(_locales, _speakable, voiceVoiceLanguage(), this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // The sheet connected its own handler in its constructor, so the new language is stored before
  // this one runs. The load waits for the next turn of the event loop and is dropped if the page
  // has gone.
  connect(sheet, &QDialog::finished, this, [self = QPointer<ScreenSettingsVoice>(this)]() {
    if (self) QTimer::singleShot(0, self, [self]() { self->load(); });
  });
  sheet->open();
  return sheet;
}

// Stores all three values first, then rebuilds, because the sliders take their position from the
// store only when they are made. An index outside 0 to 3 is clamped to the nearest preset.
void ScreenSettingsVoice::applyPreset(int index) {
  const Preset& p = kVoicePresets[std::clamp(index, 0, 3)];
  voicePrefs().setDouble(QStringLiteral("ttsSpeechRate"), p.rate);
  voicePrefs().setDouble(QStringLiteral("ttsPitch"), p.pitch);
  voicePrefs().setDouble(QStringLiteral("ttsVolume"), p.volume);
  refresh();
}

void ScreenSettingsVoice::refresh() {
  // Rows are made again from the store; the sliders keep their place while dragged as a drag
  // only writes the value. The person keeps their place too: the scroll position and the
  // control the keyboard was on, found again by its row's name.
  int scrolled = 0;
  QString focusedRow;
  // Read before the old rows go. A focus that showed its ring is given back with the Tab reason,
  // any other with a neutral one.
  const Qt::FocusReason reason = shownFocusRing() ? Qt::TabFocusReason : Qt::OtherFocusReason;
  if (auto* old = qobject_cast<QScrollArea*>(_scroll.data())) {
    scrolled = old->verticalScrollBar()->value();
    // Climbs from the focused widget to the nearest named one inside the old scroll area. Names
    // must therefore stay the same from one build to the next, or the focus is lost on a refresh.
    for (QWidget* w = QApplication::focusWidget(); w && w != old; w = w->parentWidget())
      if (old->isAncestorOf(w) && !w->objectName().isEmpty()) {
        focusedRow = w->objectName();
        break;
      }
    old->hide();
    // Deleted later, not at once: a refresh can start from a click on a button inside this very
    // area, whose handler is still running.
    old->deleteLater();
  }
  build();
  auto* area = qobject_cast<QScrollArea*>(_scroll.data());
  if (!area || !area->widget()) return;
  if (!focusedRow.isEmpty())
    if (auto* row = area->widget()->findChild<QWidget*>(focusedRow)) {
      // The named widget itself if Tab can reach it, otherwise its first child that Tab can reach.
      // A control that the rebuild left disabled gets no focus.
      QWidget* target = row->focusPolicy() & Qt::TabFocus ? row : nullptr;
      for (QWidget* child : row->findChildren<QWidget*>())
        if (!target && child->focusPolicy() & Qt::TabFocus) target = child;
      if (target && target->isEnabled()) target->setFocus(reason);
    }
  if (scrolled > 0) {
    // The new rows have their heights only once laid out: the place is taken again as the
    // scroll range grows back to it, for a moment only.
    QScrollBar* bar = area->verticalScrollBar();
    // The handler has to disconnect itself, but its connection exists only once connect() has
    // returned, so both share this holder. For a saved position of 400, a range that grows to 250
    // scrolls to 250; at 600 it scrolls to 400 and the handler ends.
    auto growing = std::make_shared<QMetaObject::Connection>();
    *growing = connect(bar, &QScrollBar::rangeChanged, bar, [bar, scrolled, growing](int, int max) {
      bar->setValue(std::min(scrolled, max));
      if (max >= scrolled) QObject::disconnect(*growing);
    });
    // Gives up after a second if the new page is shorter than before; otherwise a later change of
    // the range would pull the person back to the old place.
    QTimer::singleShot(1000, bar, [growing]() { QObject::disconnect(*growing); });
    bar->setValue(scrolled);
  }
}

void ScreenSettingsVoice::build() {
  const auto& l = AppLocalizations::current();
  QWidget* body = _frame->showBody();
  body->setContentsMargins(16, 0, 16, 0);
  // Finds the scroll area around the new body and remembers it, since refresh() needs it to save
  // the position and to remove these rows next time.
  for (QWidget* up = body; up; up = up->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
      _scroll = scroll;
      break;
    }
  auto* column = static_cast<QVBoxLayout*>(body->layout());
  // Taken once per build, so a change of the voice switch or of speech availability reaches the
  // rows below only through a refresh.
  const bool enabled = voiceRowsEnabled();

  const QString status = statusText();
  kit::ButtonOptions statusOptions;
  statusOptions.context = this;
  _status = kit::button(
      status, voiceInfoIcon(), [this]() { reinitialize(); }, statusOptions, body);
  _status->setObjectName(QStringLiteral("voiceStatus"));
  _status->setVisible(!status.isEmpty());
  column->addWidget(_status);

  kit::ToggleOptions enableOptions;
  enableOptions.disabled = !session().speechAvailable;
  auto* enable = kit::toggle(
      this, l.settingsVoiceEnable(), voicePrefs().getBool(QStringLiteral("voiceModeEnabled"), false),
      [this](bool on) {
        voicePrefs().setBool(QStringLiteral("voiceModeEnabled"), on);
        if (on)
          FirebaseAnalyticsManager::instance().logVoiceModeEnabled();
        else
          FirebaseAnalyticsManager::instance().logVoiceModeDisabled();
        // Waits until the switch has finished handling its own change, because the refresh
        // replaces the switch as well.
        QTimer::singleShot(0, this, [this]() { refresh(); });
      },
      enableOptions, body);
  enable->setObjectName(QStringLiteral("voiceModeEnabled"));
  column->addWidget(enable);

  QString languageName;
  const QString stored = voiceVoiceLanguage();
  for (const auto& [id, name] : _locales)
    if (id == stored) languageName = name;
  kit::ButtonOptions languageOptions;
  languageOptions.context = this;
  languageOptions.disabled = !enabled;
  auto* language = kit::button(
      stored.isEmpty() || _locales.isEmpty() ? l.settingsVoiceNoLanguage() : languageName, QIcon(),
      [this]() { openLanguageSheet(); }, languageOptions, body);
  language->setObjectName(QStringLiteral("voiceLanguageRow"));
  column->addWidget(language);
  column->addWidget(kit::titleDivider(body, {this, {}, {}}));

  // One string serves as preference key and object name. These switches are on until the person
  // turns them off, and they need no refresh because no other row depends on them.
  auto prefSwitch = [this, body, column, enabled](const QString& title, const QString& key) {
    kit::ToggleOptions options;
    options.disabled = !enabled;
    auto* row = kit::toggle(
        this, title, voicePrefs().getBool(key, true), [key](bool on) { voicePrefs().setBool(key, on); }, options, body);
    row->setObjectName(key);
    column->addWidget(row);
  };
  prefSwitch(l.settingsVoiceLimitLanguage(), QStringLiteral("voiceLimitLanguage"));
  prefSwitch(l.settingsVoicePunctuation(), QStringLiteral("aiPunctuation"));
  column->addWidget(kit::titleDivider(body, {this, {}, {}}));

  auto heading = [body, column](const QString& text) {
    auto* label = new QLabel(text, body);
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(16);
    label->setFont(font);
    label->setForegroundRole(QPalette::Highlight);
    label->setContentsMargins(8, 4, 8, 4);
    column->addWidget(label);
  };
  heading(l.settingsVoiceCustomization());
  const QString voiceName = voicePrefs().getString(QStringLiteral("ttsVoiceName"), QString());
  kit::ButtonOptions voiceOptions;
  voiceOptions.context = this;
  voiceOptions.disabled = !enabled || _voices.isEmpty();
  const QString description = voiceDescription();
  if (!description.isEmpty()) {
    voiceOptions.description = QStringLiteral("\n") + description;
    voiceOptions.onlyDesktopDescription = false;
  }
  auto* voice = kit::button(
      voiceName.isEmpty() ? l.settingsVoiceSystemDefault() : voiceName, QIcon(),
      [this]() {
        // The picker's callback can come after the page is gone, so it checks this pointer before
        // refreshing.
        QPointer<ScreenSettingsVoice> self(this);
        platform::detach(TtsVoicePickerSheet::open(this, _voices,
                                                   [self]() {
                                                     if (self) self->refresh();
                                                   }),
                         "voice picker");
      },
      voiceOptions, body);
  voice->setObjectName(QStringLiteral("voiceRow"));
  column->addWidget(voice);

  // Maps a range of real values onto whole slider steps. The slider is named after its key and the
  // row around it gets a suffix, so refresh() finds the slider itself when it gives the focus
  // back.
  auto slider = [this, body, column, enabled](const QString& title, const QString& key, double fallback, double min,
                                              double max, int steps) {
    auto* row = new QWidget(body);
    row->setObjectName(key + QStringLiteral("Row"));
    auto* line = new QVBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    auto* head = new QHBoxLayout();
    auto* name = new QLabel(title, row);
    QFont font = name->font();
    font.setWeight(QFont::Medium);
    name->setFont(font);
    const double value = std::clamp(voicePrefs().getDouble(key, fallback), min, max);
    auto* shown = new QLabel(QString::number(value, 'f', 2), row);
    shown->setObjectName(key + QStringLiteral("Value"));
    shown->setForegroundRole(QPalette::Highlight);
    head->addWidget(name, 1);
    head->addWidget(shown);
    line->addLayout(head);
    auto* bar = new QSlider(Qt::Horizontal, row);
    bar->setObjectName(key);
    bar->setRange(0, steps);
    bar->setFocusPolicy(Qt::StrongFocus);
    bar->setAccessibleName(title);
    // Rounds to the nearest step: a rate of 0.5 between 0.3 and 1.0 gives 0.2 / 0.7 * 14 = 4. It
    // is set before the signal is connected, so building the page never writes the clamped or
    // rounded value over the stored one.
    bar->setValue(static_cast<int>(std::lround((value - min) / (max - min) * steps)));
    bar->setEnabled(enabled);
    connect(bar, &QSlider::valueChanged, this, [key, min, max, steps, shown](int step) {
      // The reverse of the mapping above: step 5 of the rate slider gives 0.3 + 0.7 * 5 / 14 =
      // 0.55. The multiplication comes first and is in doubles, so dividing by the whole number of
      // steps loses no fraction.
      const double v = min + (max - min) * step / steps;
      voicePrefs().setDouble(key, v);
      shown->setText(QString::number(v, 'f', 2));
    });
    line->addWidget(bar);
    column->addWidget(row);
  };
  // The step counts give even steps: 0.05 for the rate, 0.1 for pitch and volume. Changing a range
  // without its count would move the presets off the steps.
  slider(l.settingsVoiceSpeechRate(), QStringLiteral("ttsSpeechRate"), 0.5, 0.3, 1.0, 14);
  slider(l.settingsVoicePitch(), QStringLiteral("ttsPitch"), 1.0, 0.5, 2.0, 15);
  slider(l.settingsVoiceVolume(), QStringLiteral("ttsVolume"), 0.8, 0.0, 1.0, 10);
  column->addWidget(kit::titleDivider(body, {this, {}, {}}));

  heading(l.settingsVoicePresets());
  auto* chips = new QWidget(body);
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setSpacing(8);
  chipRow->addStretch(1);
  const QString names[] = {l.settingsVoicePresetNatural(), l.settingsVoicePresetFast(), l.settingsVoicePresetCalm(),
                           l.settingsVoicePresetEnergetic()};
  for (int i = 0; i < 4; ++i) {
    auto* chip = new QPushButton(names[i], chips);
    chip->setObjectName(QStringLiteral("voicePreset%1").arg(i));
    chip->setEnabled(enabled);
    connect(chip, &QPushButton::clicked, this, [this, i]() { applyPreset(i); });
    chipRow->addWidget(chip);
  }
  chipRow->addStretch(1);
  column->addWidget(chips);
  column->addStretch(1);
}

}  // namespace corvelle::app
