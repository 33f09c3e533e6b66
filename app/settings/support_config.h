#pragma once

#include <QString>
#include <QUrl>

namespace corvelle::app {

// Where the maker is reached: the web site, the support address and the endpoint that takes
// issue reports. They are configuration values (the preferences "support.website_url",
// "support.email" and "support.contact_endpoint"); unset, the rows that use them are hidden.
// Only http and https addresses and a plain mail address are taken; the report endpoint only
// over HTTPS, or plain HTTP on this machine.
struct SupportConfig {
  QUrl website;
  QString supportEmail;
  QUrl contactEndpoint;
};

SupportConfig supportConfig();

}  // namespace corvelle::app
