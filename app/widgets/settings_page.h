#pragma once

#include <QString>

class QHBoxLayout;
class QLabel;
class QSlider;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace corvelle::app {

// The frame the settings pages share: a bold title row, a spinner while the page loads,
// then the page itself in a scroll area.
class SettingsPageFrame {
 public:
  SettingsPageFrame(QWidget* page, const QString& title);

  QLabel* title() const { return _title; }
  // The title's row, for buttons beside it.
  QHBoxLayout* titleBar() const { return _titleBar; }

  // Replaces the spinner with a scrolling body (centred and at most `maxWidth` wide when
  // given) and returns the body; its layout is a QVBoxLayout.
  QWidget* showBody(int maxWidth = 0);

 private:
  QWidget* _page;
  QLabel* _title;
  QHBoxLayout* _titleBar;
  QStackedWidget* _stack;
};

QLabel* settingsHeading(const QString& text, QWidget* parent);
QLabel* settingsHelpText(const QString& text, QWidget* parent);
// A card of a settings page: a styled box with a vertical layout.
QWidget* settingsCard(QWidget* parent, const QString& objectName);

// One setting on a slider: its title and current value on one line, a help text, the slider.
struct SliderRow {
  QHBoxLayout* head = nullptr;  // title and value; callers may add badges
  QLabel* value = nullptr;
  QSlider* slider = nullptr;
};
SliderRow addSliderRow(QWidget* card, const QString& title, const QString& help, const QString& valueName,
                       const QString& sliderName, bool boldTitle = true);

// A card holding one slider row and a "min · bold middle · max" scale under it.
struct SliderCard {
  QWidget* card = nullptr;
  QLabel* value = nullptr;
  QSlider* slider = nullptr;
  QHBoxLayout* head = nullptr;
};
struct SliderCardTexts {
  QString objectName, title, help, valueName, sliderName;
};
SliderCard addSliderCard(QWidget* body, const SliderCardTexts& texts, QLabel* scaleMin, QLabel* scaleMiddle,
                         QLabel* scaleMax);

}  // namespace corvelle::app
