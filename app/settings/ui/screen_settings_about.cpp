#include "settings/ui/screen_settings_about.h"

#include "l10n/localization.h"
#include "platform/detach.h"
#include "settings/support_config.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_licenses.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QStyle>
#include <QVBoxLayout>

namespace corvelle::app {

namespace kit = screen_settings;

namespace {

std::function<QWidget*()>& issueReportPage() {
  static std::function<QWidget*()> page;
  return page;
}

QIcon standard(QStyle::StandardPixmap which) { return QApplication::style()->standardIcon(which); }

void push(QWidget* context, std::function<QWidget*()> page) {
  SurfaceBuilder builder = [page = std::move(page)](QDialog*) -> QWidget* { return page(); };
  platform::detach(Navigator::of(context).push(builder), "about page");
}

}  // namespace

void ScreenSettingsAbout::setIssueReportPage(std::function<QWidget*()> page) { issueReportPage() = std::move(page); }

ScreenSettingsAbout::ScreenSettingsAbout(QWidget* parent)
    : QWidget(parent),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().settingsTitleAbout())) {
  setObjectName(QStringLiteral("screenSettingsAbout"));
  const auto& l = AppLocalizations::current();
  const SupportConfig config = supportConfig();
  QWidget* body = _frame->showBody(1000);
  auto* column = static_cast<QVBoxLayout*>(body->layout());

  auto* version = kit::button(l.settingsVersion(QCoreApplication::applicationVersion()),
                              standard(QStyle::SP_MessageBoxInformation), {}, {}, body);
  version->setObjectName(QStringLiteral("aboutVersion"));
  column->addWidget(version);
  column->addWidget(kit::titleDivider(body, {this, {}, {}}));

  if (config.website.isValid()) {
    const QUrl site = config.website;
    auto* website = kit::button(
        l.settingsWebsite(), standard(QStyle::SP_DirHomeIcon), [site]() { QDesktopServices::openUrl(site); }, {}, body);
    website->setObjectName(QStringLiteral("aboutWebsite"));
    website->setToolTip(site.toDisplayString());
    column->addWidget(website);
  }
  if (config.contactEndpoint.isValid()) {
    auto* report = kit::button(
        l.settingsReportIssue(), standard(QStyle::SP_MessageBoxWarning),
        [this]() {
          push(this, issueReportPage() ? issueReportPage() : std::function<QWidget*()>([]() -> QWidget* {
                 return new ScreenHelpSupport();
               }));
        },
        {}, body);
    report->setObjectName(QStringLiteral("aboutReportIssue"));
    column->addWidget(report);
  }
  auto* licences = kit::button(
      l.settingsLicenses(), standard(QStyle::SP_FileDialogContentsView),
      [this]() { push(this, []() -> QWidget* { return new ScreenLicenses(); }); }, {}, body);
  licences->setObjectName(QStringLiteral("aboutLicenses"));
  column->addWidget(licences);
  column->addStretch(1);
}

ScreenSettingsAbout::~ScreenSettingsAbout() = default;

}  // namespace corvelle::app
