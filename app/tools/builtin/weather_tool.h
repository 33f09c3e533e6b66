#pragma once

#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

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
class WeatherApi {
 public:
  static QCoro::Task<GeoPlace> geocode(QString place);
  static QCoro::Task<QString> report(QString place, int days);
  // The text of a WMO weather code; "Unknown conditions" for any other code or none.
  static QString describe(std::optional<qint64> code);
  // The one-line air summary, none on any failure.
  static QCoro::Task<std::optional<QString>> fetchAirSummary(GeoPlace place);
};

class AirQualityApi {
 public:
  // The "current" object of the air-quality answer, or none.
  static QCoro::Task<std::optional<ToolArgs>> fetchCurrent(GeoPlace place);
  static std::optional<QString> summary(const std::optional<ToolArgs>& current);
  // The US AQI band of a value, "Unknown" for none.
  static QString band(std::optional<double> index);
  static QCoro::Task<QString> report(QString place);
};

std::shared_ptr<Tool> createWeatherTool();
std::shared_ptr<Tool> createWeatherForecastTool();
std::shared_ptr<Tool> createAirQualityTool();

}  // namespace corvelle::app
