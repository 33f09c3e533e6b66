#pragma once

#include "l10n/gen/app_localizations.h"

#include <QLocale>
#include <QObject>

#include <memory>

class QTranslator;

namespace corvelle::app {

// The process-wide language of the interface: the current catalogue, Qt's own translations
// for its standard dialogs and buttons, and the layout direction. The app root applies the
// resolved locale; screens read AppLocalizations::current() while they set their texts and
// set them again when the language changes (QEvent::LanguageChange). UI thread only.
class Localization : public QObject {
  Q_OBJECT
 public:
  static Localization& instance();

  const AppLocalizations& texts() const { return *_texts; }
  QLocale locale() const { return _locale; }

  // Switches to `locale` (a supported one); nothing happens when it is the current locale.
  // Emits changed() after the switch. LocalizationError for an unsupported locale.
  void apply(const QLocale& locale);

 Q_SIGNALS:
  void changed();

 private:
  Localization();
  ~Localization() override;
  void loadQtTranslations(const QLocale& locale);

  std::unique_ptr<AppLocalizations> _texts;
  QLocale _locale;
  bool _applied = false;
  std::unique_ptr<QTranslator> _qtTranslator;
};

// Qt's own label for closing (a standard button) in the current language, from Qt's
// translations: the platform's usual word where the catalogue has none.
QString toolkitCloseLabel();

}  // namespace corvelle::app
