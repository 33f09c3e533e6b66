/*
 * Converts measurements from fixed tables and money from published daily rates, for two chat
 * tools. Both read their arguments through numberArgument() and textArgument() and answer with one
 * finished text; unusable input ends in a ToolError. Units go through a base unit of their family,
 * or through Celsius for temperature, and need no network. Currencies need a rates document,
 * fetched from the first of two addresses that returns a usable one.
 */
#include "tools/builtin/conversion_tools.h"

#include "tools/builtin/tool_args.h"
#include "tools/tool_http.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>

namespace corvelle::app {

namespace {

double numberArgument(const ToolArgs& args, const char* key, const QString& label) {
  // Takes a JSON number as it is, and also a number sent as text, such as " 12.5 ". A missing key
  // is read as the text "null", which fails the parse and so ends in the same error as any other
  // word.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it != args.end() && it->is_number()) return it->get<double>();
  const QString text = it == args.end() ? QStringLiteral("null") : tool_args::valueText(*it);
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value))
    throw ToolError::argument(QStringLiteral("%1 must be a number, got \"%2\"").arg(label, text));
  return value;
}

// Missing, null and blank all come back empty, which the callers treat as not given.
QString textArgument(const ToolArgs& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) return {};
  return tool_args::valueText(*it).trimmed();
}

// A factor says how many base units one unit holds; the base of each family has factor 1 (metre,
// kilogram, litre). Keys must be lower case, because the lookup text is lowered first.
struct Family {
  QString name;
  QHash<QString, double> factors;
};

// Built on the first call and then shared. Each accepted spelling is its own entry, and a spelling
// may stand in one family only, since familyOf() stops at the first match. The names in
// temperatureUnit() are taken too, as they are tried before this table.
const QList<Family>& families() {
  static const QList<Family> table = {
      {"length",
       {{"m", 1},
        {"meter", 1},
        {"meters", 1},
        {"metre", 1},
        {"metres", 1},
        {"km", 1000},
        {"kilometer", 1000},
        {"kilometers", 1000},
        {"kilometre", 1000},
        {"kilometres", 1000},
        {"cm", 0.01},
        {"centimeter", 0.01},
        {"centimeters", 0.01},
        {"centimetre", 0.01},
        {"centimetres", 0.01},
        {"mm", 0.001},
        {"millimeter", 0.001},
        {"millimetre", 0.001},
        {"mi", 1609.344},
        {"mile", 1609.344},
        {"miles", 1609.344},
        {"yd", 0.9144},
        {"yard", 0.9144},
        {"yards", 0.9144},
        {"ft", 0.3048},
        {"foot", 0.3048},
        {"feet", 0.3048},
        {"in", 0.0254},
        {"inch", 0.0254},
        {"inches", 0.0254},
        {"nmi", 1852},
        {"nautical mile", 1852}}},
      {"mass",
       {{"kg", 1},
        {"kilo", 1},
        {"kilos", 1},
        {"kilogram", 1},
        {"kilograms", 1},
        {"g", 0.001},
        {"gram", 0.001},
        {"grams", 0.001},
        {"mg", 0.000001},
        {"milligram", 0.000001},
        {"t", 1000},
        {"tonne", 1000},
        {"tonnes", 1000},
        {"lb", 0.45359237},
        {"lbs", 0.45359237},
        {"pound", 0.45359237},
        {"pounds", 0.45359237},
        {"oz", 0.028349523125},
        {"ounce", 0.028349523125},
        {"ounces", 0.028349523125},
        {"st", 6.35029318},
        {"stone", 6.35029318}}},
      {"volume",
       {{"l", 1},
        {"liter", 1},
        {"liters", 1},
        {"litre", 1},
        {"litres", 1},
        {"ml", 0.001},
        {"milliliter", 0.001},
        {"millilitre", 0.001},
        {"millilitres", 0.001},
        {"milliliters", 0.001},
        {"gal", 3.785411784},
        {"gallon", 3.785411784},
        {"gallons", 3.785411784},
        {"qt", 0.946352946},
        {"quart", 0.946352946},
        {"quarts", 0.946352946},
        {"pt", 0.473176473},
        {"pint", 0.473176473},
        {"pints", 0.473176473},
        {"cup", 0.2365882365},
        {"cups", 0.2365882365},
        {"floz", 0.0295735295625},
        {"fl oz", 0.0295735295625}}},
  };
  return table;
}

// Temperature scales differ by an offset as well as a factor, so they cannot be rows of the factor
// table.
enum class Temp { none, c, f, k };

Temp temperatureUnit(const QString& unit) {
  if (unit == u"c" || unit == u"celsius" || unit == u"centigrade") return Temp::c;
  if (unit == u"f" || unit == u"fahrenheit") return Temp::f;
  if (unit == u"k" || unit == u"kelvin") return Temp::k;
  return Temp::none;
}

// The family's name and the unit's factor (0 for temperature), or none.
std::optional<std::pair<QString, double>> familyOf(const QString& unit) {
  // The 0 is a placeholder: convert() branches on the family name before it would divide by a
  // factor.
  if (temperatureUnit(unit) != Temp::none) return std::make_pair(QStringLiteral("temperature"), 0.0);
  for (const auto& f : families())
    if (const auto it = f.factors.find(unit); it != f.factors.end()) return std::make_pair(f.name, *it);
  return std::nullopt;
}

QString fixed2(double v) { return QString::number(v, 'f', 2); }

}  // namespace

QString UnitTools::format(double value) {
  // Zero is kept out of this branch because log10 of zero is minus infinity, which has no int
  // value.
  if (value != 0 && std::fabs(value) < 0.01) {
    // Three significant digits in the shortest plain form; an exponent below 1e-6.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    if (exponent < -6) {
      // Qt pads the exponent to two digits; the pattern drops the leading zero, so "1.00e-07"
      // becomes "1.00e-7" while "e-10" stays whole.
      QString text = QString::number(value, 'e', 2);  // "1.00e-07"
      static const QRegularExpression padded(QStringLiteral("e([+-])0*(\\d)"));
      return text.replace(padded, QStringLiteral("e\\1\\2"));
    }
    // The decimals follow from the position of the first digit: 0.001234567 has exponent -3, so 5
    // decimals are printed and the result is "0.00123".
    QString text = QString::number(value, 'f', 2 - exponent);
    static const QRegularExpression zeros(QStringLiteral("0+$"));
    text.remove(zeros);
    if (text.endsWith(u'.')) text.chop(1);
    return text;
  }
  QString text = fixed2(value);
  // Only a full ".00" is dropped: 5 gives "5", while 2.5 stays "2.50".
  if (text.endsWith(QStringLiteral(".00"))) text.chop(3);
  return text;
}

QCoro::Task<QString> UnitTools::convert(ToolArgs args) {
  const double value = numberArgument(args, "value", QStringLiteral("value"));
  const QString from = textArgument(args, "from");
  const QString to = textArgument(args, "to");
  if (from.isEmpty() || to.isEmpty())
    throw ToolError::argument(QStringLiteral("both \"from\" and \"to\" units are required"));
  // The lookup uses the lowered text, while errors and the answer keep the unit as the caller
  // wrote it.
  const auto fromFamily = familyOf(from.toLower());
  if (!fromFamily) throw ToolError::argument(QStringLiteral("Unknown unit \"%1\"").arg(from));
  const auto toFamily = familyOf(to.toLower());
  if (!toFamily) throw ToolError::argument(QStringLiteral("Unknown unit \"%1\"").arg(to));
  // Factors are comparable only within one family: "kg" to "km" stops here, named as mass and
  // length.
  if (fromFamily->first != toFamily->first)
    throw ToolError::argument(
        QStringLiteral("Cannot convert %1 (\"%2\") to %3 (\"%4\") — they measure different things")
            .arg(fromFamily->first, from, toFamily->first, to));
  double result = 0;
  if (fromFamily->first == u"temperature") {
    // Celsius is the middle step, so each scale needs one formula in and one out: 212 F becomes
    // 100 C, then 373.15 K. The default cases are Celsius itself, since both units are known to be
    // temperatures by now.
    double c = value;
    switch (temperatureUnit(from.toLower())) {
      case Temp::f:
        c = (value - 32) * 5 / 9;
        break;
      case Temp::k:
        c = value - 273.15;
        break;
      default:
        break;
    }
    switch (temperatureUnit(to.toLower())) {
      case Temp::f:
        result = c * 9 / 5 + 32;
        break;
      case Temp::k:
        result = c + 273.15;
        break;
      default:
        result = c;
    }
  } else {
    // Into the base unit, then out of it: 5 miles to km is 5 * 1609.344 / 1000 = 8.04672, shown as
    // "5 miles = 8.05 km".
    result = value * fromFamily->second / toFamily->second;
  }
  co_return QStringLiteral("%1 %2 = %3 %4").arg(format(value), from, format(result), to);
}

QCoro::Task<QString> CurrencyTools::convert(ToolArgs args) {
  auto cancel = ToolCancelToken::current();
  const double amount = numberArgument(args, "amount", QStringLiteral("amount"));
  // Codes are lowered because they serve as the file name and as keys in the document; the answer
  // shows them in upper case.
  const QString from = textArgument(args, "from").toLower();
  const QString to = textArgument(args, "to").toLower();
  if (from.isEmpty() || to.isEmpty())
    throw ToolError::argument(QStringLiteral("both \"from\" and \"to\" currency codes are required"));
  // The order matters: the second address is asked only when the first gives no usable document.
  const QStringList bases = {
      toolEndpoint(QStringLiteral("tools.currency_base_url"),
                   QStringLiteral("https://cdn.jsdelivr.net/gh/fawazahmed0/exchange-api@latest")),
      toolEndpoint(QStringLiteral("tools.currency_fallback_base_url"),
                   QStringLiteral("https://latest.currency-api.pages.dev")),
  };
  std::optional<ToolArgs> document;
  for (const QString& base : bases) {
    try {
      // The code names a file: keep it to one encoded path segment.
      const QUrl url(base + QStringLiteral("/v1/currencies/") + QString::fromLatin1(QUrl::toPercentEncoding(from)) +
                     QStringLiteral(".min.json"));
      auto request =
          toolHttpRequest("GET", url, {{"User-Agent", kToolUserAgent}}, {}, std::chrono::seconds(10), cancel);
      const auto response = co_await std::move(request);
      if (response.status != 200) continue;
      // With exceptions turned off, text that is not JSON yields a discarded value, which fails
      // the is_object() test and moves on to the next address.
      ToolArgs body = ToolArgs::parse(response.body.toStdString(), nullptr, false);
      if (!body.is_object()) continue;
      document = std::move(body);
      break;
    } catch (const std::exception&) {
      continue;
    }
  }
  if (!document) throw ToolError::general(QStringLiteral("Currency rates are unavailable right now"));
  // The rates sit in an object under the source code, next to a "date" text: {"date": "...",
  // "usd": {"eur": 0.9}}. The type test matters because a source of "date" would find that text
  // instead of rates.
  const auto rates = document->find(from.toStdString());
  if (rates == document->end() || !rates->is_object())
    throw ToolError::general(QStringLiteral("Unknown source currency \"%1\"").arg(from.toUpper()));
  const auto rate = rates->find(to.toStdString());
  if (rate == rates->end() || !rate->is_number())
    throw ToolError::general(QStringLiteral("Unknown target currency \"%1\"").arg(to.toUpper()));
  const double r = rate->get<double>();
  const auto date = document->find("date");
  const QString published = date != document->end() && date->is_string()
                                ? QString::fromStdString(date->get<std::string>())
                                : QStringLiteral("unknown date");
  // The rate is not put through fixed2(), which would show 0.0004 as "0.00". The amounts are: 10
  // at a rate of 0.9 reads "9.00".
  co_return QStringLiteral("%1 %2 = %3 %4\nRate: 1 %2 = %5 %4 (published %6)")
      .arg(fixed2(amount), from.toUpper(), fixed2(amount * r), to.toUpper(), tool_args::valueText(*rate), published);
}

// The parameter names here must match the keys that convert() looks up.
std::shared_ptr<Tool> createCurrencyConvertTool() {
  return std::make_shared<Tool>(
      QStringLiteral("currency_convert"),
      QStringLiteral("Convert an amount of money from one currency to another using daily exchange rates. Works "
                     "without API keys."),
      toolParameters({{"amount", "number", "how much to convert", true},
                      {"from", "string", "source currency code, e.g. USD", true},
                      {"to", "string", "target currency code, e.g. EUR", true}}),
      CurrencyTools::convert, ToolCategory::utility, false, QStringLiteral("💱"), false);
}

std::shared_ptr<Tool> createConvertUnitsTool() {
  return std::make_shared<Tool>(
      QStringLiteral("convert_units"),
      QStringLiteral("Convert a measurement between units of length, mass, volume or temperature. Works entirely "
                     "offline."),
      toolParameters({{"value", "number", "the amount to convert", true},
                      {"from", "string", "source unit, e.g. miles", true},
                      {"to", "string", "target unit, e.g. km", true}}),
      UnitTools::convert, ToolCategory::utility, false, QStringLiteral("📏"), false);
}

}  // namespace corvelle::app
