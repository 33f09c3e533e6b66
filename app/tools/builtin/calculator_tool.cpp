/*
 * Evaluates arithmetic text for two chat tools through muparser's C interface, which is opened at
 * run time. Each tool trims its expression, passes it to evaluate() with a map of named variables
 * and turns the resulting double into text with formatCalculatorValue(). Two error types travel
 * upwards: ParserFailure for an expression muparser rejects, ToolError for a library that cannot
 * be opened or a value that cannot be shown. calculatorAccepts() takes the same path but reduces
 * either error to false.
 */
#include "tools/builtin/calculator_tool.h"

#include "app_services/lazy_library.h"
#include "tools/builtin/tool_args.h"

#include <muParserDLL.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace corvelle::app {

namespace {

// A missing argument and one made of blanks both end up empty after trimming, so they get the same
// error.
QString requireExpression(const ToolArgs& args) {
  const QString expression = tool_args::optionalString(args, "expression").value_or(QString()).trimmed();
  if (expression.isEmpty()) throw ToolError::argument(QStringLiteral("Expression cannot be empty"));
  return expression;
}

// muparser's C interface, opened on the first calculation rather than with the app.
struct MuParserApi {
  // decltype takes the exact signatures from muparser's header without referring to the functions
  // themselves, so the calls are type-checked and the app needs no link to the library.
  decltype(&::mupCreate) mupCreate = nullptr;
  decltype(&::mupRelease) mupRelease = nullptr;
  decltype(&::mupDefineVar) mupDefineVar = nullptr;
  decltype(&::mupSetExpr) mupSetExpr = nullptr;
  decltype(&::mupEval) mupEval = nullptr;
  decltype(&::mupError) mupError = nullptr;
  decltype(&::mupGetErrorMsg) mupGetErrorMsg = nullptr;
  decltype(&::mupGetErrorPos) mupGetErrorPos = nullptr;
};

// A null table becomes a ToolError with the loader's text, so callers can use the returned
// reference without a check of their own.
const MuParserApi& muParser() {
  QString error;
  const MuParserApi* api = lazy_library::once<MuParserApi>(
      [](MuParserApi& table, QString* why) {
        return lazy_library::open(
            "libmuparser.so.2", lazy_library::describe::calculator,
            {CORVELLE_LAZY_ENTRY(table, mupCreate), CORVELLE_LAZY_ENTRY(table, mupRelease),
             CORVELLE_LAZY_ENTRY(table, mupDefineVar), CORVELLE_LAZY_ENTRY(table, mupSetExpr),
             CORVELLE_LAZY_ENTRY(table, mupEval), CORVELLE_LAZY_ENTRY(table, mupError),
             CORVELLE_LAZY_ENTRY(table, mupGetErrorMsg), CORVELLE_LAZY_ENTRY(table, mupGetErrorPos)},
            why);
      },
      &error);
  if (!api) throw ToolError::general(error);
  return *api;
}

// What the parser rejected, in its own words.
struct ParserFailure {
  QString message;
};

// The C interface copies every message into one 2 KiB buffer shared by all parsers, without a
// bound: a message quoting a long stretch of the expression overruns it and the process is
// ended. A message is fetched only when it cannot be that long, and one at a time.
constexpr std::size_t kQuotableExpressionBytes = 1536;

// An expression of 1536 bytes still gets the parser's own words; from 1537 on, just the position
// is given, which does not touch the shared buffer.
QString failureMessage(const MuParserApi& mu, muParserHandle_t handle, std::size_t expressionBytes) {
  if (expressionBytes > kQuotableExpressionBytes) {
    const int position = mu.mupGetErrorPos(handle);
    return position < 0 ? QStringLiteral("The expression cannot be read.")
                        : QStringLiteral("The expression cannot be read at position %1.").arg(position);
  }
  static std::mutex bufferMutex;
  // The lock is held until the return value is built, so the text is copied out before another
  // thread can have the buffer overwritten.
  std::lock_guard lock(bufferMutex);
  return QString::fromUtf8(mu.mupGetErrorMsg(handle));
}

// Evaluates with the given variables bound; the parser's errors escape as ParserFailure.
double evaluate(const QString& expression, std::map<std::string, double>& variables) {
  const MuParserApi& mu = muParser();
  // The smart pointer releases the parser on each way out, including the throws from check()
  // below.
  std::unique_ptr<void, void (*)(muParserHandle_t)> parser(mu.mupCreate(muBASETYPE_FLOAT), mu.mupRelease);
  if (!parser) throw ParserFailure{QStringLiteral("the parser could not be created")};
  muParserHandle_t handle = parser.get();
  const std::string text = expression.toStdString();
  // Names are cut short by the parser ("Identifier too long."), so only the expression counts.
  const auto check = [&]() {
    // The C interface records an error in the handle instead of throwing, so each call that can
    // fail is followed by this check.
    if (mu.mupError(handle)) throw ParserFailure{failureMessage(mu, handle, text.size())};
  };
  // muparser keeps the address of each value, not a copy. The map is taken by reference and its
  // nodes do not move, so the addresses hold until mupEval has run.
  for (auto& [name, value] : variables) {
    mu.mupDefineVar(handle, name.c_str(), &value);
    check();
  }
  mu.mupSetExpr(handle, text.c_str());
  check();
  // The number means something only once the check after it has passed.
  const double value = mu.mupEval(handle);
  check();
  return value;
}

QString parserMessage(const ParserFailure& e) { return e.message; }

}  // namespace

// Runs the whole evaluation with no variables bound, so "x + 1" is refused because x is unknown.
bool calculatorAccepts(const QString& expression) {
  try {
    std::map<std::string, double> none;
    evaluate(expression, none);
    return true;
  } catch (const ParserFailure&) {
    return false;
  } catch (const ToolError&) {
    return false;
  }
}

QString formatCalculatorValue(double value) {
  // Values that are not finite must go first: infinity equals its own trunc() and would otherwise
  // enter the whole-number branch.
  if (std::isnan(value)) throw ToolError::general(QStringLiteral("Unsupported operation: NaN"));
  if (std::isinf(value))
    throw ToolError::general(QStringLiteral("Unsupported operation: ") +
                             (value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity")));
  if (value == std::trunc(value)) {
    // The bound keeps the cast inside qint64, which ends near 9.22e18. Larger whole values are
    // printed from the double itself.
    if (std::fabs(value) < 9.2e18) return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'f', 0);
  }
  QString text = QString::number(value, 'f', 10);
  while (text.endsWith(u'0')) text.chop(1);
  // The point is left over when all ten decimals were zeros: 2.00000000001 gives "2.0000000000",
  // then "2.", then "2".
  if (text.endsWith(u'.')) text.chop(1);
  return text;
}

std::shared_ptr<Tool> createCalculatorTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString expression = requireExpression(args);
    double value = 0;
    // Evaluation and formatting have separate try blocks so that a rejected expression and an
    // unshowable value are worded differently. A ToolError from opening the library passes through
    // this one unchanged.
    try {
      std::map<std::string, double> none;
      value = evaluate(expression, none);
    } catch (const ParserFailure& e) {
      throw ToolError::argument(QStringLiteral("Invalid expression: ") + parserMessage(e));
    }
    try {
      co_return QStringLiteral("Result: ") + formatCalculatorValue(value);
    } catch (const ToolError& e) {
      throw ToolError::argument(QStringLiteral("Failed to evaluate expression: ") + e.textForm());
    }
  };
  return std::make_shared<Tool>(
      QStringLiteral("calculator"),
      QStringLiteral("Perform mathematical calculations. Supports basic arithmetic (+, -, *, /), exponents (^), "
                     "parentheses, and functions like sqrt, sin, cos, tan, log, ln, abs. Example: \"2 + 2\", "
                     "\"sqrt(16)\", \"sin(45)\", \"(3 + 5) * 2\""),
      toolParameters(
          {{"expression", "string",
            "The mathematical expression to evaluate. Examples: \"2 + 2\", \"sqrt(16)\", \"3.14 * 2^2\"", true}}),
      run, ToolCategory::utility, false, QStringLiteral("🧮"), false);
}

std::shared_ptr<Tool> createAdvancedCalculatorTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString expression = requireExpression(args);
    // The constants are ordinary entries, so a variable named "pi" or "e" in the arguments
    // replaces them.
    std::map<std::string, double> variables{{"pi", 3.141592653589793}, {"e", 2.718281828459045}};
    const auto vars = args.find("variables");
    if (vars != args.end() && vars->is_object()) {
      // Values that are not JSON numbers are skipped; their names stay unbound, and an expression
      // that uses one is rejected. With {"x": 5}, "x * 2" answers "Result: 10".
      for (auto it = vars->begin(); it != vars->end(); ++it)
        if (it.value().is_number()) variables[it.key()] = it.value().get<double>();
    }
    try {
      co_return QStringLiteral("Result: ") + formatCalculatorValue(evaluate(expression, variables));
    } catch (const ParserFailure& e) {
      throw ToolError::argument(QStringLiteral("Failed to evaluate expression: ") +
                                ToolError::format(parserMessage(e)).textForm());
    } catch (const ToolError& e) {
      throw ToolError::argument(QStringLiteral("Failed to evaluate expression: ") + e.textForm());
    }
  };
  return std::make_shared<Tool>(
      QStringLiteral("advanced_calculator"),
      QStringLiteral("Advanced calculator with support for variables, constants (pi, e), and complex expressions"),
      toolParameters(
          {{"expression", "string", "Mathematical expression with optional variables", true},
           {"variables", "object", "Variable values as key-value pairs. Example: {\"x\": 5, \"y\": 10}", false}}),
      run, ToolCategory::utility, false, QStringLiteral("🧮"), false);
}

}  // namespace corvelle::app
