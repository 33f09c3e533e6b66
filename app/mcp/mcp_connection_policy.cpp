/*
 * Decides whether a configured server may be started or contacted, and turns the configured text
 * into the path or address to use. A stdio command passes a name check, a lookup and a comparison
 * with the programs on the search path; a remote address gets a scheme if it has none and must
 * then parse with a host. Each refusal is thrown as an MCPConfigurationException, and the messages
 * that quote an address use the shortened form from mcpShownUrl.
 */
#include "mcp/mcp_connection_policy.h"

#include "mcp/mcp_server_config.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace corvelle::app {

const QStringList& mcpAllowedCommands() {
  static const QStringList names = {QStringLiteral("npx"),     QStringLiteral("node"), QStringLiteral("python"),
                                    QStringLiteral("python3"), QStringLiteral("uvx"),  QStringLiteral("uv"),
                                    QStringLiteral("docker"),  QStringLiteral("deno"), QStringLiteral("bun")};
  return names;
}

namespace {

bool isExecutableFile(const QFileInfo& info) { return info.exists() && info.isFile() && info.isExecutable(); }

// Whether `canonical` is the file that `name` names in one of the search path's folders.
bool isInstalledProgram(const QString& name, const QString& canonical) {
  const QStringList dirs = qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
  for (const auto& dir : dirs) {
    const QFileInfo candidate(QDir(dir).filePath(name));
    // Both sides are canonical paths, so symbolic links are followed: if /usr/bin/python3 links to
    // /usr/bin/python3.12, the command and the folder's entry both resolve to the latter and
    // match.
    if (isExecutableFile(candidate) && candidate.canonicalFilePath() == canonical) return true;
  }
  return false;
}

}  // namespace

QString resolveStdioCommand(const QString& command) {
  // Keeps what follows the last slash or backslash, so "/usr/bin/node" gives "node". The list
  // holds bare names and is compared exactly, case included.
  QString base = command.mid(command.lastIndexOf(QLatin1Char('/')) + 1);
  base = base.mid(base.lastIndexOf(QLatin1Char('\\')) + 1);
  if (!mcpAllowedCommands().contains(base)) {
    throw MCPConfigurationException(QStringLiteral("Command \"%1\" is not in the allowed list: %2")
                                        .arg(base, mcpAllowedCommands().join(QStringLiteral(", "))));
  }
  // What runs is what gets checked: a bare name is looked up on the search path now and
  // started by its full path; a path must lead to that same installed program.
  QString path;
  if (command.contains(QLatin1Char('/'))) {
    path = QFileInfo(command).absoluteFilePath();
  } else if (command.contains(QLatin1Char('\\'))) {
    // The empty path leads to the "was not found" refusal below: a command with backslashes and no
    // slash is not looked up.
    path.clear();
  } else {
    path = QStandardPaths::findExecutable(base);
  }
  const QFileInfo info(path);
  if (path.isEmpty() || !isExecutableFile(info)) {
    throw MCPConfigurationException(QStringLiteral("Command \"%1\" was not found").arg(command));
  }
  if (!isInstalledProgram(base, info.canonicalFilePath())) {
    throw MCPConfigurationException(
        QStringLiteral("Command \"%1\" is not the installed %2 program on the search path").arg(command, base));
  }
  return path;
}

QString validateServerUrl(const QString& url, const QString& serverName) {
  QString trimmed = url.trimmed();
  if (trimmed.isEmpty())
    throw MCPConfigurationException(QStringLiteral("URL is empty for server \"%1\"").arg(serverName));
  if (!trimmed.startsWith(QLatin1String("http://")) && !trimmed.startsWith(QLatin1String("https://"))) {
    static const QRegularExpression hostPort(QStringLiteral("^[A-Za-z0-9_.\\-]+:\\d+"));
    static const QRegularExpression hostPath(QStringLiteral("^[A-Za-z0-9_.\\-]+(/|$)"));
    if (hostPort.match(trimmed).hasMatch() || hostPath.match(trimmed).hasMatch()) {
      trimmed.prepend(QStringLiteral("http://"));
    } else {
      throw MCPConfigurationException(
          QStringLiteral("Invalid URL for server \"%1\": %2. URL must start with http:// or https://")
              .arg(serverName, mcpShownUrl(url)));
    }
  }
  const QUrl parsed(trimmed, QUrl::StrictMode);
  if (parsed.isValid() && !parsed.host().isEmpty()) {
    if (parsed.host().endsWith(QLatin1Char('.'))) {
      throw MCPConfigurationException(
          QStringLiteral(
              "Invalid URL for server \"%1\": \"%2\". Host \"%3\" appears to be incomplete (ends with a dot).")
              .arg(serverName, mcpShownUrl(url), parsed.host()));
    }
    return trimmed;
  }
  throw MCPConfigurationException(
      QStringLiteral("Invalid URL for server \"%1\": %2. No valid host found.").arg(serverName, mcpShownUrl(url)));
}

QString mcpShownUrl(const QString& url) {
  // Cut by hand too: a text that does not parse as an address may still carry a query.
  QString text = url.trimmed();
  const qsizetype cut = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (cut >= 0) text.truncate(cut);
  const QUrl parsed(text);
  if (parsed.isValid() && !parsed.userInfo().isEmpty()) return parsed.adjusted(QUrl::RemoveUserInfo).toString();
  return text;
}

}  // namespace corvelle::app
