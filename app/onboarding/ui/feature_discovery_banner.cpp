/*
 * Draws a row of cards from three things: the ids marked tried, the dismissed flag and the actions
 * passed in by the owner. The constructor loads the stored flags once; after that the members
 * decide what shows. A tap or a close writes the store, then the matching member, then calls
 * rebuild(), which discards the contents and lays them out again from shownCards(). Once no card
 * is left, rebuild() hides the panel instead of filling it.
 */
#include "onboarding/ui/feature_discovery_banner.h"

#include "conversation/ui/conversation_icons.h"
#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The palette carries the theme's primary as Highlight and its tertiary as LinkVisited; the
// theme has no separate secondary, so a quieter primary stands in for it.
QColor bannerAccent(const QString& id, const QPalette& palette) {
  // Each card gets its own accent, so neighbours stay distinct even when the palette's link colour
  // equals the primary: then a darker primary is used, with its brightness divided by 1.2 (240
  // becomes 200).
  const QColor primary = palette.color(QPalette::Highlight);
  if (id == QLatin1String("kb")) return primary;
  if (id == QLatin1String("agent")) {
    const QColor tertiary = palette.color(QPalette::LinkVisited);
    return tertiary.isValid() && tertiary != primary ? tertiary : primary.darker(120);
  }
  // Halving the saturation keeps hue and brightness, so a saturation of 200 becomes 100.
  QColor secondary = primary.toHsv();
  secondary.setHsv(secondary.hsvHue(), secondary.hsvSaturation() / 2, secondary.value());
  return secondary;
}

QString bannerLabel(const QString& id) {
  const auto& l = AppLocalizations::current();
  if (id == QLatin1String("kb")) return l.onboardingToursDiscoverKb();
  if (id == QLatin1String("agent")) return l.onboardingToursDiscoverAgent();
  return l.onboardingToursDiscoverVoice();
}

// As in the other lookups by id, the last return takes everything that is not "kb" or "agent"; a
// fourth feature needs a branch of its own in each of them.
ConversationIcon bannerIcon(const QString& id) {
  if (id == QLatin1String("kb")) return ConversationIcon::Document;
  if (id == QLatin1String("agent")) return ConversationIcon::Insights;
  return ConversationIcon::Mic;
}

}  // namespace

// The ids also form the stored keys, the cards' object names and the analytics value, so renaming
// one makes a tried card come back.
const QStringList& FeatureDiscoveryBanner::featureIds() {
  static const QStringList ids{QStringLiteral("kb"), QStringLiteral("agent"), QStringLiteral("voice")};
  return ids;
}

QString FeatureDiscoveryBanner::triedKey(const QString& id) { return QStringLiteral("feature_tried_") + id; }
QString FeatureDiscoveryBanner::dismissedKey() { return QStringLiteral("feature_discovery_dismissed"); }

FeatureDiscoveryBanner::FeatureDiscoveryBanner(platform::Preferences* prefs, Actions actions, QWidget* parent)
    : QFrame(parent), _prefs(prefs), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("featureDiscoveryBanner"));
  // Read once: each new empty chat makes a new panel, which reads the store again.
  if (_prefs) {
    _dismissed = _prefs->getBool(dismissedKey(), false);
    for (const QString& id : featureIds())
      if (_prefs->getBool(triedKey(id), false)) _tried.insert(id);
  }
  // rebuild() casts layout() to this type without a check, so the column has to exist before the
  // first call.
  new QVBoxLayout(this);
  rebuild();
}

// Returns a copy, which may be an empty function; shownCards() and tapCard() both take empty as
// "this feature has no card".
std::function<void()> FeatureDiscoveryBanner::actionFor(const QString& id) const {
  if (id == QLatin1String("kb")) return _actions.tryKnowledgeBases;
  if (id == QLatin1String("agent")) return _actions.tryAgentTasks;
  return _actions.tryVoiceMode;
}

QStringList FeatureDiscoveryBanner::shownCards() const {
  QStringList ids;
  if (_dismissed) return ids;
  // Walks the fixed id list and not the set, which has no order. With "agent" tried and all three
  // actions given, the result is "kb", "voice".
  for (const QString& id : featureIds())
    if (!_tried.contains(id) && actionFor(id)) ids << id;
  return ids;
}

bool FeatureDiscoveryBanner::visibleNow() const { return !shownCards().isEmpty(); }

void FeatureDiscoveryBanner::tapCard(const QString& id) {
  const auto action = actionFor(id);
  // Repeats the conditions of shownCards(), so a call for a card that is no longer shown neither
  // logs nor runs anything.
  if (!action || _tried.contains(id) || _dismissed) return;
  if (_prefs) _prefs->setBool(triedKey(id), true);
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("feature_discovery_tap"),
                                                AnalyticsParams{{"feature", id.toStdString()}});
  _tried.insert(id);
  rebuild();
  // Runs last and from a local copy: no member is touched afterwards, so the action may open
  // another page or take this panel down.
  action();
}

void FeatureDiscoveryBanner::dismiss() {
  if (_prefs) _prefs->setBool(dismissedKey(), true);
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("feature_discovery_dismissed"));
  // The flag hides every card at once, whatever the tried set holds; without a store it lasts as
  // long as this object.
  _dismissed = true;
  rebuild();
}

void FeatureDiscoveryBanner::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // The texts are set only while building, so a new language needs a full rebuild. The style sheet
  // set there sends style changes back to this handler, but not a language change, so it does not
  // loop.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void FeatureDiscoveryBanner::rebuild() {
  auto* column = static_cast<QVBoxLayout*>(layout());
  // takeAt() unhooks an item but leaves its widget a child of the panel, so widgets and items are
  // removed separately.
  while (auto* item = column->takeAt(0)) {
    if (auto* w = item->widget()) {
      // Deletion waits for the event loop because rebuild() can run inside the clicked signal of
      // the very button being removed. Hiding it now keeps the old widget from showing beside the
      // new ones.
      w->hide();
      w->deleteLater();
    }
    // The header and the card row are nested layouts, one level deep; their widgets belong to the
    // panel and would outlive the layout if they were not removed here.
    if (auto* l = item->layout()) {
      while (auto* inner = l->takeAt(0)) {
        if (auto* w = inner->widget()) {
          w->hide();
          w->deleteLater();
        }
        delete inner;
      }
    }
    delete item;
  }
  const QStringList cards = shownCards();
  setVisible(!cards.isEmpty());
  if (cards.isEmpty()) return;
  // Logged once per panel object, and only if it had a card to show; rebuilds after a tap or a
  // language change do not count again.
  if (!_shownLogged) {
    _shownLogged = true;
    FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("feature_discovery_shown"));
  }
  const auto& l = AppLocalizations::current();
  const QPalette pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  const QColor surface = pal.color(QPalette::Window);
  const QColor text = pal.color(QPalette::WindowText);
  QColor tint = primary;
  // Alpha runs to 255, so the fill is about 9% opaque and the edge below, at 60, about 24%. The
  // colours are written with HexArgb because the plain name() drops the alpha.
  tint.setAlpha(22);
  QColor edge = primary;
  edge.setAlpha(60);
  // Bound to the object name given in the constructor, so the labels and buttons inside do not
  // take on the border.
  setStyleSheet(QStringLiteral("#featureDiscoveryBanner{background:%1;border:1px solid %2;border-radius:16px;}")
                    .arg(tint.name(QColor::HexArgb), edge.name(QColor::HexArgb)));
  setMaximumWidth(420);
  column->setContentsMargins(12, 8, 12, 12);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  auto* sparkle = new QLabel(this);
  sparkle->setPixmap(conversationPixmap(ConversationIcon::Insights, primary, 16, devicePixelRatioF()));
  header->addWidget(sparkle);
  auto* title = new QLabel(l.onboardingToursDiscover(), this);
  title->setObjectName(QStringLiteral("discoverTitle"));
  title->setStyleSheet(QStringLiteral("color:%1;font-weight:600;").arg(primary.name()));
  header->addWidget(title);
  header->addStretch(1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("discoverDismiss"));
  close->setIcon(conversationIcon(ConversationIcon::Close, text, 16));
  close->setToolTip(l.onboardingToursDiscoverDismiss());
  close->setAccessibleName(l.onboardingToursDiscoverDismiss());
  close->setAutoRaise(true);
  connect(close, &QToolButton::clicked, this, [this]() { dismiss(); });
  header->addWidget(close);
  column->addLayout(header);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  for (const QString& id : cards) {
    const QColor accent = bannerAccent(id, pal);
    auto* card = new QToolButton(this);
    card->setObjectName(QStringLiteral("discoverCard_") + id);
    card->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    card->setIcon(conversationIcon(bannerIcon(id), accent, 24));
    card->setIconSize(QSize(24, 24));
    card->setText(bannerLabel(id));
    // The visible label may hold line breaks to fit the narrow card; a screen reader gets it as
    // one line. The replacement works on a fresh copy.
    card->setAccessibleName(bannerLabel(id).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(QStringLiteral("QToolButton{background:%1;color:%2;border:none;border-radius:12px;"
                                       "padding:8px 4px;}QToolButton:hover{background:%3;}")
                            .arg(surface.name(), text.name(), surface.darker(106).name()));
    // The id is captured by value, since the list it comes from ends with this call.
    connect(card, &QToolButton::clicked, this, [this, id]() { tapCard(id); });
    // Equal stretch shares the width: three cards in 420 pixels, less 24 of margins and 16 of
    // gaps, get about 126 each.
    row->addWidget(card, 1);
  }
  column->addLayout(row);
}

}  // namespace corvelle::app
