/*
 * Parses HTML with libxml2, which is loaded at run time, and answers CSS and XPath queries on the
 * tree. HtmlDocument owns the tree that parse() makes, while HtmlNode only points into it. A CSS
 * selector is translated by cssToXPath(), complexToXPath() and compoundToXPath(), then runs
 * through evaluate() like a raw XPath expression. An empty string from any translation step means
 * the selector is not supported, and it ends as an empty result.
 */
#include "app_services/html_document.h"

#include "app_services/lazy_library.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <unordered_set>

namespace corvelle::app {

namespace {

// libxml2, opened on the first page parsed rather than with the app.
struct XmlApi {
  // Each pointer takes its type from the libxml2 header, so calls through it are type-checked like
  // direct ones.
  decltype(&::xmlInitParser) xmlInitParser = nullptr;
  decltype(&::xmlXPathNewContext) xmlXPathNewContext = nullptr;
  decltype(&::xmlXPathEvalExpression) xmlXPathEvalExpression = nullptr;
  decltype(&::xmlXPathFreeObject) xmlXPathFreeObject = nullptr;
  decltype(&::xmlXPathFreeContext) xmlXPathFreeContext = nullptr;
  decltype(&::xmlHasProp) xmlHasProp = nullptr;
  decltype(&::xmlGetProp) xmlGetProp = nullptr;
  decltype(&::xmlNodeGetContent) xmlNodeGetContent = nullptr;
  decltype(&::htmlReadMemory) htmlReadMemory = nullptr;
  decltype(&::xmlFreeDoc) xmlFreeDoc = nullptr;
  decltype(&::xmlDocGetRootElement) xmlDocGetRootElement = nullptr;
  decltype(&::xmlUnlinkNode) xmlUnlinkNode = nullptr;
  decltype(&::xmlFreeNode) xmlFreeNode = nullptr;
  // xmlFree is the allocator's hook: a variable holding the function.
  xmlFreeFunc* xmlFreeSlot = nullptr;
};

// The library, or null (said once on the log) when it cannot be loaded: every page then
// parses as empty.
const XmlApi* xmlApi() {
  // The static keeps the outcome of a single attempt, so a failed load is not tried again during
  // this run.
  static const XmlApi* const loaded = []() -> const XmlApi* {
    static XmlApi api;
    QString error;
    if (!lazy_library::open("libxml2.so.2", lazy_library::describe::html,
                            {CORVELLE_LAZY_ENTRY(api, xmlInitParser),
                             CORVELLE_LAZY_ENTRY(api, xmlXPathNewContext),
                             CORVELLE_LAZY_ENTRY(api, xmlXPathEvalExpression),
                             CORVELLE_LAZY_ENTRY(api, xmlXPathFreeObject),
                             CORVELLE_LAZY_ENTRY(api, xmlXPathFreeContext),
                             CORVELLE_LAZY_ENTRY(api, xmlHasProp),
                             CORVELLE_LAZY_ENTRY(api, xmlGetProp),
                             CORVELLE_LAZY_ENTRY(api, xmlNodeGetContent),
                             CORVELLE_LAZY_ENTRY(api, htmlReadMemory),
                             CORVELLE_LAZY_ENTRY(api, xmlFreeDoc),
                             CORVELLE_LAZY_ENTRY(api, xmlDocGetRootElement),
                             CORVELLE_LAZY_ENTRY(api, xmlUnlinkNode),
                             CORVELLE_LAZY_ENTRY(api, xmlFreeNode),
                             {"xmlFree", reinterpret_cast<void**>(&api.xmlFreeSlot)}},
                            &error)) {
      qWarning().noquote() << "HTML pages cannot be read:" << error;
      return nullptr;
    }
    // Runs inside the static's initialiser, so it happens once and before any thread can get hold
    // of the table.
    api.xmlInitParser();
    return &api;
  }();
  return loaded;
}

// Only reached with a parsed document, which the loaded library made.
const XmlApi& xml() { return *xmlApi(); }

QString fromXml(const xmlChar* text) {
  return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

// libxml2 allocates what xmlGetProp and xmlNodeGetContent return; this frees it.
QString takeXml(xmlChar* text) {
  QString result = fromXml(text);
  if (text) (*xml().xmlFreeSlot)(text);
  return result;
}

void ignoreXmlError(void*, xmlErrorPtr) {}

// `make` is passed in because HtmlNode's constructor is private: the lambdas written in the member
// functions may call it, this free function may not.
std::vector<HtmlNode> evaluate(_xmlDoc* doc, _xmlNode* context, const QString& xpath,
                               HtmlNode (*make)(_xmlNode*, _xmlDoc*)) {
  std::vector<HtmlNode> found;
  if (!doc || xpath.isEmpty()) return found;
  xmlXPathContextPtr ctx = xml().xmlXPathNewContext(doc);
  if (!ctx) return found;
  // A malformed expression is an empty answer, not noise on stderr.
  ctx->error = ignoreXmlError;
  // Without a context element the query starts at the document node, above the root, so ".//html"
  // finds the root element too.
  ctx->node = context ? context : reinterpret_cast<xmlNodePtr>(doc);
  const QByteArray expr = xpath.toUtf8();
  xmlXPathObjectPtr obj = xml().xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.constData()), ctx);
  // An expression that gives a number or a string, such as "count(//a)", is answered with an empty
  // list, and a set without nodes may have a null table.
  if (obj && obj->type == XPATH_NODESET && obj->nodesetval) {
    for (int i = 0; i < obj->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = obj->nodesetval->nodeTab[i];
      // Raw XPath can also select text or attributes; those are dropped, so "//a/@href" gives
      // nothing.
      if (n && n->type == XML_ELEMENT_NODE) found.push_back(make(n, doc));
    }
  }
  // This frees the result set only. The elements belong to the document, so the nodes in `found`
  // stay usable.
  if (obj) xml().xmlXPathFreeObject(obj);
  xml().xmlXPathFreeContext(ctx);
  return found;
}

bool isNameChar(QChar c) { return c.isLetterOrNumber() || c == u'-' || c == u'_' || c.unicode() > 0x7f; }

// An XPath 1.0 literal; empty when the value holds both kinds of quote (no escape exists).
QString xpathLiteral(const QString& value) {
  if (!value.contains(u'\'')) return u'\'' + value + u'\'';
  if (!value.contains(u'"')) return u'"' + value + u'"';
  return {};
}

// One compound selector ("a.b#c[d=e]") from `pos`; empty on a syntax it does not support.
QString compoundToXPath(const QString& s, qsizetype& pos) {
  QString tag;
  QString predicates;
  // Moves the shared `pos` past the name; the result is empty, with `pos` unmoved, when no name
  // starts there.
  auto readName = [&]() {
    const qsizetype start = pos;
    while (pos < s.size() && isNameChar(s[pos])) ++pos;
    return s.mid(start, pos - start);
  };
  if (pos < s.size() && s[pos] == u'*') {
    ++pos;
    tag = QStringLiteral("*");
  } else if (pos < s.size() && isNameChar(s[pos])) {
    // The HTML parser stores element and attribute names in lower case and XPath compares exactly,
    // so names from the selector are lowered while class, id and attribute values keep their case.
    tag = readName().toLower();
  }
  bool any = !tag.isEmpty();
  while (pos < s.size()) {
    const QChar c = s[pos];
    if (c == u'.' || c == u'#') {
      ++pos;
      const QString name = readName();
      if (name.isEmpty()) return {};
      // A class is compared with a space on both sides: for ".big", " big " is found in " btn big
      // " but not in " bigger ". The normalize-space() in the predicate turns tabs and line breaks
      // between classes into such spaces.
      const QString literal = xpathLiteral(c == u'.' ? u' ' + name + u' ' : name);
      if (literal.isEmpty()) return {};
      predicates += c == u'.' ? QStringLiteral("[contains(concat(' ', normalize-space(@class), ' '), %1)]").arg(literal)
                              : QStringLiteral("[@id=%1]").arg(literal);
    } else if (c == u'[') {
      ++pos;
      const QString attr = readName().toLower();
      if (attr.isEmpty() || pos >= s.size()) return {};
      if (s[pos] == u']') {
        ++pos;
        predicates += QStringLiteral("[@%1]").arg(attr);
      } else if (s[pos] == u'=') {
        ++pos;
        QString value;
        if (pos < s.size() && (s[pos] == u'"' || s[pos] == u'\'')) {
          // A quoted value runs to the next quote of the same kind, so it may hold "]" or spaces;
          // a backslash has no special meaning.
          const QChar quote = s[pos++];
          const qsizetype end = s.indexOf(quote, pos);
          if (end < 0) return {};
          value = s.mid(pos, end - pos);
          pos = end + 1;
        } else {
          value = readName();
        }
        if (pos >= s.size() || s[pos] != u']') return {};
        ++pos;
        const QString literal = xpathLiteral(value);
        if (literal.isEmpty()) return {};
        predicates += QStringLiteral("[@%1=%2]").arg(attr, literal);
      } else {
        // Operators such as "~=" and "^=" end here and make the whole selector unsupported.
        return {};
      }
    } else {
      // Whatever else stands here is left for complexToXPath(), which accepts white space or ">"
      // and refuses the rest, such as the ":" of "a:hover".
      break;
    }
    any = true;
  }
  if (!any) return {};
  // "a#top[href]" gives "a[@id='top'][@href]", and "[href]" alone gives "*[@href]".
  return (tag.isEmpty() ? QStringLiteral("*") : tag) + predicates;
}

// Joins compounds with their combinators: "ul > li a" becomes ".//ul/li//a". The leading ".//"
// means that the whole chain, its first element included, must lie below the context node.
QString complexToXPath(const QString& selector) {
  const QString s = selector.trimmed();
  if (s.isEmpty()) return {};
  QString xpath = QStringLiteral(".//");
  qsizetype pos = 0;
  while (true) {
    const QString compound = compoundToXPath(s, pos);
    if (compound.isEmpty()) return {};
    xpath += compound;
    // White space counts as the descendant combinator only if no ">" follows it, so it is
    // remembered until the next character is known.
    bool space = false;
    while (pos < s.size() && s[pos].isSpace()) {
      ++pos;
      space = true;
    }
    // The selector was trimmed, so trailing spaces never ask for another compound. After a
    // trailing ">" the loop does ask for one, gets an empty answer and refuses the selector.
    if (pos >= s.size()) break;
    if (s[pos] == u'>') {
      ++pos;
      while (pos < s.size() && s[pos].isSpace()) ++pos;
      xpath += u'/';
    } else if (space) {
      xpath += QStringLiteral("//");
    } else {
      return {};
    }
  }
  return xpath;
}

}  // namespace

// HtmlNode

QString HtmlNode::tagName() const { return node_ ? fromXml(node_->name).toLower() : QString(); }

bool HtmlNode::hasAttribute(const QString& name) const {
  if (!node_) return false;
  const QByteArray key = name.toLower().toUtf8();
  return xml().xmlHasProp(node_, reinterpret_cast<const xmlChar*>(key.constData())) != nullptr;
}

QString HtmlNode::attribute(const QString& name) const {
  if (!node_) return {};
  const QByteArray key = name.toLower().toUtf8();
  return takeXml(xml().xmlGetProp(node_, reinterpret_cast<const xmlChar*>(key.constData())));
}

bool HtmlNode::hasClass(const QString& className) const {
  if (className.isEmpty()) return false;
  const QStringList classes = attribute(QStringLiteral("class")).split(QChar(u' '), Qt::SkipEmptyParts);
  for (const QString& c : classes)
    if (c.trimmed() == className) return true;
  return false;
}

QString HtmlNode::text() const { return node_ ? takeXml(xml().xmlNodeGetContent(node_)) : QString(); }

HtmlNode HtmlNode::parent() const {
  // The root element's parent is the document node, which is not an element, so climbing ends
  // there with a null node.
  if (!node_ || !node_->parent || node_->parent->type != XML_ELEMENT_NODE) return {};
  return HtmlNode(node_->parent, doc_);
}

std::vector<HtmlNode> HtmlNode::children() const {
  std::vector<HtmlNode> result;
  if (!node_) return result;
  for (xmlNodePtr c = node_->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) result.push_back(HtmlNode(c, doc_));
  return result;
}

std::vector<HtmlNode> HtmlNode::select(const QString& cssSelector) const {
  if (!node_) return {};
  return selectXPath(HtmlDocument::cssToXPath(cssSelector));
}

HtmlNode HtmlNode::selectFirst(const QString& cssSelector) const {
  // The full list is built even though only its first entry is used, so a broad selector costs as
  // much here as in select().
  const auto all = select(cssSelector);
  return all.empty() ? HtmlNode() : all.front();
}

std::vector<HtmlNode> HtmlNode::selectXPath(const QString& xpath) const {
  if (!node_) return {};
  return evaluate(doc_, node_, xpath, [](_xmlNode* n, _xmlDoc* d) { return HtmlNode(n, d); });
}

// HtmlDocument

HtmlDocument HtmlDocument::parse(const QByteArray& html, const QString& encoding) {
  HtmlDocument document;
  // Trees are made only here, after the library is known to be loaded. That is why the other
  // methods may call xml() once they hold a tree or a node.
  if (html.isEmpty() || !xmlApi()) return document;
  QByteArray enc = encoding.toLatin1();
  if (enc.isEmpty()) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Decoded only to learn whether the bytes are valid UTF-8. Plain ASCII passes as well, and a
    // page that passes is read as UTF-8 whatever charset it declares.
    const QString decoded = utf8.decode(html);
    Q_UNUSED(decoded);
    if (!utf8.hasError()) {
      enc = "UTF-8";
    } else {
      // The page's own declaration, found before parsing: the parser reads it too late to
      // decode what came before it. Without one, the web's default.
      static const QRegularExpression declared(QStringLiteral("charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)"),
                                               QRegularExpression::CaseInsensitiveOption);
      // Latin-1 maps each byte to one character, so the declaration can be searched before the
      // encoding is known. Only the first 2048 bytes are looked at; `charset="iso-8859-2"` there
      // captures "iso-8859-2".
      const auto m = declared.match(QString::fromLatin1(html.left(2048)));
      enc = m.hasMatch() ? m.captured(1).toLatin1() : QByteArray("windows-1252");
    }
  }
  // No network, no implied external entities; errors and warnings stay quiet because broken
  // markup is the norm on the web and the parser repairs it.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  document.doc_ = xml().htmlReadMemory(html.constData(), static_cast<int>(html.size()), nullptr,
                                       enc.isEmpty() ? nullptr : enc.constData(), options);
  return document;
}

HtmlDocument::HtmlDocument() = default;

// The source gives up its pointer so that the tree is freed once. Nodes taken earlier stay valid,
// since the tree itself stays where it is.
HtmlDocument::HtmlDocument(HtmlDocument&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }

HtmlDocument& HtmlDocument::operator=(HtmlDocument&& other) noexcept {
  if (this != &other) {
    // Nodes taken from the old tree become invalid here. The self-check above keeps an assignment
    // to itself from freeing the tree it is about to keep.
    if (doc_) xml().xmlFreeDoc(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

HtmlDocument::~HtmlDocument() {
  if (doc_) xml().xmlFreeDoc(doc_);
}

HtmlNode HtmlDocument::root() const {
  if (!doc_) return {};
  xmlNodePtr r = xml().xmlDocGetRootElement(doc_);
  return r ? HtmlNode(r, doc_) : HtmlNode();
}

QString HtmlDocument::title() const {
  const HtmlNode t = selectFirst(QStringLiteral("title"));
  return t ? t.text().trimmed() : QString();
}

std::vector<HtmlNode> HtmlDocument::select(const QString& cssSelector) const {
  return selectXPath(cssToXPath(cssSelector));
}

HtmlNode HtmlDocument::selectFirst(const QString& cssSelector) const {
  const auto all = select(cssSelector);
  return all.empty() ? HtmlNode() : all.front();
}

std::vector<HtmlNode> HtmlDocument::selectXPath(const QString& xpath) const {
  return evaluate(doc_, nullptr, xpath, [](_xmlNode* n, _xmlDoc* d) { return HtmlNode(n, d); });
}

void HtmlDocument::removeAll(const QString& cssSelector) {
  const auto found = select(cssSelector);
  std::unordered_set<_xmlNode*> matched;
  for (const HtmlNode& n : found) matched.insert(n.node_);
  // Only the outermost matches are freed: an inner one goes with the element that holds it.
  std::vector<_xmlNode*> outermost;
  // For a matched div inside another matched div, the walk up from the inner one meets the outer
  // one, so only the outer one is listed; freeing both would free the inner one twice. The list is
  // finished before anything is freed because the walk reads parent pointers that freeing would
  // destroy.
  for (_xmlNode* node : matched) {
    bool inside = false;
    for (_xmlNode* up = node->parent; up && !inside; up = up->parent) inside = matched.count(up) > 0;
    if (!inside) outermost.push_back(node);
  }
  for (_xmlNode* node : outermost) {
    // Freeing releases the element with its children but does not repair its neighbours' links, so
    // it must be unlinked first.
    xml().xmlUnlinkNode(node);
    xml().xmlFreeNode(node);
  }
}

QString HtmlDocument::cssToXPath(const QString& cssSelector) {
  // Split the list at top-level commas (not inside brackets or quotes).
  QStringList parts;
  QString current;
  QChar quote;
  int depth = 0;
  for (const QChar c : cssSelector) {
    // Inside quotes only the matching quote has a meaning, so `a[x="1,2"], b` splits into two
    // parts and not three.
    if (!quote.isNull()) {
      if (c == quote) quote = QChar();
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'[') {
      ++depth;
    } else if (c == u']') {
      --depth;
    } else if (c == u',' && depth == 0) {
      parts << current;
      current.clear();
      continue;
    }
    current += c;
  }
  // The last part has no comma after it. An empty part, as in "a,", is kept and makes the list
  // unsupported below.
  parts << current;
  QStringList xpaths;
  for (const QString& part : parts) {
    const QString x = complexToXPath(part);
    // One unsupported part refuses the whole list; the other parts are not tried alone.
    if (x.isEmpty()) return {};
    xpaths << x;
  }
  // "|" is XPath's union, so an element that matches several parts is returned once.
  return xpaths.join(QStringLiteral(" | "));
}

}  // namespace corvelle::app
