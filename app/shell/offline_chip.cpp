/*
 * Ties a widget's visibility to the connection state and refreshes its look when the theme or the
 * language changes. The constructor subscribes to both signals first and then reads the current
 * state once, because a connection brings nothing that was emitted before it. Texts, colours and
 * icon are set in one method that can run again at any time.
 */
#include "shell/offline_chip.h"

#include "app_services/offline_manager.h"
#include "shell/shell_icons.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace corvelle::app {

OfflineChip::OfflineChip(QWidget* parent) : QWidget(parent), _icon(new QLabel(this)), _text(new QLabel(this)) {
  setObjectName(QStringLiteral("offlineChip"));
  // A plain QWidget subclass does not paint its style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 2, 10, 2);
  row->setSpacing(4);
  _text->setObjectName(QStringLiteral("offlineChipText"));
  _text->setProperty("textStyle", QStringLiteral("bodySmall"));
  row->addWidget(_icon);
  row->addWidget(_text);
  auto& manager = OfflineManager::instance();
  // The subscription ends with the chip: the connection's context is the chip itself.
  connect(&manager, &OfflineManager::connectivityChanged, this, [this](bool online) { setOffline(!online); });
  connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, &OfflineChip::restyle);
  restyle();
  setOffline(!manager.isOnline());
}

void OfflineChip::setOffline(bool offline) {
  _offline = offline;
  setVisible(offline);
}

void OfflineChip::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Theme changes come by signal; a new language comes only as this event.
  if (event->type() == QEvent::LanguageChange) restyle();
}

void OfflineChip::restyle() {
  const auto& s = AppTheme::current().scheme;
  const auto& texts = shellTexts();
  _text->setText(texts.offline);
  setToolTip(texts.offlineTooltip);
  // The colour is baked into the pixmap, so the style sheet alone could not recolour it.
  _icon->setPixmap(shellPixmap(ShellIcon::CloudOff, QColor::fromRgba(s.onErrorContainer), 14, devicePixelRatioF()));
  setStyleSheet(QStringLiteral("#offlineChip{background:%1;border-radius:10px;}#offlineChipText{color:%2;}")
                    .arg(cssColor(s.errorContainer), cssColor(s.onErrorContainer)));
}

}  // namespace corvelle::app
