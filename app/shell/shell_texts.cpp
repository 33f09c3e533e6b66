#include "shell/shell_texts.h"

#include "l10n/localization.h"

namespace corvelle::app {

const ShellTexts& shellTexts() {
  // The catalogue's texts are read again on each call, so a language change reaches the
  // next view that asks.
  static ShellTexts texts;
  const auto& catalogue = AppLocalizations::current();
  texts.appTitle = catalogue.appTitle();
  texts.loadingModelTitle = catalogue.loadingModelTitle();
  texts.noSelectedModel = catalogue.noSelectedModel();
  texts.noHostSelected = catalogue.noHostSelected();
  return texts;
}

}  // namespace corvelle::app
