#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::app {

// The programs a stdio server may be started with.
const QStringList& mcpAllowedCommands();

// Finds the program a stdio server's command would start and checks that it is one of the
// allowed programs as installed on the search path (a file of the same name elsewhere does
// not pass). Returns the absolute path to start. Throws MCPConfigurationException.
QString resolveStdioCommand(const QString& command);

// Checks a remote server's address: "http://" is put before a bare host (with a port or a
// path); other schemes, an empty text, a missing host or one ending in "." are refused
// with MCPConfigurationException. Returns the address to connect to.
QString validateServerUrl(const QString& url, const QString& serverName);

// A server address as it may be shown or logged: without its query, fragment and user
// part, where tokens travel.
QString mcpShownUrl(const QString& url);

}  // namespace corvelle::app
