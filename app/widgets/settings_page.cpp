#include "widgets/settings_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QWidget>

namespace corvelle::app {

SettingsPageFrame::SettingsPageFrame(QWidget* page, const QString& title) : _page(page) {
  auto* layout = new QVBoxLayout(page);
  _titleBar = new QHBoxLayout();
  _title = new QLabel(title, page);
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("title"));
  QFont titleFont = _title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  _title->setFont(titleFont);
  _titleBar->addWidget(_title, 1);
  layout->addLayout(_titleBar);

  _stack = new QStackedWidget(page);
  auto* spinner = new QProgressBar(_stack);
  spinner->setObjectName(QStringLiteral("loading"));
  spinner->setRange(0, 0);
  _stack->addWidget(spinner);
  layout->addWidget(_stack);
}

QWidget* SettingsPageFrame::showBody(int maxWidth) {
  auto* scroll = new QScrollArea(_stack);
  scroll->setObjectName(QStringLiteral("page"));
  scroll->setWidgetResizable(true);
  QWidget* body = nullptr;
  if (maxWidth > 0) {
    auto* outer = new QWidget(scroll);
    auto* centre = new QHBoxLayout(outer);
    body = new QWidget(outer);
    body->setMaximumWidth(maxWidth);
    centre->addStretch(1);
    centre->addWidget(body, 100);
    centre->addStretch(1);
    scroll->setWidget(outer);
  } else {
    body = new QWidget(scroll);
    scroll->setWidget(body);
  }
  new QVBoxLayout(body);
  _stack->addWidget(scroll);
  _stack->setCurrentWidget(scroll);
  return body;
}

QLabel* settingsHeading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

QLabel* settingsHelpText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

QWidget* settingsCard(QWidget* parent, const QString& objectName) {
  auto* card = new QWidget(parent);
  card->setObjectName(objectName);
  new QVBoxLayout(card);
  return card;
}

SliderRow addSliderRow(QWidget* card, const QString& title, const QString& help, const QString& valueName,
                       const QString& sliderName, bool boldTitle) {
  SliderRow row;
  row.head = new QHBoxLayout();
  row.head->addWidget(boldTitle ? settingsHeading(title, card) : new QLabel(title, card), 1);
  row.value = new QLabel(card);
  row.value->setObjectName(valueName);
  row.head->addWidget(row.value);
  card->layout()->addItem(row.head);
  card->layout()->addWidget(settingsHelpText(help, card));
  row.slider = new QSlider(Qt::Horizontal, card);
  row.slider->setObjectName(sliderName);
  card->layout()->addWidget(row.slider);
  return row;
}

SliderCard addSliderCard(QWidget* body, const SliderCardTexts& texts, QLabel* scaleMin, QLabel* scaleMiddle,
                         QLabel* scaleMax) {
  SliderCard result;
  result.card = settingsCard(body, texts.objectName);
  const SliderRow row = addSliderRow(result.card, texts.title, texts.help, texts.valueName, texts.sliderName);
  result.value = row.value;
  result.slider = row.slider;
  result.head = row.head;

  auto* scale = new QWidget(result.card);
  auto* layout = new QHBoxLayout(scale);
  layout->setContentsMargins(0, 0, 0, 0);
  QFont bold = scaleMiddle->font();
  bold.setBold(true);
  scaleMiddle->setFont(bold);
  for (QLabel* label : {scaleMin, scaleMiddle, scaleMax}) label->setParent(scale);
  layout->addWidget(scaleMin);
  layout->addStretch(1);
  layout->addWidget(scaleMiddle);
  layout->addStretch(1);
  layout->addWidget(scaleMax);
  result.card->layout()->addWidget(scale);
  body->layout()->addWidget(result.card);
  return result;
}

}  // namespace corvelle::app
