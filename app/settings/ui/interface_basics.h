#pragma once

#include <QWidget>

class QComboBox;
class QLabel;

namespace corvelle::app {

// The two rows of the Interface page a person needs first: the app's language (the system's,
// or one of the catalogue's languages by its own name) and the brightness (system, light,
// dark). A choice is stored and takes effect in the whole app at once.
class InterfaceBasics : public QWidget {
  Q_OBJECT
 public:
  explicit InterfaceBasics(QWidget* parent = nullptr);

  QComboBox* languageBox() const { return _language; }
  QComboBox* brightnessBox() const { return _brightness; }

  // A language's name in that language ("Deutsch", "日本語").
  static QString nativeLanguageName(const QString& code);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  void showStored();

  QLabel* _languageLabel;
  QComboBox* _language;
  QLabel* _brightnessLabel;
  QComboBox* _brightness;
  bool _showing = false;
};

}  // namespace corvelle::app
