// The welcome slides and the getting-started cards come from the message catalogue; in English
// they must read exactly as agreed. The copies below are that agreement, kept apart from the
// catalogue so that an edit to either shows here.

#include "l10n/localization.h"
#include "onboarding/setup_content.h"

#include <gtest/gtest.h>

namespace corvelle::app::setup_texts_test {

// One slide's agreed wording. Tips hold only their text here; whether a tip is a caveat is checked
// separately against that text.
struct SlideText {
  const char* title;
  const char* subtitle;
  const char* description;
  // Order counts, because the comparison is between whole lists.
  std::vector<const char*> features;
  std::vector<const char*> tips;
  // An empty string stands for a slide without a badge; it converts to an empty QString, which
  // compares equal to a null one as well.
  const char* badge;
};

// Entries stand in display order, since the test pairs entry i with slide i. Adding, removing or
// moving a slide means changing this list and the count of 9 in the test together.
const std::vector<SlideText>& goldenSlides() {
  // Built on the first call and kept for the whole run, so the references the test takes into it
  // stay valid.
  static const std::vector<SlideText> slides{
      {"Welcome to Corvelle",
       "Your Privacy-First AI Assistant",
       "Chat with powerful AI models while keeping your data private and secure. Corvelle connects to your local "
       "Ollama server or cloud AI services.",
       {"Complete privacy - your data stays on your device", "Support for multiple AI models",
        "Beautiful, intuitive interface", "Cross-platform: Mobile, Desktop, Web"},
       {},
       ""},
      {"Local Offline Models",
       "AI Without Internet",
       "Download AI models directly to your device for completely offline usage. Perfect for privacy and on-the-go "
       "access.",
       {"Download models up to 3B parameters", "No internet required after download",
        "Fast inference on modern devices", "Switch between online/offline modes"},
       {"Tip: Go to Settings > Local Models", "Tip: Phi-3 and Gemma work great on mobile"},
       ""},
      {"Connect to Ollama",
       "Run AI Models Locally",
       "Connect to your Ollama server to chat with local AI models. Enjoy unlimited usage without any API costs or "
       "rate limits.",
       {"Enter your Ollama server URL in Settings", "Choose from 100+ available models",
        "Manage models directly from the app", "Switch between models instantly"},
       {"Tip: Install Ollama from https://ollama.com to get started",
        "Tip: Use \"http://localhost:11434\" for local server"},
       ""},
      {"Model Profiles",
       "40+ Ready-to-Use AI Personalities",
       "Choose from specialized AI profiles or create your own. Each profile is optimized for specific tasks.",
       {"Code Assistant - Expert programming help", "Creative Writer - Storytelling & content",
        "Research Analyst - Detailed analysis", "AI Trainer - Learn machine learning",
        "And 35+ more specialized profiles!"},
       {"Tip: Find Model Profiles in Settings", "Tip: Tap a profile to apply it instantly"},
       ""},
      {"Prompt Templates",
       "Quick Start Your Conversations",
       "Use built-in templates or create your own to quickly start common tasks. Save time with pre-written prompts.",
       {"50+ built-in templates", "Create custom templates", "Quick access from main screen",
        "Share templates with team"},
       {"Tip: Tap the template icon in the chat", "Tip: Long-press to edit or delete"},
       ""},
      {"Usage Analytics",
       "Track Your AI Usage",
       "Monitor your AI usage, token consumption, and costs. Make informed decisions about model selection.",
       {"Token usage tracking", "Cost estimates by model", "Usage trends over time", "Export analytics data"},
       {"Tip: View in Settings > Usage Analytics", "Tip: Compare model efficiency"},
       ""},
      {"Vision Models",
       "Analyze Images with AI",
       "Use vision-capable models to analyze images, extract text, and understand visual content.",
       {"Upload images from gallery", "Take photos directly in chat", "Analyze multiple images",
        "Works with LLaVA, Gemini Vision, GPT-4V"},
       {"Tip: Tap the image icon in chat", "Tip: Look for \"Vision\" badge in model list"},
       ""},
      {"Tools & Functions",
       "Extend AI Capabilities",
       "Enable Tools & Functions to let AI access real-time information and perform actions.",
       {"Get Current Date & Time", "Check Weather Forecasts", "Perform Calculations", "Web Search (Coming Soon)"},
       {"Tip: Enable in Settings > Tools & Functions", "Tip: Works best with larger models (7B+)",
        "Note: Disables streaming mode"},
       "BETA"},
      {"You're All Set!",
       "Start Chatting with AI",
       "Corvelle is ready to use. Connect your Ollama server or add API keys to get started.",
       {"Settings → Enter Ollama server URL", "Choose a model from the dropdown", "Start chatting immediately",
        "Explore features at your pace"},
       {"Need help? Check our documentation", "Join our community for tips & tricks"},
       ""},
  };
  return slides;
}

// Turns a golden list into the type the content uses, so one comparison covers count, order and
// wording. The texts are read as UTF-8 because some hold characters outside Latin-1, such as the
// arrow in "Settings → Enter Ollama server URL" and the tick on the cards. An empty vector gives
// an empty list, which is what a slide without tips must match.
QStringList strings(const std::vector<const char*>& texts) {
  QStringList out;
  for (const char* t : texts) out << QString::fromUtf8(t);
  return out;
}

// The chosen language is shared by the whole process, so it is set before each test on this
// fixture instead of relying on what an earlier test left behind.
struct English : ::testing::Test {
  void SetUp() override { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
};

TEST_F(English, SlidesReadAsAgreed) {
  // Fetched after SetUp has applied English, so the wording is taken in that language.
  const QList<OnboardingPage> slides = welcomeSlides();
  // This must stop the test on a mismatch, because the loop indexes both lists up to 8 without
  // further checks.
  ASSERT_EQ(slides.size(), 9);
  for (int i = 0; i < 9; ++i) {
    // Failures are reported with the slide number counted from 1, so index 7 appears as slide 8.
    SCOPED_TRACE(i + 1);
    const SlideText& want = goldenSlides()[i];
    const OnboardingPage& got = slides[i];
    EXPECT_EQ(got.title, QString::fromUtf8(want.title));
    EXPECT_EQ(got.subtitle, QString::fromUtf8(want.subtitle));
    EXPECT_EQ(got.description, QString::fromUtf8(want.description));
    EXPECT_EQ(got.features, strings(want.features));
    // A tip carries a text and a note flag. The texts are gathered into a plain list first, so
    // that a missing, extra or reordered tip fails as one comparison and prints both lists.
    QStringList tips;
    for (const SlideTip& t : got.tips) tips << t.text;
    EXPECT_EQ(tips, strings(want.tips));
    EXPECT_EQ(got.badge, QString::fromUtf8(want.badge));
    // Only a caveat is marked as one, whatever the language makes of its "Note:".
    for (const SlideTip& t : got.tips)
      EXPECT_EQ(t.note, t.text.startsWith(QLatin1String("Note:"))) << t.text.toStdString();
  }
}

// The cards are compared by position, like the slides, so their order is part of the agreement:
// local models, then Ollama, then cloud.
TEST_F(English, OptionCardsReadAsAgreed) {
  struct Card {
    // Identifies the choice behind the words. Checking it too catches a card whose text is right
    // but which stands for another option.
    SetupOption option;
    const char* title;
    const char* badge;
    const char* subtitle;
    const char* description;
    // The tick is part of each text, so dropping it from the catalogue fails the comparison.
    std::vector<const char*> features;
    const char* button;
  };
  const std::vector<Card> golden{
      {SetupOption::LocalModels,
       "Download Local Models",
       "RECOMMENDED",
       "Best for privacy & offline use",
       "Download AI models directly to your device. Works completely offline with no API costs.",
       {"✓ Complete privacy - data never leaves your device", "✓ Works offline - no internet required",
        "✓ Free forever - no API costs", "✓ Fast setup - ready in 2 minutes"},
       "Download Models"},
      {SetupOption::Ollama,
       "Connect to Ollama",
       "ADVANCED",
       "For power users",
       "Connect to your own Ollama server for access to 100+ models with full control.",
       {"✓ 100+ available models", "✓ Switch models instantly", "✓ Full control over your server",
        "✓ Manage models from the app"},
       "Set Up Ollama"},
      {SetupOption::Cloud,
       "Cloud AI Models",
       "BYOK",
       "GPT-4, Claude, Gemini",
       "Access powerful cloud AI models with your own API keys. Free with Bring Your Own Key.",
       {"✓ GPT-4o, Claude 3.5 Sonnet, Gemini Pro", "✓ Most powerful models available", "✓ Vision support for images",
        "✓ Bring your own API keys (free)"},
       "Configure"},
  };
  const QList<SetupOptionCard> cards = setupOptionCards();
  // As with the slides, a wrong count ends the test before the loop can read past the end of
  // either list.
  ASSERT_EQ(cards.size(), 3);
  for (int i = 0; i < 3; ++i) {
    // Unlike the slide test, this trace counts from 0: trace 1 is the Ollama card.
    SCOPED_TRACE(i);
    EXPECT_EQ(cards[i].option, golden[i].option);
    EXPECT_EQ(cards[i].title, QString::fromUtf8(golden[i].title));
    EXPECT_EQ(cards[i].badge, QString::fromUtf8(golden[i].badge));
    EXPECT_EQ(cards[i].subtitle, QString::fromUtf8(golden[i].subtitle));
    EXPECT_EQ(cards[i].description, QString::fromUtf8(golden[i].description));
    EXPECT_EQ(cards[i].features, strings(golden[i].features));
    EXPECT_EQ(cards[i].button, QString::fromUtf8(golden[i].button));
  }
}

TEST_F(English, CountLineAndResumedName) {
  // One and three cover the singular and plural forms: 1 gives "1 AI model" and 3 gives "3 AI
  // models", while the rest of the sentence is unchanged.
  EXPECT_EQ(modelsFoundText(1),
            QStringLiteral("We found 1 AI model on your device. You can start chatting immediately!"));
  EXPECT_EQ(modelsFoundText(3),
            QStringLiteral("We found 3 AI models on your device. You can start chatting immediately!"));
  // The name is made from the model id by turning hyphens into spaces; the letters keep their
  // case, so "gemma" stays lower case.
  EXPECT_EQ(resumedModelName(QStringLiteral("gemma-3-270m-q4")), QStringLiteral("gemma 3 270m q4"));
  // Underscores become spaces too, but the dot in a version or size stays: "qwen3_0.6b-q4" splits
  // into "qwen3", "0.6b" and "q4".
  EXPECT_EQ(resumedModelName(QStringLiteral("qwen3_0.6b-q4")), QStringLiteral("qwen3 0.6b q4"));
}

// Stands outside the English fixture because it picks its own languages, and therefore has to
// restore English itself at the end.
TEST(SetupTexts, EveryLanguageMarksTheSameCaveat) {
  // The tip icons follow the data, not the words: a language that translates "Note:" keeps
  // slide 8's third tip as the one caveat.
  for (const char* code : {"de", "ja", "ar"}) {
    SCOPED_TRACE(code);
    Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    // The slides are fetched again after each language change; a list kept from the previous round
    // would still hold the earlier wording.
    const QList<OnboardingPage> slides = welcomeSlides();
    // Both indexes count from 0, so i == 7 and t == 2 is slide 8's third tip. For slide 9's first
    // tip, i is 8 and t is 0, and the flag must be false. No words are compared, so a new
    // translation cannot break this check.
    for (int i = 0; i < slides.size(); ++i)
      for (int t = 0; t < slides[i].tips.size(); ++t) EXPECT_EQ(slides[i].tips[t].note, i == 7 && t == 2);
    // Proves that the language really changed. If the catalogue fell back to English, the flags
    // above would still match and the loop would show nothing about translations.
    EXPECT_NE(slides[0].title, QStringLiteral("Welcome to Corvelle"));
  }
  // The language outlives this test, so later ones in the same process would otherwise start in
  // Arabic, the last code in the list.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace corvelle::app::setup_texts_test
