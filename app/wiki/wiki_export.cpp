/*
 * Turns wiki pages into the forms in which they leave the app: one HTML document, a zip of
 * Markdown files, a PDF, or plain shared text. The common problem is wiki links, which mean
 * nothing outside the wiki. For HTML and zip, every page first gets a unique anchor or file stem,
 * a resolver maps link targets to those values, and the links are then rewritten; PDF and shared
 * text keep just the link's words. HTML goes from parsed Markdown to a small element tree, which
 * is rewritten and then rendered with escaping. The Markdown paths work on the source text and
 * leave code alone. Archive and PDF failures are thrown as WikiError.
 */
#include "wiki/wiki_export.h"

#include "conversation/rendering/markdown_tree.h"
#include "export/pdf_page_layout.h"
#include "export/wiki_pdf_layout.h"
#include "export/zip_api.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "wiki/wiki_query.h"
#include "wiki/wiki_screen_models.h"

#include <QDate>
#include <QRegularExpression>
#include <QSet>

#include <climits>
#include <optional>

namespace corvelle::app {

namespace {

// One process-wide value, returned by reference so that the test setter can write it. While it is
// empty, the HTML footer takes the current date.
QString& fixedDate() {
  static QString date;
  return date;
}

// "3 pages" in the interface language and its digits.
QString wikiPageCountText(qint64 count) {
  return wikiDigits(AppLocalizations::current().wikiPageCount(count, wikiCountForm(count)));
}

// "1.  Title" as an isolate that takes its direction from the title: a left-to-right title
// in a right-to-left document keeps its number in front ("1. Alpha", not "Alpha .1"), and
// a right-to-left title has the number on its right, where its reader starts.
QString contentsEntry(qint64 number, const QString& title) {
  // The first character is U+2068, which takes the direction of the first strong letter inside;
  // digits are not strong, so the number does not decide it. U+2069 ends the isolate and must stay
  // paired with it.
  return QChar(0x2068) + wikiDigits(QString::number(number)) + QStringLiteral(".  ") + title + QChar(0x2069);
}

// The contents list's own numbers in the interface's digits, as its page count beside it: the
// CSS counter style for the locale's zero, or none where the browser's default already fits.
QString contentsListTag() {
  static const QHash<char16_t, QString> styles{{u'\u0660', QStringLiteral("arabic-indic")},
                                               {u'\u06F0', QStringLiteral("persian")},
                                               {u'\u09E6', QStringLiteral("bengali")},
                                               {u'\u0966', QStringLiteral("devanagari")}};
  const QString zero = Localization::instance().locale().zeroDigit();
  // The zero is a string because some scripts need two UTF-16 units for a digit; those, like any
  // zero not in the table, give the plain list tag.
  const QString style = zero.size() == 1 ? styles.value(zero.at(0).unicode()) : QString();
  if (style.isEmpty()) return QStringLiteral("<ol>");
  return QStringLiteral("<ol style=\"list-style-type:") + style + QStringLiteral("\">");
}

// Compiled once and shared by the HTML and Markdown paths, so both agree on what a link is. Group
// 1 is the target.
const QRegularExpression& wikiLinkPattern() {
  static const QRegularExpression re(WikiStore::linkPattern());
  return re;
}

// The ampersand goes first. Done last, it would escape the entities just made: "<" would become
// "&lt;" and then "&amp;lt;".
QString escapeText(const QString& s) {
  QString out = s;
  out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
  out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
  return out;
}

// Attributes are written in double quotes, so a quote inside the value would end it early.
QString escapeAttribute(const QString& s) { return escapeText(s).replace(QLatin1Char('"'), QStringLiteral("&quot;")); }

// The ampersand goes last, so one level is decoded: "&amp;lt;" becomes "&lt;" and not "<".
QString decodeEntities(QString s) {
  s.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  s.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  s.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
  s.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
  s.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  return s;
}

// A small HTML tree: the parsed Markdown as elements, so links and images can be rewritten
// before anything is written out.
struct HNode {
  bool text = false;
  QString value;  // text, or the tag
  // A list of pairs rather than a map, so attributes are written in the order they were added.
  std::vector<std::pair<QString, QString>> attributes;
  std::vector<HNode> children;

  static HNode textNode(const QString& t) { return {true, t, {}, {}}; }
  static HNode element(const QString& tag, std::vector<HNode> children = {}) {
    return {false, tag, {}, std::move(children)};
  }
  // A missing attribute and one with an empty value both give an empty string.
  QString attribute(const QString& name) const {
    for (const auto& [k, v] : attributes)
      if (k == name) return v;
    return {};
  }
};

// Collects the words under a node without their formatting, for an image's alt text. Breaks become
// a space so that words on two lines do not run together.
QString plainText(const MdNode& node) {
  if (node.kind == MdNode::Kind::Text || node.kind == MdNode::Kind::InlineCode) return node.text;
  if (node.kind == MdNode::Kind::SoftBreak || node.kind == MdNode::Kind::HardBreak) return QStringLiteral(" ");
  QString out;
  for (const MdNode& c : node.children) out += plainText(c);
  return out;
}

// Declared ahead because convert and toHtml call each other down the tree.
std::vector<HNode> toHtml(const std::vector<MdNode>& nodes);

// Maps one Markdown node to one element. Text is stored unescaped here; escaping waits until
// render, so the link rewriting in between sees the real characters.
HNode convert(const MdNode& n) {
  using K = MdNode::Kind;
  switch (n.kind) {
    case K::Paragraph:
      return HNode::element(QStringLiteral("p"), toHtml(n.children));
    case K::Heading:
      // HTML has h1 to h6, so a level outside that range is pulled to the nearest one.
      return HNode::element(QStringLiteral("h%1").arg(std::clamp(n.level, 1, 6)), toHtml(n.children));
    case K::BlockQuote:
      return HNode::element(QStringLiteral("blockquote"), toHtml(n.children));
    case K::BulletList:
      return HNode::element(QStringLiteral("ul"), toHtml(n.children));
    case K::OrderedList: {
      HNode e = HNode::element(QStringLiteral("ol"), toHtml(n.children));
      // For an ordered list, level is its first number. A list starting at 4 gets start="4"; 1 is
      // the browser's default and is left out.
      if (n.level != 1) e.attributes.push_back({QStringLiteral("start"), QString::number(n.level)});
      return e;
    }
    case K::ListItem: {
      HNode e = HNode::element(QStringLiteral("li"), toHtml(n.children));
      // A space means the item is not a task. Any other value puts a disabled box in front, and
      // 'x' ticks it.
      if (n.task != ' ') {
        HNode box = HNode::element(QStringLiteral("input"));
        box.attributes = {{QStringLiteral("type"), QStringLiteral("checkbox")}, {QStringLiteral("disabled"), {}}};
        if (n.task == 'x') box.attributes.push_back({QStringLiteral("checked"), {}});
        e.children.insert(e.children.begin(), {box, HNode::textNode(QStringLiteral(" "))});
      }
      return e;
    }
    case K::Pre: {
      HNode code = HNode::element(QStringLiteral("code"), {HNode::textNode(n.text)});
      if (!n.language.isEmpty())
        code.attributes.push_back({QStringLiteral("class"), QStringLiteral("language-") + n.language});
      return HNode::element(QStringLiteral("pre"), {code});
    }
    case K::Rule:
      return HNode::element(QStringLiteral("hr"));
    case K::Table: {
      HNode head = HNode::element(QStringLiteral("thead"));
      HNode body = HNode::element(QStringLiteral("tbody"));
      // The flag marks header rows. They are gathered in thead wherever they stand, and an empty
      // section is left out of the table.
      for (const MdNode& row : n.children) (row.flag ? head : body).children.push_back(convert(row));
      HNode table = HNode::element(QStringLiteral("table"));
      if (!head.children.empty()) table.children.push_back(head);
      if (!body.children.empty()) table.children.push_back(body);
      return table;
    }
    case K::TableRow:
      return HNode::element(QStringLiteral("tr"), toHtml(n.children));
    case K::TableCell: {
      HNode e = HNode::element(n.flag ? QStringLiteral("th") : QStringLiteral("td"), toHtml(n.children));
      static const char* kAlign[] = {nullptr, "left", "center", "right"};
      // The level of a cell is its alignment and indexes the array: 2 gives "text-align:center".
      // Zero has no string, so it must stay outside this test.
      if (n.level >= 1 && n.level <= 3)
        e.attributes.push_back(
            {QStringLiteral("style"), QStringLiteral("text-align:") + QLatin1String(kAlign[n.level])});
      return e;
    }
    case K::Emphasis:
      return HNode::element(QStringLiteral("em"), toHtml(n.children));
    case K::Strong:
      return HNode::element(QStringLiteral("strong"), toHtml(n.children));
    case K::Strikethrough:
      return HNode::element(QStringLiteral("del"), toHtml(n.children));
    case K::InlineCode:
      return HNode::element(QStringLiteral("code"), {HNode::textNode(n.text)});
    case K::Link: {
      HNode e = HNode::element(QStringLiteral("a"), toHtml(n.children));
      e.attributes.push_back({QStringLiteral("href"), n.href});
      return e;
    }
    case K::Image: {
      HNode e = HNode::element(QStringLiteral("img"));
      e.attributes = {{QStringLiteral("src"), n.href}, {QStringLiteral("alt"), plainText(n)}};
      return e;
    }
    case K::SoftBreak:
      // A newline as text keeps the source's line break and still joins the text beside it when
      // rewrite gathers its buffer.
      return HNode::textNode(QStringLiteral("\n"));
    case K::HardBreak:
      return HNode::element(QStringLiteral("br"));
    // Plain text comes through here, and so does a kind without a case of its own, which keeps its
    // text but not its children.
    default:
      return HNode::textNode(n.text);
  }
}

std::vector<HNode> toHtml(const std::vector<MdNode>& nodes) {
  std::vector<HNode> out;
  out.reserve(nodes.size());
  for (const MdNode& n : nodes) {
    // A document has no element; its children are spliced into the list in its place.
    if (n.kind == MdNode::Kind::Document) {
      auto inner = toHtml(n.children);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(convert(n));
    }
  }
  return out;
}

using Resolve = std::function<std::optional<QString>(const QString& target)>;

// Turns the gathered text into nodes and empties the buffer. "see [[Home]] now" becomes a text
// node, an element for the link and another text node. Inside code the text goes out whole, so
// brackets there stay as typed.
void flush(QString& buffer, std::vector<HNode>& out, const Resolve& resolve, bool inCode) {
  if (buffer.isEmpty()) return;
  if (inCode) {
    out.push_back(HNode::textNode(buffer));
    buffer.clear();
    return;
  }
  qsizetype last = 0;
  auto it = wikiLinkPattern().globalMatch(buffer);
  while (it.hasNext()) {
    const auto m = it.next();
    const QString target = m.captured(1).trimmed();
    // A blank target is no link. Since last is not moved, the brackets stay part of the next text
    // piece.
    if (target.isEmpty()) continue;
    if (m.capturedStart() > last) out.push_back(HNode::textNode(buffer.mid(last, m.capturedStart() - last)));
    HNode e;
    // The look-up uses the decoded target, while the visible words below keep the target as
    // written.
    if (const auto anchor = resolve(decodeEntities(target))) {
      e = HNode::element(QStringLiteral("a"));
      e.attributes.push_back({QStringLiteral("href"), QStringLiteral("#") + *anchor});
    } else {
      // A target that no page answers to stays readable as a dashed span instead of a link that
      // leads nowhere.
      e = HNode::element(QStringLiteral("span"));
      e.attributes.push_back({QStringLiteral("class"), QStringLiteral("stub")});
    }
    e.children.push_back(HNode::textNode(target));
    out.push_back(std::move(e));
    last = m.capturedEnd();
  }
  if (last < buffer.size()) out.push_back(HNode::textNode(buffer.mid(last)));
  buffer.clear();
}

// Rebuilds the tree with wiki links, addresses and images changed. Neighbouring text nodes are
// joined before links are searched, because the brackets and the name of one link may arrive as
// separate nodes.
std::vector<HNode> rewrite(const std::vector<HNode>& nodes, const Resolve& resolve, bool inCode) {
  std::vector<HNode> out;
  QString buffer;
  for (const HNode& n : nodes) {
    if (n.text) {
      buffer += n.value;
      continue;
    }
    // An element ends the run of text. The text has to go out before the element or the order
    // would change.
    flush(buffer, out, resolve, inCode);
    // The state is passed down, so text nested at any depth under code or pre keeps its brackets.
    const bool childInCode = inCode || n.value == QLatin1String("code") || n.value == QLatin1String("pre");
    if (n.value == QLatin1String("a")) {
      const QString href = n.attribute(QStringLiteral("href"));
      const QString test = decodeEntities(href).trimmed().toLower();
      const bool allowed = test.startsWith(QLatin1String("https://")) || test.startsWith(QLatin1String("http://")) ||
                           test.startsWith(QLatin1String("mailto:")) || test.startsWith(QLatin1Char('#'));
      // A link with another scheme, or a relative one, turns into a span. Its words remain and its
      // address is dropped.
      HNode e = HNode::element(allowed ? QStringLiteral("a") : QStringLiteral("span"),
                               rewrite(n.children, resolve, childInCode));
      if (allowed) {
        e.attributes.push_back({QStringLiteral("href"), href});
        // Links within the document need no rel; the others open without passing on a referrer.
        if (!href.startsWith(QLatin1Char('#')))
          e.attributes.push_back({QStringLiteral("rel"), QStringLiteral("noopener noreferrer")});
      }
      out.push_back(std::move(e));
    } else if (n.value == QLatin1String("img")) {
      // Embedded images stay, in line with the content policy in the head, which admits data:
      // images. Others become their alt text in brackets, or nothing without one. That text goes
      // straight to the output and is not searched for wiki links.
      if (decodeEntities(n.attribute(QStringLiteral("src"))).toLower().startsWith(QLatin1String("data:image/"))) {
        out.push_back(n);
      } else if (const QString alt = n.attribute(QStringLiteral("alt")); !alt.isEmpty()) {
        out.push_back(HNode::textNode(QStringLiteral("[") + alt + QStringLiteral("]")));
      }
    } else {
      HNode e = n;
      e.children = rewrite(n.children, resolve, childInCode);
      out.push_back(std::move(e));
    }
  }
  flush(buffer, out, resolve, inCode);
  return out;
}

// These elements take no closing tag; render neither closes them nor visits their children.
bool isVoid(const QString& tag) {
  return tag == QLatin1String("br") || tag == QLatin1String("hr") || tag == QLatin1String("img") ||
         tag == QLatin1String("input");
}

// Tags followed by a newline in the output. br is among them although it is inline, so the source
// breaks where the page does.
bool isBlock(const QString& tag) {
  static const QSet<QString> blocks{"p",  "h1", "h2",  "h3", "h4",    "h5",    "h6",    "blockquote", "ul",
                                    "ol", "li", "pre", "hr", "table", "thead", "tbody", "tr",         "br"};
  return blocks.contains(tag);
}

// Tags whose content starts on a new line. pre is left out, so its code follows the tag directly.
bool opensOnItsOwnLine(const QString& tag) {
  static const QSet<QString> containers{"blockquote", "ul", "ol", "table", "thead", "tbody", "tr"};
  return containers.contains(tag);
}

// Writes the tree in document order by recursion. Text and attribute values are escaped here,
// while tag and attribute names are written as they are and must come from convert or rewrite.
void render(const std::vector<HNode>& nodes, QString& out) {
  for (const HNode& n : nodes) {
    if (n.text) {
      out += escapeText(n.value);
      continue;
    }
    out += QLatin1Char('<') + n.value;
    for (const auto& [k, v] : n.attributes) {
      out += QLatin1Char(' ') + k;
      // An empty disabled or checked is written as a bare word. Any other empty attribute keeps
      // its quotes, as in alt="".
      if (!v.isEmpty() || (k != QLatin1String("disabled") && k != QLatin1String("checked")))
        out += QStringLiteral("=\"") + escapeAttribute(v) + QLatin1Char('"');
    }
    out += QLatin1Char('>');
    if (isVoid(n.value)) {
      if (isBlock(n.value)) out += QLatin1Char('\n');
      continue;
    }
    if (opensOnItsOwnLine(n.value)) out += QLatin1Char('\n');
    render(n.children, out);
    out += QStringLiteral("</") + n.value + QLatin1Char('>');
    if (isBlock(n.value)) out += QLatin1Char('\n');
  }
}

// The page's own words (contents, footer) are in the interface language, so its tag names it,
// and its direction when that runs right to left.
QString headLines() {
  const QString locale = Localization::instance().locale().name();
  // The optional piece closes the lang quote itself and leaves its own open for the text after it:
  // "ar" gives lang="ar" dir="rtl", while "en" gives lang="en".
  return QStringLiteral("<!DOCTYPE html>\n<html lang=\"") + canonicalLanguageCode(locale) +
         (isRightToLeftLanguage(locale) ? QStringLiteral("\" dir=\"rtl") : QString()) +
         QStringLiteral(
             "\">\n"
             "<head>\n"
             "<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
             "img-src data:\">\n"
             "<meta name=\"generator\" content=\"Corvelle\">\n"
             "<title>");
}

// The styles are inlined because the content policy blocks external sheets. Colours go through
// variables, so the dark scheme overrides just those, and printing starts a new page after the
// contents and between articles.
QString styleSheet() {
  return QStringLiteral(
      ":root{color-scheme:light dark;--fg:#1f2328;--muted:#656d76;--bg:#fff;--soft:#f6f8fa;--line:#d0d7de;--link:#"
      "0969da}\n"
      "@media (prefers-color-scheme:dark){:root{--fg:#e6edf3;--muted:#8d96a0;--bg:#0d1117;--soft:#161b22;--line:#"
      "30363d;--link:#4493f8}}\n"
      "*{box-sizing:border-box}\n"
      "body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.6 -apple-system,BlinkMacSystemFont,\"Segoe "
      "UI\",Roboto,\"Noto Sans\",sans-serif}\n"
      "main{max-width:760px;margin:0 auto;padding:32px 20px 48px}\n"
      "a{color:var(--link)}\n"
      "h1,h2,h3{line-height:1.25}\n"
      "h1.wiki{font-size:2.2em;margin:0}\n"
      ".meta,footer{color:var(--muted);font-size:.9em}\n"
      "nav{background:var(--soft);border:1px solid var(--line);border-radius:8px;padding:12px 20px;margin:20px 0 "
      "8px}\n"
      "nav h2{font-size:1em;margin:4px 0}\n"
      "article{padding-top:8px}\n"
      "article+article{border-top:1px solid var(--line);margin-top:40px;padding-top:24px}\n"
      "blockquote{margin:16px 0;padding:10px 14px;background:var(--soft);border:1px solid "
      "var(--line);border-radius:8px}\n"
      "blockquote p{margin:0}\n"
      "pre{background:var(--soft);border:1px solid var(--line);border-radius:6px;padding:12px;overflow-x:auto}\n"
      "code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.9em}\n"
      ":not(pre)>code{background:var(--soft);padding:.1em .35em;border-radius:4px}\n"
      "table{border-collapse:collapse;display:block;overflow-x:auto;margin:16px 0}\n"
      "th,td{border:1px solid var(--line);padding:6px 10px}\n"
      ".stub{color:var(--muted);border-bottom:1px dashed var(--muted)}\n"
      "footer{border-top:1px solid var(--line);margin-top:48px;padding-top:12px}\n"
      "@media print{nav{break-after:page}article+article{break-before:page;border:0}}\n");
}

// One to six hashes must be followed by white space, so "#tag" is no heading. withHeading passes a
// trimmed line, which is why the pattern can start at the first character.
const QRegularExpression& headingTest() {
  static const QRegularExpression re(QStringLiteral("^#{1,6}\\s"));
  return re;
}

// "notes/Home.md" gives "Home"; a path without a slash is taken whole.
QString stemOfPath(const QString& path) {
  QString file = path.section(QLatin1Char('/'), -1);
  if (file.endsWith(QStringLiteral(".md"))) file.chop(3);
  return file;
}

// Copies the text between matches unchanged and puts the callback's answer in place of each match,
// so a callback that wants to keep a link must return the whole match.
QString replaceLinks(const QString& line, const std::function<QString(const QRegularExpressionMatch&)>& with) {
  QString out;
  qsizetype last = 0;
  auto it = wikiLinkPattern().globalMatch(line);
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(line).mid(last, m.capturedStart() - last);
    out += with(m);
    last = m.capturedEnd();
  }
  return out + line.mid(last);
}

}  // namespace

namespace wiki_export {

// An empty string brings the current date back.
void setExportDateForTesting(const QString& isoDate) { fixedDate() = isoDate; }

// Makes a name that can serve as a file name: slashes become hyphens, control characters and
// reserved punctuation go. A title of a/b: "c"?. comes out as a-b c.
QString fileStem(const QString& text) {
  QString s;
  for (const QChar c : text) {
    const ushort u = c.unicode();
    if (u < 32 || u == 127) continue;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\')) {
      s += QLatin1Char('-');
      continue;
    }
    if (QStringLiteral(":*?\"<>|").contains(c)) continue;
    s += c;
  }
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  s = s.replace(spaces, QStringLiteral(" ")).trimmed();
  // Dots at the ends go along with spaces; a title made of nothing else ends up empty and is named
  // "untitled" below.
  static const QRegularExpression edges(QStringLiteral("^[.\\s]+|[.\\s]+$"));
  s.remove(edges);
  // The limit counts UTF-16 units. uniqueStems adds its number after this cut, so its results can
  // be longer.
  if (s.size() > 100) {
    s = s.left(100);
    // Never keep half of a character that needs two UTF-16 units (emoji, rare CJK).
    if (s.back().isHighSurrogate()) s.chop(1);
    while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
  }
  return s.isEmpty() ? QStringLiteral("untitled") : s;
}

// Returns one stem per page, in page order, since callers pair them by index. Names are compared
// in lower case because some file systems treat "Plan" and "plan" as one file: "Plan", "plan",
// "PLAN" give "Plan", "plan (2)", "PLAN (3)".
QStringList uniqueStems(const std::vector<WikiPage>& pages) {
  QStringList out;
  QSet<QString> taken;
  for (const WikiPage& p : pages) {
    const QString base = fileStem(p.title);
    QString stem = base;
    for (int n = 2; taken.contains(stem.toLower()); ++n) stem = QStringLiteral("%1 (%2)").arg(base).arg(n);
    taken.insert(stem.toLower());
    out << stem;
  }
  return out;
}

// Page ids for the HTML document, again one per page by index. A repeated slug "plan" becomes
// "plan-2", then "plan-3"; every candidate is checked against the ids already given out.
QStringList anchors(const std::vector<WikiPage>& pages) {
  QStringList out;
  QSet<QString> taken;
  for (const WikiPage& p : pages) {
    const QString base = WikiStore::slug(p.title);
    QString id = base;
    for (int n = 2; taken.contains(id); ++n) id = QStringLiteral("%1-%2").arg(base).arg(n);
    taken.insert(id);
    out << id;
  }
  return out;
}

// Tries the strictest form first and the loosest last, and the first hit wins. A link that exactly
// names one page is thus never taken by another that merely resembles it.
std::optional<QString> Resolver::find(const QString& link) const {
  {
    // Titles and targets meet in their composed form: "Café" typed either way is one page.
    const QString target = link.normalized(QString::NormalizationForm_C);
    for (const auto& [map, key] :
         {std::pair{&exact, target}, std::pair{&folded, target.toLower()}, std::pair{&slugs, WikiStore::slug(target)},
          std::pair{&loose, WikiStore::looseKey(target)}}) {
      const auto found = map->constFind(key);
      if (found != map->constEnd()) return *found;
    }
  }
  return std::nullopt;
}

// Builds the look-up tables from pages to values, which are anchors for HTML and file stems for
// the zip; both lists must be in the same order.
Resolver resolver(const std::vector<WikiPage>& pages, const QStringList& values) {
  Resolver r;
  const auto add = [](QHash<QString, QString>& map, const QString& key, const QString& value) {
    // The first page keeps a key. With two pages titled "Plan", a link to "Plan" leads to the
    // earlier one.
    if (!map.contains(key)) map.insert(key, value);
  };
  for (size_t i = 0; i < pages.size() && qsizetype(i) < values.size(); ++i) {
    const QString& value = values[qsizetype(i)];
    const QString title = pages[i].title.normalized(QString::NormalizationForm_C);
    add(r.exact, title, value);
    add(r.folded, title.toLower(), value);
  }
  for (size_t i = 0; i < pages.size() && qsizetype(i) < values.size(); ++i) {
    const QString& value = values[qsizetype(i)];
    add(r.slugs, WikiStore::slug(pages[i].title), value);
    // The page's file stem is a key as well, so a link written by file name is found even when the
    // title differs.
    add(r.slugs, stemOfPath(pages[i].path).normalized(QString::NormalizationForm_C), value);
  }
  for (size_t i = 0; i < pages.size() && qsizetype(i) < values.size(); ++i) {
    const QString& value = values[qsizetype(i)];
    // The loose keys come from both title and file stem, and find reaches them after all other
    // tables have missed.
    for (const QString& key : {WikiStore::looseKey(pages[i].title), WikiStore::looseKey(stemOfPath(pages[i].path))})
      add(r.loose, key, value);
  }
  return r;
}

// Gives a page its title as heading unless the first line with content is already one. "Hello" on
// page "A" becomes "# A", a blank line and "Hello"; an empty page is left with just the heading.
QString withHeading(const WikiPage& page) {
  for (const QString& line : page.content.split(QLatin1Char('\n'))) {
    const QString t = line.trimmed();
    if (t.isEmpty()) continue;
    if (headingTest().match(t).hasMatch()) return page.content;
    // Later headings do not count: the first line with content decides.
    break;
  }
  return QStringLiteral("# ") + page.title + QStringLiteral("\n\n") + page.content;
}

// A simpler pass than outsideCode: a line starting with three backticks or tildes flips the state,
// whatever opened the block. Fence lines stay unchanged, and inline code is handed to the
// transform like other text.
QString outsideFences(const QString& text, const std::function<QString(const QString&)>& transform) {
  QStringList lines = text.split(QLatin1Char('\n'));
  bool fenced = false;
  for (QString& line : lines) {
    qsizetype i = 0;
    while (i < line.size() && line.at(i).isSpace()) ++i;
    const QStringView rest = QStringView(line).mid(i);
    if (rest.startsWith(QLatin1String("```")) || rest.startsWith(QLatin1String("~~~"))) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) line = transform(line);
  }
  return lines.join(QLatin1Char('\n'));
}

namespace {

// A fenced block: its character and length, the block quotes it sits in and, when it opened
// on a list item's first line, the indent the item's lines keep (a line with less ends both).
struct Fence {
  QChar mark;
  qsizetype size = 0;
  int quotes = 0;
  qsizetype indent = 0;
};

// `line` without up to `most` block-quote markers at its start; `quotes` counts those taken.
QStringView withoutQuotes(QStringView line, int most, int* quotes) {
  *quotes = 0;
  // A marker may have up to three spaces before it and takes one space after it. "> > x" gives "x"
  // with a limit of two, and "> x" with a limit of one.
  while (*quotes < most) {
    qsizetype i = 0;
    while (i < 3 && i < line.size() && line[i] == QLatin1Char(' ')) ++i;
    if (i >= line.size() || line[i] != QLatin1Char('>')) break;
    ++*quotes;
    line = line.mid(i + 1);
    if (!line.isEmpty() && line[0] == QLatin1Char(' ')) line = line.mid(1);
  }
  return line;
}

// The width of a list item's marker with the spaces after it ("- ", "12. "), or 0.
qsizetype listMarkerWidth(QStringView line) {
  qsizetype i = 0;
  while (i < 3 && i < line.size() && line[i] == QLatin1Char(' ')) ++i;
  if (i < line.size() && (line[i] == QLatin1Char('-') || line[i] == QLatin1Char('+') || line[i] == QLatin1Char('*'))) {
    ++i;
  } else {
    // An ordered marker has one to nine digits and then a dot or a bracket, as in CommonMark;
    // anything else is not a list item.
    const qsizetype digits = i;
    while (i < line.size() && i - digits < 9 && line[i].isDigit()) ++i;
    if (i == digits || i >= line.size() || (line[i] != QLatin1Char('.') && line[i] != QLatin1Char(')'))) return 0;
    ++i;
  }
  // At least one space must follow and at most four are counted. "- a" gives 2 and "12. a" gives
  // 4, while "-a" and "**bold**" give 0.
  const qsizetype marker = i;
  while (i < line.size() && i - marker < 4 && line[i] == QLatin1Char(' ')) ++i;
  return i > marker ? i : 0;
}

qsizetype leadingSpaces(QStringView line) {
  qsizetype n = 0;
  while (n < line.size() && line[n] == QLatin1Char(' ')) ++n;
  return n;
}

// The fence a line opens, if it opens one, inside any quotes and list items it starts.
std::optional<Fence> fenceOpening(QStringView line) {
  Fence fence;
  // No limit here: however many quotes the line starts with become the depth that later lines must
  // keep.
  QStringView rest = withoutQuotes(line, INT_MAX, &fence.quotes);
  // Nested items on one line add up: "- 1. ```" gives 2 + 3 = 5. For "> - ```cpp" the result is
  // one quote, an indent of 2 and a size of 3.
  for (qsizetype width; (width = listMarkerWidth(rest)) > 0; rest = rest.mid(width)) fence.indent += width;
  const QStringView t = rest.trimmed();
  if (t.size() < 3 || (t[0] != QLatin1Char('`') && t[0] != QLatin1Char('~'))) return std::nullopt;
  qsizetype n = 0;
  while (n < t.size() && t[n] == t[0]) ++n;
  if (n < 3) return std::nullopt;
  // A backtick "fence" whose info string holds a backtick is inline code on one line.
  if (t[0] == QLatin1Char('`') && t.mid(n).contains(QLatin1Char('`'))) return std::nullopt;
  fence.mark = t[0];
  fence.size = n;
  return fence;
}

// Whether `line` still belongs to the block: its quotes go on and a list item's lines keep
// their indent (blank lines aside).
bool insideFence(QStringView line, const Fence& fence, QStringView* content) {
  int quotes = 0;
  *content = withoutQuotes(line, fence.quotes, &quotes);
  // Fewer quote markers than at the opening mean that the quote has ended, and the block with it.
  if (quotes < fence.quotes) return false;
  // The indent is measured after the quote markers are removed, the same way fenceOpening measured
  // it.
  return fence.indent == 0 || content->trimmed().isEmpty() || leadingSpaces(*content) >= fence.indent;
}

// The closing line holds the same character, at least as many as the opening, and nothing else. A
// block opened with three backticks is closed by four, but not by "```cpp".
bool closesFence(QStringView content, const Fence& fence) {
  const QStringView t = content.trimmed();
  qsizetype n = 0;
  while (n < t.size() && t[n] == fence.mark) ++n;
  return n >= fence.size && n == t.size();
}

// Splits a stretch outside fences at its inline code spans: a run of n backticks up to the
// next run of exactly n within the paragraph; an unmatched run is plain text.
void splitInlineCode(const QString& text, const std::function<void(const QString&, bool code)>& emit) {
  // Every backtick run with the next run of its length in the same paragraph, found in one
  // pass: a page full of unmatched runs stays linear.
  struct Run {
    qsizetype at = 0;
    qsizetype size = 0;
    // Index into runs, or -1 when no run of the same length follows in the paragraph.
    qsizetype closer = -1;
  };
  std::vector<Run> runs;
  {
    // One entry per length is enough, since a run's closer is the next one of equal length.
    QHash<qsizetype, size_t> latest;  // run length -> its latest run
    bool blank = true;
    for (qsizetype i = 0; i < text.size();) {
      const QChar c = text[i];
      if (c == QLatin1Char('\n')) {
        if (blank) latest.clear();  // a blank line, or a quote's ("> "), ends the paragraph
        blank = true;
        ++i;
        continue;
      }
      // Spaces, tabs, carriage returns and quote markers leave a line blank; any other character
      // keeps the paragraph going.
      if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r') && c != QLatin1Char('>'))
        blank = false;
      if (c != QLatin1Char('`')) {
        ++i;
        continue;
      }
      qsizetype n = 0;
      while (i + n < text.size() && text[i + n] == QLatin1Char('`')) ++n;
      // This run closes the previous one of its length and then takes its place. In "`a` b `c`"
      // run 0 points to 1, 1 to 2 and 2 to 3; the second pass jumps past run 1 once it has been
      // used as a closer.
      if (const auto found = latest.constFind(n); found != latest.constEnd())
        runs[*found].closer = qsizetype(runs.size());
      latest.insert(n, runs.size());
      runs.push_back({i, n});
      i += n;
    }
  }
  QString plain;
  size_t r = 0;
  for (qsizetype i = 0; i < text.size();) {
    const QChar c = text[i];
    // A backslash and the character after it are taken together as text, so an escaped backtick
    // cannot open a span.
    if (c == QLatin1Char('\\') && i + 1 < text.size()) {
      plain += text.mid(i, 2);
      i += 2;
      continue;
    }
    if (c != QLatin1Char('`')) {
      plain += c;
      ++i;
      continue;
    }
    while (runs[r].at + runs[r].size <= i) ++r;
    // The position is on a backtick, so a run that ends after it exists and the search above stays
    // in range. Both r and i just move forward, which keeps this pass linear.
    const Run& run = runs[r];
    // The rest of a run whose first backtick was escaped, or a run without a closer: text.
    if (run.at != i || run.closer < 0) {
      plain += text.mid(i, run.at + run.size - i);
      i = run.at + run.size;
      continue;
    }
    const Run& closer = runs[size_t(run.closer)];
    // The plain piece may be empty, for instance when the text starts with code, so the receiver
    // has to accept empty text.
    emit(plain, false);
    plain.clear();
    emit(text.mid(i, closer.at + closer.size - i), true);
    i = closer.at + closer.size;
  }
  emit(plain, false);
}

}  // namespace

// Applies the transform to text outside fenced blocks and inline code and puts everything back in
// its order. Ordinary lines are gathered into a stretch, so a code span that runs over a line end
// is still seen whole.
QString outsideCode(const QString& text, const std::function<QString(const QString&)>& transform) {
  QString out;
  QString stretch;  // lines outside fences, not yet transformed
  const auto flush = [&] {
    splitInlineCode(stretch, [&](const QString& part, bool code) { out += code ? part : transform(part); });
    stretch.clear();
  };
  std::optional<Fence> fence;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    // The last line gets no newline, so a transform that changes nothing returns the text exactly.
    const QString end = i + 1 < lines.size() ? QStringLiteral("\n") : QString();
    if (fence) {
      QStringView content;
      if (insideFence(line, *fence, &content)) {
        out += line + end;
        if (closesFence(content, *fence)) fence.reset();
        continue;
      }
      // The line that ended the block is not consumed: it goes on to the test below and may open a
      // new fence.
      fence.reset();  // its quote or list item ended, and the block with it
    }
    if ((fence = fenceOpening(line))) {
      // The stretch must go out before the fence line, or the text above the block would land
      // behind it.
      flush();
      out += line + end;
    } else {
      stretch += line + end;
    }
  }
  // Writes the text after the last block. A block that was never closed has been copied through to
  // the end already.
  flush();
  return out;
}

// "[[ Home ]]" becomes "Home"; inside code the brackets stay.
QString flattenLinks(const QString& text) {
  return outsideCode(text, [](const QString& stretch) {
    return replaceLinks(stretch, [](const QRegularExpressionMatch& m) { return m.captured(1).trimmed(); });
  });
}

}  // namespace wiki_export

using namespace wiki_export;

QString wikiExportFileName(const QString& name, const QString& extension) {
  return fileStem(name) + QLatin1Char('.') + extension;
}

QString wikiShareText(const QString& content) { return flattenLinks(content).trimmed(); }

// Parses, rewrites and renders the pages one by one into articles, then sets the head, the
// contents and the footer around them. The ids come first because a link may point to a page
// further down.
QString buildWikiHtml(const QString& name, const std::vector<WikiPage>& pages) {
  const QStringList ids = anchors(pages);
  const auto map = resolver(pages, ids);
  const Resolve resolve = [&map](const QString& target) -> std::optional<QString> { return map.find(target); };
  // A right-to-left document would set every page and title in its direction, an English
  // sentence's full stop on the left; each takes its own from its first letters instead.
  const QString ownDirection =
      isRightToLeftLanguage(Localization::instance().locale().name()) ? QStringLiteral(" dir=\"auto\"") : QString();
  QString articles;
  for (size_t i = 0; i < pages.size(); ++i) {
    const MdNode doc = parseWithMd4c(withHeading(pages[i]), false);
    QString body;
    render(rewrite(toHtml({doc}), resolve, false), body);
    articles += QStringLiteral("<article id=\"") + ids[qsizetype(i)] + QStringLiteral("\"") + ownDirection +
                QStringLiteral(">\n") + body + QStringLiteral("</article>\n");
  }
  QString contents;
  QString header;
  const auto& l = AppLocalizations::current();
  // A single page goes out without a contents list or wiki header, since its own heading already
  // names it.
  if (pages.size() > 1) {
    contents = QStringLiteral("<nav><h2>") + escapeText(l.polishWikiExportContents()) + QStringLiteral("</h2>") +
               contentsListTag();
    for (size_t i = 0; i < pages.size(); ++i)
      contents += QStringLiteral("<li><a href=\"#") + ids[qsizetype(i)] + QStringLiteral("\"") + ownDirection +
                  QStringLiteral(">") + escapeText(pages[i].title) + QStringLiteral("</a></li>");
    contents += QStringLiteral("</ol></nav>\n");
    header = QStringLiteral("<header><h1 class=\"wiki\"") + ownDirection + QStringLiteral(">") + escapeText(name) +
             QStringLiteral("</h1><p class=\"meta\">") + escapeText(wikiPageCountText(qint64(pages.size()))) +
             QStringLiteral("</p></header>\n");
  }
  const QString today =
      fixedDate().isEmpty() ? QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) : fixedDate();
  return headLines() + escapeText(name) + QStringLiteral("</title>\n<style>") + styleSheet() +
         QStringLiteral("</style>\n</head>\n<body>\n<main>\n") + header + contents + articles +
         QStringLiteral("<footer>") + escapeText(l.polishWikiExportedFrom(today)) +
         QStringLiteral("</footer>\n</main>\n</body>\n</html>\n");
}

// Packs every page as a Markdown file in one folder named after the wiki. Links are changed where
// the file's stem differs from the words in the link.
QByteArray buildWikiMarkdownZip(const QString& name, const std::vector<WikiPage>& pages) {
  const QString folder = fileStem(name);
  const QStringList stems = uniqueStems(pages);
  const auto map = resolver(pages, stems);

  std::vector<ZipEntry> entries;
  entries.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const QString text = outsideCode(pages[i].content, [&map](const QString& stretch) {
      return replaceLinks(stretch, [&map](const QRegularExpressionMatch& m) {
        const QString target = m.captured(1).trimmed();
        // A target with a bar already has separate words and is left alone. Otherwise the stem
        // goes in front: for a page "Q&A: Tips?" the link [[Q&A: Tips?]] becomes [[Q&A Tips|Q&A:
        // Tips?]]. A link equal to its stem, or one without a page, stays as written.
        if (!target.contains(QLatin1Char('|'))) {
          const auto found = map.find(target);
          if (found && *found != target)
            return QStringLiteral("[[") + *found + QLatin1Char('|') + target + QStringLiteral("]]");
        }
        return m.captured(0);
      });
    });
    entries.push_back({folder + QLatin1Char('/') + stems[qsizetype(i)] + QStringLiteral(".md"), text.toUtf8()});
  }
  QString error;
  auto bytes = buildZipArchive(entries, &error);
  if (!bytes) throw WikiError(error.toStdString());
  return *bytes;
}

// Prepares a page for the PDF's Markdown reader by turning links into words with their address and
// dropping quote markers.
QString wikiPdfMarkdown(const WikiPage& page) {
  // The groups are the image mark, the label and the address; a quoted title after the address is
  // matched so that it disappears with the link.
  static const QRegularExpression mdLink(QStringLiteral("(!?)\\[([^\\]\\n]*)\\]\\(([^)\\s]+)(?:\\s+\"[^\"]*\")?\\)"));
  static const QRegularExpression autoLink(QStringLiteral("<((?:https?|mailto):[^>\\s]+)>"));
  // Takes off one level of quoting: "> > x" becomes "> x".
  static const QRegularExpression quote(QStringLiteral("^\\s*> ?"));
  // Inline code keeps its brackets and links as written; the rest of the line is flattened.
  const auto flatten = [](const QString& text) {
    // Wiki links go first, so the Markdown link pattern then runs over text in which they are
    // already plain words.
    QString out = replaceLinks(text, [](const QRegularExpressionMatch& m) { return m.captured(1).trimmed(); });
    QString linked;
    qsizetype last = 0;
    auto it = mdLink.globalMatch(out);
    while (it.hasNext()) {
      const auto m = it.next();
      linked += QStringView(out).mid(last, m.capturedStart() - last);
      const QString label = m.captured(2).trimmed();
      const QString address = m.captured(3);
      // An image leaves its label. A link without a label, or labelled with its own address,
      // leaves the address once; any other gives "label (address)".
      if (!m.captured(1).isEmpty())
        linked += label;
      else if (label.isEmpty() || label == address)
        linked += address;
      else
        linked += label + QStringLiteral(" (") + address + QLatin1Char(')');
      last = m.capturedEnd();
    }
    out = linked + out.mid(last);
    out.replace(autoLink, QStringLiteral("\\1"));
    return out;
  };
  // The PDF draws as code the lines from one starting with ``` to the next such line, so
  // exactly those stay as written (a ~~~ or indented fence there is text).
  QStringList lines = withHeading(page).split(QLatin1Char('\n'));
  bool code = false;
  for (QString& line : lines) {
    if (line.startsWith(QLatin1String("```"))) {
      code = !code;
      continue;
    }
    if (code) continue;
    const auto q = quote.match(line);
    // The marker is removed before outsideCode runs, so the rest of the line is read as ordinary
    // text.
    if (q.hasMatch()) line.remove(0, q.capturedLength());
    line = outsideCode(line, flatten);
  }
  return lines.join(QLatin1Char('\n'));
}

// Lays the pages out as separate flows in their order, after an opening flow with name, page count
// and numbered titles when there are several. The first flow that fails stops the build with the
// layout's error text.
QByteArray buildWikiPdf(const QString& name, const std::vector<WikiPage>& pages) {
  PdfPageLayout layout;
  // The formatter puts page numbers in the interface's digits, like the numbers in the contents
  // list.
  layout.setPageNumbers(true, wikiDigits);
  layout.setDocumentTitle(name);
  QString error;
  if (pages.size() > 1) {
    std::vector<PdfBlock> title;
    title.push_back(PdfBlock::text({pdfSpan(name, 26, true)}, 4));
    PdfSpan count = pdfSpan(wikiPageCountText(qint64(pages.size())), 11);
    count.color = QColor(0x61, 0x61, 0x61);
    title.push_back(PdfBlock::text({count}, 16));
    for (size_t i = 0; i < pages.size(); ++i)
      title.push_back(PdfBlock::text({pdfSpan(contentsEntry(qint64(i + 1), pages[i].title), 12)}, 3));
    if (!layout.addFlow(title, &error)) throw WikiError(error.toStdString());
  }
  for (const WikiPage& page : pages)
    if (!layout.addFlow(buildWikiPdfMarkdown(wikiPdfMarkdown(page)), &error)) throw WikiError(error.toStdString());
  const auto bytes = layout.finish(&error);
  if (!bytes) throw WikiError(error.toStdString());
  return *bytes;
}

}  // namespace corvelle::app
