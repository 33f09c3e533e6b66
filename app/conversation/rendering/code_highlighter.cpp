/*
 * Turns source code into runs of token classes, line by line, and gives the colours and names for
 * those classes. An update keeps the lines before the first changed one and splits the rest anew;
 * short code is then classed at once, while longer code waits for calls that ask for it up to a
 * given line. Each line is scanned from the state the previous line left, so lines must be classed
 * in order from the top. The scanner is driven by a table of language definitions, with a separate
 * path for markup.
 */
#include "conversation/rendering/code_highlighter.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace corvelle::app {

namespace {

// Stored as plain ints in `stateIn` and `stateOut`. Normal has to stay 0, the default of those
// fields. The markup scanner uses Template for a tag still open at the end of a line; the two uses
// can't meet, as a highlighter keeps one language for life.
enum State { Normal = 0, BlockComment = 1, TripleSingle = 2, TripleDouble = 3, Template = 4, MarkupComment = 5 };

// The table below fills this by position, so a field added or moved in the middle would shift the
// values of the entries after it. The flags stand last so that an entry can leave off the ones it
// doesn't need.
struct LanguageDef {
  QStringList names;
  QSet<QString> keywords;
  QSet<QString> literals;
  QSet<QString> builtins;
  QStringList lineComments;
  QString blockOpen, blockClose;
  QString quotes;  // single-line string delimiters
  bool tripleQuotes = false;
  bool backtickTemplate = false;
  bool dollarVariables = false;
  // Words are lower-cased before the lookup when this is set, so the word lists of such a language
  // must be in lower case.
  bool caseInsensitive = false;
  bool markup = false;
};

// Splits at blanks, so a list spread over several string literals needs a blank at the end of each
// piece: "friend" directly followed by "goto" would become the one word "friendgoto".
QSet<QString> words(const char* list) {
  QSet<QString> out;
  for (const auto& w : QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts)) out.insert(w);
  return out;
}

// Built on first use and constant from then on, which lets a highlighter keep a plain index into
// it. The first name of an entry is more than an alias: the scanner compares it with "perl",
// "ruby" and "powershell" to switch on their special rules, so those names must stay in front.
const std::vector<LanguageDef>& languages() {
  static const std::vector<LanguageDef> defs = [] {
    std::vector<LanguageDef> d;
    // One list serves all the languages of the shared entry further down, so a word that is a
    // keyword in one of them is coloured in the others too, such as `defer` in C++.
    const char* cFamily =
        "auto break case catch class const constexpr continue default delete do else enum explicit extern for friend "
        "goto if inline namespace new noexcept operator private protected public return sizeof static struct switch "
        "template this throw try typedef typename union using virtual void volatile while int long short char float "
        "double bool unsigned signed final override abstract extends implements import interface package super "
        "synchronized throws func go defer chan map range select type var fn let mut impl trait pub mod use crate "
        "match loop move ref where async await dyn";
    d.push_back({{"python", "python3", "py"},
                 words("and as assert async await break class continue def del elif else except finally for from "
                       "global if import in is lambda nonlocal not or pass raise return try while with yield"),
                 words("True False None"),
                 words("print len range str int float list dict set tuple open self super isinstance enumerate zip "
                       "map filter sorted sum min max abs type input"),
                 {"#"},
                 {},
                 {},
                 "'\"",
                 true});
    d.push_back({{"javascript", "js", "typescript", "ts", "jsx", "tsx", "node"},
                 words("break case catch class const continue debugger default delete do else export extends finally "
                       "for function if import in instanceof let new return super switch this throw try typeof var "
                       "void while with yield async await of static get set interface type enum implements from"),
                 words("true false null undefined NaN Infinity"),
                 words("console Math JSON Object Array String Number Promise document window require module"),
                 {"//"},
                 "/*",
                 "*/",
                 "'\"",
                 false,
                 true});
    d.push_back({{"bash", "sh", "shell", "zsh", "console"},
                 words("if then else elif fi for while until do done case esac in function return local export "
                       "select break continue"),
                 words("true false"),
                 words("echo printf cd ls cat grep sed awk read exit set unset source alias test mkdir rm cp mv"),
                 {"#"},
                 {},
                 {},
                 "'\"",
                 false,
                 false,
                 true});
    {
      // The literals carry their dollar sign because the scanner reads `$true` as a variable first
      // and looks the whole word up there. The two flags at the end switch on dollar variables and
      // lookup without regard to case.
      LanguageDef ps{{"powershell", "pwsh", "ps1"},
                     words("begin break catch class continue data do dynamicparam else elseif end exit filter "
                           "finally for foreach from function if in param process return switch throw trap try "
                           "until using var while"),
                     words("$true $false $null"),
                     words("write-host write-output get-childitem get-content set-content"),
                     {"#"},
                     "<#",
                     "#>",
                     "'\"",
                     false,
                     false,
                     true,
                     true};
      d.push_back(ps);
    }
    d.push_back({{"dart"},
                 words("abstract as assert async await break case catch class const continue default do dynamic else "
                       "enum export extends external factory final finally for get if implements import in is late "
                       "library mixin new on operator part required rethrow return set static super switch sync this "
                       "throw try typedef var void while with yield"),
                 words("true false null"),
                 words("print int double String bool List Map Set Future Stream"),
                 {"//"},
                 "/*",
                 "*/",
                 "'\"",
                 true});
    d.push_back({{"ruby", "rb"},
                 words("alias and begin break case class def defined? do else elsif end ensure for if in module next "
                       "not or redo rescue retry return self super then undef unless until when while yield"),
                 words("true false nil"),
                 words("puts print require attr_accessor"),
                 {"#"},
                 "=begin",
                 "=end",
                 "'\""});
    d.push_back({{"php"},
                 words("abstract and array as break callable case catch class clone const continue declare default "
                       "do echo else elseif empty extends final finally fn for foreach function global goto if "
                       "implements include instanceof interface isset list match namespace new or print private "
                       "protected public readonly require return static switch throw trait try unset use var while "
                       "yield"),
                 words("true false null TRUE FALSE NULL"),
                 words("strlen count array_map"),
                 {"//", "#"},
                 "/*",
                 "*/",
                 "'\"",
                 false,
                 false,
                 true});
    d.push_back({{"perl", "pl"},
                 words("my our local sub if elsif else unless while until for foreach do last next redo return use "
                       "no package require eq ne lt gt le ge and or not"),
                 {},
                 words("print printf say shift push pop keys values"),
                 {"#"},
                 {},
                 {},
                 "'\"",
                 false,
                 false,
                 true});
    d.push_back({{"c", "cpp", "c++", "h", "hpp", "cc", "java", "go", "golang", "rust", "rs", "csharp", "cs", "kotlin",
                  "kt", "swift", "scala"},
                 words(cFamily),
                 words("true false null nullptr NULL nil None Some Ok Err self Self"),
                 words("printf std string vector String System println fmt"),
                 {"//"},
                 "/*",
                 "*/",
                 "'\""});
    d.push_back({{"json", "jsonc"}, {}, words("true false null"), {}, {"//"}, "/*", "*/", "\""});
    // The last flag makes `SELECT` and `select` the same keyword; the three before it are spelled
    // out only to reach its position.
    d.push_back({{"sql", "mysql", "postgresql", "sqlite"},
                 words("select from where insert into values update set delete create table drop alter add index "
                       "primary key foreign references join left right inner outer on group by order having limit "
                       "offset as and or not null is in like between distinct union all case when then else end "
                       "count sum avg min max default unique"),
                 words("true false null"),
                 {},
                 {"--"},
                 "/*",
                 "*/",
                 "'\"",
                 false,
                 false,
                 false,
                 true});
    // With no word lists, the colours come from comments, strings, numbers such as `10px`, and
    // names directly before a parenthesis, such as `rgb(`.
    d.push_back({{"css", "scss", "less"}, {}, {}, {}, {}, "/*", "*/", "'\""});
    {
      LanguageDef markup{{"html", "xml", "svg", "xhtml", "vue"}, {}, {}, {}, {}, "<!--", "-->", "'\""};
      markup.markup = true;
      d.push_back(markup);
    }
    d.push_back({{"yaml", "yml", "toml", "ini"}, {}, words("true false null yes no"), {}, {"#"}, {}, {}, "'\""});
    return d;
  }();
  return defs;
}

// The comparison ignores case, so "CPP" finds the entry that lists "cpp". An unknown or empty name
// gives -1, which leaves the lines without runs.
int findLanguage(const QString& name) {
  const QString lower = name.toLower();
  const auto& defs = languages();
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].names.contains(lower)) return int(i);
  return -1;
}

bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

// Expects runs in ascending order. An empty range is dropped, and a range that touches the last
// run and has its class extends that run: a tag at 0 to 5 followed by one at 5 to 6 is stored as a
// single run of length 6.
void push(std::vector<TokenRun>& runs, int start, int end, TokenClass cls) {
  if (end <= start) return;
  if (!runs.empty() && runs.back().cls == cls && runs.back().start + runs.back().length == start) {
    runs.back().length += end - start;
    return;
  }
  runs.push_back({start, end - start, cls});
}

// Markup: tags, attribute names, quoted values and comments.
int tokenizeMarkup(const LanguageDef& def, const QString& line, int state, std::vector<TokenRun>& runs) {
  const int n = int(line.size());
  int i = 0;
  bool inTag = state == Template;  // a tag left open at the end of the previous line
  if (state == MarkupComment) {
    const int close = int(line.indexOf(def.blockClose));
    if (close < 0) {
      push(runs, 0, n, TokenClass::Comment);
      return MarkupComment;
    }
    push(runs, 0, close + int(def.blockClose.size()), TokenClass::Comment);
    i = close + int(def.blockClose.size());
  }
  while (i < n) {
    const QChar c = line.at(i);
    if (!inTag) {
      // Has to come before the test for `<`, since a comment opener starts with that character too
      // and would otherwise be taken for a tag.
      if (line.mid(i, def.blockOpen.size()) == def.blockOpen) {
        const int close = int(line.indexOf(def.blockClose, i + def.blockOpen.size()));
        if (close < 0) {
          push(runs, i, n, TokenClass::Comment);
          return MarkupComment;
        }
        push(runs, i, close + int(def.blockClose.size()), TokenClass::Comment);
        i = close + int(def.blockClose.size());
        continue;
      }
      if (c == QLatin1Char('<')) {
        // Takes the bracket, one optional `/`, `!` or `?`, and the name. For `</div>` this pushes
        // 0 to 5; the closing bracket is pushed later with the same class and joins it, giving one
        // run from 0 to 6.
        int j = i + 1;
        if (j < n &&
            (line.at(j) == QLatin1Char('/') || line.at(j) == QLatin1Char('!') || line.at(j) == QLatin1Char('?')))
          ++j;
        while (j < n && (isWordChar(line.at(j)) || line.at(j) == QLatin1Char('-') || line.at(j) == QLatin1Char(':')))
          ++j;
        push(runs, i, j, TokenClass::Tag);
        i = j;
        inTag = true;
        continue;
      }
      ++i;
      continue;
    }
    if (c == QLatin1Char('>') || (c == QLatin1Char('/') && i + 1 < n && line.at(i + 1) == QLatin1Char('>'))) {
      const int end = c == QLatin1Char('>') ? i + 1 : i + 2;
      push(runs, i, end, TokenClass::Tag);
      i = end;
      inTag = false;
      continue;
    }
    if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
      // A value without its closing quote takes the rest of the line. Brackets inside a value are
      // passed over with it, so `title="a>b"` doesn't end the tag early.
      int j = int(line.indexOf(c, i + 1));
      j = j < 0 ? n : j + 1;
      push(runs, i, j, TokenClass::String);
      i = j;
      continue;
    }
    if (isWordChar(c)) {
      int j = i;
      while (j < n && (isWordChar(line.at(j)) || line.at(j) == QLatin1Char('-') || line.at(j) == QLatin1Char(':'))) ++j;
      push(runs, i, j, TokenClass::Attribute);
      i = j;
      continue;
    }
    ++i;
  }
  return inTag ? Template : Normal;
}

// At each position the tests run from the most specific to the most general: comments, triple
// quotes, templates, quoted strings, variables, numbers, words. A match moves `i` past the whole
// token, so a `#` inside a string is never tested as a comment. `runs` is only appended to, so the
// caller hands it in empty.
int tokenizeLine(const LanguageDef& def, const QString& line, int state, std::vector<TokenRun>& runs) {
  if (def.markup) return tokenizeMarkup(def, line, state, runs);
  const int n = int(line.size());
  int i = 0;
  // Carry-over from the previous line.
  const auto closeCarry = [&](const QString& closer, TokenClass cls, int carried) -> bool {
    const int close = int(line.indexOf(closer, i));
    if (close < 0) {
      push(runs, i, n, cls);
      i = n;
      state = carried;
      return false;
    }
    push(runs, i, close + int(closer.size()), cls);
    i = close + int(closer.size());
    state = Normal;
    return true;
  };
  // At most one of these four tests does any work: a closer that is found sets `state` to Normal,
  // so the later ones no longer apply.
  if (state == BlockComment && !closeCarry(def.blockClose, TokenClass::Comment, BlockComment)) return state;
  if (state == TripleSingle && !closeCarry(QStringLiteral("'''"), TokenClass::String, TripleSingle)) return state;
  if (state == TripleDouble && !closeCarry(QStringLiteral("\"\"\""), TokenClass::String, TripleDouble)) return state;
  if (state == Template && !closeCarry(QStringLiteral("`"), TokenClass::String, Template)) return state;

  while (i < n) {
    const QChar c = line.at(i);
    bool handled = false;
    for (const auto& lc : def.lineComments) {
      if (line.mid(i, lc.size()) == lc) {
        push(runs, i, n, TokenClass::Comment);
        return Normal;
      }
    }
    if (!def.blockOpen.isEmpty() && QStringView(line).mid(i, def.blockOpen.size()) == def.blockOpen) {
      const int close = int(line.indexOf(def.blockClose, i + def.blockOpen.size()));
      if (close < 0) {
        push(runs, i, n, TokenClass::Comment);
        return BlockComment;
      }
      push(runs, i, close + int(def.blockClose.size()), TokenClass::Comment);
      i = close + int(def.blockClose.size());
      continue;
    }
    // Must precede the test for single quotes, which would read the first two characters of `"""`
    // as an empty string and the third as the start of another.
    if (def.tripleQuotes && (c == QLatin1Char('"') || c == QLatin1Char('\'')) && line.mid(i, 3) == QString(3, c)) {
      const QString closer(3, c);
      const int close = int(line.indexOf(closer, i + 3));
      if (close < 0) {
        push(runs, i, n, TokenClass::String);
        // The state tells which quote opened the string, so that `'''` inside a `"""` string
        // doesn't close it on a later line.
        return c == QLatin1Char('"') ? TripleDouble : TripleSingle;
      }
      push(runs, i, close + 3, TokenClass::String);
      i = close + 3;
      continue;
    }
    if (def.backtickTemplate && c == QLatin1Char('`')) {
      const int close = int(line.indexOf(QLatin1Char('`'), i + 1));
      if (close < 0) {
        push(runs, i, n, TokenClass::String);
        return Template;
      }
      push(runs, i, close + 1, TokenClass::String);
      i = close + 1;
      continue;
    }
    if (def.quotes.contains(c)) {
      // A backslash skips the character after it: in `"a\"b"` the index goes 1, 2, 4, 5 and the
      // run ends at 6. An unclosed string, or a backslash at the very end of the line, can take
      // `j` past the line, hence the clamp to `n`. These strings don't carry over to the next
      // line.
      int j = i + 1;
      while (j < n && line.at(j) != c) j += line.at(j) == QLatin1Char('\\') ? 2 : 1;
      j = std::min(n, j + 1);
      push(runs, i, j, TokenClass::String);
      i = j;
      continue;
    }
    if (def.dollarVariables && (c == QLatin1Char('$') || ((c == QLatin1Char('@') || c == QLatin1Char('%')) &&
                                                          def.names.first() == QLatin1String("perl")))) {
      // Reads either `${...}`, to the end of the line if the brace isn't closed, or the word
      // characters after the sign.
      int j = i + 1;
      if (j < n && line.at(j) == QLatin1Char('{')) {
        const int close = int(line.indexOf(QLatin1Char('}'), j));
        j = close < 0 ? n : close + 1;
      } else {
        while (j < n && isWordChar(line.at(j))) ++j;
      }
      // A sign with no name after it falls through and stays plain, as in `$(ls)` or the Perl
      // remainder `a % b`; scanning goes on with the next character.
      if (j > i + 1) {
        const QString word = line.mid(i, j - i);
        // Lower-casing lets `$True` match the PowerShell literal `$true`. In Bash, `$true` remains
        // a variable, since that list holds `true` without the sign.
        push(runs, i, j, def.literals.contains(word.toLower()) ? TokenClass::Literal : TokenClass::Variable);
        i = j;
        continue;
      }
    }
    if (c.isDigit() && (i == 0 || !isWordChar(line.at(i - 1)))) {
      // Letters are taken along, so `0xFF` and `10px` are one run each. A sign ends the number:
      // `1e-5` gives the runs `1e` and `5` with a plain minus between them.
      int j = i + 1;
      while (j < n &&
             (line.at(j).isLetterOrNumber() || line.at(j) == QLatin1Char('.') || line.at(j) == QLatin1Char('_')))
        ++j;
      push(runs, i, j, TokenClass::Number);
      i = j;
      continue;
    }
    // A Ruby `?` standing alone also enters here: the loop below takes nothing, the line after it
    // takes the `?`, and so `i` still moves on by one.
    if (isWordChar(c) || (def.names.first() == QLatin1String("ruby") && c == QLatin1Char('?'))) {
      int j = i;
      // Only PowerShell joins words at a hyphen, so that `Write-Host` is looked up whole as
      // `write-host`.
      while (j < n && (isWordChar(line.at(j)) || (line.at(j) == QLatin1Char('-') && def.caseInsensitive &&
                                                  def.names.first() == QLatin1String("powershell"))))
        ++j;
      // The question mark belongs to the Ruby name: `defined?` has to match its keyword, and
      // `nil?` must not be taken for the literal `nil`.
      if (j < n && line.at(j) == QLatin1Char('?') && def.names.first() == QLatin1String("ruby")) ++j;
      const QString word = line.mid(i, j - i);
      const QString key = def.caseInsensitive ? word.toLower() : word;
      TokenClass cls = TokenClass::Plain;
      // The order decides for words that fit more than one class: `if(` is a keyword, not a title.
      // A title needs the parenthesis directly after the name, so `f (x)` leaves `f` plain. As
      // whole words are looked up, `format` doesn't light up its `for`.
      if (def.keywords.contains(key))
        cls = TokenClass::Keyword;
      else if (def.literals.contains(key))
        cls = TokenClass::Literal;
      else if (def.builtins.contains(key))
        cls = TokenClass::BuiltIn;
      else if (j < n && line.at(j) == QLatin1Char('('))
        cls = TokenClass::Title;
      if (cls != TokenClass::Plain) push(runs, i, j, cls);
      i = j;
      handled = true;
    }
    if (!handled) ++i;
  }
  // Whatever can stay open past the end of a line has already returned its own state above.
  return Normal;
}

}  // namespace

CodeHighlighter::CodeHighlighter(const QString& language) : _language(findLanguage(language)) {}

// Finds the length of the prefix shared with the last code, goes back to the start of the line
// that contains its end, and handles only the text from there on.
int CodeHighlighter::update(const QString& rawCode) {
  // Only the lines from the first that differs are split and compared: a streamed piece
  // differs from its last line on (or a little before it, where the unfinished line was shown
  // otherwise), so a growing block costs what it adds.
  int base = 0;
  QStringView rest(rawCode);
  if (!_lines.empty() && _starts.size() == _lines.size()) {
    const qsizetype common = std::min(_raw.size(), rawCode.size());
    const QChar* a = _raw.constData();
    const qsizetype same = std::mismatch(a, a + common, rawCode.constData()).first - a;
    // The last line that starts at or before the first difference. With "ab\ncd" growing to
    // "ab\ncde", the starts are 0 and 3 and the shared length is 5, so `base` is 1 and only "cde"
    // is split again.
    base = int(std::upper_bound(_starts.begin(), _starts.end(), same) - _starts.begin()) - 1;
    base = std::max(base, 0);
    rest = rest.mid(_starts[size_t(base)]);
  }
  const qsizetype restStart = rawCode.size() - rest.size();
  QString code = rest.toString();
  // Runs and line texts count the widened tabs, while `_starts` counts the code as given, so the
  // two kinds of position must not be mixed: the `if` in "\tif" starts at 4 in the line's text.
  // Line breaks are untouched, so line numbers agree in both.
  code.replace(QLatin1Char('\t'), QLatin1String("    "));
  // A split gives at least one part, so even empty code has one, empty, line.
  const QStringList parts = code.split(QLatin1Char('\n'));
  int first = base;
  const int count = base + int(parts.size());
  while (first < count && first < _tokenized && _lines[size_t(first)].text == parts.at(first - base)) ++first;
  _raw = rawCode;
  // Cut only now, after the start of line `base` has been read above. The loop adds one start per
  // part of the split, including the empty line after a final newline, which keeps `_starts` as
  // long as `_lines`; the shortcut at the top depends on that.
  _starts.resize(size_t(base));
  for (qsizetype at = restStart;;) {
    _starts.push_back(at);
    const qsizetype newline = rawCode.indexOf(QLatin1Char('\n'), at);
    if (newline < 0) break;
    at = newline + 1;
  }
  // A line that changed may change how every later line starts.
  _lines.resize(size_t(first));
  _tokenized = first;
  for (int i = first; i < count; ++i) {
    HighlightedLine line;
    line.text = parts.at(i - base);
    _lines.push_back(std::move(line));
  }
  // Classing a long code at once would hold the screen: its viewer asks for it in pieces.
  if (rawCode.size() <= 64 * 1024) tokenizeTo(count);
  // When `first` has reached `count`, no line was added, and the result is one past the last line.
  return first;
}

void CodeHighlighter::tokenizeTo(int end) {
  end = std::min(end, int(_lines.size()));
  // Takes up the state that the line before left, so the work can be done in several calls, each
  // going on where the last one stopped.
  int state = _tokenized == 0 ? Normal : _lines[size_t(_tokenized - 1)].stateOut;
  for (int i = _tokenized; i < end; ++i) {
    HighlightedLine& line = _lines[size_t(i)];
    // The scanner appends, so leftovers must go first.
    line.runs.clear();
    line.stateIn = state;
    // A very long line (minified code) stays plain and keeps the state it starts with: classing
    // it word by word would hold the screen for seconds, and its view puts it in in pieces.
    if (_language >= 0 && line.text.size() <= kLongLine)
      state = tokenizeLine(languages()[size_t(_language)], line.text, state, line.runs);
    line.stateOut = state;
  }
  // `end` may lie before what is already done; the loop then does nothing and the count must not
  // fall.
  _tokenized = std::max(_tokenized, end);
}

// The explicit call is needed because an update alone leaves code over 64 * 1024 units unclassed.
// A line without classed text gives an empty vector, so indexes match line numbers; positions
// count a tab as four blanks.
std::vector<std::vector<TokenRun>> CodeHighlighter::highlight(const QString& language, const QString& code) {
  CodeHighlighter h(language);
  h.update(code);
  h.tokenizeTo(int(h.lines().size()));
  std::vector<std::vector<TokenRun>> out;
  for (const auto& l : h.lines()) out.push_back(l.runs);
  return out;
}

// Some classes share a colour, such as numbers and attributes in both sets, so a class can't be
// told back from its colour. The switches have no default, and Plain leaves them to return `root`,
// which therefore has to be set beforehand.
QColor HighlightTheme::forClass(TokenClass cls) const {
  if (dark) {
    switch (cls) {
      case TokenClass::Keyword:
        return QColor(0xC6, 0x78, 0xDD);
      case TokenClass::String:
        return QColor(0x98, 0xC3, 0x79);
      case TokenClass::Comment:
        return QColor(0x5C, 0x63, 0x70);
      case TokenClass::Number:
        return QColor(0xD1, 0x9A, 0x66);
      case TokenClass::BuiltIn:
        return QColor(0xE6, 0xC0, 0x7B);
      case TokenClass::Literal:
        return QColor(0x56, 0xB6, 0xC2);
      case TokenClass::Title:
        return QColor(0x61, 0xAE, 0xEE);
      case TokenClass::Tag:
        return QColor(0xE0, 0x6C, 0x75);
      case TokenClass::Attribute:
        return QColor(0xD1, 0x9A, 0x66);
      case TokenClass::Variable:
        return QColor(0xE0, 0x6C, 0x75);
      case TokenClass::Plain:
        break;
    }
    return root;
  }
  switch (cls) {
    case TokenClass::Keyword:
      return QColor(0xD7, 0x3A, 0x49);
    case TokenClass::String:
      return QColor(0x03, 0x2F, 0x62);
    case TokenClass::Comment:
      return QColor(0x6A, 0x73, 0x7D);
    case TokenClass::Number:
      return QColor(0x00, 0x5C, 0xC5);
    case TokenClass::BuiltIn:
      return QColor(0xE3, 0x62, 0x09);
    case TokenClass::Literal:
      return QColor(0x00, 0x5C, 0xC5);
    case TokenClass::Title:
      return QColor(0x6F, 0x42, 0xC1);
    case TokenClass::Tag:
      return QColor(0x22, 0x86, 0x3A);
    case TokenClass::Attribute:
      return QColor(0x00, 0x5C, 0xC5);
    case TokenClass::Variable:
      return QColor(0xE3, 0x62, 0x09);
    case TokenClass::Plain:
      break;
  }
  return root;
}

// Sets `dark` and `root` together, as `forClass` picks its set by the one and returns the other
// for plain text.
HighlightTheme highlightTheme(bool dark) {
  HighlightTheme t;
  t.dark = dark;
  t.root = dark ? QColor(0xAB, 0xB2, 0xBF) : QColor(0x24, 0x29, 0x2E);
  t.italicComments = dark;
  return t;
}

QString tokenClassName(TokenClass cls) {
  // Indexed by the enum's value, so the order must follow TokenClass exactly: BuiltIn is 5 and
  // gives "built_in". A class added to the enum needs its name at the same place here.
  static const char* names[] = {"plain",   "keyword", "string", "comment", "number",  "built_in",
                                "literal", "title",   "tag",    "attr",    "variable"};
  return QString::fromLatin1(names[int(cls)]);
}

}  // namespace corvelle::app
