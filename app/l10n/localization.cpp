/*
 * Switches the interface language in one step and gives Qt's standard buttons a translation.
 * apply() swaps the catalogue, then the default QLocale, Qt's translator and the layout direction,
 * and emits changed() last, so listeners find all of them in place. Where Qt has no file for the
 * language, a fallback translator answers from that same catalogue through
 * AppLocalizations::current().
 */
#include "l10n/localization.h"

#include "l10n/locale_resolution.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace corvelle::app {

namespace {

// Qt ships no translations of its own for some of the app's languages (Bengali, Hindi, ...):
// there its standard buttons take the catalogue's words instead of staying English.
class CatalogueButtonTexts : public QTranslator {
 public:
  // A QTranslator with no file loaded counts as empty, and installTranslator() sends no
  // LanguageChange event for an empty one.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override {
    Q_UNUSED(disambiguation);
    Q_UNUSED(n);
    // A null string means "not translated here", so Qt goes on to other translators and finally
    // the source text.
    if (!context || !sourceText || qstrcmp(context, "QPlatformTheme") != 0) return {};
    const AppLocalizations& l = AppLocalizations::current();
    const QByteArrayView text(sourceText);
    if (text == "OK") return l.localModelsOk();
    if (text == "Cancel") return l.toolsPageCancel();
    if (text == "Close") return l.shellClose();
    // Matches are exact, mnemonic ampersand included: "Yes" without it would fall through to the
    // null string.
    if (text == "&Yes") return l.toolsPageYes();
    if (text == "&No") return l.toolsPageNo();
    if (text == "Save") return l.toolsPageSave();
    if (text == "Open") return l.sidebarOpen();
    if (text == "Apply") return l.localApiApply();
    if (text == "Reset") return l.cloudReset();
    if (text == "Discard") return l.columnDiscard();
    if (text == "Retry") return l.chatTurnsRetryReply();
    return {};
  }
};

}  // namespace

// The reference lasts only until apply() switches locale, which destroys the old catalogue; fetch
// it anew instead of keeping it.
const AppLocalizations& AppLocalizations::current() { return Localization::instance().texts(); }

Localization& Localization::instance() {
  static Localization* localization = new Localization();
  return *localization;
}

Localization::Localization()
    : _texts(lookupAppLocalizations(QLocale(QStringLiteral("en")))), _locale(QStringLiteral("en")) {}

Localization::~Localization() = default;

void Localization::apply(const QLocale& locale) {
  // _locale starts as English with nothing applied, so without _applied a first apply("en") would
  // skip the default locale, layout direction and changed().
  if (_applied && locale == _locale) return;
  auto texts = lookupAppLocalizations(locale);  // throws before anything changed
  _texts = std::move(texts);
  _locale = locale;
  _applied = true;
  QLocale::setDefault(locale);
  loadQtTranslations(locale);
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QGuiApplication::setLayoutDirection(isRightToLeftLanguage(locale.name()) ? Qt::RightToLeft : Qt::LeftToRight);
  Q_EMIT changed();
}

void Localization::loadQtTranslations(const QLocale& locale) {
  if (_qtTranslator) {
    QCoreApplication::removeTranslator(_qtTranslator.get());
    _qtTranslator.reset();
  }
  const QString code = canonicalLanguageCode(locale.name());
  // Qt's source texts are already English. The application object must exist before apply(), as a
  // repeat with the same locale returns early and loads nothing.
  if (code == u"en" || !QCoreApplication::instance()) return;
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto translator = std::make_unique<QTranslator>();
  // Qt ships some languages only per region (pt_BR, zh_CN, zh_TW): the locale's own region
  // first, then the language's usual one.
  bool loaded = translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), dir);
  if (!loaded && code == u"pt") loaded = translator->load(QStringLiteral("qtbase_pt_BR"), dir);
  if (!loaded && code == u"zh") loaded = translator->load(QStringLiteral("qtbase_zh_CN"), dir);
  if (!loaded) translator = std::make_unique<CatalogueButtonTexts>();
  // The application keeps a bare pointer; _qtTranslator owns the object while it is installed.
  QCoreApplication::installTranslator(translator.get());
  _qtTranslator = std::move(translator);
}

QString toolkitCloseLabel() { return QCoreApplication::translate("QPlatformTheme", "Close"); }

}  // namespace corvelle::app
