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

CrisisResourceBanner::CrisisResourceBanner(std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), _onDismiss(std::move(onDismiss)) {
  setObjectName(QStringLiteral("crisisResourceBanner"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#crisisResourceBanner{background:palette(alternate-base);}"));
  auto* row = new QHBoxLayout(this);
  auto* icon = new QLabel(QStringLiteral("\u2661"), this);
  icon->setStyleSheet(QStringLiteral("font-size:20px;"));
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout();
  auto* title = new QLabel(QStringLiteral("Support is available"), this);
  title->setObjectName(QStringLiteral("crisisTitle"));
  title->setStyleSheet(QStringLiteral("font-weight:600;"));
  auto* text =
      new QLabel(QStringLiteral("If things feel heavy, talking to someone can help. You can reach a trained volunteer "
                                "any time, wherever you are. If you are in immediate danger, call your local "
                                "emergency number."),
                 this);
  text->setObjectName(QStringLiteral("crisisText"));
  text->setWordWrap(true);
  auto* link = new QPushButton(QStringLiteral("Find a helpline"), this);
  link->setObjectName(QStringLiteral("crisisFindHelpline"));
  link->setFlat(true);
  connect(link, &QPushButton::clicked, this, []() { QDesktopServices::openUrl(helplineUrl()); });
  column->addWidget(title);
  column->addWidget(text);
  column->addWidget(link, 0, Qt::AlignLeft);
  row->addLayout(column, 1);

  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("crisisDismiss"));
  close->setText(QStringLiteral("\u2715"));
  close->setToolTip(QStringLiteral("Dismiss"));
  connect(close, &QToolButton::clicked, this, [this]() {
    if (_onDismiss) _onDismiss();
  });
  row->addWidget(close, 0, Qt::AlignTop);
}

}  // namespace corvelle::app
