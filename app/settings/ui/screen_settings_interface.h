#pragma once

#include "widgets/settings_page.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QDial;
class QLabel;
class QSlider;

namespace corvelle::app {

// The worked example's parts: "(1m 30s)" for 90 seconds, empty up to a minute.
QString secondsBeautify(double seconds);
// The multiplier as the example writes it: "1.0", "9.5", "10.".
QString multiplierText(double multiplier);
// The example under the multiplier slider: "\n3.0 x 30s = 90s (1m 30s)".
QString timeoutExample(double multiplier);
// The slider's label: the value without a trailing ".0".
QString multiplierLabel(double multiplier);

// The keep-alive dial: whole minutes from 1 to 60. Opening it stores nothing; only a change of
// the dial by the person stores the new seconds.
class KeepAliveDial : public QDialog {
  Q_OBJECT
 public:
  explicit KeepAliveDial(QWidget* parent, std::function<void()> changed);
  QDial* dial() const { return _dial; }

 private:
  QDial* _dial;
  QLabel* _value;
};

// The language sheet: "System default", the 18 languages by their own names, the translation
// note. A choice is stored (or the key removed), the app root takes the language and the sheet
// closes.
class LanguageSheet : public QDialog {
  Q_OBJECT
 public:
  explicit LanguageSheet(QWidget* parent);
  // Chooses `code` as a tap would; the empty code is "System default".
  void choose(const QString& code);
  // The code whose row carries the tick; empty for "System default".
  QString tickedCode() const { return _ticked; }

 private:
  QString _ticked;
};

// How the app looks and behaves around the chat. Every row reads its preference when the page
// is built and writes it when changed; after a change the rows update in place.
class ScreenSettingsInterface : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenSettingsInterface(QWidget* parent = nullptr);
  ~ScreenSettingsInterface() override;

  // Reads every row's preference again and shows it.
  void refresh();
  LanguageSheet* openLanguageSheet();
  KeepAliveDial* openKeepAliveDial();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();
  QWidget* segments(QWidget* body, const QString& name, const QStringList& labels, const QStringList& tips,
                    std::function<int()> current, std::function<void(int)> chosen);
  void openTemporaryFixes();
  // A box holding one row that `make` builds; the page's refresh builds it again.
  // `shows` names what the row shows; the row is built again only when that changes.
  QWidget* holder(QWidget* body, const QString& name, std::function<QString()> shows,
                  std::function<QWidget*(QWidget*)> make);

  std::unique_ptr<SettingsPageFrame> _frame;
  QWidget* _body = nullptr;
  std::vector<std::function<void()>> _updaters;
  bool _refreshing = false;
};

}  // namespace corvelle::app
