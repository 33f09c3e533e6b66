/*
 * Turns a parsed markdown tree into the HTML subset that Qt rich text draws. HtmlWriter walks the
 * nodes depth first and appends to one string, opening a tag, writing the children and closing the
 * tag. Formula nodes go to TexReader, a small recursive reader that moves one position through the
 * TeX source and returns markup piece by piece. Text from the reply is escaped at the point where
 * it enters the output, so the pieces being joined are already markup and must not be escaped
 * again.
 */
#include "conversation/rendering/markdown_html.h"

#include "conversation/rendering/reply_limits.h"

#include <QHash>

namespace corvelle::app {

// Qt replaces <, >, & and the double quote, but not the single quote. An attribute that takes an
// escaped value must therefore be written in double quotes, as href is below.
QString htmlEscape(const QString& text) { return text.toHtmlEscaped(); }

namespace {

// Command names, without their backslash, and what they print. The values go into the output as
// they stand, so an entry must already be valid markup, which is why & is stored as an entity.
// Names such as sin map to themselves to lose only the backslash, and purely visual commands such
// as left map to nothing.
const QHash<QString, QString>& texSymbols() {
  static const QHash<QString, QString> map = [] {
    QHash<QString, QString> m;
    const char* pairs[][2] = {{"alpha", "α"},
                              {"beta", "β"},
                              {"gamma", "γ"},
                              {"delta", "δ"},
                              {"epsilon", "ε"},
                              {"varepsilon", "ε"},
                              {"zeta", "ζ"},
                              {"eta", "η"},
                              {"theta", "θ"},
                              {"vartheta", "ϑ"},
                              {"iota", "ι"},
                              {"kappa", "κ"},
                              {"lambda", "λ"},
                              {"mu", "μ"},
                              {"nu", "ν"},
                              {"xi", "ξ"},
                              {"pi", "π"},
                              {"rho", "ρ"},
                              {"sigma", "σ"},
                              {"tau", "τ"},
                              {"upsilon", "υ"},
                              {"phi", "φ"},
                              {"varphi", "φ"},
                              {"chi", "χ"},
                              {"psi", "ψ"},
                              {"omega", "ω"},
                              {"Gamma", "Γ"},
                              {"Delta", "Δ"},
                              {"Theta", "Θ"},
                              {"Lambda", "Λ"},
                              {"Xi", "Ξ"},
                              {"Pi", "Π"},
                              {"Sigma", "Σ"},
                              {"Phi", "Φ"},
                              {"Psi", "Ψ"},
                              {"Omega", "Ω"},
                              {"sum", "∑"},
                              {"prod", "∏"},
                              {"int", "∫"},
                              {"iint", "∬"},
                              {"oint", "∮"},
                              {"infty", "∞"},
                              {"pm", "±"},
                              {"mp", "∓"},
                              {"times", "×"},
                              {"div", "÷"},
                              {"cdot", "·"},
                              {"ast", "∗"},
                              {"leq", "≤"},
                              {"le", "≤"},
                              {"geq", "≥"},
                              {"ge", "≥"},
                              {"neq", "≠"},
                              {"ne", "≠"},
                              {"approx", "≈"},
                              {"equiv", "≡"},
                              {"sim", "∼"},
                              {"propto", "∝"},
                              {"to", "→"},
                              {"rightarrow", "→"},
                              {"leftarrow", "←"},
                              {"Rightarrow", "⇒"},
                              {"Leftarrow", "⇐"},
                              {"iff", "⇔"},
                              {"Leftrightarrow", "⇔"},
                              {"mapsto", "↦"},
                              {"partial", "∂"},
                              {"nabla", "∇"},
                              {"in", "∈"},
                              {"notin", "∉"},
                              {"subset", "⊂"},
                              {"subseteq", "⊆"},
                              {"supset", "⊃"},
                              {"cup", "∪"},
                              {"cap", "∩"},
                              {"emptyset", "∅"},
                              {"forall", "∀"},
                              {"exists", "∃"},
                              {"neg", "¬"},
                              {"land", "∧"},
                              {"lor", "∨"},
                              {"ldots", "…"},
                              {"cdots", "⋯"},
                              {"dots", "…"},
                              {"circ", "∘"},
                              {"degree", "°"},
                              {"hbar", "ℏ"},
                              {"ell", "ℓ"},
                              {"Re", "ℜ"},
                              {"Im", "ℑ"},
                              {"angle", "∠"},
                              {"perp", "⊥"},
                              {"parallel", "∥"},
                              {"langle", "⟨"},
                              {"rangle", "⟩"},
                              {"lfloor", "⌊"},
                              {"rfloor", "⌋"},
                              {"lceil", "⌈"},
                              {"rceil", "⌉"},
                              {"sin", "sin"},
                              {"cos", "cos"},
                              {"tan", "tan"},
                              {"log", "log"},
                              {"ln", "ln"},
                              {"exp", "exp"},
                              {"lim", "lim"},
                              {"max", "max"},
                              {"min", "min"},
                              {"det", "det"},
                              {"quad", "\u2003"},
                              {"qquad", "\u2003\u2003"},
                              {",", "\u2009"},
                              {";", "\u2005"},
                              {":", "\u2005"},
                              {"!", ""},
                              {"left", ""},
                              {"right", ""},
                              {"displaystyle", ""},
                              {"{", "{"},
                              {"}", "}"},
                              {"%", "%"},
                              {"$", "$"},
                              {"#", "#"},
                              {"&", "&amp;"},
                              {"_", "_"},
                              {"\\", " "},
                              {"lbrace", "{"},
                              {"rbrace", "}"},
                              {"vert", "|"},
                              {"mid", "|"}};
    for (const auto& p : pairs) m.insert(QString::fromUtf8(p[0]), QString::fromUtf8(p[1]));
    return m;
  }();
  return map;
}

// Reads a formula from left to right, with i as the one shared position. A call to atom moves i
// forward by at least one character, which is what ends the loops here and in texToHtml. The
// reader only refers to the string, so the formula must outlive it.
struct TexReader {
  const QString& s;
  qsizetype i = 0;
  int depth = 0;

  // Counts the atoms now in progress. The destructor takes the level back on whichever return atom
  // leaves by.
  struct Nested {
    int& depth;
    explicit Nested(int& d) : depth(++d) {}
    ~Nested() { --depth; }
  };

  // One argument: a braced group or one character or command.
  QString argument() {
    while (i < s.size() && s.at(i) == QLatin1Char(' ')) ++i;
    // A command at the very end of the formula, such as a lone \sqrt, gets an empty argument.
    if (i >= s.size()) return {};
    if (s.at(i) == QLatin1Char('{')) {
      ++i;
      QString out = sequence(QLatin1Char('}'));
      // sequence stops on the closing brace without taking it, so it is stepped over here. In a
      // group that was never closed there is nothing left to step over.
      if (i < s.size()) ++i;
      return out;
    }
    return atom();
  }

  // Reads one unit: a command with its arguments, a power or index, a group, or a single
  // character. There must be a character left at i, which the callers test first, as it is read
  // without a check.
  QString atom() {
    const Nested nested(depth);
    if (depth > kMaxReplyDepth) {
      // Groups nested this deep: the rest of the formula as it was written.
      const QString rest = htmlEscape(s.mid(i));
      // Moving to the end makes the callers' loops stop too, so the rest is written once and the
      // recursion unwinds.
      i = s.size();
      return rest;
    }
    const QChar c = s.at(i);
    if (c == QLatin1Char('\\')) {
      ++i;
      qsizetype j = i;
      while (j < s.size() && s.at(j).isLetter()) ++j;
      // A command is a run of letters or else exactly one other character, so \alpha2 gives
      // "alpha" and leaves the 2, while \, gives ",".
      if (j == i && j < s.size()) ++j;
      const QString name = s.mid(i, j - i);
      i = j;
      if (name == QLatin1String("frac") || name == QLatin1String("dfrac") || name == QLatin1String("tfrac")) {
        // Two separate statements fix the order in which the arguments are read. Inside one
        // expression C++ could evaluate them either way round and swap numerator and denominator.
        const QString a = argument();
        const QString b = argument();
        // Parentheses keep a longer part together on one line: \frac{1}{2} gives 1/2 and
        // \frac{a+b}{2} gives (a+b)/2. The length is that of the markup, so a lone < counts as
        // four characters and is wrapped.
        const auto wrap = [](const QString& x) { return x.size() <= 1 ? x : QStringLiteral("(") + x + ')'; };
        return wrap(a) + QStringLiteral("/") + wrap(b);
      }
      if (name == QLatin1String("sqrt")) {
        const QString a = argument();
        // The sign has no bar over its content, so \sqrt{2} gives √2 but \sqrt{ab} needs √(ab).
        return QStringLiteral("√") + (a.size() <= 1 ? a : QStringLiteral("(") + a + ')');
      }
      // The whole formula is set in italics by texToHtml; these commands switch back to upright
      // for their argument.
      if (name == QLatin1String("text") || name == QLatin1String("mathrm") || name == QLatin1String("operatorname"))
        return QStringLiteral("<span style=\"font-style:normal\">") + argument() + QStringLiteral("</span>");
      if (name == QLatin1String("mathbf") || name == QLatin1String("boldsymbol"))
        return QStringLiteral("<b>") + argument() + QStringLiteral("</b>");
      if (name == QLatin1String("mathbb") || name == QLatin1String("mathcal") || name == QLatin1String("mathit"))
        return argument();
      if (name == QLatin1String("hat") || name == QLatin1String("bar") || name == QLatin1String("vec") ||
          name == QLatin1String("overline") || name == QLatin1String("tilde") || name == QLatin1String("dot")) {
        const QString a = argument();
        // Combining marks follow the character they sit on, so \hat{x} becomes x and then U+0302.
        // The names bar and overline share the last choice.
        const QChar mark = name == QLatin1String("hat")     ? QChar(0x0302)
                           : name == QLatin1String("vec")   ? QChar(0x20D7)
                           : name == QLatin1String("tilde") ? QChar(0x0303)
                           : name == QLatin1String("dot")   ? QChar(0x0307)
                                                            : QChar(0x0305);
        return a + mark;
      }
      if (name == QLatin1String("begin") || name == QLatin1String("end")) {
        argument();
        return QStringLiteral(" ");
      }
      const auto found = texSymbols().constFind(name);
      if (found != texSymbols().constEnd()) return *found;
      // An unknown command shows as it was typed, backslash included. A backslash that ends the
      // formula comes here with an empty name.
      return htmlEscape(QStringLiteral("\\") + name);
    }
    ++i;
    // x^2 raises the 2 alone, while x^{10} raises the whole group, because argument takes either
    // one unit or a braced group.
    if (c == QLatin1Char('^')) return QStringLiteral("<sup>") + argument() + QStringLiteral("</sup>");
    if (c == QLatin1Char('_')) return QStringLiteral("<sub>") + argument() + QStringLiteral("</sub>");
    if (c == QLatin1Char('{')) {
      QString out = sequence(QLatin1Char('}'));
      if (i < s.size()) ++i;
      return out;
    }
    if (c == QLatin1Char('&')) return QStringLiteral(" ");
    if (c == QLatin1Char('~')) return QStringLiteral("\u00A0");
    return htmlEscape(QString(c));
  }

  // Joins units up to the given character and leaves that character unread for the caller. The end
  // of the formula stops it too, so an unclosed group simply takes the rest.
  QString sequence(QChar until) {
    QString out;
    while (i < s.size() && s.at(i) != until) out += atom();
    return out;
  }
};

// The numbers are md4c's alignment values, which the tree stores in a cell's level: 2 is centre
// and 3 is right. Left and unset cells get no attribute.
QString alignStyle(int align) {
  switch (align) {
    case 2:
      return QStringLiteral(" align=\"center\"");
    case 3:
      return QStringLiteral(" align=\"right\"");
    default:
      return {};
  }
}

// The style is held by reference and must outlive the writer. The output only grows, so the order
// of the appends is the order on screen, and quoteDepth tells a paragraph whether it lies inside a
// quote.
struct HtmlWriter {
  const MarkdownStyle& style;
  QString out;
  int quoteDepth = 0;

  void children(const MdNode& n) {
    for (const auto& c : n.children) node(c);
  }

  // The body must already be escaped. Passing the three values in one arg call fills the places in
  // a single pass, so code that itself contains %1 or %2 is left as it is.
  QString monoSpan(const QString& body) const {
    return QStringLiteral("<span style=\"font-family:'%1'; background-color:%2;\">&nbsp;%3&nbsp;</span>")
        .arg(style.monoFamily, style.codeBackground.name(), body);
  }

  void node(const MdNode& n) {
    using K = MdNode::Kind;
    switch (n.kind) {
      case K::Document:
        children(n);
        break;
      case K::Paragraph:
        out += quoteDepth > 0 ? QStringLiteral("<p style=\"background-color:%1;\"").arg(style.quoteBackground.name())
                              : QStringLiteral("<p");
        // Level holds the writing direction for a paragraph: 1 is left to right, 2 is right to
        // left, and any other value writes no dir attribute.
        if (n.level == 1 || n.level == 2)
          out += n.level == 1 ? QStringLiteral(" dir=\"ltr\"") : QStringLiteral(" dir=\"rtl\"");
        out += QLatin1Char('>');
        children(n);
        out += QStringLiteral("</p>");
        break;
      case K::Heading: {
        // HTML has headings h1 to h6 only, so a level of 0 becomes 1 and a level of 9 becomes 6.
        const int level = std::clamp(n.level, 1, 6);
        out += QStringLiteral("<h%1>").arg(level);
        children(n);
        out += QStringLiteral("</h%1>").arg(level);
        break;
      }
      case K::BlockQuote:
        // Indented blocks on the quote's background, not a table: nested quotes add up their
        // indents and lay out in one pass, where nested tables cost twice per level.
        out += QStringLiteral(
            "<blockquote style=\"margin-left:14px; margin-right:0px; margin-top:4px; "
            "margin-bottom:4px;\">");
        ++quoteDepth;
        children(n);
        --quoteDepth;
        out += QStringLiteral("</blockquote>");
        break;
      case K::BulletList:
        out += QStringLiteral("<ul>");
        children(n);
        out += QStringLiteral("</ul>");
        break;
      case K::OrderedList:
        // For an ordered list the level is its first number, so a list that begins at 3 in the
        // source is also numbered from 3 here.
        out += QStringLiteral("<ol start=\"%1\">").arg(n.level);
        children(n);
        out += QStringLiteral("</ol>");
        break;
      case K::ListItem:
        out += QStringLiteral("<li>");
        // A space marks an ordinary item; 'x' is a ticked task and any other mark an open one.
        if (n.task != ' ') out += n.task == 'x' ? QStringLiteral("☑ ") : QStringLiteral("☐ ");
        // Tight items hold their text straight, loose ones in paragraphs.
        children(n);
        out += QStringLiteral("</li>");
        break;
      case K::Pre:
      case K::CustomCodeBlock:
      case K::HtmlPreview:
      case K::SvgPreview:
        // The four kinds look the same here: their source is escaped and shown as text, so HTML
        // and SVG are not rendered by this writer. A table with one cell supplies the padding and
        // the full-width background.
        out += QStringLiteral(
                   "<table width=\"100%\" cellpadding=\"10\" cellspacing=\"0\" bgcolor=\"%1\"><tr><td><pre "
                   "style=\"font-family:'%2';\">%3</pre></td></tr></table>")
                   .arg(style.codeBackground.name(), style.monoFamily, htmlEscape(n.text));
        break;
      case K::Rule:
        out += QStringLiteral("<hr/>");
        break;
      case K::Table:
        out += QStringLiteral(
                   "<table border=\"1\" cellspacing=\"0\" cellpadding=\"6\" style=\"border-color:%1; "
                   "border-style:solid; margin-top:6px; margin-bottom:6px;\">")
                   .arg(style.border.name());
        children(n);
        out += QStringLiteral("</table>");
        break;
      case K::TableRow:
        out += QStringLiteral("<tr>");
        children(n);
        out += QStringLiteral("</tr>");
        break;
      case K::TableCell: {
        const QString tag = n.flag ? QStringLiteral("th") : QStringLiteral("td");
        out += QLatin1Char('<') + tag + alignStyle(n.level) + QLatin1Char('>');
        children(n);
        out += QStringLiteral("</") + tag + QLatin1Char('>');
        break;
      }
      case K::Text:
        out += htmlEscape(n.text);
        break;
      case K::Emphasis:
        out += QStringLiteral("<i>");
        children(n);
        out += QStringLiteral("</i>");
        break;
      case K::Strong:
        out += QStringLiteral("<b>");
        children(n);
        out += QStringLiteral("</b>");
        break;
      case K::Strikethrough:
        out += QStringLiteral("<s>");
        children(n);
        out += QStringLiteral("</s>");
        break;
      case K::InlineCode:
        out += monoSpan(htmlEscape(n.text));
        break;
      case K::Link:
        // Escaping keeps a double quote in the address from ending the attribute. Both values go
        // through one arg call, as an address often holds sequences like %20 that a second call
        // could take for a place to fill.
        out += QStringLiteral("<a href=\"%1\" style=\"color:%2;\">").arg(htmlEscape(n.href), style.link.name());
        children(n);
        out += QStringLiteral("</a>");
        break;
      case K::Image: {
        // Model output never makes the app fetch anything: the picture stays a link.
        HtmlWriter alt{style, {}, 0};
        // The alternative text is written to a buffer of its own, so that it can be tested for
        // being empty; then the address stands in for it.
        alt.children(n);
        out += QStringLiteral("<a href=\"%1\" style=\"color:%2;\">🖼 %3</a>")
                   .arg(htmlEscape(n.href), style.link.name(), alt.out.isEmpty() ? htmlEscape(n.href) : alt.out);
        break;
      }
      case K::SoftBreak:
        out += QLatin1Char(' ');
        break;
      case K::HardBreak:
        out += QStringLiteral("<br/>");
        break;
      case K::Latex:
        // Display formulas within a line are set larger: with the default 16 px, 16 * 1.2 = 19.2
        // is cut to 19. The size is filled in before the formula is joined on, so percent signs in
        // the formula are not touched.
        if (n.flag)
          out += QStringLiteral("<span style=\"font-size:%1px;\">").arg(int(style.fontPx * 1.2)) + texToHtml(n.text) +
                 QStringLiteral("</span>");
        else
          out += texToHtml(n.text);
        break;
      case K::LatexBlock:
        // A formula block is larger still and centred: 16 px gives 20.8, cut to 20.
        out += QStringLiteral("<p align=\"center\" style=\"font-size:%1px; margin-top:12px; margin-bottom:12px;\">")
                   .arg(int(style.fontPx * 1.3)) +
               texToHtml(n.text) + QStringLiteral("</p>");
        break;
    }
  }
};

}  // namespace

// Reads unit by unit and not with sequence, because there is no closing character to wait for at
// the top level; a stray } is printed as itself. An empty formula gives an empty span.
QString texToHtml(const QString& formula) {
  TexReader reader{formula};
  QString body;
  while (reader.i < formula.size()) body += reader.atom();
  return QStringLiteral("<span style=\"font-family:'DejaVu Serif','Noto Serif',serif; font-style:italic;\">") + body +
         QStringLiteral("</span>");
}

// Any node may be the root, since the writer starts outside quotes and with an empty string.
QString markdownHtml(const MdNode& document, const MarkdownStyle& style) {
  HtmlWriter w{style, {}, 0};
  w.node(document);
  return w.out;
}

}  // namespace corvelle::app
