/*
 * Runs two lookups: a web search that reads hits out of an HTML results page, and an encyclopedia
 * lookup that reads one JSON summary. Both coroutines check their arguments, send one GET under a
 * shared time limit, sort out the HTTP status and build plain text. A lookup that finds nothing is
 * returned as text with hints, while failures leave as ToolError with a message worded for the
 * reader. The create functions at the end bind each coroutine to its name, description and
 * parameters.
 */
#include "tools/builtin/search_tool.h"

#include "app_services/html_document.h"
#include "tools/builtin/tool_args.h"
#include "tools/tool_http.h"

#include <QRegularExpression>
#include <QUrl>

namespace corvelle::app {

namespace {

// Used by both requests. The timeout messages below spell out "30 seconds" as fixed text, so
// change them together with this value.
constexpr std::chrono::seconds kSearchLimit{30};

// Everything but unreserved characters is escaped, so a "/" in a query stays inside its own path
// segment: "AC/DC" becomes "AC%2FDC". The result is plain ASCII, which makes fromLatin1 lossless.
QString encodeComponent(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// Goes by the wording alone: one of the four words is enough, in upper or lower case, so "Host not
// found" counts through "host".
bool looksLikeNetworkFailure(const QString& text) {
  const QString lower = text.toLower();
  return lower.contains(QStringLiteral("socket")) || lower.contains(QStringLiteral("network")) ||
         lower.contains(QStringLiteral("connection")) || lower.contains(QStringLiteral("host"));
}

// Each line brings its own leading newline, so the list can be appended straight after "Try:" and
// ends without a newline.
QString bullets(const QStringList& lines) {
  QString out;
  for (const QString& line : lines) out += QStringLiteral("\n• ") + line;
  return out;
}

// The argument checks stand outside the try block, so their messages reach the caller as written;
// a ToolError raised inside it passes through the catch at the end, which decides on the final
// wording.
QCoro::Task<QString> wikipedia(ToolArgs args) {
  // Read before the first co_await, while the body still runs inside the caller's own call, and
  // then handed to the request.
  auto cancel = ToolCancelToken::current();
  const QString query = tool_args::optionalString(args, "query").value_or(QString());
  if (query.trimmed().isEmpty())
    throw ToolError::argument(
        QStringLiteral("Wikipedia search query cannot be empty. Please provide a topic to look up."));
  const qint64 sentences = tool_args::optionalInt(args, "sentences").value_or(3);
  if (sentences < 1 || sentences > 10)
    throw ToolError::argument(
        QStringLiteral("Sentence count must be between 1 and 10. You requested %1 sentences.").arg(sentences));

  try {
    const QUrl url(
        toolEndpoint(QStringLiteral("tools.wikipedia_base_url"), QStringLiteral("https://en.wikipedia.org")) +
        QStringLiteral("/api/rest_v1/page/summary/") + encodeComponent(query));
    auto request = toolHttpRequest("GET", url, {{"User-Agent", kToolUserAgent}, {"Accept", "application/json"}}, {},
                                   kSearchLimit, cancel);
    const ToolHttpResponse response = co_await std::move(request);
    // A missing article is an answer rather than an error, so this must come before the general
    // status test, which would throw for 404.
    if (response.status == 404) {
      co_return QStringLiteral("No Wikipedia article found for \"%1\". Try:").arg(query) +
          bullets({QStringLiteral("Checking the spelling"), QStringLiteral("Using a more common or general term"),
                   QStringLiteral("Searching for related topics"),
                   QStringLiteral("The topic may not have a Wikipedia article yet")});
    }
    if (response.status != 200)
      throw ToolError::general(QStringLiteral("Wikipedia lookup failed with error %1. The service may be temporarily "
                                              "unavailable. Please try again later.")
                                   .arg(response.status));
    ToolArgs body;
    try {
      body = ToolArgs::parse(response.body.toStdString());
    } catch (const nlohmann::json::parse_error& e) {
      // The outer catch picks this up by its format kind and adds the "Failed to parse" wording. A
      // json exception let through here would pass that catch by, since it takes only ToolError.
      throw ToolError::format(QString::fromUtf8(e.what()));
    }
    if (!body.is_object()) throw ToolError::format(QStringLiteral("the summary is not a JSON object"));
    // A missing key and a value that is not a string both come back empty, so isEmpty is the only
    // test needed afterwards.
    const auto text = [&](const ToolArgs& obj, const char* key) -> QString {
      const auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    QString title = text(body, "title");
    const QString extract = text(body, "extract");
    QString page;
    if (const auto urls = body.find("content_urls"); urls != body.end() && urls->is_object())
      if (const auto desktop = urls->find("desktop"); desktop != urls->end() && desktop->is_object())
        page = text(*desktop, "page");
    if (extract.isEmpty())
      co_return QStringLiteral(
          "Wikipedia article \"%1\" exists but has no summary available. This may be a "
          "disambiguation page or stub article. Try searching for a more specific topic.")
          .arg(query);
    // Splits at white space that follows a full stop, exclamation mark or question mark. The
    // lookbehind leaves the mark with its sentence, and "3.5 million" stays whole because no space
    // follows the dot.
    static const QRegularExpression sentenceBreak(QStringLiteral("(?<=[.!?])\\s+"));
    const QStringList all = extract.split(sentenceBreak);
    // With sentences at 2, "One. Two! Three?" gives "One. Two!". mid takes what there is when the
    // text has fewer sentences, and the cast loses nothing after the 1 to 10 check.
    const QString summary = all.mid(0, static_cast<int>(sentences)).join(u' ');
    if (title.isEmpty()) title = query;
    QString out = QStringLiteral("Wikipedia: ") + title + QStringLiteral("\n\n") + summary;
    if (!page.isEmpty()) out += QStringLiteral("\n\n\nRead more: ") + page;
    co_return out;
  } catch (const ToolError& e) {
    if (e.kind() == ToolError::Kind::timeout)
      throw ToolError::general(
          QStringLiteral("Wikipedia lookup timed out after 30 seconds. Check your internet connection and try again."));
    if (e.kind() == ToolError::Kind::format)
      throw ToolError::general(
          QStringLiteral("Failed to parse Wikipedia response. The service may have returned unexpected data. Error: ") +
          e.message());
    if (e.kind() == ToolError::Kind::type) throw;
    // Text that already names Wikipedia goes up unchanged, which keeps a finished message from
    // being wrapped a second time.
    if (e.textForm().contains(QStringLiteral("Wikipedia"))) throw;
    if (looksLikeNetworkFailure(e.textForm()))
      throw ToolError::general(QStringLiteral(
          "Network error: Unable to connect to Wikipedia. Please check your internet connection and try again."));
    throw ToolError::general(QStringLiteral("Wikipedia lookup encountered an error: ") + e.textForm() +
                             QStringLiteral(". Please try again or try a different search term."));
  }
}

QCoro::Task<QString> webSearch(ToolArgs args) {
  auto cancel = ToolCancelToken::current();
  const QString query = tool_args::optionalString(args, "query").value_or(QString());
  if (query.trimmed().isEmpty())
    throw ToolError::argument(
        QStringLiteral("Search query cannot be empty. Please provide a specific search term or question."));
  const qint64 maxResults = tool_args::optionalInt(args, "max_results").value_or(5);
  if (maxResults < 1 || maxResults > 10)
    throw ToolError::argument(
        QStringLiteral("max_results must be between 1 and 10. You requested %1 results.").arg(maxResults));

  // Declared outside the try so that the status tests can stand after it: the catch covers only
  // the request, and the status messages below are not wrapped again.
  ToolHttpResponse response;
  try {
    QUrl url(toolEndpoint(QStringLiteral("tools.web_search_base_url"), QStringLiteral("https://html.duckduckgo.com")) +
             QStringLiteral("/html/"));
    // The query is encoded already and StrictMode takes it that way, so an escaped "%26" stays
    // part of the search text and does not start a new parameter.
    url.setQuery(QStringLiteral("q=") + encodeComponent(query), QUrl::StrictMode);
    auto request = toolHttpRequest("GET", url, {{"User-Agent", kToolUserAgent}}, {}, kSearchLimit, cancel);
    response = co_await std::move(request);
  } catch (const ToolError& e) {
    if (e.kind() == ToolError::Kind::timeout)
      throw ToolError::general(
          QStringLiteral("Search timed out after 30 seconds. This is usually caused by:") +
          bullets({QStringLiteral("Slow or unstable internet connection"), QStringLiteral("Network congestion"),
                   QStringLiteral("The search service being slow to respond")}) +
          QStringLiteral("\nPlease check your connection and try again."));
    if (looksLikeNetworkFailure(e.textForm()))
      throw ToolError::general(
          QStringLiteral("Network error during search: Unable to connect to the search service. "
                         "Please check your internet connection and try again."));
    throw ToolError::general(QStringLiteral("Search encountered an unexpected error: ") + e.textForm() +
                             QStringLiteral(". This may be temporary. Please try again or rephrase your query."));
  }
  if (response.status == 429)
    throw ToolError::general(
        QStringLiteral("Search rate limit exceeded. DuckDuckGo is temporarily blocking requests. "
                       "Please wait a few minutes and try again with a different query."));
  if (response.status == 403)
    throw ToolError::general(
        QStringLiteral("Search access denied. This may be due to network restrictions or rate "
                       "limiting. Try again in a few minutes or check your internet connection."));
  if (response.status != 200)
    throw ToolError::general(QStringLiteral("Search failed with error code %1. The search service may be temporarily "
                                            "unavailable. Please try again later.")
                                 .arg(response.status));

  struct Hit {
    // In a stored hit the title and snippet are never empty, but url may be.
    QString title, url, snippet;
  };
  std::vector<Hit> hits;
  const HtmlDocument doc = HtmlDocument::parse(response.body);
  const auto results = doc.select(QStringLiteral(".result"));
  // The limit counts the nodes examined, including those skipped below, so the list can be shorter
  // than max_results.
  for (size_t i = 0; i < results.size() && i < static_cast<size_t>(maxResults); ++i) {
    const auto first = [&](const char* selector) {
      const HtmlNode node = results[i].selectFirst(QString::fromLatin1(selector));
      return node ? node.text().trimmed() : QString();
    };
    Hit hit{first(".result__a"), first(".result__url"), first(".result__snippet")};
    if (hit.title.isEmpty() || hit.snippet.isEmpty()) continue;
    if (!hit.url.isEmpty()) hit.url = QStringLiteral("https://") + hit.url;
    hits.push_back(std::move(hit));
  }
  if (hits.empty())
    co_return QStringLiteral("No search results found for \"%1\". Try:").arg(query) +
        bullets({QStringLiteral("Using more specific search terms"),
                 QStringLiteral("Adding context (dates, locations, specific names)"),
                 QStringLiteral("Rephrasing your query"),
                 QStringLiteral("Checking if the query is too broad or too narrow")});
  QString out = QStringLiteral("Search results for: \"%1\"\n\nFound %2 result(s):\n\n").arg(query).arg(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    // Title and snippet go in through one arg call, so a "%3" inside a title is left alone and not
    // replaced by the snippet.
    out += QStringLiteral("%1. %2\n   %3\n").arg(i + 1).arg(hits[i].title, hits[i].snippet);
    if (!hits[i].url.isEmpty()) out += QStringLiteral("   URL: ") + hits[i].url + u'\n';
    out += u'\n';
  }
  while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
  co_return out;
}

}  // namespace

// The parameter names must match the keys webSearch reads. The range and the default quoted in the
// text are enforced there, so keep the two in step.
std::shared_ptr<Tool> createWebSearchTool() {
  return std::make_shared<Tool>(
      QStringLiteral("web_search"),
      QStringLiteral(
          "Search the web for current information, news, facts, or any topic. Returns a summary of search results with "
          "titles, snippets, and URLs. Use this when you need up-to-date information or facts you don't have in your "
          "knowledge base. IMPORTANT: Use specific queries (include dates, locations, names) and request 5-10 results "
          "for better coverage. Generic queries like \"news\" or \"latest\" may return landing pages instead of "
          "articles."),
      toolParameters(
          {{"query", "string",
            "The search query. Be specific and include context (dates, locations, names). Examples: \"Australia "
            "bushfires December 2025\", \"Sydney weather forecast\", \"Tesla stock price today\". Avoid generic terms "
            "like just \"news\" or \"latest\".",
            true},
           {"max_results", "integer",
            "Maximum number of results to return (1-10). Recommend 5-10 for news/general queries, 1-3 for specific "
            "facts. Default: 5",
            false}}),
      webSearch, ToolCategory::search, true, QStringLiteral("🔍"), true);
}

// The 1 to 10 range and the default of 3 repeat what wikipedia enforces; a change there has to be
// made in this text too.
std::shared_ptr<Tool> createWikipediaSearchTool() {
  return std::make_shared<Tool>(
      QStringLiteral("wikipedia_search"),
      QStringLiteral("Search Wikipedia for factual information, definitions, and encyclopedic knowledge. Returns a "
                     "summary from Wikipedia articles."),
      toolParameters(
          {{"query", "string", "The topic to search for on Wikipedia", true},
           {"sentences", "integer", "Number of sentences to return from summary (1-10). Default: 3", false}}),
      wikipedia, ToolCategory::search, false, QStringLiteral("📚"), true);
}

}  // namespace corvelle::app
