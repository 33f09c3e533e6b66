#include "settings/ui/interface_basics.h"
#include "l10n/desktop_texts.h"

#include "chat_session/session_state.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>

#include <algorithm>

namespace corvelle::app {

namespace {

platform::Preferences& prefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

const QStringList kBrightness{QStringLiteral("system"), QStringLiteral("light"), QStringLiteral("dark")};

}  // namespace

QString InterfaceBasics::nativeLanguageName(const QString& code) {
  // Each language is offered by its own name, whatever the interface's language is.
  static const QHash<QString, QString> names{
      {QStringLiteral("en"), QStringLiteral("English")},
      {QStringLiteral("ar"), QStringLiteral("العربية")},
      {QStringLiteral("bn"), QStringLiteral("বাংলা")},
      {QStringLiteral("de"), QStringLiteral("Deutsch")},
      {QStringLiteral("es"), QStringLiteral("Español")},
      {QStringLiteral("fa"), QStringLiteral("فارسی")},
      {QStringLiteral("fr"), QStringLiteral("Français")},
      {QStringLiteral("hi"), QStringLiteral("हिन्दी")},
      {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia")},
      {QStringLiteral("it"), QStringLiteral("Italiano")},
      {QStringLiteral("ja"), QStringLiteral("日本語")},
      {QStringLiteral("ko"), QStringLiteral("한국어")},
      {QStringLiteral("pt"), QStringLiteral("Português")},
      {QStringLiteral("ru"), QStringLiteral("Русский")},
      {QStringLiteral("tr"), QStringLiteral("Türkçe")},
      {QStringLiteral("ur"), QStringLiteral("اردو")},
      {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
      {QStringLiteral("zh"), QStringLiteral("中文")},
  };
  return names.value(code, code);
}

InterfaceBasics::InterfaceBasics(QWidget* parent)
    : QWidget(parent),
      _languageLabel(new QLabel(this)),
      _language(new QComboBox(this)),
      _brightnessLabel(new QLabel(this)),
      _brightness(new QComboBox(this)) {
  setObjectName(QStringLiteral("interfaceBasics"));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 4, 0, 4);
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  _language->setObjectName(QStringLiteral("appLanguage"));
  _brightness->setObjectName(QStringLiteral("brightness"));
  _languageLabel->setBuddy(_language);
  _brightnessLabel->setBuddy(_brightness);
  form->addRow(_languageLabel, _language);
  form->addRow(_brightnessLabel, _brightness);
  _language->addItem(QString(), QString());
  for (const QString& code : supportedLanguageCodes()) {
    // Each name keeps its own direction inside the list.
    _language->addItem(nativeLanguageName(code), code);
  }
  for (int i = 0; i < kBrightness.size(); ++i) _brightness->addItem(QString(), kBrightness.at(i));
  retext();
  showStored();

  connect(_language, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (_showing || index < 0) return;
    const QString code = _language->itemData(index).toString();
    const QString key = QString::fromLatin1(kAppLocalePreference);
    if (code.isEmpty())
      prefs().remove(key);
    else
      prefs().setString(key, code);
    // The root reads the language again and every open window takes its new texts.
    if (session().appRootRebuild) session().appRootRebuild();
  });
  connect(_brightness, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (_showing || index < 0) return;
    prefs().setString(QStringLiteral("brightness"), _brightness->itemData(index).toString());
    if (session().appRootRefresh) session().appRootRefresh();
  });
}

void InterfaceBasics::retext() {
  const auto& l = AppLocalizations::current();
  _languageLabel->setText(l.settingsAppLanguage());
  _language->setItemText(0, l.languageSystemDefault());
  _brightnessLabel->setText(desktop_texts::settingsBrightnessLabel());
  _brightness->setItemText(0, l.settingsBrightnessSystem());
  _brightness->setItemText(1, l.settingsBrightnessLight());
  _brightness->setItemText(2, l.settingsBrightnessDark());
}

void InterfaceBasics::showStored() {
  _showing = true;
  const QString code = prefs().getString(QString::fromLatin1(kAppLocalePreference), QString());
  const int languageIndex = _language->findData(supportedLanguageCodes().contains(code) ? code : QString());
  _language->setCurrentIndex(std::max(0, languageIndex));
  const QString brightness = prefs().getString(QStringLiteral("brightness"), QStringLiteral("system"));
  _brightness->setCurrentIndex(std::max(0, int(kBrightness.indexOf(brightness))));
  _showing = false;
}

void InterfaceBasics::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

}  // namespace corvelle::app
