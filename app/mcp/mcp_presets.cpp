/*
 * Builds the two fixed lists of ready-made MCP servers and puts the chosen folder into the one
 * that works on a folder. Entries go through preset(), with npx() and uvx() shaping the arguments
 * for the two launchers. Each list is a function-local static, built on the first call and then
 * shared by reference, so callers take a copy before changing an entry. For a chosen entry,
 * needsFolder() is asked first, and withFolder() then returns the copy that can be started.
 */
#include "mcp/mcp_presets.h"

namespace corvelle::app {

namespace {

// Serves both as the argument in the filesystem preset and as the mark that needsFolder() and
// withFolder() look for, so the three must keep using this one constant.
const QString kFolderPlaceholder = QStringLiteral(".");
// Both bases end in a slash, so an entry appends just its directory name.
const QString kDocs = QStringLiteral("https://github.com/modelcontextprotocol/servers/tree/main/src/");
const QString kArchivedDocs = QStringLiteral("https://github.com/modelcontextprotocol/servers-archived/tree/main/src/");

// Fills in a stdio configuration. Fields not set here keep the struct's defaults: enabled is true,
// and env, url and headers are empty. The texts are decoded as UTF-8 because the icons are emoji,
// which a Latin-1 conversion would garble.
MCPServerConfig preset(const char* id, const char* name, const char* description, const char* command,
                       QStringList arguments, QStringList requiredKeys, const char* icon, const char* category,
                       std::optional<QString> docs) {
  MCPServerConfig c;
  // Configurations compare by id alone, so an id must not occur twice across the two lists.
  c.id = QString::fromUtf8(id);
  c.name = QString::fromUtf8(name);
  c.description = QString::fromUtf8(description);
  c.transportType = MCPTransportType::stdio;
  c.command = QString::fromUtf8(command);
  c.arguments = std::move(arguments);
  c.requiredEnvKeys = std::move(requiredKeys);
  c.iconEmoji = QString::fromUtf8(icon);
  c.category = QString::fromUtf8(category);
  c.isPreset = true;
  c.docsUrl = std::move(docs);
  return c;
}

// "npx -y name@version". Servers that are published only as Python packages run through
// uvx, pinned the same way.
QStringList npx(const char* packageAtVersion) { return {QStringLiteral("-y"), QString::fromUtf8(packageAtVersion)}; }
QStringList uvx(const char* packageAtVersion) { return {QString::fromUtf8(packageAtVersion)}; }

}  // namespace

// The names in requiredKeys drive missingEnvKeys(): Slack lists two, so with only SLACK_BOT_TOKEN
// filled in, SLACK_TEAM_ID is still reported. Being in this list does not by itself mean a key is
// missing, since Puppeteer and Linear name none and count as fully configured at once. Linear
// spells out its arguments because npx() takes a package and nothing after it.
const QList<MCPServerConfig>& MCPPresets::requiresApiKey() {
  static const QList<MCPServerConfig> list = {
      preset("brave-search", "Brave Search", "Privacy-focused web search", "npx",
             npx("@modelcontextprotocol/server-brave-search@0.6.2"), {QStringLiteral("BRAVE_API_KEY")}, "🔍", "search",
             kArchivedDocs + QStringLiteral("brave-search")),
      preset("github", "GitHub", "Manage repositories, issues, and PRs", "npx",
             npx("@modelcontextprotocol/server-github@2025.4.8"), {QStringLiteral("GITHUB_PERSONAL_ACCESS_TOKEN")}, "🐙",
             "development", kArchivedDocs + QStringLiteral("github")),
      preset("google-drive", "Google Drive", "Access Google Drive files and folders", "npx",
             npx("@modelcontextprotocol/server-gdrive@2025.1.14"), {QStringLiteral("GDRIVE_CREDENTIALS_PATH")}, "📄",
             "filesystem", kArchivedDocs + QStringLiteral("gdrive")),
      preset("slack", "Slack", "Send messages and manage channels", "npx",
             npx("@modelcontextprotocol/server-slack@2025.4.25"),
             {QStringLiteral("SLACK_BOT_TOKEN"), QStringLiteral("SLACK_TEAM_ID")}, "💬", "communication",
             kArchivedDocs + QStringLiteral("slack")),
      preset("postgres", "PostgreSQL", "Query PostgreSQL databases", "npx",
             npx("@modelcontextprotocol/server-postgres@0.6.2"), {QStringLiteral("POSTGRES_CONNECTION_STRING")}, "🐘",
             "database", kArchivedDocs + QStringLiteral("postgres")),
      preset("puppeteer", "Puppeteer", "Browser automation and web scraping", "npx",
             npx("@modelcontextprotocol/server-puppeteer@2025.5.12"), {}, "🎭", "automation",
             kArchivedDocs + QStringLiteral("puppeteer")),
      preset("sentry", "Sentry", "Access Sentry error tracking data", "uvx", uvx("mcp-server-sentry@2025.1.14"),
             {QStringLiteral("SENTRY_AUTH_TOKEN"), QStringLiteral("SENTRY_ORG")}, "🐛", "development",
             kArchivedDocs + QStringLiteral("sentry")),
      preset("supabase", "Supabase", "Database, auth, storage, and edge functions", "npx",
             npx("@supabase/mcp-server-supabase@0.13.0"), {QStringLiteral("SUPABASE_ACCESS_TOKEN")}, "⚡", "database",
             QStringLiteral("https://github.com/supabase-community/supabase-mcp")),
      preset("notion", "Notion", "Read and manage Notion pages and databases", "npx",
             npx("@notionhq/notion-mcp-server@2.5.2"), {QStringLiteral("NOTION_TOKEN")}, "📝", "productivity",
             QStringLiteral("https://github.com/makenotion/notion-mcp-server")),
      preset("exa", "Exa Search", "AI-powered web search engine", "npx", npx("exa-mcp-server@3.4.1"),
             {QStringLiteral("EXA_API_KEY")}, "🔎", "search",
             QStringLiteral("https://github.com/exa-labs/exa-mcp-server")),
      preset("linear", "Linear", "Project and issue tracking for teams", "npx",
             {QStringLiteral("-y"), QStringLiteral("mcp-remote@0.15.1"), QStringLiteral("https://mcp.linear.app/mcp")},
             {}, "📊", "productivity", QStringLiteral("https://linear.app/docs/mcp")),
      preset("todoist", "Todoist", "Task management and to-do lists", "npx", npx("todoist-mcp@1.3.4"),
             {QStringLiteral("API_KEY")}, "✅", "productivity",
             QStringLiteral("https://github.com/abhiz123/todoist-mcp-server")),
  };
  return list;
}

// No entry here names a required key, so isFullyConfigured() is true for each from the start. That
// does not cover the folder of the filesystem entry, which needsFolder() has to report separately.
const QList<MCPServerConfig>& MCPPresets::noConfigRequired() {
  static const QList<MCPServerConfig> list = {
      preset("filesystem", "Filesystem", "Read and write local files securely", "npx",
             {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-filesystem@2026.8.31"),
              kFolderPlaceholder},
             {}, "📁", "filesystem", kDocs + QStringLiteral("filesystem")),
      preset("memory", "Memory", "Persistent memory with knowledge graphs", "npx",
             npx("@modelcontextprotocol/server-memory@2026.8.31"), {}, "🧠", "utility",
             kDocs + QStringLiteral("memory")),
      preset("fetch", "Web Fetch", "Fetch and convert web pages to text", "uvx", uvx("mcp-server-fetch@2026.10.24"), {},
             "🌐", "search", kDocs + QStringLiteral("fetch")),
      preset("sqlite", "SQLite", "Query local SQLite databases", "uvx", uvx("mcp-server-sqlite@2025.4.25"), {},
             "🗄️", "database", kArchivedDocs + QStringLiteral("sqlite")),
      preset("git", "Git", "Git repository operations", "uvx", uvx("mcp-server-git@2026.10.19"), {}, "📦", "development",
             kDocs + QStringLiteral("git")),
      preset("time", "Time", "Get current time in various timezones", "uvx", uvx("mcp-server-time@2026.10.19"), {}, "🕐",
             "utility", std::nullopt),
      preset("sequential-thinking", "Sequential Thinking", "Dynamic problem-solving through thought sequences", "npx",
             npx("@modelcontextprotocol/server-sequential-thinking@2026.8.31"), {}, "🤔", "utility", std::nullopt),
  };
  return list;
}

// The placeholder test makes the answer turn false once withFolder() has put a real path in. The
// preset flag and the id keep a server the person typed in, which may use "." on purpose, from
// being asked about. The arguments are tested for presence before they are read, as reading an
// empty optional is undefined.
bool MCPPresets::needsFolder(const MCPServerConfig& config) {
  return config.isPreset && config.id == QLatin1String("filesystem") && config.arguments &&
         config.arguments->contains(kFolderPlaceholder);
}

// Works on a copy, so an entry of the shared lists stays a template for the next use. It does not
// check which server it was given, so call it only after needsFolder() said true. With
// "/srv/notes", the arguments "-y", package, "." become "-y", package, "/srv/notes".
MCPServerConfig MCPPresets::withFolder(const MCPServerConfig& config, const QString& folder) {
  MCPServerConfig c = config;
  if (c.arguments) {
    for (auto& a : *c.arguments) {
      // The whole argument must match: "./data" or a version with dots in it stays as it is.
      if (a == kFolderPlaceholder) a = folder;
    }
  }
  return c;
}

}  // namespace corvelle::app
