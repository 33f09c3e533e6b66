/*
 * Answers an agent's wiki tool calls with compact JSON text and reports failures it detects as
 * AgentToolError. handler() turns a tool name into a coroutine, which checks its arguments and
 * then works on one WikiStore shared by the whole process. configureWithDirectory() has to run
 * first, because store() throws while none is set; ingest alone needs no store and reads through
 * the extractor it is given. Reading tools map the wiki name to an existing folder and say in the
 * reply when that differs from the request, while write passes the name straight to the store.
 */
#include "wiki/wiki_tools.h"

#include "telemetry/firebase_analytics_manager.h"

#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

// Holds the one store in a function-local static, null until configured and again after a reset.
std::unique_ptr<WikiStore>& storeRef() {
  static std::unique_ptr<WikiStore> store;
  return store;
}

WikiStore& store() {
  if (!storeRef()) throw AgentToolError(QStringLiteral("Bad state: WikiTools: no store configured"));
  return *storeRef();
}

std::string u8(const QString& s) { return s.toStdString(); }
QString text(const Json& j) { return QString::fromStdString(j.dump()); }

Json jsonList(const QStringList& items) {
  Json out = Json::array();
  for (const QString& s : items) out.push_back(u8(s));
  return out;
}

QString argumentError(const QString& message) { return QStringLiteral("Invalid argument(s): ") + message; }

// Throws when the key is missing, not a string or only blanks. The value comes back untrimmed, so
// callers that compare it trim it themselves.
QString req(const ToolArgs& args, const char* key, const QString& tool) {
  if (!args.is_object() || !args.contains(key))
    throw AgentToolError(
        argumentError(tool + QStringLiteral(": missing required argument \"") + QLatin1String(key) + QLatin1Char('"')));
  const auto& v = args.at(key);
  if (!v.is_string() || QString::fromStdString(v.get<std::string>()).trimmed().isEmpty())
    throw AgentToolError(argumentError(tool + QStringLiteral(": \"") + QLatin1String(key) +
                                       QStringLiteral("\" must be a non-empty string")));
  return QString::fromStdString(v.get<std::string>());
}

// A missing or null argument gives the fallback; another non-number throws. Whole floats count as
// integers, so 12.0 gives 12 and 12.5 throws.
qint64 optInt(const ToolArgs& args, const char* key, qint64 fallback, const QString& tool) {
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return fallback;
  const auto& v = args.at(key);
  // Numbers past the qint64 range are held at its edge rather than wrapped or cast out of range.
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  // Asked before is_number_integer(), which is also true for unsigned values, so that one above
  // the qint64 maximum is caught here.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > std::uint64_t(kMax) ? kMax : v.get<qint64>();
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) {
      // 2^63 is exact as a double and one past the qint64 maximum, so it is already held at the
      // edge; -2^63 itself still fits, hence the strict test below.
      if (d >= 0x1p63) return kMax;
      if (d < -0x1p63) return std::numeric_limits<qint64>::min();
      return qint64(d);
    }
  }
  throw AgentToolError(
      argumentError(tool + QStringLiteral(": \"") + QLatin1String(key) + QStringLiteral("\" must be an integer")));
}

// Looks for the slug among the listed folders: "My Wiki" finds "my-wiki". When there is exactly
// one wiki, it answers for whatever name was asked; otherwise an unmatched name gives none.
std::optional<QString> resolveWiki(const QString& name) {
  const QStringList wikis = store().listWikis();
  const QString s = WikiStore::slug(name);
  if (wikis.contains(s)) return s;
  if (wikis.size() == 1) return wikis.front();
  return std::nullopt;
}

// Tells the caller how its name was taken. With only "garden" present, a request for "Cooking" is
// answered from "garden" and carries requested_wiki "Cooking"; an unresolved name gets the list of
// folders to choose from.
void noteResolution(Json& out, const QString& requested, const std::optional<QString>& resolved) {
  if (!resolved)
    out["available_wikis"] = jsonList(store().listWikis());
  else if (*resolved != WikiStore::slug(requested))
    out["requested_wiki"] = u8(requested);
}

// Search words: lower-cased runs of a-z and 0-9 with at least three characters, a plural ending
// cut off and stop words dropped. "The boxes" gives just "box". The length is tested before the
// cut, so a kept word can be shorter than three.
QSet<QString> terms(const QString& text) {
  static const QRegularExpression split(QStringLiteral("[^a-z0-9]+"));
  static const QSet<QString> stop{"page", "pages", "wiki", "note", "notes", "entry",
                                  "item", "file",  "the",  "this", "that",  "my"};
  QSet<QString> out;
  for (QString w : text.toLower().split(split, Qt::SkipEmptyParts)) {
    if (w.size() < 3) continue;
    if (w.endsWith(QStringLiteral("es")))
      w.chop(2);
    else if (w.endsWith(QLatin1Char('s')))
      w.chop(1);
    if (stop.contains(w)) continue;
    out.insert(w);
  }
  return out;
}

}  // namespace

// Replaces any earlier store, so references to the previous one must not be used after this call.
WikiStore& WikiTools::configureWithDirectory(const QString& folder) {
  storeRef() = std::make_unique<WikiStore>(folder);
  return *storeRef();
}

// False when no store is configured, where the tools would throw.
bool WikiTools::pageExists(const QString& wiki, const QString& title) {
  return storeRef() && storeRef()->page(wiki, title).has_value();
}

void WikiTools::resetForTesting() { storeRef().reset(); }

QCoro::Task<QString> WikiTools::list(ToolArgs) {
  WikiStore& s = store();
  Json wikis = Json::array();
  for (const QString& name : s.listWikis()) {
    const auto pages = s.pages(name);
    QStringList titles;
    // Titles stop at 20 a wiki, while "pages" still carries the full count.
    for (size_t i = 0; i < pages.size() && i < 20; ++i) titles << pages[i].title;
    wikis.push_back({{"wiki", u8(name)},
                     {"pages", pages.size()},
                     {"titles", jsonList(titles)},
                     {"orphanLinks", s.orphanLinks(name).size()}});
  }
  Json out;
  // Counted before the array is moved away on the next line.
  out["count"] = wikis.size();
  out["wikis"] = std::move(wikis);
  co_return text(out);
}

QCoro::Task<QString> WikiTools::pages(ToolArgs args) {
  const QString wiki = req(args, "wiki", QStringLiteral("wiki_pages"));
  WikiStore& s = store();
  const auto resolved = resolveWiki(wiki);
  Json pages = Json::array();
  if (resolved)
    for (const WikiPage& p : s.pages(*resolved))
      pages.push_back({{"title", u8(p.title)}, {"links", WikiStore::extractLinks(p.content).size()}});
  Json out;
  out["wiki"] = u8(resolved.value_or(wiki));
  out["count"] = pages.size();
  out["pages"] = std::move(pages);
  noteResolution(out, wiki, resolved);
  co_return text(out);
}

// Tries the store's own title lookup first, then an equal title ignoring case, then shared words,
// and throws if all three fail.
QCoro::Task<QString> WikiTools::read(ToolArgs args) {
  const QString wiki = req(args, "wiki", QStringLiteral("wiki_read"));
  const QString title = req(args, "title", QStringLiteral("wiki_read"));
  WikiStore& s = store();
  const auto resolved = resolveWiki(wiki);
  std::optional<WikiPage> found;
  QString foundWiki;
  bool bySearch = false;
  if (resolved) {
    found = s.page(*resolved, title);
    foundWiki = *resolved;
  }
  std::vector<std::pair<QString, WikiPage>> candidates;
  if (!found) {
    // A name that resolves keeps the search inside that wiki; an unresolved one widens it to all
    // of them.
    const QStringList names = resolved ? QStringList{*resolved} : s.listWikis();
    for (const QString& name : names)
      for (WikiPage& p : s.pages(name)) candidates.emplace_back(name, std::move(p));
    const QString wanted = title.trimmed().toLower();
    for (const auto& [name, p] : candidates) {
      if (p.title.toLower() == wanted) {
        found = p;
        foundWiki = name;
        break;
      }
    }
    if (!found) {
      const QSet<QString> query = terms(title);
      int best = 0;
      for (const auto& [name, p] : candidates) {
        const QSet<QString> own = terms(p.title + QLatin1Char(' ') + p.content);
        int overlap = 0;
        for (const QString& t : query) overlap += own.contains(t) ? 1 : 0;
        // Strictly greater, so at least one shared word is needed and the earliest candidate wins
        // a tie. For "garden tools", a page with both words scores 2 and beats one with only
        // "garden".
        if (overlap > best) {
          best = overlap;
          found = p;
          foundWiki = name;
          bySearch = true;
        }
      }
    }
  }
  if (!found) {
    QString message = QStringLiteral("wiki_read: no page \"") + title + QStringLiteral("\" in wiki \"") +
                      resolved.value_or(wiki) + QStringLiteral("\". ");
    if (candidates.empty()) {
      message += QStringLiteral("The wiki is empty.");
    } else {
      QStringList titles;
      for (size_t i = 0; i < candidates.size() && i < 20; ++i) titles << candidates[i].second.title;
      message += QStringLiteral("Pages: ") + titles.join(QStringLiteral(", ")) + QLatin1Char('.');
    }
    throw AgentToolError(argumentError(message + QStringLiteral(" Use wiki_pages to list.")));
  }
  Json out;
  out["wiki"] = u8(foundWiki);
  out["title"] = u8(found->title);
  out["links"] = jsonList(WikiStore::extractLinks(found->content));
  out["content"] = u8(found->content);
  if (bySearch) {
    out["matched_by"] = "search";
    out["requested_title"] = u8(title);
  }
  if (foundWiki != WikiStore::slug(wiki)) out["requested_wiki"] = u8(wiki);
  co_return text(out);
}

QCoro::Task<QString> WikiTools::write(ToolArgs args) {
  const QString tool = QStringLiteral("wiki_write");
  const QString wiki = req(args, "wiki", tool);
  const QString title = req(args, "title", tool);
  const QString content = req(args, "content", tool);
  WikiStore& s = store();
  // Has to be asked before writePage(), after which the page exists either way; the analytics
  // event reports the negated value as a new page.
  const bool existed = s.page(wiki, title).has_value();
  WikiPage page;
  try {
    // The name skips resolveWiki(), so writing to a new wiki creates it instead of landing in the
    // only existing one.
    page = s.writePage(wiki, title, content);
  } catch (const WikiError& e) {
    throw AgentToolError(QStringLiteral("Exception: ") + QString::fromUtf8(e.what()));
  }
  FirebaseAnalyticsManager::instance().logWikiPageSaved(!existed);
  Json out;
  out["wiki"] = u8(wiki);
  out["title"] = u8(title);
  out["path"] = u8(page.path);
  out["links"] = jsonList(WikiStore::extractLinks(page.content));
  // The size on disk, in UTF-8 bytes.
  out["bytes"] = page.content.toUtf8().size();
  co_return text(out);
}

QCoro::Task<QString> WikiTools::graph(ToolArgs args) {
  const QString wiki = req(args, "wiki", QStringLiteral("wiki_graph"));
  WikiStore& s = store();
  const auto resolved = resolveWiki(wiki);
  Json edges = Json::array();
  QStringList orphans;
  if (resolved) {
    for (const WikiLink& l : s.graph(*resolved))
      edges.push_back({{"from", u8(l.from)}, {"to", u8(l.to)}, {"resolved", l.resolved}});
    orphans = s.orphanLinks(*resolved);
  }
  Json out;
  out["wiki"] = u8(resolved.value_or(wiki));
  out["edges"] = std::move(edges);
  out["orphanLinks"] = jsonList(orphans);
  noteResolution(out, wiki, resolved);
  co_return text(out);
}

// Arguments are taken by value because the coroutine frame must own them across the co_await, when
// the caller's objects may be gone.
QCoro::Task<QString> WikiTools::ingest(ToolArgs args, WikiTextExtractor extract) {
  const QString tool = QStringLiteral("wiki_ingest");
  const QString path = req(args, "path", tool);
  const qint64 maxChars = optInt(args, "maxChars", 12000, tool);
  const qint64 offset = optInt(args, "offset", 0, tool);
  if (!extract) throw AgentToolError(QStringLiteral("Bad state: wiki_ingest: no document reader"));
  const ExtractedText doc = co_await extract(path);
  const qint64 n = doc.text.size();
  const qint64 start = std::clamp<qint64>(offset, 0, n);
  // Limiting the length to n - start keeps the sum from overflowing for a huge maxChars. With n
  // 30000, offset 12000 and maxChars 12000, the slice is 12000 to 24000 and hasMore is true; an
  // offset past the end gives empty text.
  const qint64 end = start + std::clamp<qint64>(maxChars, 0, n - start);
  QString slice = doc.text.mid(start, end - start);
  Json out;
  out["path"] = u8(path);
  out["format"] = u8(doc.format);
  out["totalChars"] = n;
  out["offset"] = start;
  out["returnedChars"] = end - start;
  out["hasMore"] = end < n;
  out["text"] = u8(slice);
  co_return text(out);
}

const QStringList& WikiTools::toolNames() {
  static const QStringList names{"wiki_list", "wiki_pages", "wiki_read", "wiki_write", "wiki_graph", "wiki_ingest"};
  return names;
}

// An unknown name gives an empty handler, and so does wiki_ingest without an extractor, although
// toolNames() lists it.
AgentToolHandler WikiTools::handler(const QString& toolName, WikiTextExtractor extract) {
  if (toolName == QLatin1String("wiki_list")) return &WikiTools::list;
  if (toolName == QLatin1String("wiki_pages")) return &WikiTools::pages;
  if (toolName == QLatin1String("wiki_read")) return &WikiTools::read;
  if (toolName == QLatin1String("wiki_write")) return &WikiTools::write;
  if (toolName == QLatin1String("wiki_graph")) return &WikiTools::graph;
  if (toolName == QLatin1String("wiki_ingest") && extract)
    return [extract](const ToolArgs& args) { return WikiTools::ingest(args, extract); };
  return {};
}

}  // namespace corvelle::app
