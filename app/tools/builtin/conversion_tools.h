#pragma once

#include "tools/tool_registry.h"

#include <QCoroTask>

namespace corvelle::app {

// Length, mass, volume and temperature, offline.
class UnitTools {
 public:
  static QCoro::Task<QString> convert(ToolArgs arguments);
  // Two decimals without ".00"; 3 significant digits below 0.01.
  static QString format(double value);
};

// Daily exchange rates from a public dataset. Base addresses: the preferences
// "tools.currency_base_url" and "tools.currency_fallback_base_url".
class CurrencyTools {
 public:
  static QCoro::Task<QString> convert(ToolArgs arguments);
};

std::shared_ptr<Tool> createCurrencyConvertTool();
std::shared_ptr<Tool> createConvertUnitsTool();

}  // namespace corvelle::app
