/*
 * Decides whether a text holds something shaped like a credential, a bank account number or a
 * payment card number. Fixed patterns run first, then a test for long mixed runs, and last the
 * card and IBAN checks, which confirm a candidate by its checksum. The first hit ends the search,
 * and the caller learns only yes or no, not which test matched.
 */
#include "memory/memory_secrets.h"

#include <QRegularExpression>

#include <array>

namespace corvelle::app {

namespace {

// Digits of a run of 13 to 19 digits (single blanks or hyphens between them) that passes Luhn.
bool holdsCardNumber(const QString& text) {
  // One digit plus 12 to 18 more makes the 13 to 19. The lookarounds keep a match from starting or
  // ending inside a longer row, so 20 unbroken digits give none.
  static const QRegularExpression run(QStringLiteral("(?<![\\d])\\d(?:[ -]?\\d){12,18}(?![\\d])"));
  auto it = run.globalMatch(text);
  while (it.hasNext()) {
    QString digits;
    for (const QChar c : it.next().captured(0))
      if (c.isDigit()) digits += c;
    int sum = 0;
    bool twice = false;
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
      int d = digits[i].digitValue();
      if (twice) {
        // From the right, every second digit is doubled, and subtracting 9 equals adding the two
        // digits of the product: 8 becomes 16, then 7.
        d *= 2;
        if (d > 9) d -= 9;
      }
      sum += d;
      twice = !twice;
    }
    if (sum % 10 == 0) return true;
  }
  return false;
}

bool holdsIban(const QString& text) {
  static const QRegularExpression shape(QStringLiteral("\\b([A-Z]{2}\\d{2}(?: ?[A-Z0-9]){11,30})\\b"));
  auto it = shape.globalMatch(text.toUpper());
  while (it.hasNext()) {
    QString compact = it.next().captured(1);
    compact.remove(QLatin1Char(' '));
    // The IBAN check moves the first four characters to the end and reads letters as A = 10 to Z =
    // 35. A valid number leaves remainder 1 modulo 97.
    const QString moved = compact.mid(4) + compact.left(4);
    int remainder = 0;
    for (const QChar c : moved) {
      const int value = c.isDigit() ? c.digitValue() : c.unicode() - 'A' + 10;
      // A letter adds two decimal digits, hence the factor 100. Reducing at each step keeps the
      // value below 10000, so the long number never has to fit an integer.
      remainder = value >= 10 ? (remainder * 100 + value) % 97 : (remainder * 10 + value) % 97;
    }
    if (remainder == 1) return true;
  }
  return false;
}

}  // namespace

bool memoryTextHoldsSecret(const QString& text) {
  using RE = QRegularExpression;
  // Built once, on the first call. The named patterns need a value as well as the name: "token is
  // abc123" matches, but "token is short" does not, as its value has five characters and six are
  // required.
  static const std::array<RE, 5> shapes = {
      // Keys and tokens by the prefixes services give them.
      RE(QStringLiteral("\\b(?:sk|rk|pk)[-_](?:live|test|proj|ant)[-_]?[A-Za-z0-9_\\-]{4,}"
                        "|\\bsk-[A-Za-z0-9_\\-]{16,}"
                        "|\\b(?:gh[pousr]_|github_pat_|glpat-|hf_|xox[abposr]-|npm_|pypi-)[A-Za-z0-9_\\-]{16,}"
                        "|\\b(?:AKIA|ASIA)[0-9A-Z]{16}\\b"
                        "|\\bAIza[0-9A-Za-z_\\-]{30,}"
                        "|\\beyJ[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}"
                        "|\\bBearer\\s+[A-Za-z0-9._~+/\\-]{16,}")),
      RE(QStringLiteral("-----BEGIN [A-Z ]*PRIVATE KEY-----|\\bPRIVATE KEY-----")),
      // A key, token or secret named and given.
      RE(QStringLiteral("\\b(?:api[ _-]?key|secret(?:[ _-]?key)?|access[ _-]?(?:key|token)|auth[ _-]?token|token|"
                        "client[ _-]?secret)\\s*(?:is|was|:|=)\\s*\\S{6,}"),
         RE::CaseInsensitiveOption),
      // A password, passcode or PIN given, in the app's languages' usual words.
      RE(QStringLiteral("(?:\\b(?:password|passwd|passphrase|passcode|pwd|pin(?: code| number)?|passwort|"
                        "contrase[ñn]a|senha|mot de passe|wachtwoord|parola|kata sandi|m[ậa]t kh[ẩa]u|şifre)\\b"
                        "|пароль|密码|密碼|パスワード|비밀번호|كلمة المرور|کلمه عبور|رمز عبور|पासवर्ड|পাসওয়ার্ড)"
                        "\\s*(?:(?:is|was|ist|es|est|é|è|adalah|là)\\b|[:=])\\s*\\S+"),
         RE::CaseInsensitiveOption | RE::UseUnicodePropertiesOption),
      // An account, routing or sort-code number given.
      RE(QStringLiteral("\\b(?:account|acct|routing|sort[ -]?code|bsb|iban|swift|bic)\\b[^\\n\\d]{0,20}"
                        "\\d(?:[ -]?\\d){5,}"),
         RE::CaseInsensitiveOption),
  };
  for (const RE& shape : shapes)
    if (shape.match(text).hasMatch()) return true;
  // A long unbroken mix of letters and digits reads as a key whatever its prefix.
  static const RE blob(QStringLiteral("[A-Za-z0-9_+/=\\-]{32,}"));
  auto it = blob.globalMatch(text);
  while (it.hasNext()) {
    const QString word = it.next().captured(0);
    bool letter = false, digit = false;
    for (const QChar c : word) {
      letter = letter || c.isLetter();
      digit = digit || c.isDigit();
    }
    // Both kinds are required, so a long row of dashes, a plain long word or a digits-only run is
    // not caught here.
    if (letter && digit) return true;
  }
  return holdsCardNumber(text) || holdsIban(text);
}

}  // namespace corvelle::app
