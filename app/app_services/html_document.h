#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// libxml2's own types, kept out of this header so callers do not need its include path.
struct _xmlDoc;
struct _xmlNode;

namespace corvelle::app {

class HtmlDocument;

// A view of one element of an HtmlDocument. It does not own anything and is valid only
// while the document that produced it is alive. A default-made node is null; every query
// on a null node gives an empty answer.
class HtmlNode {
 public:
  HtmlNode() = default;

  bool isNull() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The element's name in lower case ("div"), empty for a null node.
  QString tagName() const;
  bool hasAttribute(const QString& name) const;
  // The attribute's value, empty when absent.
  QString attribute(const QString& name) const;
  // Whether the whitespace-separated "class" attribute holds `className`.
  bool hasClass(const QString& className) const;
  // The text of the element and all its descendants, entities decoded, as in the page.
  QString text() const;

  HtmlNode parent() const;
  // The element children, in document order.
  std::vector<HtmlNode> children() const;

  // Elements below this one matching a CSS selector (see HtmlDocument::select), document order.
  std::vector<HtmlNode> select(const QString& cssSelector) const;
  HtmlNode selectFirst(const QString& cssSelector) const;
  // Nodes matching an XPath expression evaluated with this element as the context node;
  // only element nodes are returned.
  std::vector<HtmlNode> selectXPath(const QString& xpath) const;

  friend bool operator==(const HtmlNode& a, const HtmlNode& b) { return a.node_ == b.node_; }

 private:
  friend class HtmlDocument;
  HtmlNode(_xmlNode* node, _xmlDoc* doc) : node_(node), doc_(doc) {}
  _xmlNode* node_ = nullptr;
  _xmlDoc* doc_ = nullptr;
};

// An HTML page parsed leniently by libxml2's HTML parser: broken markup is repaired, nothing is
// fetched from the network and no external entity is loaded. Move-only; owns the parsed tree.
class HtmlDocument {
 public:
  // Parses `html`. `encoding` names the bytes' character set ("UTF-8", "ISO-8859-1"); when
  // empty, UTF-8 is assumed for bytes that are valid UTF-8, else the page's own "charset"
  // declaration (or windows-1252) decides. Never fails: bytes that yield no tree give a document whose
  // isValid() is false and whose queries give empty answers.
  static HtmlDocument parse(const QByteArray& html, const QString& encoding = {});

  HtmlDocument();
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  ~HtmlDocument();

  bool isValid() const { return doc_ != nullptr; }

  // The root element (<html>), null when the document is not valid.
  HtmlNode root() const;
  // The trimmed text of <title>, empty when there is none.
  QString title() const;

  // Elements matching a CSS selector, in document order. Supported: type ("a"), class
  // (".result__a"), id ("#main"), attribute ("[href]", "[rel=nofollow]", "[data-x='y']"),
  // the universal "*", compounds of these ("a.result__a[href]"), the descendant (" ") and
  // child (">") combinators, and lists separated by ",". An unsupported selector matches
  // nothing.
  std::vector<HtmlNode> select(const QString& cssSelector) const;
  HtmlNode selectFirst(const QString& cssSelector) const;
  // Elements matching an XPath expression evaluated at the document.
  std::vector<HtmlNode> selectXPath(const QString& xpath) const;

  // Takes every element matching a CSS selector out of the tree, with all it holds, so
  // later queries and texts no longer see it. Nodes taken from inside them are invalid after.
  void removeAll(const QString& cssSelector);

  // The XPath expression a CSS selector turns into, relative to a context node ("" when the
  // selector is unsupported). Exposed for tests.
  static QString cssToXPath(const QString& cssSelector);

 private:
  _xmlDoc* doc_ = nullptr;
};

}  // namespace corvelle::app
