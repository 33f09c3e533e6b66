#include "settings/ui/screen_settings_interface.h"

#include "app_services/desktop_mode.h"
#include "chat_session/session_state.h"
#include "l10n/desktop_texts.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/interface_basics.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDial>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace corvelle::app {

namespace kit = screen_settings;
using platform::Preferences;

namespace {

Preferences& interfacePrefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return Preferences::instance();
}

const QString kInterfaceKeepAlive = QStringLiteral("keepAlive");
const QString kInterfaceMultiplier = QStringLiteral("timeoutMultiplier");
const QString kInterfaceFontScale = QStringLiteral("fontScale");

// A stored keep-alive of the wrong form reads as the default five minutes.
qint64 interfaceStoredKeepAlive() {
  bool ok = false;
  const qint64 seconds = interfacePrefs().getString(kInterfaceKeepAlive, QStringLiteral("300")).toLongLong(&ok);
  return ok ? seconds : 300;
}

double interfaceStoredMultiplier() {
  const double m = interfacePrefs().getDouble(kInterfaceMultiplier, 1.0);
  return std::isfinite(m) && m >= 0.5 && m <= 10 ? m : 1.0;
}

constexpr double kInterfaceFontScales[] = {0.85, 1.0, 1.15, 1.3, 1.5};

QIcon interfaceInfoIcon() { return kit::infoGlyph(QApplication::palette().color(QPalette::PlaceholderText)); }

QString interfaceFontSizeName(int index) {
  const auto& l = AppLocalizations::current();
  switch (index) {
    case 0:
      return l.settingsFontSizeSmall();
    case 1:
      return l.settingsFontSizeMedium();
    case 2:
      return l.settingsFontSizeLarge();
    case 3:
      return l.settingsFontSizeExtraLarge();
    default:
      return l.settingsFontSizeHuge();
  }
}

}  // namespace

QString secondsBeautify(double seconds) {
  if (!(seconds > 60)) return {};
  const qint64 whole = static_cast<qint64>(std::floor(seconds));
  const qint64 rest = whole % 60;
  QString text = QStringLiteral("(") + QString::number((whole - rest) / 60) + QStringLiteral("m");
  if (rest > 0) text += QStringLiteral(" ") + QString::number(rest) + QStringLiteral("s");
  return text + QStringLiteral(")");
}

QString multiplierText(double multiplier) {
  if (multiplier == 10) return QStringLiteral("10.");
  QString text = QString::number(multiplier);
  if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
  return text.left(3);
}

QString multiplierLabel(double multiplier) {
  QString text = QString::number(multiplier);
  if (text.endsWith(QStringLiteral(".0"))) text.chop(2);
  return text;
}

QString timeoutExample(double multiplier) {
  const double seconds = multiplier * 30;
  return QStringLiteral("\n") + multiplierText(multiplier) + QStringLiteral(" x 30s = ") +
         QString::number(std::llround(seconds)) + QStringLiteral("s ") + secondsBeautify(seconds);
}

KeepAliveDial::KeepAliveDial(QWidget* parent, std::function<void()> changed)
    : QDialog(parent), _dial(new QDial(this)), _value(new QLabel(this)) {
  setObjectName(QStringLiteral("keepAliveDial"));
  setWindowTitle(AppLocalizations::current().settingsKeepAliveDialTitle());
  auto* column = new QVBoxLayout(this);
  _dial->setObjectName(QStringLiteral("keepAliveMinutes"));
  _dial->setRange(1, 60);
  _dial->setNotchesVisible(true);
  _dial->setMinimumSize(200, 200);
  _dial->setFocusPolicy(Qt::StrongFocus);  // the wheel turns it only once it is focused
  _value->setAlignment(Qt::AlignCenter);
  column->addWidget(_dial, 1);
  column->addWidget(_value);
  // A model kept for ever or never shows five minutes as the place to start from; the stored
  // value stays as it is until the dial is turned.
  const qint64 stored = interfaceStoredKeepAlive();
  const int minutes = stored >= 60 ? static_cast<int>(std::min<qint64>(60, stored / 60)) : 5;
  _dial->setValue(minutes);
  _value->setText(AppLocalizations::current().settingsKeepAliveMinutes(QString::number(minutes)));
  connect(_dial, &QDial::valueChanged, this, [this, changed = std::move(changed)](int value) {
    _value->setText(AppLocalizations::current().settingsKeepAliveMinutes(QString::number(value)));
    interfacePrefs().setString(kInterfaceKeepAlive, QString::number(qint64(value) * 60));
    if (changed) changed();
  });
}

LanguageSheet::LanguageSheet(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("languageSheet"));
  const auto& l = AppLocalizations::current();
  setWindowTitle(l.settingsAppLanguage());
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(16, 16, 16, 16);
  scroll->setWidget(list);
  outer->addWidget(scroll);
  // The tick marks what the app shows: a stored code that names no catalogue is the system's.
  const QString raw = interfacePrefs().getString(QString::fromLatin1(kAppLocalePreference), QString());
  _ticked = supportedLanguageCodes().contains(raw) ? raw : QString();
  const QString& stored = _ticked;
  const QIcon check = style()->standardIcon(QStyle::SP_DialogApplyButton);
  const QIcon system = style()->standardIcon(QStyle::SP_ComputerIcon);
  kit::ButtonOptions systemOptions;
  auto* systemRow = kit::button(
      l.languageSystemDefault(), stored.isEmpty() ? check : system, [this]() { choose(QString()); }, systemOptions,
      list);
  systemRow->setObjectName(QStringLiteral("language-system"));
  column->addWidget(systemRow);
  column->addWidget(kit::titleDivider(list, {nullptr, 4, 4}));
  for (const QString& code : supportedLanguageCodes()) {
    kit::ButtonOptions options;
    options.replaceIconIfNull = code != stored;
    auto* row = kit::button(
        InterfaceBasics::nativeLanguageName(code), code == stored ? check : QIcon(), [this, code]() { choose(code); },
        options, list);
    row->setObjectName(QStringLiteral("language-") + code);
    column->addWidget(row);
  }
  column->addWidget(kit::titleDivider(list, {nullptr, 4, 4}));
  kit::ButtonOptions note;
  note.color = QApplication::palette().color(QPalette::PlaceholderText);
  auto* disclaimer = kit::button(l.languageTranslationDisclaimer(), interfaceInfoIcon(), {}, note, list);
  disclaimer->setObjectName(QStringLiteral("languageDisclaimer"));
  column->addWidget(disclaimer);
  resize(420, 560);
}

void LanguageSheet::choose(const QString& code) {
  const QString key = QString::fromLatin1(kAppLocalePreference);
  if (code.isEmpty())
    interfacePrefs().remove(key);
  else
    interfacePrefs().setString(key, code);
  // The root reads the language again; every open window re-texts itself from the change.
  if (session().appRootRebuild) session().appRootRebuild();
  accept();
}

ScreenSettingsInterface::ScreenSettingsInterface(QWidget* parent)
    : QWidget(parent),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().settingsTitleInterface())) {
  setObjectName(QStringLiteral("screenSettingsInterface"));
  build();
}

ScreenSettingsInterface::~ScreenSettingsInterface() = default;

QWidget* ScreenSettingsInterface::segments(QWidget* body, const QString& name, const QStringList& labels,
                                           const QStringList& tips, std::function<int()> current,
                                           std::function<void(int)> chosen) {
  auto* box = new QWidget(body);
  box->setObjectName(name);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(0);
  auto* group = new QButtonGroup(box);
  group->setExclusive(false);  // a stored value outside the segments selects none
  for (int i = 0; i < labels.size(); ++i) {
    auto* segment = new QPushButton(labels[i], box);
    segment->setObjectName(name + QString::number(i));
    segment->setCheckable(true);
    segment->setProperty("segment", true);
    if (i < tips.size()) {
      segment->setToolTip(tips[i]);
      segment->setAccessibleDescription(tips[i]);
    }
    group->addButton(segment, i);
    row->addWidget(segment, 1);
  }
  box->setStyleSheet(
      QStringLiteral("QPushButton[segment=\"true\"]:checked{background:palette(highlight);"
                     "color:palette(highlighted-text);border-color:palette(highlight);}"));
  auto show = [group, current]() {
    const int selected = current();
    for (auto* b : group->buttons()) b->setChecked(group->id(b) == selected);
  };
  show();
  _updaters.push_back(show);
  connect(group, &QButtonGroup::idClicked, this, [this, chosen](int id) {
    chosen(id);
    refresh();
  });
  return box;
}

QWidget* ScreenSettingsInterface::holder(QWidget* body, const QString& name, std::function<QString()> shows,
                                         std::function<QWidget*(QWidget*)> make) {
  auto* box = new QWidget(body);
  box->setObjectName(name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto shown = std::make_shared<std::optional<QString>>();
  auto show = [box, column, shows, make, shown]() {
    // Made again only when what it shows has changed, so a switch elsewhere costs nothing here.
    const QString now = shows();
    if (*shown == now) return;
    *shown = now;
    if (QLayoutItem* old = column->takeAt(0)) {
      if (old->widget()) {
        old->widget()->hide();
        old->widget()->deleteLater();
      }
      delete old;
    }
    column->addWidget(make(box));
  };
  show();
  _updaters.push_back(show);
  return box;
}

void ScreenSettingsInterface::build() {
  const auto& l = AppLocalizations::current();
  _updaters.clear();
  _body = _frame->showBody(1000);
  auto* column = static_cast<QVBoxLayout*>(_body->layout());
  QWidget* body = _body;

  // A switch row bound to one preference; the page's refresh shows the stored value again.
  auto prefSwitch = [this, body, column](const QString& title, const QString& key, bool fallback,
                                         std::function<void(bool)> store = {}, kit::ToggleOptions options = {}) {
    auto* row = kit::toggle(
        this, title, interfacePrefs().getBool(key, fallback),
        [this, key, store](bool on) {
          if (store)
            store(on);
          else
            interfacePrefs().setBool(key, on);
          refresh();
        },
        options, body);
    row->setObjectName(key);
    _updaters.push_back([row, key, fallback]() { row->setValue(interfacePrefs().getBool(key, fallback)); });
    column->addWidget(row);
    return row;
  };

  if (desktopFeature()) prefSwitch(l.settingsModernDesktopLayout(), QStringLiteral("desktop_shell_enabled"), true);

  // Rows whose description follows a value are made again when it changes.
  auto languageShown = []() {
    return interfacePrefs().getString(QString::fromLatin1(kAppLocalePreference), QString());
  };
  column->addWidget(holder(body, QStringLiteral("appLanguageHolder"), languageShown, [this](QWidget* parent) {
    const auto& l = AppLocalizations::current();
    const QString code = interfacePrefs().getString(QString::fromLatin1(kAppLocalePreference), QString());
    kit::ButtonOptions language;
    language.context = this;
    language.description =
        QStringLiteral("\n") + (supportedLanguageCodes().contains(code) ? InterfaceBasics::nativeLanguageName(code)
                                                                        : l.languageSystemDefault());
    language.onlyDesktopDescription = false;
    auto* row = kit::button(
        l.settingsAppLanguage(), QIcon(), [this]() { openLanguageSheet(); }, language, parent);
    row->setObjectName(QStringLiteral("appLanguageRow"));
    return row;
  }));

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  prefSwitch(l.settingsShowModelTags(), QStringLiteral("modelTags"), false);
  prefSwitch(l.settingsPreloadModels(), QStringLiteral("preloadModel"), true);
  prefSwitch(l.settingsResetOnModelChange(), QStringLiteral("resetOnModelSelect"), true);
  column->addWidget(kit::titleDivider(body, {this, {}, desktopLayoutNotRequired(this) ? 38 : 20}));

  column->addWidget(segments(
      body, QStringLiteral("requestType"), {l.settingsRequestTypeStream(), l.settingsRequestTypeRequest()}, {},
      []() {
        return interfacePrefs().getString(QStringLiteral("requestType"), QStringLiteral("stream")) ==
                       QStringLiteral("request")
                   ? 1
                   : 0;
      },
      [](int id) {
        interfacePrefs().setString(QStringLiteral("requestType"),
                                   id == 1 ? QStringLiteral("request") : QStringLiteral("stream"));
      }));
  prefSwitch(l.settingsGenerateTitles(), QStringLiteral("generateTitles"), true);
  prefSwitch(l.settingsEnableEditing(), QStringLiteral("enableEditing"), true);
  // Unset, the chat list asks before a delete (as the Behaviour page shows it): the row says so.
  prefSwitch(l.settingsAskBeforeDelete(), QStringLiteral("askBeforeDeletion"), true);
  prefSwitch(l.settingsShowTips(), QStringLiteral("tips"), true);
  prefSwitch(l.settingsShowTokenStats(), QStringLiteral("showTokenStats"), true);
  prefSwitch(l.settingsShowThinking(), QStringLiteral("showThinking"), true);
  // The follow-up switch in the kit's look, explained by a long press.
  kit::ToggleOptions followUpOptions;
  followUpOptions.icon = interfaceInfoIcon();
  followUpOptions.iconAfterwards = true;
  followUpOptions.onLongTap = [this]() {
    kit::explain(this, AppLocalizations::current().promptAidsShowFollowUpHint());
  };
  prefSwitch(l.settingsShowFollowUp(), QStringLiteral("showFollowUpSuggestions"), false, {}, followUpOptions);

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  prefSwitch(l.settingsKeepModelLoadedAlways(), QStringLiteral("keepAliveAlways"), false, [](bool on) {
    interfacePrefs().setString(kInterfaceKeepAlive, on ? QStringLiteral("-1") : QStringLiteral("300"));
  });
  prefSwitch(l.settingsKeepModelLoadedNever(), QStringLiteral("keepAliveNever"), false, [](bool on) {
    interfacePrefs().setString(kInterfaceKeepAlive, on ? QStringLiteral("0") : QStringLiteral("300"));
  });
  // The two switches show the keep-alive value, not keys of their own.
  auto* always = _body->findChild<kit::SettingsToggle*>(QStringLiteral("keepAliveAlways"));
  auto* never = _body->findChild<kit::SettingsToggle*>(QStringLiteral("keepAliveNever"));
  kit::ButtonOptions keepFor;
  keepFor.context = this;
  auto* keepRow = kit::button(
      l.settingsKeepModelLoadedFor(), QIcon(), [this]() { openKeepAliveDial(); }, keepFor, body);
  keepRow->setObjectName(QStringLiteral("keepAliveRow"));
  column->addWidget(keepRow);
  auto showKeepAlive = [always, never, keepRow]() {
    const qint64 seconds = interfaceStoredKeepAlive();
    always->setValue(seconds == -1);
    never->setValue(seconds == 0);
    const auto& l = AppLocalizations::current();
    keepRow->setTitleText(seconds < 1 ? l.settingsKeepModelLoadedFor()
                                      : l.settingsKeepModelLoadedSet(QString::number(seconds / 60)));
  };
  // At once too: the three rows show the stored value from the first look, not after a change.
  showKeepAlive();
  _updaters.push_back(showKeepAlive);

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  kit::ButtonOptions multiplier;
  multiplier.context = this;
  multiplier.description = QStringLiteral("\n") + l.settingsTimeoutMultiplierDescription();
  multiplier.onlyDesktopDescription = false;
  multiplier.iconAfterwards = true;
  auto* multiplierRow = kit::button(l.settingsTimeoutMultiplier(), interfaceInfoIcon(), {}, multiplier, body);
  multiplierRow->setObjectName(QStringLiteral("timeoutMultiplierRow"));
  column->addWidget(multiplierRow);
  auto* sliderRow = new QWidget(body);
  auto* sliderLine = new QHBoxLayout(sliderRow);
  sliderLine->setContentsMargins(8, 0, 8, 0);
  auto* slider = new QSlider(Qt::Horizontal, sliderRow);
  slider->setObjectName(QStringLiteral("timeoutMultiplier"));
  slider->setRange(1, 20);  // halves: 0.5 to 10
  slider->setFocusPolicy(Qt::StrongFocus);
  slider->setAccessibleName(l.settingsTimeoutMultiplier());
  auto* sliderLabel = new QLabel(sliderRow);
  sliderLabel->setObjectName(QStringLiteral("timeoutMultiplierLabel"));
  sliderLabel->setMinimumWidth(sliderLabel->fontMetrics().horizontalAdvance(QStringLiteral("10.5")));
  sliderLine->addWidget(slider, 1);
  sliderLine->addWidget(sliderLabel);
  column->addWidget(sliderRow);
  column->addWidget(holder(
      body, QStringLiteral("timeoutExampleHolder"), []() { return QString::number(interfaceStoredMultiplier()); },
      [this](QWidget* parent) {
        kit::ButtonOptions example;
        example.context = this;
        example.description = timeoutExample(interfaceStoredMultiplier());
        example.onlyDesktopDescription = false;
        auto* row =
            kit::button(AppLocalizations::current().settingsTimeoutMultiplierExample(), QIcon(), {}, example, parent);
        row->setObjectName(QStringLiteral("timeoutExample"));
        return row;
      }));
  auto showMultiplier = [slider, sliderLabel]() {
    const double m = interfaceStoredMultiplier();
    const QSignalBlocker quiet(slider);
    slider->setValue(static_cast<int>(std::lround(m * 2)));
    sliderLabel->setText(multiplierLabel(m));
  };
  showMultiplier();
  _updaters.push_back(showMultiplier);
  connect(slider, &QSlider::valueChanged, this, [this](int halves) {
    interfacePrefs().setDouble(kInterfaceMultiplier, halves / 2.0);
    refresh();
  });

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  prefSwitch(l.settingsEnableHapticFeedback(), QStringLiteral("enableHaptic"), true);
  if (desktopFeature()) prefSwitch(l.settingsMaximizeOnStart(), QStringLiteral("maximizeOnStart"), true);
  column->addSpacing(8);
  const QStringList brightness{QStringLiteral("dark"), QStringLiteral("system"), QStringLiteral("light")};
  column->addWidget(segments(
      body, QStringLiteral("brightness"),
      {l.settingsBrightnessDark(), l.settingsBrightnessSystem(), l.settingsBrightnessLight()}, {},
      [brightness]() {
        return static_cast<int>(
            brightness.indexOf(interfacePrefs().getString(QStringLiteral("brightness"), brightness[1])));
      },
      [brightness](int id) {
        interfacePrefs().setString(QStringLiteral("brightness"), brightness.value(id, brightness[1]));
        if (session().appRootRefresh) session().appRootRefresh();
      }));
  // Device/Classic stays out: this platform supplies no colour schemes of its own.
  if (QWidget* themes = interfaceSectionExtras() ? interfaceSectionExtras()(body) : nullptr) column->addWidget(themes);

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  kit::ButtonOptions fontSize;
  fontSize.context = this;
  fontSize.description = QStringLiteral("\n") + l.settingsFontSizeDescription();
  fontSize.iconAfterwards = true;
  auto* fontRow = kit::button(l.settingsFontSizeTitle(), interfaceInfoIcon(), {}, fontSize, body);
  fontRow->setObjectName(QStringLiteral("fontSizeRow"));
  column->addWidget(fontRow);
  column->addWidget(segments(
      body, QStringLiteral("fontScale"),
      {l.settingsFontSegmentS(), l.settingsFontSegmentM(), l.settingsFontSegmentL(), l.settingsFontSegmentXL(),
       l.settingsFontSegmentXXL()},
      {l.settingsFontSizeSmall(), l.settingsFontSizeMediumDefault(), l.settingsFontSizeLarge(),
       l.settingsFontSizeExtraLarge(), l.settingsFontSizeHuge()},
      []() {
        const double stored = interfacePrefs().getDouble(kInterfaceFontScale, 1.0);
        for (int i = 0; i < 5; ++i)
          if (std::abs(stored - kInterfaceFontScales[i]) < 1e-9) return i;
        return -1;
      },
      [this](int id) {
        interfacePrefs().setDouble(kInterfaceFontScale, kInterfaceFontScales[std::clamp(id, 0, 4)]);
        showSnackBarIfPossible(
            this, SnackBar{AppLocalizations::current().settingsFontSizeSet(interfaceFontSizeName(id)), 2000, {}, {}});
      }));

  column->addWidget(kit::titleDivider(body, {this, {}, {}}));
  kit::ButtonOptions fixes;
  fixes.context = this;
  auto* fixesRow = kit::button(
      l.settingsTemporaryFixes(), QIcon(), [this]() { openTemporaryFixes(); }, fixes, body);
  fixesRow->setObjectName(QStringLiteral("temporaryFixesRow"));
  column->addWidget(fixesRow);
  column->addStretch(1);
}

void ScreenSettingsInterface::refresh() {
  if (_refreshing) return;
  _refreshing = true;
  for (const auto& update : _updaters) update();
  _refreshing = false;
}

LanguageSheet* ScreenSettingsInterface::openLanguageSheet() {
  auto* sheet = new LanguageSheet(this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, this, [this]() { refresh(); });
  sheet->open();
  return sheet;
}

KeepAliveDial* ScreenSettingsInterface::openKeepAliveDial() {
  auto* dial = new KeepAliveDial(this, [self = QPointer<ScreenSettingsInterface>(this)]() {
    if (self) self->refresh();
  });
  dial->setAttribute(Qt::WA_DeleteOnClose);
  dial->open();
  return dial;
}

void ScreenSettingsInterface::openTemporaryFixes() {
  const auto& l = AppLocalizations::current();
  auto* sheet = new QDialog(this);
  sheet->setObjectName(QStringLiteral("temporaryFixesSheet"));
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowTitle(l.settingsTemporaryFixes());
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(16, 16, 16, 16);
  column->addWidget(kit::button(l.settingsTemporaryFixesDescription(), interfaceInfoIcon(), {}, {}, sheet));
  kit::ButtonOptions warning;
  warning.color = QColor(0xE6, 0x7E, 0x22);
  column->addWidget(kit::button(l.settingsTemporaryFixesInstructions(),
                                sheet->style()->standardIcon(QStyle::SP_MessageBoxWarning), {}, warning, sheet));
  column->addWidget(kit::titleDivider(sheet, {nullptr, 4, 4}));
  const QString key = QStringLiteral("fixCodeblockScroll");
  auto* fix = kit::toggle(
      sheet, l.settingsFixCodeblockScroll(), interfacePrefs().getBool(key, false),
      [key](bool on) {
        // Kept only while on.
        if (on)
          interfacePrefs().setBool(key, true);
        else
          interfacePrefs().remove(key);
      },
      {}, sheet);
  fix->setObjectName(key);
  column->addWidget(fix);
  sheet->resize(460, sheet->sizeHint().height());
  sheet->open();
}

void ScreenSettingsInterface::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange || !_body) return;
  // The rows keep the texts they were made with: the body is made again in the new language.
  _frame->title()->setText(AppLocalizations::current().settingsTitleInterface());
  QWidget* scroll = _body;
  while (scroll && !qobject_cast<QScrollArea*>(scroll)) scroll = scroll->parentWidget();
  if (scroll) {
    scroll->hide();
    scroll->deleteLater();
  }
  build();
}

}  // namespace corvelle::app
