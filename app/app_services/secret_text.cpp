#include "app_services/secret_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace corvelle::app {

namespace {

using RE = QRegularExpression;
constexpr auto kWords = RE::CaseInsensitiveOption | RE::UseUnicodePropertiesOption;

QString alternatives(const QStringList& words) { return QStringLiteral("(?:") + words.join(u'|') + u')'; }

bool passesLuhn(const QString& digits) {
  int sum = 0;
  bool twice = false;
  for (qsizetype i = digits.size() - 1; i >= 0; --i) {
    int d = digits[i].digitValue();
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// A run of 13 to 19 digits in any script (single blanks, hyphens or dots between them) that
// passes Luhn. A book number passes Luhn too: a 978/979 run written as one is left alone.
bool holdsCardNumber(const QString& text) {
  static const RE run(QStringLiteral("(?<!\\d)\\d(?:[ .\\-]?\\d){12,18}(?!\\d)"), RE::UseUnicodePropertiesOption);
  static const RE isbnBefore(QStringLiteral("isbn(?:-1[03])?[\\s:]*$"), RE::CaseInsensitiveOption);
  auto it = run.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    const QString found = match.captured(0);
    QString digits;
    for (const QChar c : found)
      if (c.isDigit()) digits += QChar(u'0' + c.digitValue());
    if (!passesLuhn(digits)) continue;
    const bool bookPrefix =
        digits.size() == 13 && (digits.startsWith(QLatin1String("978")) || digits.startsWith(QLatin1String("979")));
    const bool namedBook = isbnBefore.match(text.left(match.capturedStart(0)).right(12)).hasMatch();
    // Cards are grouped in fours; a book number's hyphens mark its own groups.
    const bool bookGroups = found.contains(u'-') && !found.contains(QRegularExpression(QStringLiteral("^\\d{4}-")));
    if (bookPrefix && (namedBook || bookGroups)) continue;
    return true;
  }
  return false;
}

bool holdsIban(const QString& text) {
  static const RE shape(QStringLiteral("\\b([A-Z]{2}\\d{2}(?: ?[A-Z0-9]){11,30})\\b"));
  auto it = shape.globalMatch(text.toUpper());
  while (it.hasNext()) {
    QString compact = it.next().captured(1);
    compact.remove(QLatin1Char(' '));
    const QString moved = compact.mid(4) + compact.left(4);
    int remainder = 0;
    for (const QChar c : moved) {
      const int value = c.isDigit() ? c.digitValue() : c.unicode() - 'A' + 10;
      remainder = value >= 10 ? (remainder * 100 + value) % 97 : (remainder * 10 + value) % 97;
    }
    if (remainder == 1) return true;
  }
  return false;
}

// An account, routing or sort-code number given. A date is not one ("opened the account on
// 2015-06-01").
bool holdsAccountNumber(const QString& text) {
  static const RE named(QStringLiteral("\\b(?:account|acct|routing|sort[ -]?code|bsb|iban|swift|bic)\\b[^\\n\\d]{0,20}"
                                       "(\\d(?:[ -]?\\d){5,})"),
                        kWords);
  static const RE date(QStringLiteral("^(?:\\d{4}[-/.]\\d{1,2}[-/.]\\d{1,2}|\\d{1,2}[-/.]\\d{1,2}[-/.]\\d{4})$"),
                       RE::UseUnicodePropertiesOption);
  auto it = named.globalMatch(text);
  while (it.hasNext())
    if (!date.match(it.next().captured(1)).hasMatch()) return true;
  return false;
}

// The words for a password in the app's languages. Words of letter scripts must stand alone
// (a Turkish or Russian ending may follow); words of Chinese, Japanese and Korean need no
// spaces around them.
QString passwordWords() {
  const QStringList letters = {QStringLiteral("password"),
                               QStringLiteral("passwd"),
                               QStringLiteral("passphrase"),
                               QStringLiteral("passcode"),
                               QStringLiteral("pwd"),
                               QStringLiteral("passwort"),
                               QStringLiteral("kennwort"),
                               QStringLiteral("contrase[ñn]a"),
                               QStringLiteral("clave"),
                               QStringLiteral("mot de passe"),
                               QStringLiteral("senha"),
                               QStringLiteral("parola d'ordine"),
                               QStringLiteral("kata sandi"),
                               QStringLiteral("m[ậa]t kh[ẩa]u"),
                               QStringLiteral("[şs]ifre\\p{L}{0,4}"),
                               QStringLiteral("parola\\p{L}{0,4}"),
                               QStringLiteral("пароль\\p{L}{0,2}"),
                               QStringLiteral("пароля"),
                               QStringLiteral("كلمة المرور"),
                               QStringLiteral("كلمة السر"),
                               QStringLiteral("رمز عبور"),
                               QStringLiteral("کلمه عبور"),
                               QStringLiteral("گذرواژه"),
                               QStringLiteral("پاس ?ورڈ"),
                               QStringLiteral("पासवर्ड"),
                               QStringLiteral("পাসওয়ার্ড")};
  const QStringList joined = {QStringLiteral("密码"),       QStringLiteral("密碼"),     QStringLiteral("口令"),
                              QStringLiteral("パスワード"), QStringLiteral("비밀번호"), QStringLiteral("암호")};
  return QStringLiteral("(?:(?<![\\p{L}\\p{M}])") + alternatives(letters) + QStringLiteral("(?![\\p{L}\\p{M}])|") +
         alternatives(joined) + u')';
}

QString pinWords() {
  return QStringLiteral(
      "(?:(?<![\\p{L}\\p{M}])(?:pin(?:[ -]?(?:code|number|nummer|kod|nr))?|c[óo]digo pin|"
      "code pin|пин(?:-код)?|پن|पिन|পিন)(?![\\p{L}\\p{M}])|暗証番号|PIN码|PIN碼|PIN번호)");
}

// What joins the word to what it names: "is", "lautet", "est", "هي", a colon or a dash, or
// the particle or copula written onto the word in Chinese, Japanese and Korean. A few words
// may come first: "password for Gmail is", "PIN for the debit card is".
QString linkAndGap() {
  const QString gap = QStringLiteral(
      "(?:\\s+(?:for|of|to|on|at|with|in|für|zu|vom|pour|de|du|des|para|del|da|do|per|di|della|untuk|cho|için|для|от)"
      "(?:\\s+[^\\s,;:.!?=]+){1,3})?");
  const QString words = QStringLiteral(
      "(?:is|was|are|ist|lautet|war|es|era|est|était|é|è|adalah|ialah|là|это|هي|هو|است|है|হল|হলো|ہے)"
      "(?![\\p{L}\\p{M}])");
  const QString symbols = QStringLiteral("(?:[:=：]|[—–]|(?<=\\s)-(?=\\s))");
  const QString joined = QStringLiteral("(?:是|为|為|は|が|는|은|이|가)");
  return gap + QStringLiteral("(?:\\s+") + words + QStringLiteral("|\\s*") + symbols + QStringLiteral("|\\s*") +
         joined + u')';
}

// A password given: after a link, the next word; with no link, a word with a digit in it
// straight after ("Passwort Sommer2024", "पासवर्ड abc123 है").
bool holdsPassword(const QString& text) {
  static const RE given(passwordWords() + QStringLiteral("[*_\"'`]*(?:") + linkAndGap() +
                            QStringLiteral("\\s*[*_\"'`«“„「『]*\\s*[^\\s\"'`»”」』*,;]{3,}|\\s+(?=\\S*\\d)\\S{4,})"),
                        kWords);
  return given.match(text).hasMatch();
}

// A PIN given is a run of 4 to 12 digits; "their lapel pin is enamel" gives none.
bool holdsPin(const QString& text) {
  static const RE given(pinWords() + QStringLiteral("[*_\"'`]*(?:") + linkAndGap() +
                            QStringLiteral(")?\\s*[*_\"'`«“„「『]*\\s*\\d{4,12}(?![\\d\\p{L}])"),
                        kWords);
  return given.match(text).hasMatch();
}

}  // namespace

bool textHoldsSecret(const QString& text) {
  static const std::array<RE, 3> shapes = {
      // Keys and tokens by the prefixes services give them.
      RE(QStringLiteral("\\b(?:sk|rk|pk)[-_](?:live|test|proj|ant)[-_]?[A-Za-z0-9_\\-]{4,}"
                        "|\\bsk-[A-Za-z0-9_\\-]{16,}"
                        "|\\b(?:gh[pousr]_|github_pat_|glpat-|hf_|xox[abposr]-|npm_|pypi-)[A-Za-z0-9_\\-]{16,}"
                        "|\\b(?:AKIA|ASIA)[0-9A-Z]{16}\\b"
                        "|\\bAIza[0-9A-Za-z_\\-]{30,}"
                        "|\\beyJ[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}"
                        "|\\bBearer\\s+[A-Za-z0-9._~+/\\-]{16,}")),
      RE(QStringLiteral("-----BEGIN [A-Z ]*PRIVATE KEY-----|\\bPRIVATE KEY-----")),
      // A key, token or secret named and given. "The secret is practising" names no secret:
      // a bare "secret" counts only before ":" or "=".
      RE(QStringLiteral("\\b(?:(?:api[ _-]?key|secret[ _-]?key|access[ _-]?(?:key|token)|auth[ _-]?token|token|"
                        "client[ _-]?secret)\\s*(?:is|was|:|=)|secret\\s*[:=])\\s*\\S{6,}"),
         RE::CaseInsensitiveOption),
  };
  for (const RE& shape : shapes)
    if (shape.match(text).hasMatch()) return true;
  if (holdsPassword(text) || holdsPin(text) || holdsAccountNumber(text)) return true;
  // A long unbroken mix of letters and digits reads as a key whatever its prefix. A path, a
  // host name or a hyphenated name is several words, not one.
  static const RE blob(QStringLiteral("[A-Za-z0-9_+=]{32,}"));
  auto it = blob.globalMatch(text);
  while (it.hasNext()) {
    const QString word = it.next().captured(0);
    int letters = 0, digits = 0;
    for (const QChar c : word) {
      letters += c.isLetter();
      digits += c.isDigit();
    }
    if (letters >= 4 && digits >= 4) return true;
  }
  return holdsCardNumber(text) || holdsIban(text);
}

}  // namespace corvelle::app
