#include "shell/tours_wiring.h"

// The settings dialog's header needs the navigator complete.
#include "widgets/navigator.h"

#include "agents/ui/task_launch_sheet.h"
#include "characters/character_manager.h"
#include "characters/ui/screen_characters.h"
#include "chat_session/session_state.h"
#include "conversation/ui/empty_chat_view.h"
#include "conversation/voice_entry.h"
#include "image_studio/ui/screen_image_studio.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "model_library/ui/screen_local_models.h"
#include "notes/ui/screen_notes.h"
#include "onboarding/quick_guides.h"
#include "onboarding/ui/feature_discovery_banner.h"
#include "onboarding/ui/screen_settings_help_tutorial.h"
#include "onboarding/ui/tutorial_screens.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "prompt_aids/ui/screen_templates.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_settings_behavior.h"
#include "settings/ui/screen_settings_voice.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/sidebar/chat_knowledge_base.h"
#include "tools/ui/tool_settings_page.h"
#include "widgets/desktop_surfaces.h"
#include "wiki/ui/screen_wiki.h"

#include <QPointer>

namespace corvelle::app {

namespace {

template <typename Page>
TutorialScreenOpener pageOpener() {
  return [](QWidget* context) {
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new Page(); };
    platform::detach(showDesktopScreenDialog(context, std::move(builder)), "tutorial page");
  };
}

}  // namespace

void wireTours() {
  setTutorialScreenOpener(TutorialScreen::LocalModels, [](QWidget* context) {
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenLocalModels(false); };
    platform::detach(showDesktopScreenDialog(context, std::move(builder)), "local models");
  });
  setTutorialScreenOpener(TutorialScreen::LocalLlmSettings, pageOpener<LocalLLMConfigSettings>());
  setTutorialScreenOpener(TutorialScreen::DeviceHardware, pageOpener<ScreenDeviceHardware>());
  setTutorialScreenOpener(TutorialScreen::BehaviorSettings, pageOpener<ScreenSettingsBehavior>());
  setTutorialScreenOpener(TutorialScreen::Tools, pageOpener<ToolSettingsPage>());
  setTutorialScreenOpener(TutorialScreen::VoiceSettings, pageOpener<ScreenSettingsVoice>());
  setTutorialScreenOpener(TutorialScreen::KnowledgeBases,
                          [](QWidget* context) { platform::detach(openKnowledgeBases(context), "knowledge bases"); });
  setTutorialScreenOpener(TutorialScreen::Templates, pageOpener<ScreenTemplates>());
  setTutorialScreenOpener(TutorialScreen::Characters, [](QWidget* context) {
    // The characters screen is offered only while its feature is on.
    if (!CharacterFeature::enabled()) return;
    SurfaceBuilder builder = [](QDialog* surface) -> QWidget* { return new ScreenCharacters(surface); };
    platform::detach(showDesktopScreenDialog(context, std::move(builder)), "characters");
  });
  setTutorialScreenOpener(TutorialScreen::ImageStudio,
                          [](QWidget* context) { ScreenImageStudio::openAsPage(context, QString()); });
  setTutorialScreenOpener(TutorialScreen::VoiceNotes,
                          [](QWidget* context) { platform::detach(openNotesScreen(context), "voice notes"); });
  setTutorialScreenOpener(TutorialScreen::Wiki,
                          [](QWidget* context) { platform::detach(openWikiScreen(context), "wiki"); });

  setQuickGuideShortcutRows([]() {
    QList<QPair<QString, QString>> rows;
    for (const ShortcutInfo& info : KeyboardShortcutsManager::getShortcutInfo())
      rows << qMakePair(info.keyLabel, info.actionLabel);
    return rows;
  });
  setHelpTutorialPage([]() -> QWidget* { return new ScreenSettingsHelpTutorial(); });
}

void wireToursForMainScreen(QWidget* mainScreen) {
  QPointer<QWidget> screen(mainScreen);
  EmptyChatView::setDiscoveryBannerFactory([screen](QWidget* parent) -> QWidget* {
    if (!screen) return nullptr;
    FeatureDiscoveryBanner::Actions actions;
    actions.tryKnowledgeBases = [screen]() {
      if (screen) platform::detach(openKnowledgeBases(screen), "knowledge bases");
    };
    actions.tryAgentTasks = [screen]() {
      if (!screen) return;
      platform::detach(
          [](QPointer<QWidget> context) -> QCoro::Task<> {
            auto sheet = runTaskLaunchSheet(context);
            co_await std::move(sheet);
          }(screen),
          "task launch sheet");
    };
    // Voice mode is offered only where a call page exists in this build.
    if (conversationVoiceHooks().openCall) {
      actions.tryVoiceMode = [screen]() {
        if (!screen || !conversationVoiceHooks().openCall) return;
        // A call opened here is hands-free, as from the composer's menu.
        if (platform::Preferences::isOpen())
          platform::Preferences::instance().setBool(QStringLiteral("voiceModeEnabled"), true);
        conversationVoiceHooks().openCall(screen, []() {
          if (const auto& refresh = session().mainScreenRefresh) refresh(nullptr);
        });
      };
    }
    platform::Preferences* prefs = platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
    auto* banner = new FeatureDiscoveryBanner(prefs, std::move(actions), parent);
    return banner;
  });
}

}  // namespace corvelle::app
