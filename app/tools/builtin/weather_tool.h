#pragma once

#include "tools/tool_http.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

using WeatherCancel = std::shared_ptr<ToolCancelToken>;

// One geocoding answer.
struct GeoPlace {
  QString name;
  QString country;
  double latitude = 0;
  double longitude = 0;
  // "name, country", or the name alone.
  QString label() const;
};

// Weather reports from the Open-Meteo services. Base addresses: the preferences
// "tools.geocoding_base_url", "tools.forecast_base_url" and "tools.air_quality_base_url".
// Each request takes the cancel token of the tool call; by default the one current when the
// call starts, which is the call's own only until its first suspension.
class WeatherApi {
 public:
  static QCoro::Task<GeoPlace> geocode(QString place, WeatherCancel cancel = ToolCancelToken::current());
  static QCoro::Task<QString> report(QString place, int days, WeatherCancel cancel = ToolCancelToken::current());
  // The text of a WMO weather code; "Unknown conditions" for any other code or none.
  static QString describe(std::optional<qint64> code);
  // The one-line air summary, none on any failure.
  static QCoro::Task<std::optional<QString>> fetchAirSummary(GeoPlace place,
                                                             WeatherCancel cancel = ToolCancelToken::current());
};

class AirQualityApi {
 public:
  // The "current" object of the air-quality answer, or none.
  static QCoro::Task<std::optional<ToolArgs>> fetchCurrent(GeoPlace place,
                                                           WeatherCancel cancel = ToolCancelToken::current());
  static std::optional<QString> summary(const std::optional<ToolArgs>& current);
  // The US AQI band of a value, "Unknown" for none.
  static QString band(std::optional<double> index);
  static QCoro::Task<QString> report(QString place, WeatherCancel cancel = ToolCancelToken::current());
};

std::shared_ptr<Tool> createWeatherTool();
std::shared_ptr<Tool> createWeatherForecastTool();
std::shared_ptr<Tool> createAirQualityTool();

}  // namespace corvelle::app
