#pragma once

#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// The address a local Ollama server answers on when nothing else was set up, and the site
// that offers Ollama for download. Both are only shown or copied, never requested.
inline constexpr const char* kDefaultOllamaAddress = "http://localhost:11434";
inline constexpr const char* kOllamaSite = "https://ollama.com";

enum class SlideIcon { Brain, Storage, Server, Tune, NoteAdd, Analytics, Image, Build, Rocket };

struct SlideTip {
  QString text;
  bool note = false;  // a caveat (information icon) rather than a hint (light bulb)
};

// One welcome slide, with its texts in the app's current language.
struct OnboardingPage {
  SlideIcon icon;
  QRgb color;
  QString title;
  QString subtitle;
  QString description;
  QStringList features;
  QList<SlideTip> tips;
  QString badge;  // empty for none
};

// The nine welcome slides, in order.
QList<OnboardingPage> welcomeSlides();

enum class SetupOption { LocalModels, Ollama, Cloud };

// One way to get a first model running, as the getting-started screen offers it.
struct SetupOptionCard {
  SetupOption option;
  QString title;
  QString badge;
  QRgb badgeColor;
  QString subtitle;
  QString description;
  QStringList features;  // each begins with "✓ "
  QRgb accent;
  QString button;
};

// The three option cards: local models, Ollama, cloud.
QList<SetupOptionCard> setupOptionCards();

// "We found 3 AI models on your device. …", singular for one.
QString modelsFoundText(qsizetype count);

// The interrupted download's model as a person reads it: "_" and "-" become blanks.
QString resumedModelName(const QString& modelId);

// The preferences the local-models screen writes while an onboarding download runs.
inline constexpr const char* kDownloadInProgressKey = "onboarding_download_in_progress";
inline constexpr const char* kOnboardingModelIdKey = "onboarding_model_id";
inline constexpr const char* kWelcomeSlidesShownKey = "welcomeSlidesShown";

}  // namespace corvelle::app
