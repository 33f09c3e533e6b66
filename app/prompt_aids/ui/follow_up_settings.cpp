/*
 * Builds settings rows whose check box reads its preference when the row is made and writes it
 * back on each toggle. Both public functions go through the same row builder, which adds the bulb
 * mark and a long-press helper owned by the check box. The section depends on the preference that
 * the other row writes, but reads it only at the moment of the call, so a caller has to ask again
 * after that switch changes. While preferences are closed a row can still be shown, but its
 * toggles are not stored.
 */
#include "prompt_aids/ui/follow_up_settings.h"

#include "prompt_aids/ui/lightbulb_icon.h"

#include "l10n/localization.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

QPixmap bulbPixmap(const QColor& color) {
  // The bulb is drawn at 32 pixels and halved to 16, so its line of 2.4 comes out about 1.2 pixels
  // wide.
  return lightbulbPixmap(color).scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// A press held for half a second shows the explanation and does not toggle the switch.
class LongPressHint : public QObject {
 public:
  // The check box is the parent, so the helper, its timer and the event filter go away with it and
  // the raw pointer stays valid for the helper's whole life.
  LongPressHint(QCheckBox* box, QString hint) : QObject(box), _box(box), _hint(std::move(hint)) {
    _timer.setSingleShot(true);
    _timer.setInterval(500);
    connect(&_timer, &QTimer::timeout, this, [this] {
      _box->setDown(false);  // the release then clicks nothing
      showSnackBarIfPossible(_box, SnackBar{_hint, 4000, QStringLiteral("\u2715"), {}});
    });
    box->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) _timer.start();
    // A release or a pointer that leaves within the 500 ms stops the timer, so a quick click
    // toggles as usual. The events are only watched here and still reach the check box.
    if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) _timer.stop();
    return QObject::eventFilter(watched, event);
  }

 private:
  QCheckBox* _box;
  QString _hint;
  QTimer _timer;
};

QWidget* switchRow(QWidget* parent, const QString& objectName, const QString& title, const QString& key, bool fallback,
                   const QString& hint) {
  auto* row = new QWidget(parent);
  row->setObjectName(objectName);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(6);
  auto* box = new QCheckBox(title, row);
  box->setObjectName(objectName + QStringLiteral("Switch"));
  // Set before the toggled signal is connected, so showing the stored state writes nothing back.
  // The fallback counts only while preferences are open; when they are closed the box starts
  // unchecked even with a fallback of true.
  box->setChecked(platform::Preferences::isOpen() && platform::Preferences::instance().getBool(key, fallback));
  box->setToolTip(hint);
  auto* icon = new QLabel(row);
  icon->setPixmap(bulbPixmap(row->palette().color(QPalette::PlaceholderText)));
  layout->addWidget(box);
  layout->addWidget(icon);
  layout->addStretch();
  QObject::connect(box, &QCheckBox::toggled, row, [key](bool on) {
    if (platform::Preferences::isOpen()) platform::Preferences::instance().setBool(key, on);
  });
  // Not leaked: the hint attaches itself to the box as a child.
  new LongPressHint(box, hint);
  return row;
}

}  // namespace

QWidget* followUpSuggestionsSwitchRow(QWidget* parent) {
  const AppLocalizations& l = AppLocalizations::current();
  return switchRow(parent, QStringLiteral("showFollowUpSuggestions"), l.settingsShowFollowUp(),
                   QStringLiteral("showFollowUpSuggestions"), false, l.promptAidsShowFollowUpHint());
}

QWidget* chatSuggestionsSection(QWidget* parent) {
  // A caller must expect null here; in that case no widget has been created under the parent.
  if (!platform::Preferences::isOpen() ||
      platform::Preferences::instance().getBool(QStringLiteral("showFollowUpSuggestions")) != true)
    return nullptr;
  const AppLocalizations& l = AppLocalizations::current();
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("chatSuggestionsSection"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* divider = new QFrame(section);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  auto* title = new QLabel(l.promptAidsChatSuggestionsTitle(), section);
  title->setObjectName(QStringLiteral("chatSuggestionsTitle"));
  title->setProperty("textStyle", QStringLiteral("titleMedium"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  column->addWidget(divider);
  column->addWidget(title);
  column->addWidget(switchRow(section, QStringLiteral("llmSuggestions"), l.promptAidsUseAiForSuggestions(),
                              QStringLiteral("llm_suggestions"), true, l.promptAidsUseAiForSuggestionsHint()));
  return section;
}

}  // namespace corvelle::app
