/*
 * Calls the built-in tools through their tool interface and compares the text they return, or
 * their failure text, with the wording expected. Tools that need the network talk to an HTTP peer
 * inside the test process: a test registers handlers, starts the peer, stores its address under
 * the tool's base URL preference, then creates and calls the tool. Handlers capture test locals by
 * reference, so a test changes the reply between calls and reads back what the tool sent. Because
 * of that shared state the order of calls within a test matters, and a status left over from one
 * step still applies to the next.
 */
#include "tool_test_support.h"

#include "common/http_peer.h"
#include "l10n/localization.h"
#include "tools/builtin/calculator_tool.h"
#include "tools/builtin/conversion_tools.h"
#include "tools/builtin/datetime_tool.h"
#include "tools/builtin/mem0.h"
#include "tools/builtin/search_tool.h"
#include "tools/builtin/weather_tool.h"

#include <QLocale>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvelle::test {
namespace {

using app::ToolArgs;

// The tool's text, or "ERR " and the failure's text form.
QString call(const app::ToolPtr& tool, ToolArgs args) {
  // Both starting the call and waiting for its result sit inside the try, so a ToolError from
  // either becomes text. Any other exception type passes through and fails the test.
  try {
    return resultOf(tool->call(std::move(args)));
  } catch (const app::ToolError& e) {
    // The prefix lets one string comparison cover the outcome and its wording: a failure cannot be
    // mistaken for a result with the same text.
    return QStringLiteral("ERR ") + e.textForm();
  }
}

class BuiltinToolsTest : public ToolTest {
 protected:
  // Reads the peer's address at the moment of the call, and each test here starts the peer first.
  // The key must be plain Latin-1.
  void endpoint(const char* key) { prefs().setString(QString::fromLatin1(key), peer.url()); }
  // GoogleTest builds a new fixture object for each test, so handlers registered in one test do
  // not reach another.
  HttpPeer peer;
};

TEST_F(BuiltinToolsTest, Calculators) {
  const app::ToolPtr calc = app::createCalculatorTool();
  const app::ToolPtr advanced = app::createAdvancedCalculatorTool();
  // Results show at most ten decimals: 1/3 gives 0.3333333333 and 2 * pi gives 6.2831853072, while
  // 10/4 stays 2.5 and 2 + 2 stays 4. The two tools word a parse failure differently, so "2 +"
  // appears once for each. A caller's variable wins over a constant of the same name (e set to 3
  // gives 3), and a variable given as the string "2" is refused.
  const struct {
    const app::ToolPtr* tool;
    ToolArgs args;
    const char* expected;  // a prefix when it ends with "…"
  } cases[] = {
      {&calc, {{"expression", "2 + 2"}}, "Result: 4"},
      {&calc, {{"expression", "1/3"}}, "Result: 0.3333333333"},
      {&calc, {{"expression", "10/4"}}, "Result: 2.5"},
      {&calc, {{"expression", "sqrt(16) + 2^3"}}, "Result: 12"},
      {&calc, {{"expression", "-7/2"}}, "Result: -3.5"},
      {&calc,
       {{"expression", "1/0"}},
       "ERR Invalid argument(s): Failed to evaluate expression: Exception: Unsupported operation: Infinity"},
      {&calc,
       {{"expression", "sqrt(-1)"}},
       "ERR Invalid argument(s): Failed to evaluate expression: Exception: Unsupported operation: NaN"},
      {&calc, {{"expression", "2 +"}}, "ERR Invalid argument(s): Invalid expression: …"},
      {&calc,
       {{"expression", "2 + #"}},
       "ERR Invalid argument(s): Invalid expression: Unexpected token \"# \" found at position 4."},
      // The parser would quote all of this back through a fixed buffer and end the process.
      {&calc,
       {{"expression", "1+" + std::string(3000, '#')}},
       "ERR Invalid argument(s): Invalid expression: The expression cannot be read at position 2."},
      {&advanced,
       {{"expression", "x+" + std::string(3000, 'y')}, {"variables", {{"x", 1}}}},
       "ERR Invalid argument(s): Failed to evaluate expression: FormatException: The expression cannot be read…"},
      {&calc, {{"expression", "   "}}, "ERR Invalid argument(s): Expression cannot be empty"},
      {&calc, ToolArgs::object(), "ERR Invalid argument(s): Expression cannot be empty"},
      {&calc, {{"expression", 4}}, "ERR Type error: …"},
      {&advanced, {{"expression", "x * pi"}, {"variables", {{"x", 2}}}}, "Result: 6.2831853072"},
      {&advanced, {{"expression", "e"}, {"variables", {{"e", 3}}}}, "Result: 3"},
      {&advanced,
       {{"expression", "x + 1"}, {"variables", {{"x", "2"}}}},
       "ERR Invalid argument(s): Failed to evaluate expression: FormatException: …"},
      {&advanced,
       {{"expression", "2 +"}},
       "ERR Invalid argument(s): Failed to evaluate expression: FormatException: …"},
  };
  for (const auto& c : cases) {
    // All cases share the same assertion lines, so the arguments are added to a failure message to
    // tell which case broke.
    SCOPED_TRACE(c.args.dump());
    const QString got = call(*c.tool, c.args);
    QString expected = QString::fromUtf8(c.expected);
    // The ellipsis is a single UTF-16 unit, so chopping one character leaves the bare prefix: "ERR
    // Type error: …" matches whatever text follows "ERR Type error: ". The decoding from UTF-8 is
    // needed because the character takes three bytes in the literal.
    if (expected.endsWith(QString::fromUtf8("…")))
      EXPECT_TRUE(got.startsWith(expected.chopped(1))) << got.toStdString();
    else
      EXPECT_EQ(got, expected) << got.toStdString();
  }
}

TEST_F(BuiltinToolsTest, Dates) {
  // A fixed locale keeps the expected weekday and month names in English whatever the machine's
  // own settings are.
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const auto dates = app::createDateCalculatorTool();
  // The day count arrives as a string, and a negative one counts back from today.
  EXPECT_EQ(call(dates, {{"days", "-1"}}),
            "Result: " + en.toString(QDate::currentDate().addDays(-1), QStringLiteral("dddd, MMMM d, yyyy")));
  // Text that is not a number counts as zero days, so the answer is today's date and not a
  // failure.
  EXPECT_EQ(call(dates, {{"days", "abc"}}),
            "Result: " + en.toString(QDate::currentDate(), QStringLiteral("dddd, MMMM d, yyyy")));
  // A JSON number is a type error here, even though the string "3" would be the same count.
  EXPECT_TRUE(call(dates, {{"days", 3}}).startsWith("ERR Type error"));
  const QString now = call(app::createDateTimeTool(), ToolArgs::object());
  // The clock moves between calls, so only the shape is checked: day and hour may have one or two
  // digits, minutes and seconds must have two.
  static const QRegularExpression shape(QStringLiteral(
      "^Current date and time: [A-Z][a-z]+day, [A-Z][a-z]+ \\d{1,2}, \\d{4} - \\d{1,2}:\\d{2}:\\d{2} (AM|PM)$"));
  EXPECT_TRUE(shape.match(now).hasMatch()) << now.toStdString();
}

TEST_F(BuiltinToolsTest, Wikipedia) {
  // Atomic because the handler reads it on a server thread while the test thread changes it
  // between calls.
  std::atomic<int> status{200};
  std::string body;
  std::string seenPath, seenAgent;
  peer.server.Get(R"(/api/rest_v1/page/summary/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    // The target is the request path as sent, before percent-decoding. The decoded path would hide
    // whether the slash in the title had been escaped.
    seenPath = req.target;
    seenAgent = req.get_header_value("User-Agent");
    res.status = status;
    res.set_content(body, "application/json");
  });
  peer.start();
  endpoint("tools.wikipedia_base_url");
  const auto wiki = app::createWikipediaSearchTool();

  // With a limit of two sentences the text is cut after "Second one!", and the double space and
  // the line break that follow are not carried over. The "Read more" line comes from the desktop
  // page address.
  body =
      R"({"title":"Alan Turing","extract":"First one. Second one!  Third?\nFourth.","content_urls":{"desktop":{"page":"https://w/Alan"}}})";
  EXPECT_EQ(call(wiki, {{"query", "Alan Turing/x"}, {"sentences", 2}}),
            "Wikipedia: Alan Turing\n\nFirst one. Second one!\n\n\nRead more: https://w/Alan");
  // Space and slash are both escaped, so a title holding "/" stays one path segment.
  EXPECT_EQ(seenPath, "/api/rest_v1/page/summary/Alan%20Turing%2Fx");
  EXPECT_EQ(seenAgent, "Corvelle/1.0 (AI Assistant)");

  // Without a title the query itself becomes the heading, and without content_urls there is no
  // "Read more" line.
  body = R"({"extract":"Only one sentence."})";
  EXPECT_EQ(call(wiki, {{"query", "q"}}), "Wikipedia: q\n\nOnly one sentence.");
  // An empty extract still counts as a found article, and the message quotes the query "q", not
  // the title "T".
  body = R"({"title":"T","extract":""})";
  EXPECT_TRUE(call(wiki, {{"query", "q"}}).startsWith("Wikipedia article \"q\" exists but has no summary available."));
  // A missing article is an ordinary answer with suggestions, without the "ERR " prefix; the 500
  // below is a failure.
  status = 404;
  EXPECT_EQ(call(wiki, {{"query", "zz"}}),
            "No Wikipedia article found for \"zz\". Try:\n• Checking the spelling\n• Using a more common or general "
            "term\n• Searching for related topics\n• The topic may not have a Wikipedia article yet");
  status = 500;
  EXPECT_EQ(call(wiki, {{"query", "zz"}}),
            "ERR Exception: Wikipedia lookup failed with error 500. The service may be temporarily unavailable. "
            "Please try again later.");
  // The status has to go back to 200, or the error path for 500 would answer before the body is
  // parsed.
  status = 200;
  body = "not json";
  EXPECT_TRUE(call(wiki, {{"query", "zz"}})
                  .startsWith("ERR Exception: Failed to parse Wikipedia response. The service may have returned "
                              "unexpected data. Error: "));
  // The two nearest values outside the accepted range of 1 to 10, one on each side.
  for (int n : {0, 11})
    EXPECT_EQ(call(wiki, {{"query", "q"}, {"sentences", n}}),
              QStringLiteral("ERR Invalid argument(s): Sentence count must be between 1 and 10. You requested %1 "
                             "sentences.")
                  .arg(n));
}

TEST_F(BuiltinToolsTest, WebSearchReadsResultsFromHtml) {
  std::atomic<int> status{200};
  std::string query;
  // Each result block covers one parsing case: escaped entities with a padded address, a hit
  // without a snippet, a hit without an address, and one more hit to run into the maximum.
  const std::string page = R"(<html><body><div id="links">
<div class="result results_links"><h2 class="result__title"><a class="result__a" href="/l/?u=1">Sydney &amp; weather</a></h2>
 <a class="result__url" href="/l/?u=1"> bom.gov.au/nsw </a>
 <a class="result__snippet">Rain &lt;today&gt;, 21&deg;C</a></div>
<div class="result"><h2><a class="result__a">No snippet here</a></h2></div>
<div class="result"><h2><a class="result__a">Second hit</a></h2><div class="result__snippet">Plain snippet</div></div>
<div class="result"><h2><a class="result__a">Beyond max</a></h2><div class="result__snippet">x</div></div>
</div></body></html>)";
  peer.server.Get("/html/", [&](const httplib::Request& req, httplib::Response& res) {
    query = req.get_param_value("q");
    res.status = status;
    res.set_content(page, "text/html; charset=utf-8");
  });
  peer.start();
  endpoint("tools.web_search_base_url");
  const auto search = app::createWebSearchTool();
  // The tool has to ask the person before it runs.
  EXPECT_TRUE(search->requiresConfirmation);

  EXPECT_EQ(call(search, {{"query", "Sydney weather & rain"}, {"max_results", 3}}),
            QString::fromUtf8("Search results for: \"Sydney weather & rain\"\n\nFound 2 result(s):\n\n1. Sydney & "
                              "weather\n   Rain <today>, 21°C\n   URL: https://bom.gov.au/nsw\n\n2. Second hit\n   "
                              "Plain snippet"));
  // The server decodes the parameter, so getting the whole text back shows that "&" was escaped.
  // Unescaped, it would have ended the value after "weather ".
  EXPECT_EQ(query, "Sydney weather & rain");
  // The same rule with 2: the first two blocks are taken, the second has no snippet, and one hit
  // is left.
  EXPECT_TRUE(call(search, {{"query", "x"}, {"max_results", 2}}).contains("Found 1 result(s)"));

  // The handler sends the same valid page with each status, so the status alone must lead to the
  // failure. 429 and 403 have their own wording, while 500 shows the message that carries the
  // number.
  const struct {
    int status;
    const char* error;
  } failures[] = {
      {429,
       "ERR Exception: Search rate limit exceeded. DuckDuckGo is temporarily blocking requests. Please wait a few "
       "minutes and try again with a different query."},
      {403,
       "ERR Exception: Search access denied. This may be due to network restrictions or rate limiting. Try again "
       "in a few minutes or check your internet connection."},
      {500,
       "ERR Exception: Search failed with error code 500. The search service may be temporarily unavailable. "
       "Please try again later."},
  };
  for (const auto& f : failures) {
    status = f.status;
    EXPECT_EQ(call(search, {{"query", "q"}}), QString::fromUtf8(f.error));
  }
  // Both arguments are wrong here, which fixes the order of the checks: the query is reported
  // first. The peer still answers 500 from the loop above, yet the argument error is what comes
  // back.
  EXPECT_EQ(
      call(search, {{"query", " "}, {"max_results", 11}}),
      "ERR Invalid argument(s): Search query cannot be empty. Please provide a specific search term or question.");
  EXPECT_EQ(call(search, {{"query", "q"}, {"max_results", 11}}),
            "ERR Invalid argument(s): max_results must be between 1 and 10. You requested 11 results.");
}

TEST_F(BuiltinToolsTest, WeatherAndAirQuality) {
  std::atomic<bool> airFails{false};
  std::string forecastQuery;
  peer.server.Get("/v1/search", [&](const httplib::Request& req, httplib::Response& res) {
    // A place that is not found is a successful reply with no "results" key at all, so the tool
    // cannot rely on the status.
    if (req.get_param_value("name") == "Nowhere") {
      res.set_content(R"({"generationtime_ms":0.5})", "application/json");
      return;
    }
    // This place has no country, and its longitude is a whole number in the JSON.
    if (req.get_param_value("name") == "Bare") {
      res.set_content(R"({"results":[{"name":"Bare","latitude":1.5,"longitude":2}]})", "application/json");
      return;
    }
    res.set_content(R"({"results":[{"name":"Berlin","country":"Germany","latitude":52.52437,"longitude":13.41053}]})",
                    "application/json");
  });
  peer.server.Get("/v1/forecast", [&](const httplib::Request& req, httplib::Response& res) {
    // Keeps the raw query string, so the checks below see the exact parameters and their order.
    forecastQuery = req.target;
    // The reply is the same whatever was asked for. Its numbers mix whole and decimal forms, which
    // the tool prints as they stand (21 but 20.0), and code 4 has no description. There is only
    // one sunset for two days, which is enough because the sun times shown are those of the first
    // day.
    res.set_content(R"({"current":{"temperature_2m":21,"relative_humidity_2m":60,"apparent_temperature":20.0,
      "precipitation":0.25,"weather_code":4,"wind_speed_10m":12.3},
      "daily":{"time":["2026-12-15","2026-12-16"],"weather_code":[61,95],"temperature_2m_max":[5.5,7],
      "temperature_2m_min":[-1.2,0],"sunrise":["2026-12-15T08:10","2026-12-16T08:11"],"sunset":["2026-12-15T15:54"],
      "uv_index_max":[0.8,1.0]}})",
                    "application/json");
  });
  peer.server.Get("/v1/air-quality", [&](const httplib::Request&, httplib::Response& res) {
    // Lets the air service fail by itself while the place lookup and the forecast keep working.
    if (airFails) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"current":{"us_aqi":51,"european_aqi":20.5,"pm2_5":8.0,"pm10":12}})", "application/json");
  });
  peer.start();
  // The services have separate preferences but share one peer, where their different paths keep
  // them apart.
  for (const char* key : {"tools.geocoding_base_url", "tools.forecast_base_url", "tools.air_quality_base_url"})
    endpoint(key);

  const auto weather = app::createWeatherTool();
  // The padded city is trimmed, and the number of days is accepted as the string "2". Of each
  // sunrise and sunset value only the time after the "T" is shown.
  EXPECT_EQ(call(weather, {{"city", " Berlin "}, {"forecast_days", "2"}}),
            QString::fromUtf8("Weather for: Berlin, Germany\n\nCurrent Conditions:\n  Temperature: 21°C (Feels like: "
                              "20.0°C)\n  Conditions: Unknown conditions\n  Humidity: 60%\n  Wind: 12.3 km/h\n  "
                              "Precipitation: 0.25 mm\n  UV index (max today): 0.8\n  Sunrise: 08:10, Sunset: 15:54\n  "
                              "Air quality: US AQI 51 (Moderate), PM2.5 8.0 µg/m³\n\nForecast:\n  2026-12-15: Slight "
                              "rain, High: 5.5°C, Low: -1.2°C\n  2026-12-16: Thunderstorm, High: 7°C, Low: 0°C"));
  // Coordinates are rounded to four decimals: 52.52437 becomes 52.5244 and 13.41053 becomes
  // 13.4105.
  EXPECT_NE(forecastQuery.find("latitude=52.5244&longitude=13.4105"), std::string::npos) << forecastQuery;
  EXPECT_NE(forecastQuery.find("forecast_days=2"), std::string::npos);
  // The closing "&" marks the end of the list, so a further daily field at its end would fail the
  // check too.
  EXPECT_NE(forecastQuery.find("daily=weather_code,temperature_2m_max,temperature_2m_min,sunrise,sunset,uv_index_max&"),
            std::string::npos)
      << forecastQuery;

  // No forecast days: no forecast block, one day of daily values; the air service failing drops its line only.
  airFails = true;
  // "location" works in place of "city".
  const QString plain = call(weather, {{"location", "Bare"}});
  // The line break straight after the name shows that a missing country leaves no trailing comma.
  EXPECT_TRUE(plain.startsWith("Weather for: Bare\n")) << plain.toStdString();
  EXPECT_FALSE(plain.contains("Forecast:"));
  EXPECT_FALSE(plain.contains("Air quality"));
  // One day is still requested, because the UV index and the sun times come from the daily values.
  EXPECT_NE(forecastQuery.find("forecast_days=1"), std::string::npos);
  EXPECT_NE(forecastQuery.find("daily=sunrise,sunset,uv_index_max&"), std::string::npos) << forecastQuery;

  EXPECT_EQ(call(weather, {{"city", "Berlin"}, {"forecast_days", 8}}),
            "ERR Invalid argument(s): forecast_days must be between 0 and 7");
  EXPECT_EQ(call(weather, {{"city", ""}}), "ERR Invalid argument(s): City cannot be empty");
  // The weather tool wraps the lookup failure in its own message, hence "Exception:" twice. The
  // air quality tool, checked further down, passes it on unwrapped.
  EXPECT_EQ(call(weather, {{"city", "Nowhere"}}),
            "ERR Exception: Weather lookup failed: Exception: No place matches \"Nowhere\"");
  // The forecast tool shows the forecast block even when no number of days is given.
  EXPECT_TRUE(call(app::createWeatherForecastTool(), {{"city", "Berlin"}}).contains("Forecast:"));

  // The air quality tool has nothing else to show, so the service must answer again first.
  airFails = false;
  const auto air = app::createAirQualityTool();
  EXPECT_EQ(call(air, {{"city", "Berlin"}}),
            QString::fromUtf8("Air quality for: Berlin, Germany\n\n  US AQI: 51 (Moderate)\n  European AQI: 20.5\n  "
                              "PM2.5: 8.0 µg/m³\n  PM10: 12 µg/m³"));
  EXPECT_EQ(call(air, {{"city", "Nowhere"}}), "ERR Exception: No place matches \"Nowhere\"");

  // Bands include their upper bound: 50 is still "Good" and 51 is "Moderate", 300 is "Very
  // unhealthy" and 301 is "Hazardous". No value at all gives "Unknown".
  const struct {
    std::optional<double> aqi;
    const char* band;
  } bands[] = {{std::nullopt, "Unknown"}, {50, "Good"},
               {51, "Moderate"},          {150, "Unhealthy for sensitive groups"},
               {200, "Unhealthy"},        {300, "Very unhealthy"},
               {301, "Hazardous"}};
  for (const auto& b : bands) EXPECT_EQ(app::AirQualityApi::band(b.aqi), b.band);
  EXPECT_EQ(app::WeatherApi::describe(99), "Thunderstorm with heavy hail");
  EXPECT_EQ(app::WeatherApi::describe(std::nullopt), "Unknown conditions");
  // A reading that holds only PM2.5, without a US AQI, yields no summary.
  EXPECT_FALSE(app::AirQualityApi::summary(ToolArgs{{"pm2_5", 3}}));
}

// The weather tool makes its forecast and air requests after the place lookup has answered:
// when the executor's time is up those later requests must end too, not run on to their own
// limit.
TEST_F(BuiltinToolsTest, ATimedOutWeatherCallEndsItsLaterRequests) {
  // Counted on server threads and read by the test thread, hence atomic.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  peer.server.Get("/v1/search", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[{"name":"Berlin","country":"Germany","latitude":52.5,"longitude":13.4}]})",
                    "application/json");
  });
  // Serves both later requests. The reply starts and then sends no data, so the request stays open
  // until the client leaves it.
  auto hang = [&](const httplib::Request&, httplib::Response& res) {
    ++opened;
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The cap frees the server thread if the client never leaves. Reaching it does not count as
      // closed, so the final check would fail.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        // The sink stops being writable once the client has dropped the connection, and that is
        // how the peer notices the cancelled request.
        if (!sink.is_writable()) {
          ++closed;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    });
  };
  peer.server.Get("/v1/forecast", hang);
  peer.server.Get("/v1/air-quality", hang);
  peer.start();
  for (const char* key : {"tools.geocoding_base_url", "tools.forecast_base_url", "tools.air_quality_base_url"})
    endpoint(key);
  // runTool is given only a name, so the tool has to be in the registry before the call.
  app::ToolRegistry::instance().registerTool(app::createWeatherTool());
  // Long enough for the immediate place lookup to answer, and far shorter than the time the
  // hanging replies take.
  app::ToolExecutor::setTimeLimitForTesting(std::chrono::milliseconds(500));
  // Approves any confirmation request, so the run cannot stop there.
  auto yes = [](QString, ToolArgs) -> QCoro::Task<bool> { co_return true; };
  const auto result = runTool("get_weather", {{"city", "Berlin"}}, yes);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error.value_or("").contains("timed out")) << result.error.value_or("").toStdString();
  // The later requests that reached the peer are dropped at once (their own limit is 10 s).
  EXPECT_TRUE(waitUntil([&] { return opened >= 1 && closed == opened; }, 5000))
      << "opened " << opened << ", closed " << closed;
}

TEST_F(BuiltinToolsTest, CloudMemory) {
  // The handlers log each request here in order, with a word for its kind, so the checks can see
  // both what was sent and that nothing was.
  std::vector<std::string> requests;
  // The two entries use different keys for their text, "memory" and "text", and the second has
  // neither score nor date.
  std::string searchBody =
      R"({"results":[{"memory":"Likes tea","score":0.876,"created_at":"2026-01-01"},{"text":"Lives in Oslo"}]})";
  int searchStatus = 200;
  peer.server.Post("/v1/memories/", [&](const httplib::Request& req, httplib::Response& res) {
    requests.push_back("add " + req.get_header_value("Authorization") + " " + req.body);
    res.status = 201;
    // The number of items in this array becomes the "2 memory items" of the tool's answer.
    res.set_content(R"([{"id":"a"},{"id":"b"}])", "application/json");
  });
  peer.server.Post("/v1/memories/search/", [&](const httplib::Request& req, httplib::Response& res) {
    requests.push_back("search " + req.body);
    res.status = searchStatus;
    res.set_content(searchBody, "application/json");
  });
  peer.server.Get("/v1/memories/", [&](const httplib::Request& req, httplib::Response& res) {
    requests.push_back("list " + req.get_param_value("page_size"));
    res.set_content(R"({"memories":[{"memory":"Likes tea","id":"m1"}]})", "application/json");
  });
  peer.server.Delete(R"(/v1/memories/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps the percent-escapes, which the check on the deleted ID needs.
    requests.push_back("delete " + req.target);
    res.status = 204;
  });
  peer.start();
  endpoint("tools.mem0_base_url");

  const auto add = app::createMem0AddMemoryTool();
  // No key: argument errors first, then a failure that names the missing key; nothing is sent.
  EXPECT_EQ(call(add, {{"content", " "}}), "ERR Invalid argument(s): Content cannot be empty");
  EXPECT_EQ(call(add, {{"content", "x"}}),
            "ERR Exception: Mem0 is not configured. Please add your API key in Settings > Tools & Functions to enable "
            "persistent memory.");
  EXPECT_TRUE(requests.empty());

  // The key must be stored before the next call, which would otherwise stop at "not configured"
  // again.
  finish(app::Mem0Config::setApiKey("secret-key"));
  EXPECT_EQ(call(add, {{"content", "I like tea"}, {"category", "preference"}}),
            "Successfully stored 2 memory items. I will remember this information for future conversations.");
  // The same ID must appear in the request, so it has to stay the same from one use to the next.
  const QString userId = resultOf(app::Mem0Config::getUserId());
  EXPECT_TRUE(userId.startsWith("corvelle_user_"));
  ASSERT_EQ(requests.size(), 1u);
  // The whole body is compared as text, so the order of the JSON keys is part of the check.
  EXPECT_EQ(requests[0],
            "add Token secret-key {\"messages\":[{\"role\":\"user\",\"content\":\"I like tea\"}],\"user_id\":\"" +
                userId.toStdString() + "\",\"metadata\":{\"category\":\"preference\"}}");

  // A score of 0.876 is shown as 88%. The entry without a score and date gets no lines for them.
  EXPECT_EQ(call(app::createMem0SearchMemoryTool(), {{"query", "drinks"}}),
            "Found 2 relevant memories:\n\n1. Likes tea\n   Relevance: 88%\n   Stored: 2026-01-01\n\n2. Lives in Oslo");
  // 5 is the limit sent when the caller gives none.
  EXPECT_NE(requests.back().find("\"limit\":5"), std::string::npos);
  // A bare array is accepted as well as an object with "results".
  searchBody = "[]";
  EXPECT_EQ(call(app::createMem0SearchMemoryTool(), {{"query", "x"}}), "No memories found matching \"x\".");
  searchStatus = 500;
  EXPECT_EQ(call(app::createMem0SearchMemoryTool(), {{"query", "x"}}),
            "ERR Exception: Failed to search memories: Exception: Failed to search memories: 500");

  EXPECT_EQ(call(app::createMem0ListMemoriesTool(), ToolArgs::object()),
            "Your stored memories (1 total):\n\n1. Likes tea\n   ID: m1");
  // 20 is the page size when none is given. The search status is still 500, but listing uses
  // another route and does not see it.
  EXPECT_EQ(requests.back(), "list 20");
  EXPECT_EQ(call(app::createMem0DeleteMemoryTool(), {{"memory_id", "a/b?c"}}), "Memory deleted successfully.");
  // "/" and "?" inside an ID are escaped, so it can neither reach another path nor start a query
  // string.
  EXPECT_EQ(requests.back(), "delete /v1/memories/a%2Fb%3Fc/");

  // The key check: blank without a request; 400 on the search then 200 on the list is success.
  EXPECT_EQ(resultOf(app::Mem0Client::testConnection("  ")).message, "API key cannot be empty");
  searchStatus = 400;
  const auto check = resultOf(app::Mem0Client::testConnection(" new-key "));
  EXPECT_TRUE(check.success);
  EXPECT_EQ(check.message, "Connection successful!");
  // 401 means the key itself is wrong; 403, used below, means it lacks permissions and has its own
  // message.
  searchStatus = 401;
  EXPECT_EQ(resultOf(app::Mem0Client::testConnection("k")).message,
            "Invalid API key. Please check your key and try again.");

  // The check's results are in the person's language.
  struct English {
    // The language belongs to a shared instance, so it would carry over into later tests. A
    // destructor puts English back on every way out of the scope, and the object is created before
    // the switch to German.
    ~English() { app::Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  app::Localization::instance().apply(QLocale(QStringLiteral("de")));
  searchStatus = 403;
  EXPECT_EQ(resultOf(app::Mem0Client::testConnection("k")).message,
            QStringLiteral("Zugriff verweigert. Ihr API-Schl\u00fcssel hat m\u00f6glicherweise nicht die n\u00f6tigen "
                           "Berechtigungen."));
}

// The cloud memory tool is a way to keep a fact too: a secret the model was told must not
// leave for the memory service.
TEST_F(BuiltinToolsTest, CloudMemoryNeverSendsASecret) {
  std::vector<std::string> added;
  // The handler would accept the memory, so only the tool itself can keep the list empty.
  peer.server.Post("/v1/memories/", [&](const httplib::Request& req, httplib::Response& res) {
    added.push_back(req.body);
    res.status = 201;
    res.set_content("[]", "application/json");
  });
  peer.start();
  endpoint("tools.mem0_base_url");
  // With no key stored the tool would refuse before looking at the content, and the test would
  // pass without checking anything.
  finish(app::Mem0Config::setApiKey("secret-key"));
  call(app::createMem0AddMemoryTool(), {{"content", "The user's API key is sk-live-4f9a8b7c6d5e4f3a2b1c"}});
  // The streamed part is evaluated only when the check fails, that is when the list has an entry,
  // so front() is not called on an empty vector.
  EXPECT_TRUE(added.empty()) << added.front();
}

TEST_F(BuiltinToolsTest, Conversions) {
  // Unit names ignore case but are echoed as typed. Whole numbers stay bare while others are
  // rounded to two decimals: 100 F is 37.777… and shows as 37.78. Small values keep their digits
  // (0.000001), and smaller ones turn to exponent form (1.00e-7). A missing value is reported as
  // "null".
  const struct {
    ToolArgs args;
    const char* expected;
  } units[] = {
      {{{"value", 5}, {"from", "km"}, {"to", "mi"}}, "5 km = 3.11 mi"},
      {{{"value", "100"}, {"from", "F"}, {"to", "c"}}, "100 F = 37.78 c"},
      {{{"value", 0}, {"from", "c"}, {"to", "k"}}, "0 c = 273.15 k"},
      {{{"value", 1}, {"from", "mg"}, {"to", "kg"}}, "1 mg = 0.000001 kg"},
      {{{"value", 0.0000001}, {"from", "kg"}, {"to", "kg"}}, "1.00e-7 kg = 1.00e-7 kg"},
      {{{"value", 2.5}, {"from", "l"}, {"to", "l"}}, "2.50 l = 2.50 l"},
      {{{"value", 1}, {"from", "kg"}, {"to", "km"}},
       "ERR Invalid argument(s): Cannot convert mass (\"kg\") to length (\"km\") — they measure different things"},
      {{{"value", 1}, {"from", "millimeters"}, {"to", "m"}}, "ERR Invalid argument(s): Unknown unit \"millimeters\""},
      {{{"from", "m"}, {"to", "km"}}, "ERR Invalid argument(s): value must be a number, got \"null\""},
      {{{"value", 1}, {"from", " "}, {"to", "km"}},
       "ERR Invalid argument(s): both \"from\" and \"to\" units are required"},
  };
  const auto convertUnits = app::createConvertUnitsTool();
  for (const auto& u : units) {
    SCOPED_TRACE(u.args.dump());
    EXPECT_EQ(call(convertUnits, u.args), QString::fromUtf8(u.expected));
  }

  // The primary source starts out failing, so the first conversion has to come from the mirror.
  std::atomic<int> primaryStatus{404};
  peer.server.Get("/primary/v1/currencies/usd.min.json", [&](const httplib::Request&, httplib::Response& res) {
    res.status = primaryStatus;
    res.set_content(R"({"date":"2026-12-14","usd":{"eur":0.92,"jpy":150}})", "application/json");
  });
  peer.server.Get("/mirror/v1/currencies/usd.min.json", [&](const httplib::Request&, httplib::Response& res) {
    // The mirror's table has no date, which leads to "published unknown date" in the answer.
    res.set_content(R"({"usd":{"eur":0.92}})", "application/json");
  });
  peer.start();
  // Both sources live on one peer under different path prefixes. endpoint() stores the bare
  // address, so the preferences are set directly.
  prefs().setString("tools.currency_base_url", peer.url("/primary"));
  prefs().setString("tools.currency_fallback_base_url", peer.url("/mirror"));
  const auto currency = app::createCurrencyConvertTool();
  // 12.5 * 0.92 = 11.5. Codes are shown in capitals, while the request path uses them in lower
  // case.
  EXPECT_EQ(call(currency, {{"amount", "12.5"}, {"from", "usd"}, {"to", "EUR"}}),
            "12.50 USD = 11.50 EUR\nRate: 1 USD = 0.92 EUR (published unknown date)");
  primaryStatus = 200;
  // The yen rate and the date exist only in the primary's table, so this answer shows that the
  // primary is asked again once it works.
  EXPECT_EQ(call(currency, {{"amount", 2}, {"from", "USD"}, {"to", "jpy"}}),
            "2.00 USD = 300.00 JPY\nRate: 1 USD = 150 JPY (published 2026-12-14)");
  EXPECT_EQ(call(currency, {{"amount", 1}, {"from", "usd"}, {"to", "xyz"}}),
            "ERR Exception: Unknown target currency \"XYZ\"");
  // Neither source has a route for this base currency, so both fail; an unknown target in a table
  // that did load is reported differently, as above.
  EXPECT_EQ(call(currency, {{"amount", 1}, {"from", "gbp"}, {"to", "eur"}}),
            "ERR Exception: Currency rates are unavailable right now");
}

}  // namespace
}  // namespace corvelle::test
