#pragma once

#include <QColor>
#include <QString>

#include <vector>

namespace corvelle::app {

enum class TokenClass { Plain, Keyword, String, Comment, Number, BuiltIn, Literal, Title, Tag, Attribute, Variable };

// A run of one class within a line, in UTF-16 units.
struct TokenRun {
  int start = 0;
  int length = 0;
  TokenClass cls = TokenClass::Plain;
  bool operator==(const TokenRun& o) const { return start == o.start && length == o.length && cls == o.cls; }
};

struct HighlightedLine {
  QString text;
  int stateIn = 0;
  int stateOut = 0;
  std::vector<TokenRun> runs;  // only the classed ones; the rest is plain
};

// A line-based highlighter that carries open comments and strings from line to line, so a
// growing code block re-highlights only from its first changed line. Languages it does not
// know come out plain.
class CodeHighlighter {
 public:
  explicit CodeHighlighter(const QString& language);

  // Lines longer than this (in UTF-16 units) come out plain.
  static constexpr qsizetype kLongLine = 16 * 1024;

  // The code with tabs as four blanks. Returns the first line that changed. A long code is
  // split into lines at once but classed only as far as tokenizeTo asks (a short one whole).
  int update(const QString& code);
  // Classes the lines before `end` (the runs and states of the others may still be missing).
  void tokenizeTo(int end);
  int tokenizedLines() const { return _tokenized; }
  const std::vector<HighlightedLine>& lines() const { return _lines; }
  bool knowsLanguage() const { return _language >= 0; }

  // The whole code at once, one vector of runs per line.
  static std::vector<std::vector<TokenRun>> highlight(const QString& language, const QString& code);

 private:
  int _language = -1;
  std::vector<HighlightedLine> _lines;
  int _tokenized = 0;              // lines with their runs and states
  QString _raw;                    // the code of the last update, as given
  std::vector<qsizetype> _starts;  // where each of its lines starts in `_raw`
};

// The tinted highlight colours: a GitHub-like light set and a One-Dark-like dark set. The
// root colour is the plain text; the background is left to the block.
struct HighlightTheme {
  QColor root;
  QColor forClass(TokenClass cls) const;
  bool dark = false;
  bool italicComments = false;
};
HighlightTheme highlightTheme(bool dark);

QString tokenClassName(TokenClass cls);

}  // namespace corvelle::app
