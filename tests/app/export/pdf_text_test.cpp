/*
 * Checks the text conversions used for PDF export: LaTeX into a readable line, and symbols into
 * characters the chosen charset can show. Each test runs a table of input and expected output
 * through one function. The tables are UTF-8, so both sides are decoded before comparing.
 */
#include "export/pdf_text.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(LatexToUnicode, Table) {
  // Arguments of one character lose their braces, longer ones get parentheses: x^{2} gives x^2,
  // x_{ij} gives x_(ij). Nested fractions resolve from the inside, so 1/2 over 3 becomes
  // (1/2)/(3).
  const Case cases[] = {
      {"\\frac{1}{2}", "1/2"},
      {"\\frac{a+b}{c}", "(a+b)/(c)"},
      {"\\frac{\\frac{1}{2}}{3}", "(1/2)/(3)"},
      {"\\sqrt{x}", "sqrt(x)"},
      {"\\sqrt[3]{8}", "3-th root(8)"},
      {"x^{2}", "x^2"},
      {"x_{ij}", "x_(ij)"},
      {"x^2", "x^2"},
      {"\\alpha + \\beta", "alpha + beta"},
      {"\\sin\\theta", "sintheta"},
      {"\\mathbf{v} \\cdot \\mathbf{w}", "v \u00B7 w"},
      {"\\varepsilon \\varphi", "epsilon phi"},
      {"a \\to b", "a -> b"},
      {"\\top", "-> p"},
      {"\\int_{0}^{\\infty} e^{-x} dx", "integral_0^(infinity) e^(-x) dx"},
      {"x \\in A \\cup B", "x in A union B"},
      {"a \\leq b \\neq c", "a <= b != c"},
      {"\\frac{1}{", "1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, as the rows share one check.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(latexToUnicode(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
  }
}

TEST(SanitizeForPdf, Latin1Table) {
  // Emoji without a replacement vanish, while other characters outside Latin-1 become "?". U+10348
  // gives two, because QString stores it as two UTF-16 units.
  const Case cases[] = {
      {"\u2705\uFE0F done", "[x] done"},
      {"ok \U0001F600!", "ok !"},
      {"\u03B1", "?"},
      {"caf\u00E9", "caf\u00E9"},
      {"a\u2192b \u2014 \u201Cq\u201D \u2026", "a->b -- \"q\" ..."},
      {"\u00A0x\u200B\uFEFF", " x"},
      {"\U0001F4A1 tip \U0001F680 go \U0001F4CA", "[*] tip [>] go [#]"},
      {"\U0001F7E2 green", "* green"},
      {"1\u20E3", "1"},
      {"\u26A0 \u2139 \u274C", "[!] [i] [ ]"},
      {"\U00010348", "??"},
      {"\u4E2D", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeForPdf(QString::fromUtf8(c.in), PdfCharset::Latin1), QString::fromUtf8(c.out));
  }
}

TEST(SanitizeForPdf, UnicodeKeepsWhatItDoesNotMap) {
  // Letters of other scripts stay, but the check mark is still replaced.
  EXPECT_EQ(sanitizeForPdf(QString::fromUtf8("\u03B1 \u4E2D\u6587 \u0645\u0631\u062D\u0628\u0627 \u2705"),
                           PdfCharset::Unicode),
            QString::fromUtf8("\u03B1 \u4E2D\u6587 \u0645\u0631\u062D\u0628\u0627 [x]"));
  EXPECT_EQ(sanitizeForPdf(QString::fromUtf8("hi \U0001F600"), PdfCharset::Unicode), QStringLiteral("hi "));
}

TEST(SanitizePdfText, WikiTable) {
  // No charset is passed here: Greek and Chinese stay, while U+2716 gives "[X]" and U+2715 an
  // empty box.
  const Case cases[] = {
      {"\u2713 \u2716 \u2715 \u25A1 \u25A0", "[x] [X] [ ] [ ] [#]"},
      {"\u2193\u2191 \u2023", "v^ >"},
      {"2\u00D73\u00F74 \u2264 \u221E", "2x3/4 <= inf"},
      {"\u03B1\u4E2D", "\u03B1\u4E2D"},
      {"face \U0001F600", "face "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizePdfText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
  }
}

}  // namespace
}  // namespace corvelle::app
