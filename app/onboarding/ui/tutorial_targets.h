#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace corvelle::app {

// The widgets a walkthrough step can point at, entered by the main screen under fixed names.
// A widget that is gone reads as none. UI thread only.
class TutorialTargetKeys {
 public:
  static constexpr const char* chatArea = "tutorial_chat_area";
  static constexpr const char* modelSelector = "tutorial_model_selector";

  static void registerTarget(const QString& name, QWidget* widget);
  static void unregisterTarget(const QString& name, QWidget* widget);
  // The widget entered under `name`, or null.
  static QWidget* target(const QString& name);
};

}  // namespace corvelle::app
