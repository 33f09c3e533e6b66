/*
 * Builds a one-row banner of icon, text column and close button, with all wording passed in by the
 * caller. The link opens helplineUrl() through the desktop's URL handler, while closing is handed
 * to the caller's callback.
 */
#include "app_services/ui/crisis_resource_banner.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

QUrl helplineUrl() {
  static const QUrl url(QStringLiteral("https://findahelpline.com"));
  return url;
}

CrisisResourceBanner::CrisisResourceBanner(const CrisisBannerTexts& texts, std::function<void()> onDismiss,
                                           QWidget* parent)
    : QWidget(parent), _onDismiss(std::move(onDismiss)) {
  setObjectName(QStringLiteral("crisisResourceBanner"));
  // A plain QWidget subclass paints no style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  // The selector matches the object name set above, so the two must change together; it keeps the
  // background rule off the child widgets.
  setStyleSheet(QStringLiteral("#crisisResourceBanner{background:palette(alternate-base);}"));
  auto* row = new QHBoxLayout(this);
  auto* icon = new QLabel(QStringLiteral("\u2661"), this);
  icon->setStyleSheet(QStringLiteral("font-size:20px;"));
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout();
  auto* title = new QLabel(texts.title, this);
  title->setObjectName(QStringLiteral("crisisTitle"));
  title->setStyleSheet(QStringLiteral("font-weight:600;"));
  auto* text = new QLabel(texts.text, this);
  text->setObjectName(QStringLiteral("crisisText"));
  text->setWordWrap(true);
  auto* link = new QPushButton(texts.findHelpline, this);
  link->setObjectName(QStringLiteral("crisisFindHelpline"));
  link->setFlat(true);
  connect(link, &QPushButton::clicked, this, []() { QDesktopServices::openUrl(helplineUrl()); });
  column->addWidget(title);
  column->addWidget(text);
  column->addWidget(link, 0, Qt::AlignLeft);
  // Stretch 1 gives the column the spare width, so the wrapped text grows while the icon and close
  // button keep theirs.
  row->addLayout(column, 1);

  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("crisisDismiss"));
  close->setText(QStringLiteral("\u2715"));
  close->setToolTip(texts.dismiss);
  connect(close, &QToolButton::clicked, this, [this]() {
    // The banner does not hide itself; that is up to the callback, which may be empty.
    if (_onDismiss) _onDismiss();
  });
  row->addWidget(close, 0, Qt::AlignTop);
}

}  // namespace corvelle::app
