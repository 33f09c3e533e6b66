/*
 * Rewrites text into forms that a PDF's fonts can show. latexToUnicode turns a formula into one
 * line of readable text through a fixed series of replacements, where each step counts on what
 * earlier ones have removed or left. sanitizeForPdf and sanitizePdfText clean ordinary text
 * instead: both go through replaceSymbols one code point at a time, each with its own extra cases
 * in front of the shared table in commonSymbol. The functions keep no state between calls beyond
 * their compiled patterns.
 */
#include "export/pdf_text.h"

#include "chat_store/chat_sharing.h"

#include <QRegularExpression>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvelle::app {

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

// Each pair runs over the whole text before the next, so a command must stand before any other
// that is its prefix.
void replaceAll(QString& text, const Pairs& pairs) {
  for (const auto& [from, to] : pairs) text.replace(QString::fromUtf8(from), QString::fromUtf8(to));
}

// Parentheses keep a longer script together once its braces are gone: `x^{2}` becomes x^2, but
// `x^{n+1}` becomes x^(n+1), as x^n+1 would mean something else.
QString scriptArgument(const QString& content) {
  const QString t = content.trimmed();
  return t.size() == 1 ? t : QStringLiteral("(") + t + QStringLiteral(")");
}

// The forms both cleanings give: spaces and invisible characters, arrows, bullets, dashes,
// quotes, check and warning signs and the emoji that mark tips, steps and charts.
std::optional<QString> commonSymbol(char32_t c) {
  switch (c) {
    case 0x00A0:
      return QStringLiteral(" ");
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0xFEFF:
      // An empty string is a mapping too and deletes the character. nullopt, in contrast, leaves
      // the choice between dropping and keeping to replaceSymbols.
      return QString();
    case 0x2192:
      return QStringLiteral("->");
    case 0x2190:
      return QStringLiteral("<-");
    case 0x2194:
      return QStringLiteral("<->");
    case 0x21D2:
      return QStringLiteral("=>");
    case 0x21D0:
      return QStringLiteral("<=");
    case 0x2022:
    case 0x25CF:
    case 0x2605:
    case 0x2606:
      return QStringLiteral("*");
    case 0x25CB:
      return QStringLiteral("o");
    case 0x2013:
      return QStringLiteral("-");
    case 0x2014:
      return QStringLiteral("--");
    case 0x201C:
    case 0x201D:
      return QStringLiteral("\"");
    case 0x2018:
    case 0x2019:
      return QStringLiteral("'");
    case 0x2026:
      return QStringLiteral("...");
    case 0x2705:
      return QStringLiteral("[x]");
    case 0x274C:
      return QStringLiteral("[ ]");
    case 0x26A0:
      return QStringLiteral("[!]");
    case 0x2139:
      return QStringLiteral("[i]");
    case 0x1F4A1:
    case 0x1F527:
    case 0x1F512:
    case 0x1F513:
      return QStringLiteral("[*]");
    case 0x1F4DD:
    case 0x1F680:
      return QStringLiteral("[>]");
    case 0x1F4CA:
    case 0x1F4CB:
      return QStringLiteral("[#]");
    default:
      return std::nullopt;
  }
}

// Emoji, variation selectors and the keycap mark: no PDF font draws them.
bool isDropped(char32_t c) { return (c >= 0x1F000 && c <= 0x1FFFF) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x20E3; }

// Each code point as `symbol` gives it; one it does not map is dropped or kept as it is.
QString replaceSymbols(const QString& text, const std::function<std::optional<QString>(char32_t)>& symbol) {
  QString out;
  out.reserve(text.size());
  // Emoji above U+FFFF take two QChars in a QString; as UTF-32 each is a single value that the
  // tables can match.
  const auto cps = text.toUcs4();
  for (char32_t c : cps) {
    // The mapping is asked first, because some mapped emoji lie in the dropped range: U+1F4A1
    // becomes "[*]" instead of vanishing. A keycap digit loses its variation selector and keycap
    // mark and stays as the plain digit.
    if (const auto s = symbol(c))
      out += *s;
    else if (!isDropped(c))
      out += QString::fromUcs4(&c, 1);
  }
  return out;
}

}  // namespace

QString latexToUnicode(const QString& formula) {
  QString t = formula.trimmed();
  // The arrows come before `\left` and `\right`, which would otherwise eat the start of
  // `\leftarrow` and `\rightarrow`. `\text{` and its kin go with their opening brace; the closing
  // one left behind is removed near the end.
  replaceAll(t, {{"\\,", " "},
                 {"\\;", " "},
                 {"\\!", ""},
                 {"\\quad", "  "},
                 {"\\qquad", "    "},
                 {"\\rightarrow", " -> "},
                 {"\\leftarrow", " <- "},
                 {"\\Rightarrow", " => "},
                 {"\\Leftarrow", " <= "},
                 {"\\iff", " <=> "},
                 {"\\to", " -> "},
                 {"\\text{", ""},
                 {"\\mathrm{", ""},
                 {"\\mathbf{", ""},
                 {"\\mathit{", ""},
                 {"\\left", ""},
                 {"\\right", ""},
                 {"\\Bigg", ""},
                 {"\\bigg", ""},
                 {"\\Big", ""},
                 {"\\big", ""}});

  static const QRegularExpression frac(QStringLiteral(R"(\\frac\{([^{}]+)\}\{([^{}]+)\})"));
  // The pattern allows no braces inside either part, so each pass resolves the innermost
  // fractions. `\frac{\frac{a}{b}}{c}` first becomes `\frac{a/b}{c}` and then (a/b)/(c), with
  // parentheses because a/b is longer than two characters.
  while (t.contains(QStringLiteral("\\frac{"))) {
    const QString next = replaceMatches(t, frac, [](const QRegularExpressionMatch& m) {
      const QString n = m.captured(1).trimmed();
      const QString d = m.captured(2).trimmed();
      if (n.size() > 2 || d.size() > 2)
        return QStringLiteral("(") + n + QStringLiteral(")/(") + d + QStringLiteral(")");
      return n + QStringLiteral("/") + d;
    });
    // A fraction the pattern cannot match, such as one with an empty part, stays in the text;
    // without this exit the loop would not end.
    if (next == t) break;
    t = next;
  }

  // Roots follow the fractions, whose braces would end the match too early: `\sqrt{\frac{a}{b}}`
  // is `\sqrt{a/b}` by now and gives sqrt(a/b).
  static const QRegularExpression rootN(QStringLiteral(R"(\\sqrt\[([^\]]+)\]\{([^}]+)\})"));
  static const QRegularExpression root(QStringLiteral(R"(\\sqrt\{([^}]+)\})"));
  t = replaceMatches(t, rootN, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral("-th root(") + m.captured(2) + QStringLiteral(")");
  });
  t = replaceMatches(t, root, [](const QRegularExpressionMatch& m) {
    return QStringLiteral("sqrt(") + m.captured(1) + QStringLiteral(")");
  });

  // `\cdots` has to precede `\cdot`. This table also has to run before the function names and
  // `\in`: `\supset` begins with `\sup`, and `\infty` with both `\inf` and `\in`.
  replaceAll(t, {{"\\infty", "infinity"},
                 {"\\iiint", "triple-integral"},
                 {"\\iint", "double-integral"},
                 {"\\oint", "contour-integral"},
                 {"\\int", "integral"},
                 {"\\supset", " superset "},
                 {"\\subset", " subset "},
                 {"\\cdots", "..."},
                 {"\\cdot", "\u00B7"},
                 {"\\ldots", "..."},
                 {"\\dots", "..."},
                 {"\\times", "\u00D7"},
                 {"\\div", "\u00F7"},
                 {"\\pm", "\u00B1"},
                 {"\\mp", "-/+"},
                 {"\\leq", "<="},
                 {"\\geq", ">="},
                 {"\\neq", "!="},
                 {"\\approx", "~="},
                 {"\\equiv", "==="},
                 {"\\sim", "~"},
                 {"\\propto", " proportional to "},
                 {"\\partial", "d"},
                 {"\\nabla", "del"},
                 {"\\forall", "for all "},
                 {"\\exists", "there exists "},
                 {"\\therefore", "therefore "},
                 {"\\because", "because "},
                 {"\\notin", " not in "},
                 {"\\cup", " union "},
                 {"\\cap", " intersect "},
                 {"\\emptyset", "empty set"},
                 {"\\sum", "sum"},
                 {"\\prod", "product"},
                 {"\\lim", "lim"}});

  static const char* const greek[] = {"alpha", "beta",     "gamma", "delta", "epsilon", "varepsilon", "zeta",   "eta",
                                      "theta", "vartheta", "iota",  "kappa", "lambda",  "mu",         "nu",     "xi",
                                      "pi",    "rho",      "sigma", "tau",   "upsilon", "phi",        "varphi", "chi",
                                      "psi",   "omega",    "Gamma", "Delta", "Theta",   "Lambda",     "Xi",     "Pi",
                                      "Sigma", "Phi",      "Psi",   "Omega"};
  for (const char* g : greek) {
    QString name = QString::fromLatin1(g);
    const QString command = QStringLiteral("\\") + name;
    // Variant letters share the plain name, so `\varphi` and `\phi` both give phi.
    if (name.startsWith(QStringLiteral("var"))) name = name.mid(3);
    t.replace(command, name);
  }
  static const char* const functions[] = {"sin",  "cos",  "tan",  "sec", "csc", "cot", "arcsin", "arccos", "arctan",
                                          "sinh", "cosh", "tanh", "log", "ln",  "exp", "det",    "dim",    "ker",
                                          "deg",  "max",  "min",  "sup", "inf", "gcd", "arg",    "mod"};
  for (const char* f : functions) t.replace(QStringLiteral("\\") + QString::fromLatin1(f), QString::fromLatin1(f));
  // Left until now because `\int`, `\infty` and `\inf` begin with it and must be gone first.
  t.replace(QStringLiteral("\\in"), QStringLiteral(" in "));

  static const QRegularExpression sup(QStringLiteral(R"(\^\{([^}]+)\})"));
  static const QRegularExpression sub(QStringLiteral(R"(_\{([^}]+)\})"));
  t = replaceMatches(
      t, sup, [](const QRegularExpressionMatch& m) { return QStringLiteral("^") + scriptArgument(m.captured(1)); });
  t = replaceMatches(
      t, sub, [](const QRegularExpressionMatch& m) { return QStringLiteral("_") + scriptArgument(m.captured(1)); });

  // Commands that no step has handled vanish, but their arguments stay: `\hat{x}` becomes x.
  // Braces go only after the scripts, whose patterns need them.
  static const QRegularExpression command(QStringLiteral(R"(\\[a-zA-Z]+)"));
  t.remove(command);
  t.remove(QLatin1Char('{'));
  t.remove(QLatin1Char('}'));
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  // Also evens out the padding from the replacements: `a\to b` is "a ->  b" here and ends as "a ->
  // b".
  t.replace(spaces, QStringLiteral(" "));
  return t.trimmed();
}

QString sanitizeForPdf(const QString& text, PdfCharset charset) {
  QString t = replaceSymbols(text, [](char32_t c) -> std::optional<QString> {
    if (c >= 0x1F7E0 && c <= 0x1F7EB) return QStringLiteral("*");  // coloured circles and squares
    return commonSymbol(c);
  });
  if (charset == PdfCharset::Unicode) return t;
  // Runs after the symbol mapping, so an arrow is already "->" and not "?". Characters up to 255
  // such as é stay; a character stored as two QChars gives two question marks.
  for (QChar& ch : t)
    if (ch.unicode() > 255) ch = QLatin1Char('?');
  return t;
}

// Replaces more symbols than sanitizeForPdf and takes no charset. The sign × becomes x here, for
// example, while sanitizeForPdf keeps it; letters of any script pass through unchanged.
QString sanitizePdfText(const QString& text) {
  return replaceSymbols(text, [](char32_t c) -> std::optional<QString> {
    switch (c) {
      case 0x2193:
        return QStringLiteral("v");
      case 0x2191:
        return QStringLiteral("^");
      case 0x2713:
      case 0x2714:
        return QStringLiteral("[x]");
      case 0x2716:
        return QStringLiteral("[X]");
      case 0x2715:
      case 0x2717:
      case 0x2718:
      case 0x25A1:
        return QStringLiteral("[ ]");
      case 0x2023:
        return QStringLiteral(">");
      case 0x25A0:
        return QStringLiteral("[#]");
      case 0x00D7:
        return QStringLiteral("x");
      case 0x00F7:
        return QStringLiteral("/");
      case 0x2260:
        return QStringLiteral("!=");
      case 0x2264:
        return QStringLiteral("<=");
      case 0x2265:
        return QStringLiteral(">=");
      case 0x221E:
        return QStringLiteral("inf");
      default:
        return commonSymbol(c);
    }
  });
}

}  // namespace corvelle::app
