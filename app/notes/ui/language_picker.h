#pragma once

#include "notes/note_languages.h"

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;

namespace corvelle::app {

// The translation-language picker: a search field over the translation targets, one row a
// language (flag, English and native name), a "Recent" badge on the preselected one. A click
// on a row stores it as the last target and closes the picker with it.
class LanguagePicker : public QDialog {
 public:
  explicit LanguagePicker(const QString& preselectedCode, QWidget* parent = nullptr);
  std::optional<TranslationLanguage> chosen() const { return _chosen; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void refill();
  void choose(const QString& code);

  QString _preselected;
  QLabel* _heading;
  QLineEdit* _search;
  QListWidget* _list;
  std::optional<TranslationLanguage> _chosen;
};

// Opens the picker on the last target language and hands back the choice, or none when the
// picker is dismissed.
QCoro::Task<std::optional<TranslationLanguage>> showLanguageSelector(QWidget* context);

}  // namespace corvelle::app
