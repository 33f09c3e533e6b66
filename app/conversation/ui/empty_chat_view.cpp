/*
 * Turns the session state, the theme and the localised texts into widgets. refresh() builds the
 * content: it packs what it depends on into one key string and returns early when the key has not
 * changed, otherwise it empties the content layout and builds it again. Clicks on the chips and
 * the back button write the chosen category into the session and come back through refresh(), so
 * the picker's step lives in the session and not in this view. The banner has a life of its own:
 * renewBanner() makes it from one factory shared by all views, when the view is shown and when
 * refresh() finds a model loading or no banner.
 */
#include "conversation/ui/empty_chat_view.h"

#include "chat_session/session_state.h"
#include "conversation/suggestions.h"
#include "conversation/ui/conversation_icons.h"
#include "l10n/gen/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The secondary text colour: the text faded by alpha fell below a readable contrast.
QString muted(const QColor& c) { return c.name(QColor::HexArgb); }

// Returned by reference so that the setter can assign to it. A static inside the function is built
// on first use, so a factory can be set before the first view exists.
std::function<QWidget*(QWidget*)>& bannerFactory() {
  static std::function<QWidget*(QWidget*)> factory;
  return factory;
}

}  // namespace

// Content and banner sit in separate layouts, so clearContent() can drain the one without touching
// the other. The equal stretches above and below keep both in the middle of the height. No content
// is built here; that waits for the first refresh().
EmptyChatView::EmptyChatView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("emptyChatView"));
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  _content = new QVBoxLayout;
  _content->setSpacing(0);
  outer->addLayout(_content);
  _bannerSlot = new QVBoxLayout;
  _bannerSlot->setContentsMargins(0, 16, 0, 0);
  outer->addLayout(_bannerSlot);
  outer->addStretch(1);
}

// Replaces the factory for every view at once. A banner already on screen stays until its view
// renews it.
void EmptyChatView::setDiscoveryBannerFactory(std::function<QWidget*(QWidget*)> factory) {
  bannerFactory() = std::move(factory);
}

// A spontaneous show comes from the window system, for instance when a minimised window is
// restored. The chat has not been opened anew then, so the banner is kept.
void EmptyChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) renewBanner();
}

void EmptyChatView::renewBanner() {
  // A new panel for each empty chat shown: it reads what was tried from the store again.
  if (_banner) {
    // Hidden first, because deleteLater() leaves the widget alive, and drawn, until control is
    // back in the event loop.
    _banner->hide();
    _banner->deleteLater();
    _banner = nullptr;
  }
  // Checked after the old banner is gone, so a model that starts loading takes the banner away and
  // puts none in its place. A view that is not visible waits for showEvent() to make one.
  if (!bannerFactory() || session().modelLoading || !isVisible()) return;
  _banner = bannerFactory()(this);
  if (_banner) _bannerSlot->addWidget(_banner, 0, Qt::AlignHCenter);
}

void EmptyChatView::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  refresh();
}

// The greeting is part of the key in refresh(), so a language with another greeting leads to a
// rebuild.
void EmptyChatView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void EmptyChatView::clearContent() {
  // Goes down into nested layouts, as each chip row is a layout inside _content. takeAt() hands
  // over the item, and deleting the item does not delete its widget, so both are dealt with.
  // Widgets go through deleteLater() because the chip or button being removed may be the one whose
  // click handler is still running.
  std::function<void(QLayout*)> drain = [&](QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
      if (auto* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      if (auto* l = item->layout()) drain(l);
      delete item;
    }
  };
  drain(_content);
}

void EmptyChatView::refresh() {
  auto& s = session();
  const auto& l = AppLocalizations::current();
  // The unit separator between the parts keeps neighbouring values from running together. With
  // model "m", no display name and the category "learn", the key starts with the parts 0, m, - and
  // learn. A new input of the content below must be added here, or a change in it would not
  // rebuild the view.
  const QString shown = QStringList{s.modelLoading ? QStringLiteral("1") : QStringLiteral("0"),
                                    s.currentModelName.value_or(QStringLiteral("-")),
                                    s.currentModelDisplayName.value_or(QStringLiteral("-")),
                                    s.selectedSuggestionCategory.value_or(QStringLiteral("-")),
                                    l.chatHomeGreeting(),
                                    _theme.primary.name(),
                                    _theme.surface.name()}
                            .join(QChar(0x1F));
  if (shown == _shown) return;
  _shown = shown;
  clearContent();

  // The loading notice stands alone; the panel comes (back) once the model is ready.
  if (s.modelLoading || !_banner) renewBanner();
  if (s.modelLoading) {
    auto* spinner = new QProgressBar(this);
    spinner->setObjectName(QStringLiteral("modelLoadingSpinner"));
    // An empty range makes the bar show a busy animation, as there is no progress to measure.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 4);
    auto* label = new QLabel(
        modelLoadingText(s.currentModelDisplayName.value_or(QString()), s.currentModelName.value_or(QString())), this);
    label->setObjectName(QStringLiteral("modelLoadingText"));
    label->setStyleSheet(QStringLiteral("color:%1;font-size:14pt;").arg(muted(_theme.onSurfaceVariant)));
    _content->addWidget(spinner, 0, Qt::AlignHCenter);
    _content->addSpacing(16);
    _content->addWidget(label, 0, Qt::AlignHCenter);
    return;
  }

  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("emptyChatLogo"));
  logo->setFixedSize(56, 56);
  if (!_theme.logo.isNull()) logo->setPixmap(_theme.logo.scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  _content->addWidget(logo, 0, Qt::AlignHCenter);
  // Without a model there is nothing to send a prompt to, so the logo stands alone.
  if (!s.currentModelName) return;
  _content->addSpacing(16);

  // lighter() with a factor under 100 darkens: 80 dims the outline in the dark theme, while 170
  // pales it in the light one. The prompt cards use the same rule for their border.
  const QString chipStyle =
      QStringLiteral(
          "QToolButton{background:%1;color:%2;border:1px solid %3;border-radius:16px;padding:6px 12px;}"
          "QToolButton:hover{background:%4;}")
          .arg(_theme.surface.name(), _theme.onSurface.name(), _theme.outline.lighter(_theme.dark ? 80 : 170).name(),
               _theme.surfaceContainerHigh.name());
  // Stays null when no category is chosen or the lookup gives null for the stored id; both lead to
  // the category step.
  const auto* selected = s.selectedSuggestionCategory ? suggestionCategoryById(*s.selectedSuggestionCategory) : nullptr;
  auto iconFor = [](const QString& id) {
    if (id == QLatin1String("learn")) return ConversationIcon::Think;
    if (id == QLatin1String("write")) return ConversationIcon::Edit;
    if (id == QLatin1String("code")) return ConversationIcon::Document;
    return ConversationIcon::Insights;
  };

  if (!selected) {
    auto* greeting = new QLabel(l.chatHomeGreeting(), this);
    greeting->setObjectName(QStringLiteral("chatHomeGreeting"));
    greeting->setStyleSheet(QStringLiteral("color:%1;font-size:14pt;").arg(muted(_theme.onSurfaceVariant)));
    _content->addWidget(greeting, 0, Qt::AlignHCenter);
    _content->addSpacing(12);
    // Two rows of two keep the chips centred at any width the column has.
    for (int rowStart = 0; rowStart < suggestionCategories().size(); rowStart += 2) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addStretch();
      // The upper bound is capped for an odd number of categories: with five, the row that starts
      // at 4 ends at 5 and holds one chip.
      for (int i = rowStart; i < std::min<int>(rowStart + 2, suggestionCategories().size()); ++i) {
        const auto& category = suggestionCategories().at(i);
        auto* chip = new QToolButton(this);
        chip->setObjectName(QStringLiteral("suggestionChip_") + category.id);
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setIcon(conversationIcon(iconFor(category.id), _theme.primary, 18));
        chip->setText(localizedSuggestionLabel(category));
        chip->setStyleSheet(chipStyle);
        chip->setCursor(Qt::PointingHandCursor);
        const QString id = category.id;
        // The session is written first, as both calls after it read the new state. If
        // rebuildScreen() has already refreshed this view, the second refresh finds the same key
        // and returns.
        connect(chip, &QToolButton::clicked, this, [this, id]() {
          session().selectedSuggestionCategory = id;
          if (rebuildScreen) rebuildScreen();
          refresh();
        });
        row->addWidget(chip);
      }
      row->addStretch();
      _content->addLayout(row);
      _content->addSpacing(10);
    }
    return;
  }

  // Second step: the chosen category becomes a button that leads back to the list, with its
  // prompts below.
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("suggestionBack"));
  back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  back->setIcon(conversationIcon(ConversationIcon::Back, _theme.primary, 18));
  back->setText(localizedSuggestionLabel(*selected));
  back->setStyleSheet(chipStyle);
  connect(back, &QToolButton::clicked, this, [this]() {
    session().selectedSuggestionCategory.reset();
    if (rebuildScreen) rebuildScreen();
    refresh();
  });
  _content->addWidget(back, 0, Qt::AlignHCenter);
  _content->addSpacing(12);
  const auto prompts = localizedSuggestionPrompts(*selected);
  for (int i = 0; i < prompts.size(); ++i) {
    auto* card = new QPushButton(this);
    card->setObjectName(QStringLiteral("suggestionPrompt_%1").arg(i));
    card->setCursor(Qt::PointingHandCursor);
    card->setMaximumWidth(280);
    card->setMinimumWidth(240);
    // A push button does not wrap its own text, so the prompt is a label laid over the button.
    auto* text = new QLabel(prompts.at(i), card);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    // Lets the click through to the card; otherwise the label would take it.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    text->setStyleSheet(QStringLiteral("font-size:13pt;color:%1;background:transparent;").arg(_theme.onSurface.name()));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->addWidget(text);
    // The button's own size hint does not count the label, so the height is set by hand. 256 is
    // the maximum width of 280 less the side margins of 12 each, and 20 is the top and bottom
    // margins of 10: a text 48 high gives a card of at least 68.
    card->setMinimumHeight(text->heightForWidth(256) + 20);
    card->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:1px solid %2;border-radius:12px;}"
                                       "QPushButton:hover{background:%3;}")
                            .arg(_theme.surface.name(), _theme.outline.lighter(_theme.dark ? 80 : 170).name(),
                                 _theme.surfaceContainerHigh.name()));
    const QString prompt = prompts.at(i);
    // The category is reset before the prompt goes out, so the next empty chat starts at the
    // category list again.
    connect(card, &QPushButton::clicked, this, [this, prompt]() {
      session().selectedSuggestionCategory.reset();
      if (onPrompt) onPrompt(prompt);
    });
    _content->addWidget(card, 0, Qt::AlignHCenter);
    _content->addSpacing(8);
  }
}

}  // namespace corvelle::app
