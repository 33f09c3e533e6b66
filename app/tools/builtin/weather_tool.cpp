/*
 * Turns a place name into a weather or air quality report through HTTP services that answer in
 * JSON. A tool coroutine checks its arguments and calls a report function, which geocodes the
 * place first, because the later requests need its coordinates, and then builds the text line by
 * line. For weather, the air summary is fetched beside the forecast and joined in through a shared
 * QObject, so its failure costs one line and not the report. The forecast tool is a thin layer
 * that calls the weather tool with three days.
 */
#include "tools/builtin/weather_tool.h"

#include "platform/detach.h"
#include "tools/builtin/tool_args.h"
#include "tools/tool_http.h"

#include <QCoroSignal>
#include <QUrlQuery>

#include <QHash>

namespace corvelle::app {

namespace {

// Applies to each request separately, so a weather report, which geocodes before it asks for the
// forecast, can take longer than this.
constexpr std::chrono::seconds kWeatherLimit{10};

// Fixed notation with four decimals, about 11 m of latitude: 48.856614 is sent as "48.8566".
QString coordinate(double value) { return QString::number(value, 'f', 4); }

// Shared by the geocoding, forecast and air requests. The arguments are taken by value because the
// coroutine can still be suspended when the caller's originals are gone.
QCoro::Task<ToolArgs> getJson(QUrl url, QString failurePrefix, WeatherCancel cancel) {
  auto request = toolHttpRequest("GET", url, {{"User-Agent", kToolUserAgent}}, {}, kWeatherLimit, std::move(cancel));
  const ToolHttpResponse response = co_await std::move(request);
  if (response.status != 200) throw ToolError::general(failurePrefix + QString::number(response.status));
  try {
    co_return ToolArgs::parse(response.body.toStdString());
  } catch (const nlohmann::json::parse_error& e) {
    // Keeps json parse errors inside this function: bad JSON reaches callers as a ToolError of the
    // format kind.
    throw ToolError::format(QString::fromUtf8(e.what()));
  }
}

QUrl endpoint(const char* key, const char* fallback, const char* path, const QUrlQuery& query) {
  QUrl url(toolEndpoint(QString::fromLatin1(key), QString::fromLatin1(fallback)) + QString::fromLatin1(path));
  url.setQuery(query);
  return url;
}

std::optional<QString> textAt(const ToolArgs& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// The first item of a daily list, or null.
ToolArgs firstOf(const ToolArgs& daily, const char* key) {
  if (!daily.is_object()) return nullptr;
  const auto it = daily.find(key);
  if (it == daily.end() || !it->is_array() || it->empty()) return nullptr;
  return it->front();
}

// The daily lists run in parallel by day index. One that is shorter than "time" gives null for the
// days it lacks instead of being read past its end.
ToolArgs itemAt(const ToolArgs& daily, const char* key, size_t i) {
  if (!daily.is_object()) return nullptr;
  const auto it = daily.find(key);
  if (it == daily.end() || !it->is_array() || i >= it->size()) return nullptr;
  return (*it)[i];
}

// Accepts a code sent as a real, so 61.0 is looked up as 61.
std::optional<qint64> wholeNumber(const ToolArgs& v) {
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number()) return static_cast<qint64>(v.get<double>());
  return std::nullopt;
}

// Hours and minutes after the "T" of an ISO time.
std::optional<QString> clockTime(const ToolArgs& v) {
  if (!v.is_string()) return std::nullopt;
  const QString text = QString::fromStdString(v.get<std::string>());
  const qsizetype t = text.indexOf(u'T');
  // Needs the "T" and five characters after it. In "T05:12" t is 0 and the length is 6, which is
  // just enough, and the result is "05:12".
  if (t < 0 || text.size() < t + 6) return std::nullopt;
  return text.mid(t + 1, 5);
}

// "city" wins when both keys are given; "location" is read only when "city" is absent or null. The
// result is trimmed and never empty.
QString placeArgument(const ToolArgs& args) {
  std::optional<QString> place = tool_args::optionalString(args, "city");
  if (!place) place = tool_args::optionalString(args, "location");
  const QString trimmed = place.value_or(QString()).trimmed();
  if (trimmed.isEmpty()) throw ToolError::argument(QStringLiteral("City cannot be empty"));
  return trimmed;
}

// The air summary started beside the forecast request; the report waits for it last.
class PendingAirSummary : public QObject {
  Q_OBJECT
 public:
  // Set after value and before finished is emitted. A waiter must look at it first, since a signal
  // emitted earlier is not repeated.
  bool done = false;
  // Stays empty when the air request failed or brought no US index; the report then leaves the
  // line out.
  std::optional<QString> value;
 Q_SIGNALS:
  void finished();
};

// Holds a share of pending, so the object outlives a report that ends early. fetchAirSummary turns
// failures into an empty value, which is why finished is emitted even when the request fails; an
// exception here would leave a waiting report hanging.
QCoro::Task<> fillAirSummary(GeoPlace place, std::shared_ptr<PendingAirSummary> pending, WeatherCancel cancel) {
  auto task = WeatherApi::fetchAirSummary(place, std::move(cancel));
  pending->value = co_await std::move(task);
  pending->done = true;
  Q_EMIT pending->finished();
}

}  // namespace

QString GeoPlace::label() const { return country.isEmpty() ? name : name + QStringLiteral(", ") + country; }

// Asks for one match and takes it, so the service decides which place is meant when several share
// a name.
QCoro::Task<GeoPlace> WeatherApi::geocode(QString place, WeatherCancel cancel) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("name"), place);
  query.addQueryItem(QStringLiteral("count"), QStringLiteral("1"));
  query.addQueryItem(QStringLiteral("language"), QStringLiteral("en"));
  query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
  const QUrl url = endpoint("tools.geocoding_base_url", "https://geocoding-api.open-meteo.com", "/v1/search", query);
  auto request = getJson(url, QStringLiteral("Geocoding failed with status "), cancel);
  const ToolArgs body = co_await std::move(request);
  const auto results = body.is_object() ? body.find("results") : body.end();
  // The order matters: each test guards the next, and front() may be called only once the list is
  // known to have an item.
  if (!body.is_object() || results == body.end() || !results->is_array() || results->empty() ||
      !results->front().is_object())
    throw ToolError::general(QStringLiteral("No place matches \"%1\"").arg(place));
  const ToolArgs& first = results->front();
  GeoPlace out;
  out.name = textAt(first, "name").value_or(place);
  out.country = textAt(first, "country").value_or(QString());
  // Coordinates have no usable fallback, so a missing or non-numeric one is a format error, unlike
  // name and country above.
  const auto number = [&](const char* key) {
    const auto it = first.find(key);
    if (it == first.end() || !it->is_number())
      throw ToolError::format(QStringLiteral("the place has no %1").arg(QString::fromLatin1(key)));
    return it->get<double>();
  };
  out.latitude = number("latitude");
  out.longitude = number("longitude");
  co_return out;
}

// A code outside the table, such as 4, gets the same text as no code at all. The table is built
// once, on the first call.
QString WeatherApi::describe(std::optional<qint64> code) {
  static const QHash<qint64, QString> texts = {
      {0, "Clear sky"},
      {1, "Mainly clear"},
      {2, "Partly cloudy"},
      {3, "Overcast"},
      {45, "Fog"},
      {48, "Depositing rime fog"},
      {51, "Light drizzle"},
      {53, "Moderate drizzle"},
      {55, "Dense drizzle"},
      {56, "Light freezing drizzle"},
      {57, "Dense freezing drizzle"},
      {61, "Slight rain"},
      {63, "Moderate rain"},
      {65, "Heavy rain"},
      {66, "Light freezing rain"},
      {67, "Heavy freezing rain"},
      {71, "Slight snowfall"},
      {73, "Moderate snowfall"},
      {75, "Heavy snowfall"},
      {77, "Snow grains"},
      {80, "Slight rain showers"},
      {81, "Moderate rain showers"},
      {82, "Violent rain showers"},
      {85, "Slight snow showers"},
      {86, "Heavy snow showers"},
      {95, "Thunderstorm"},
      {96, "Thunderstorm with slight hail"},
      {99, "Thunderstorm with heavy hail"},
  };
  if (!code) return QStringLiteral("Unknown conditions");
  return texts.value(*code, QStringLiteral("Unknown conditions"));
}

// The air line is an extra in the weather report, so whatever is thrown here becomes an empty
// result. fillAirSummary relies on this to reach its signal.
QCoro::Task<std::optional<QString>> WeatherApi::fetchAirSummary(GeoPlace place, WeatherCancel cancel) {
  try {
    auto fetch = AirQualityApi::fetchCurrent(place, cancel);
    const auto current = co_await std::move(fetch);
    co_return AirQualityApi::summary(current);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<QString> WeatherApi::report(QString place, int days, WeatherCancel cancel) {
  auto geocoding = geocode(place, cancel);
  const GeoPlace where = co_await std::move(geocoding);

  // Started before the forecast request so that the two waits overlap. Both sides hold the shared
  // pointer, because either can finish first.
  auto pending = std::make_shared<PendingAirSummary>();
  platform::detach(fillAirSummary(where, pending, cancel), "air summary");

  QStringList daily;
  // The forecast lists are requested only when they will be printed; sunrise, sunset and the UV
  // index belong to the current section and are requested in both cases.
  if (days > 0)
    daily << QStringLiteral("weather_code") << QStringLiteral("temperature_2m_max")
          << QStringLiteral("temperature_2m_min");
  daily << QStringLiteral("sunrise") << QStringLiteral("sunset") << QStringLiteral("uv_index_max");
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("latitude"), coordinate(where.latitude));
  query.addQueryItem(QStringLiteral("longitude"), coordinate(where.longitude));
  query.addQueryItem(QStringLiteral("current"),
                     QStringLiteral("temperature_2m,relative_humidity_2m,apparent_temperature,precipitation,"
                                    "weather_code,wind_speed_10m"));
  query.addQueryItem(QStringLiteral("timezone"), QStringLiteral("auto"));
  query.addQueryItem(QStringLiteral("daily"), daily.join(u','));
  // At least one day even when days is 0, since sunrise, sunset and the UV index are taken from
  // the first daily entry.
  query.addQueryItem(QStringLiteral("forecast_days"), QString::number(std::max(days, 1)));
  const QUrl url = endpoint("tools.forecast_base_url", "https://api.open-meteo.com", "/v1/forecast", query);
  auto forecast = getJson(url, QStringLiteral("Weather request failed with status "), cancel);
  const ToolArgs body = co_await std::move(forecast);

  const auto currentIt = body.is_object() ? body.find("current") : body.end();
  // An answer without current values is reported as text and not as an error. This return does not
  // wait for the air summary.
  if (!body.is_object() || currentIt == body.end() || !currentIt->is_object())
    co_return QStringLiteral("Could not retrieve weather data for: \"%1\"").arg(where.label());
  const ToolArgs& current = *currentIt;
  // Null when the answer has no daily part. The helpers check for an object and then give null, so
  // the current section still prints.
  const ToolArgs dailyValues = body.contains("daily") ? body["daily"] : ToolArgs();
  using tool_args::valueText;

  QStringList lines;
  lines << QStringLiteral("Weather for: ") + where.label() << QString() << QStringLiteral("Current Conditions:");
  lines << QStringLiteral("  Temperature: %1°C (Feels like: %2°C)")
               .arg(valueText(current, "temperature_2m"), valueText(current, "apparent_temperature"));
  lines << QStringLiteral("  Conditions: ") +
               describe(current.contains("weather_code") ? wholeNumber(current["weather_code"]) : std::nullopt);
  lines << QStringLiteral("  Humidity: %1%").arg(valueText(current, "relative_humidity_2m"));
  lines << QStringLiteral("  Wind: %1 km/h").arg(valueText(current, "wind_speed_10m"));
  lines << QStringLiteral("  Precipitation: %1 mm").arg(valueText(current, "precipitation"));
  const ToolArgs uv = firstOf(dailyValues, "uv_index_max");
  if (!uv.is_null()) lines << QStringLiteral("  UV index (max today): ") + valueText(uv);
  const auto sunrise = clockTime(firstOf(dailyValues, "sunrise"));
  const auto sunset = clockTime(firstOf(dailyValues, "sunset"));
  if (sunrise && sunset) lines << QStringLiteral("  Sunrise: %1, Sunset: %2").arg(*sunrise, *sunset);
  // If the summary came in while the forecast was pending, finished has been emitted already and
  // waiting for it now would never end.
  if (!pending->done) {
    // qCoro keeps a reference to the signal: it must outlive the wait.
    auto signal = &PendingAirSummary::finished;
    auto waiting = qCoro(pending.get(), signal);
    co_await std::move(waiting);
  }
  if (pending->value) lines << QStringLiteral("  Air quality: ") + *pending->value;
  // Each test guards the one after it. "time" sets the number of rows, and the other lists are
  // read by the same index.
  if (days > 0 && dailyValues.is_object() && dailyValues.contains("time") && dailyValues["time"].is_array() &&
      !dailyValues["time"].empty()) {
    lines << QString() << QStringLiteral("Forecast:");
    const ToolArgs& times = dailyValues["time"];
    for (size_t i = 0; i < times.size(); ++i) {
      lines << QStringLiteral("  %1: %2, High: %3°C, Low: %4°C")
                   .arg(valueText(times[i]), describe(wholeNumber(itemAt(dailyValues, "weather_code", i))),
                        valueText(itemAt(dailyValues, "temperature_2m_max", i)),
                        valueText(itemAt(dailyValues, "temperature_2m_min", i)));
    }
  }
  co_return lines.join(u'\n').trimmed();
}

// Gives the raw "current" object, or nothing when the answer lacks one. HTTP and parse errors are
// thrown: fetchAirSummary swallows them, while report lets them through.
QCoro::Task<std::optional<ToolArgs>> AirQualityApi::fetchCurrent(GeoPlace place, WeatherCancel cancel) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("latitude"), coordinate(place.latitude));
  query.addQueryItem(QStringLiteral("longitude"), coordinate(place.longitude));
  query.addQueryItem(QStringLiteral("current"), QStringLiteral("us_aqi,european_aqi,pm2_5,pm10"));
  query.addQueryItem(QStringLiteral("timezone"), QStringLiteral("auto"));
  const QUrl url =
      endpoint("tools.air_quality_base_url", "https://air-quality-api.open-meteo.com", "/v1/air-quality", query);
  auto request = getJson(url, QStringLiteral("Air quality request failed with status "), cancel);
  const ToolArgs body = co_await std::move(request);
  if (!body.is_object()) co_return std::nullopt;
  const auto it = body.find("current");
  if (it == body.end() || !it->is_object()) co_return std::nullopt;
  co_return *it;
}

// Upper limits are inclusive and tested in rising order, so 100 is Moderate and 100.5 already
// falls in the next band.
QString AirQualityApi::band(std::optional<double> index) {
  if (!index) return QStringLiteral("Unknown");
  if (*index <= 50) return QStringLiteral("Good");
  if (*index <= 100) return QStringLiteral("Moderate");
  if (*index <= 150) return QStringLiteral("Unhealthy for sensitive groups");
  if (*index <= 200) return QStringLiteral("Unhealthy");
  if (*index <= 300) return QStringLiteral("Very unhealthy");
  return QStringLiteral("Hazardous");
}

namespace {
std::optional<double> numberAt(const ToolArgs& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

// Without a US index there is no summary at all, while PM2.5 is merely added when present. An
// index of 42 with PM2.5 at 8.1 gives "US AQI 42 (Good), PM2.5 8.1 µg/m³".
std::optional<QString> AirQualityApi::summary(const std::optional<ToolArgs>& current) {
  if (!current || !current->is_object() || !current->contains("us_aqi") || (*current)["us_aqi"].is_null())
    return std::nullopt;
  QString out = QStringLiteral("US AQI %1 (%2)")
                    .arg(tool_args::valueText(*current, "us_aqi"), band(numberAt(*current, "us_aqi")));
  if (current->contains("pm2_5") && !(*current)["pm2_5"].is_null())
    out += QStringLiteral(", PM2.5 %1 µg/m³").arg(tool_args::valueText(*current, "pm2_5"));
  return out;
}

// Unlike summary, this keeps each line when a value is missing: the US index then reads "unknown
// (Unknown)" and the others read "null".
QCoro::Task<QString> AirQualityApi::report(QString place, WeatherCancel cancel) {
  auto geocoding = WeatherApi::geocode(place, cancel);
  const GeoPlace where = co_await std::move(geocoding);
  auto fetch = fetchCurrent(where, cancel);
  const auto current = co_await std::move(fetch);
  if (!current) co_return QStringLiteral("Could not retrieve air quality data for: \"%1\"").arg(where.label());
  using tool_args::valueText;
  const ToolArgs& c = *current;
  const bool hasUs = c.contains("us_aqi") && !c["us_aqi"].is_null();
  QStringList lines;
  lines << QStringLiteral("Air quality for: ") + where.label() << QString();
  lines << QStringLiteral("  US AQI: %1 (%2)")
               .arg(hasUs ? valueText(c, "us_aqi") : QStringLiteral("unknown"), band(numberAt(c, "us_aqi")));
  lines << QStringLiteral("  European AQI: ") + valueText(c, "european_aqi");
  lines << QStringLiteral("  PM2.5: %1 µg/m³").arg(valueText(c, "pm2_5"));
  lines << QStringLiteral("  PM10: %1 µg/m³").arg(valueText(c, "pm10"));
  QString out = lines.join(u'\n');
  while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
  co_return out;
}

namespace {

QCoro::Task<QString> weather(ToolArgs args) {
  const QString place = placeArgument(args);
  qint64 days = 0;
  // Takes a whole number or text holding one, so 3 and " 3 " both give 3. Text such as "soon"
  // falls back to 0, which means current conditions only.
  if (args.contains("forecast_days")) {
    const ToolArgs& v = args["forecast_days"];
    if (v.is_number_integer()) {
      days = v.get<qint64>();
    } else {
      bool ok = false;
      const QString text = v.is_string() ? QString::fromStdString(v.get<std::string>()) : tool_args::valueText(v);
      days = text.trimmed().toLongLong(&ok);
      if (!ok) days = 0;
    }
  }
  if (days < 0 || days > 7) throw ToolError::argument(QStringLiteral("forecast_days must be between 0 and 7"));
  try {
    auto task = WeatherApi::report(place, static_cast<int>(days));
    // Awaited inside the try, since the task's exception is rethrown at the await and would
    // otherwise miss the prefix added below.
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    throw ToolError::general(QStringLiteral("Weather lookup failed: ") + toolErrorText(e));
  }
}

// The place is passed on under "city" even if it came as "location", and the weather tool checks
// it again. tool is kept in a local so that it lives until the await ends.
QCoro::Task<QString> weatherForecast(ToolArgs args) {
  const QString place = placeArgument(args);
  ToolArgs inner = ToolArgs::object();
  inner["city"] = place.toStdString();
  inner["forecast_days"] = 3;
  auto tool = createWeatherTool();
  auto task = tool->call(std::move(inner));
  co_return co_await std::move(task);
}

// There is no try block here, so errors from the report reach the caller without a prefix, unlike
// in weather.
QCoro::Task<QString> airQuality(ToolArgs args) {
  const QString place = placeArgument(args);
  auto task = AirQualityApi::report(place);
  co_return co_await std::move(task);
}

ToolArgs cityParameter() { return toolParameters({{"city", "string", "City name or location", true}}); }

}  // namespace

std::shared_ptr<Tool> createWeatherTool() {
  return std::make_shared<Tool>(
      QStringLiteral("get_weather"),
      QStringLiteral("Get current weather information for any location worldwide. Returns temperature, conditions, "
                     "humidity, wind speed, and forecast. Works without API keys."),
      cityParameter(), weather, ToolCategory::utility, false, QStringLiteral("🌤️"), true);
}

// Its result is the weather tool's full report, current conditions included, with three forecast
// days.
std::shared_ptr<Tool> createWeatherForecastTool() {
  return std::make_shared<Tool>(QStringLiteral("get_weather_forecast"),
                                QStringLiteral("Get detailed weather forecast for the next few days for any location"),
                                cityParameter(), weatherForecast, ToolCategory::utility, false, QStringLiteral("📅"),
                                true);
}

std::shared_ptr<Tool> createAirQualityTool() {
  return std::make_shared<Tool>(
      QStringLiteral("get_air_quality"),
      QStringLiteral("Get current outdoor air quality for any location worldwide. Returns the US and European air "
                     "quality index plus PM2.5 and PM10 particulate levels. Works without API keys."),
      cityParameter(), airQuality, ToolCategory::utility, false, QStringLiteral("🌫️"), true);
}

}  // namespace corvelle::app

#include "weather_tool.moc"
