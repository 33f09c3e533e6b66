#include "shell/themes/screen_theme_selector.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "shell/shell_icons.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"
#include "shell/themes/theme_catalogue.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

ShellIcon iconFor(const QString& name) {
  if (name == QLatin1String("book")) return ShellIcon::Book;
  return ShellIcon::Sparkle;
}

// A theme's card: a click, or Return, Enter or Space once the keyboard is on it, chooses it.
class ThemeCard : public QWidget {
 public:
  ThemeCard(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground, true);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        event->modifiers() == Qt::NoModifier && _onTap) {
      event->accept();
      _onTap();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

ThemeSelectorScreen::ThemeSelectorScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("themeSelectorScreen"));
  setProperty("ownsBackControl", true);
  _currentThemeId = PremiumThemes::getCurrentThemeId();
  const auto& texts = shellTexts();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("themeSelectorBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 6, 8, 6);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("themeSelectorBack"));
  back->setIcon(shellIcon(ShellIcon::ArrowBack, palette().color(QPalette::WindowText), 18));
  back->setToolTip(texts.back);
  connect(back, &QToolButton::clicked, this, [this]() {
    lightHaptic();
    Navigator::of(this).pop();
  });
  auto* barTitle = new QLabel(texts.themes, bar);
  barTitle->setProperty("textStyle", QStringLiteral("titleMedium"));
  barRow->addWidget(back);
  barRow->addWidget(barTitle);
  barRow->addStretch();
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 8, 20, 20);
  column->setSpacing(10);
  auto* heading = new QLabel(texts.chooseYourTheme, body);
  heading->setObjectName(QStringLiteral("themeSelectorHeading"));
  heading->setProperty("textStyle", QStringLiteral("headlineSmall"));
  auto* line = new QLabel(texts.chooseYourThemeLine, body);
  line->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(heading);
  column->addWidget(line);
  _cards = new QVBoxLayout();
  _cards->setSpacing(10);
  column->addLayout(_cards);
  column->addStretch();
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, &ThemeSelectorScreen::rebuildCards);
  rebuildCards();
}

void ThemeSelectorScreen::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

void ThemeSelectorScreen::rebuildCards() {
  // The keyboard stays on the card it was on when the cards are made again.
  // The focus ring stays too when the keyboard brought it there.
  QString focused;
  const Qt::FocusReason reason = shownFocusRing() ? Qt::TabFocusReason : Qt::OtherFocusReason;
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
    if (w->objectName().startsWith(QStringLiteral("themeCard_")) && isAncestorOf(w)) {
      focused = w->objectName();
      break;
    }
  while (auto* item = _cards->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto& themes = PremiumThemes::all();
  for (int i = 0; i < themes.size(); ++i) {
    QWidget* made = card(i);
    _cards->addWidget(made);
    if (made->objectName() == focused) {
      made->show();  // a card only takes the focus once shown
      made->setFocus(reason);
    }
  }
}

QWidget* ThemeSelectorScreen::card(int index) {
  const auto& theme = PremiumThemes::all()[index];
  const auto& app = AppTheme::current();
  const ColorScheme& cs = app.dark ? theme.darkScheme : theme.lightScheme;
  const bool chosen = theme.id == _currentThemeId;
  const QString id = theme.id;
  auto* card = new ThemeCard([this, id]() { choose(id); }, nullptr);
  card->setObjectName(QStringLiteral("themeCard_") + theme.id);
  card->setProperty("chosen", chosen);
  const QString border =
      chosen ? QStringLiteral("2px solid ") + cssColor(app.scheme.primary)
             : QStringLiteral("1px solid ") + cssColor(withAlpha(app.scheme.outlineVariant, 160).rgba());
  card->setStyleSheet(QStringLiteral("#%1{background:%2;border:%3;border-radius:12px;}")
                          .arg(card->objectName(),
                               cssColor(chosen ? app.scheme.surfaceContainerHigh : app.scheme.surfaceContainerLow),
                               border));
  card->setAccessibleName(theme.name());
  card->setAccessibleDescription(theme.description());
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(10);
  auto* head = new QHBoxLayout();
  auto* iconBox = new QLabel(card);
  iconBox->setFixedSize(36, 36);
  iconBox->setAlignment(Qt::AlignCenter);
  iconBox->setStyleSheet(
      QStringLiteral("background:%1;border-radius:8px;border:none;").arg(cssColor(cs.primaryContainer)));
  iconBox->setPixmap(shellPixmap(iconFor(theme.icon), QColor::fromRgba(cs.primary), 20, devicePixelRatioF()));
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  auto* name = new QLabel(theme.name(), card);
  name->setProperty("textStyle", QStringLiteral("titleMedium"));
  name->setStyleSheet(QStringLiteral("border:none;background:transparent;"));
  auto* description = new QLabel(theme.description(), card);
  description->setProperty("textStyle", QStringLiteral("bodySmall"));
  description->setForegroundRole(QPalette::PlaceholderText);
  description->setStyleSheet(QStringLiteral("border:none;background:transparent;"));
  names->addWidget(name);
  names->addWidget(description);
  head->addWidget(iconBox);
  head->addSpacing(6);
  head->addLayout(names, 1);
  if (chosen) {
    auto* check = new QLabel(card);
    check->setObjectName(QStringLiteral("themeChosenMark"));
    check->setStyleSheet(QStringLiteral("border:none;background:transparent;"));
    check->setPixmap(shellPixmap(ShellIcon::Check, QColor::fromRgba(app.scheme.primary), 22, devicePixelRatioF()));
    head->addWidget(check);
  }
  column->addLayout(head);
  auto* swatches = new QHBoxLayout();
  swatches->setSpacing(8);
  const auto& texts = shellTexts();
  const std::pair<QString, QRgb> chips[] = {
      {texts.primary, cs.primary}, {texts.surface, cs.secondary}, {texts.accent, cs.tertiary}};
  for (const auto& [label, color] : chips) {
    auto* chip = new QLabel(label, card);
    chip->setAlignment(Qt::AlignCenter);
    chip->setProperty("textStyle", QStringLiteral("bodySmall"));
    const QColor c = QColor::fromRgba(color);
    chip->setStyleSheet(
        QStringLiteral("background:%1;color:%2;border-radius:6px;padding:6px;border:none;")
            .arg(c.name(), c.lightness() > 150 ? QStringLiteral("#202020") : QStringLiteral("#ffffff")));
    swatches->addWidget(chip, 1);
  }
  column->addLayout(swatches);
  return card;
}

void ThemeSelectorScreen::choose(const QString& themeId) {
  lightHaptic();
  _currentThemeId = themeId;
  rebuildCards();
  PremiumThemes::setTheme(themeId);
  const QString name = PremiumThemes::getThemeById(themeId).name();
  QPointer<ThemeSelectorScreen> self(this);
  if (self) {
    const auto& texts = shellTexts();
    SnackBar bar;
    bar.text = AppLocalizations::current().shellThemeApplied(name);
    bar.durationMs = 2000;
    bar.actionLabel = texts.restart;
    bar.action = []() {
      if (session().appRootRefresh) session().appRootRefresh();
    };
    showSnackBarIfPossible(this, bar);
  }
  // The rebuild may replace this page's palette: run it after the handler returns.
  QTimer::singleShot(0, []() {
    if (session().appRootRefresh) session().appRootRefresh();
  });
}

}  // namespace corvelle::app
