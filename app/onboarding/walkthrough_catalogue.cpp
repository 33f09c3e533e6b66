/*
 * Holds the built-in walkthroughs as constant tables and turns them into translated records. The
 * StepRow and WalkRow tables store pointers to AppLocalizations methods instead of texts, so a
 * text is fetched only when a record is built. catalogueStepsOf() builds the steps of all
 * walkthroughs once per language and keeps them; catalogueWalkthrough() joins one of these lists
 * with a freshly fetched title and description. The public getters pick a walkthrough by its
 * position in kWalks, so table order and getter numbers belong together.
 */
#include "onboarding/walkthrough_catalogue.h"

#include "characters/character_manager.h"
#include "l10n/localization.h"

#include <QHash>

#include <iterator>

namespace corvelle::app {

// Fetches the label anew on each call, so it follows the current language. A new TutorialScreen
// value needs its own case here; without one it would carry the main screen's label.
QString tutorialScreenDefaultLabel(TutorialScreen screen) {
  const AppLocalizations& l = AppLocalizations::current();
  switch (screen) {
    case TutorialScreen::Main:
      return l.onboardingTutorialsScreenMain();
    case TutorialScreen::LocalModels:
      return l.onboardingTutorialsScreenLocalModels();
    case TutorialScreen::LocalLlmSettings:
      return l.onboardingTutorialsScreenLocalLlm();
    case TutorialScreen::DeviceHardware:
      return l.onboardingTutorialsScreenDeviceHardware();
    case TutorialScreen::BehaviorSettings:
      return l.onboardingTutorialsScreenBehavior();
    case TutorialScreen::Tools:
      return l.onboardingTutorialsScreenTools();
    case TutorialScreen::VoiceSettings:
      return l.onboardingTutorialsScreenVoice();
    case TutorialScreen::KnowledgeBases:
      return l.onboardingTutorialsScreenKnowledgeBases();
    case TutorialScreen::Templates:
      return l.onboardingTutorialsScreenTemplates();
    case TutorialScreen::Characters:
      return l.onboardingTutorialsScreenCharacters();
    case TutorialScreen::ImageStudio:
      return l.onboardingTutorialsScreenImageStudio();
    case TutorialScreen::VoiceNotes:
      return l.onboardingTutorialsScreenVoiceNotes();
    case TutorialScreen::Wiki:
      return l.onboardingTutorialsScreenWiki();
  }
  // Reached only by a value that matches no case. As the switch has no default branch, a compiler
  // that checks enum switches can still point out a missing one.
  return l.onboardingTutorialsScreenMain();
}

namespace {

using CatalogueText = QString (AppLocalizations::*)() const;

// One step as it stands in the tables below. Rows are filled by position, so the order of the
// fields is part of the format: moving or inserting a field means changing each row as well.
struct StepRow {
  // Becomes the step's id in the finished record. The overlay compares it to decide whether its
  // card still fits, so two neighbouring steps should not share one.
  const char* id;
  // Title and body are called without a null test when the steps are built, so each row has to
  // supply both.
  CatalogueText title;
  CatalogueText body;
  CatalogueText hint;  // null: no hint
  // A plain Latin-1 name, which the overlay hands to tutorialIcon() to get the picture.
  const char* icon;
  // True for a single row, "model_selector" in "first_chat". It gives the step a target to
  // spotlight and places its card below it; the other steps set no target and leave the position
  // at its default.
  bool targetsModelSelector;
  // Empty when the step leads to no page, in which case the card gets no button for opening one.
  std::optional<TutorialScreen> screen;
  CatalogueText button;  // null: the screen's default label
};

// One walkthrough: its own texts and icon, and a view of its step array. Like StepRow, it is
// filled by position.
struct WalkRow {
  const char* id;
  CatalogueText title;
  CatalogueText description;
  const char* icon;
  // Points to the first element of a static array and owns nothing. The arrays differ in length,
  // from 3 steps to 10, so the pointer needs `count` beside it.
  const StepRow* steps;
  // Comes from std::size of the same array as `steps`. Naming two different arrays in one row
  // would drop steps or read past the end.
  size_t count;
};

// "first_chat"
const StepRow kFirstChatSteps[] = {
    {"welcome", &AppLocalizations::onboardingTutorialsStepFirstChatWelcomeTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatWelcomeBody, nullptr, "waving_hand", false,
     TutorialScreen::Main, &AppLocalizations::onboardingTutorialsScreenMain},
    {"model_selector", &AppLocalizations::onboardingTutorialsStepFirstChatModelSelectorTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatModelSelectorBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatModelSelectorHint, "robot_outlined", true, TutorialScreen::Main,
     &AppLocalizations::onboardingTutorialsScreenMain},
    {"chat_input", &AppLocalizations::onboardingTutorialsStepFirstChatChatInputTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatChatInputBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatChatInputHint, "pencil_outlined", false, TutorialScreen::Main,
     &AppLocalizations::onboardingTutorialsScreenMain},
    {"send_button", &AppLocalizations::onboardingTutorialsStepFirstChatSendButtonTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatSendButtonBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatSendButtonHint, "send_arrow_outlined", false, std::nullopt,
     nullptr},
    {"ai_response", &AppLocalizations::onboardingTutorialsStepFirstChatAiResponseTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatAiResponseBody, nullptr, "sparkles", false, std::nullopt,
     nullptr},
    {"attachments", &AppLocalizations::onboardingTutorialsStepFirstChatAttachmentsTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatAttachmentsBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatAttachmentsHint, "paperclip", false, std::nullopt, nullptr},
    {"voice_mode", &AppLocalizations::onboardingTutorialsStepFirstChatVoiceModeTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatVoiceModeBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatVoiceModeHint, "microphone_outlined", false, std::nullopt,
     nullptr},
    {"menu", &AppLocalizations::onboardingTutorialsStepFirstChatMenuTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatMenuBody,
     &AppLocalizations::onboardingTutorialsStepFirstChatMenuHint, "menu_three_lines", false, std::nullopt, nullptr},
    {"templates", &AppLocalizations::onboardingTutorialsStepFirstChatTemplatesTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatTemplatesBody, nullptr, "document_outlined", false,
     TutorialScreen::Templates, &AppLocalizations::onboardingTutorialsScreenTemplates},
    {"complete", &AppLocalizations::onboardingTutorialsStepFirstChatCompleteTitle,
     &AppLocalizations::onboardingTutorialsStepFirstChatCompleteBody, nullptr, "party_popper", false,
     TutorialScreen::Main, &AppLocalizations::onboardingTutorialsButtonStartChatting},
};
// "voice_mode"
const StepRow kVoiceModeSteps[] = {
    {"voice_intro", &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceIntroTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceIntroBody, nullptr, "speaking_head", false, std::nullopt,
     nullptr},
    {"voice_permission", &AppLocalizations::onboardingTutorialsStepVoiceModeVoicePermissionTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoicePermissionBody,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoicePermissionHint, "microphone_outline", false, std::nullopt,
     nullptr},
    {"voice_input", &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceInputTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceInputBody,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceInputHint, "microphone", false, TutorialScreen::Main,
     &AppLocalizations::onboardingTutorialsScreenMain},
    {"voice_output", &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceOutputTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceOutputBody, nullptr, "loudspeaker", false, std::nullopt,
     nullptr},
    {"voice_settings", &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceSettingsTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceModeVoiceSettingsBody, nullptr, "microphone_with_settings_dots",
     false, TutorialScreen::VoiceSettings, nullptr},
};
// "knowledge_bases"
const StepRow kKnowledgeBasesSteps[] = {
    {"kb_intro", &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbIntroTitle,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbIntroBody, nullptr, "stacked_books", false, std::nullopt,
     nullptr},
    {"kb_create", &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbCreateTitle,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbCreateBody,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbCreateHint, "folder_with_plus", false,
     TutorialScreen::KnowledgeBases, &AppLocalizations::onboardingTutorialsScreenKnowledgeBases},
    {"kb_upload", &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbUploadTitle,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbUploadBody,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbUploadHint, "file_with_up_arrow", false,
     TutorialScreen::KnowledgeBases, &AppLocalizations::onboardingTutorialsButtonManageDocuments},
    {"kb_query", &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbQueryTitle,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbQueryBody,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbQueryHint, "two_speech_bubbles", false,
     TutorialScreen::Main, &AppLocalizations::onboardingTutorialsScreenMain},
    {"kb_citations", &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbCitationsTitle,
     &AppLocalizations::onboardingTutorialsStepKnowledgeBasesKbCitationsBody, nullptr, "quotation_mark", false,
     std::nullopt, nullptr},
};
// "local_models"
const StepRow kLocalModelsSteps[] = {
    {"local_intro", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalIntroTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalIntroBody, nullptr, "crossed_out_wireless_signal", false,
     std::nullopt, nullptr},
    {"local_models", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalModelsTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalModelsBody,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalModelsHint, "download_arrow_in_a_circle", false,
     TutorialScreen::LocalModels, nullptr},
    {"local_download", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalDownloadTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalDownloadBody,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalDownloadHint, "download_in_progress", false,
     TutorialScreen::LocalModels, &AppLocalizations::onboardingTutorialsButtonViewDownloadProgress},
    {"local_llm_ridazuzoda", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalLlmRidazuzodaTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalLlmRidazuzodaBody, nullptr, "chip_outlined", false,
     TutorialScreen::LocalLlmSettings, &AppLocalizations::onboardingTutorialsScreenLocalLlm},
    {"local_device_hardware", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalDeviceHardwareTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalDeviceHardwareBody, nullptr, "circuit_board_outlined",
     false, TutorialScreen::DeviceHardware, &AppLocalizations::onboardingTutorialsScreenDeviceHardware},
    {"local_switch", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalSwitchTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalSwitchBody,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalSwitchHint, "switch_turned_on", false,
     TutorialScreen::BehaviorSettings, nullptr},
    {"local_chat", &AppLocalizations::onboardingTutorialsStepLocalModelsLocalChatTitle,
     &AppLocalizations::onboardingTutorialsStepLocalModelsLocalChatBody, nullptr, "speech_bubble", false,
     TutorialScreen::Main, &AppLocalizations::onboardingTutorialsScreenMain},
};
// "characters"
const StepRow kCharactersSteps[] = {
    {"characters_intro", &AppLocalizations::onboardingTutorialsStepCharactersCharactersIntroTitle,
     &AppLocalizations::onboardingTutorialsStepCharactersCharactersIntroBody, nullptr, "theatre_masks_outlined", false,
     TutorialScreen::Characters, &AppLocalizations::onboardingTutorialsScreenCharacters},
    {"characters_pick", &AppLocalizations::onboardingTutorialsStepCharactersCharactersPickTitle,
     &AppLocalizations::onboardingTutorialsStepCharactersCharactersPickBody, nullptr, "person_with_magnifier_outlined",
     false, std::nullopt, nullptr},
    {"characters_memory", &AppLocalizations::onboardingTutorialsStepCharactersCharactersMemoryTitle,
     &AppLocalizations::onboardingTutorialsStepCharactersCharactersMemoryBody, nullptr, "head_with_gear_outlined",
     false, std::nullopt, nullptr},
    {"characters_own", &AppLocalizations::onboardingTutorialsStepCharactersCharactersOwnTitle,
     &AppLocalizations::onboardingTutorialsStepCharactersCharactersOwnBody, nullptr, "plus_in_a_circle", false,
     std::nullopt, nullptr},
};
// "image_studio"
const StepRow kImageStudioSteps[] = {
    {"image_intro", &AppLocalizations::onboardingTutorialsStepImageStudioImageIntroTitle,
     &AppLocalizations::onboardingTutorialsStepImageStudioImageIntroBody, nullptr, "picture_outlined", false,
     TutorialScreen::ImageStudio, &AppLocalizations::onboardingTutorialsScreenImageStudio},
    {"image_model", &AppLocalizations::onboardingTutorialsStepImageStudioImageModelTitle,
     &AppLocalizations::onboardingTutorialsStepImageStudioImageModelBody, nullptr, "download_arrow_outlined", false,
     std::nullopt, nullptr},
    {"image_prompt", &AppLocalizations::onboardingTutorialsStepImageStudioImagePromptTitle,
     &AppLocalizations::onboardingTutorialsStepImageStudioImagePromptBody, nullptr, "pencil_outlined", false,
     std::nullopt, nullptr},
};
// "voice_notes"
const StepRow kVoiceNotesSteps[] = {
    {"notes_intro", &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesIntroTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesIntroBody, nullptr, "microphone_outlined", false,
     TutorialScreen::VoiceNotes, &AppLocalizations::onboardingTutorialsScreenVoiceNotes},
    {"notes_speech_model", &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesSpeechModelTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesSpeechModelBody, nullptr, "download_arrow_outlined",
     false, std::nullopt, nullptr},
    {"notes_actions", &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesActionsTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesActionsBody, nullptr, "sparkles_outlined", false,
     std::nullopt, nullptr},
    {"notes_ask", &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesAskTitle,
     &AppLocalizations::onboardingTutorialsStepVoiceNotesNotesAskBody, nullptr, "two_speech_bubbles_outlined", false,
     std::nullopt, nullptr},
};
// "wiki"
const StepRow kWikiSteps[] = {
    {"wiki_intro", &AppLocalizations::onboardingTutorialsStepWikiWikiIntroTitle,
     &AppLocalizations::onboardingTutorialsStepWikiWikiIntroBody, nullptr, "open_book_outlined", false,
     TutorialScreen::Wiki, &AppLocalizations::onboardingTutorialsScreenWiki},
    {"wiki_browse", &AppLocalizations::onboardingTutorialsStepWikiWikiBrowseTitle,
     &AppLocalizations::onboardingTutorialsStepWikiWikiBrowseBody, nullptr, "hub_of_linked_nodes_outlined", false,
     std::nullopt, nullptr},
    {"wiki_export", &AppLocalizations::onboardingTutorialsStepWikiWikiExportTitle,
     &AppLocalizations::onboardingTutorialsStepWikiWikiExportBody, nullptr, "share_box_with_up_arrow_outlined", false,
     std::nullopt, nullptr},
};
// The order matters: the getters at the end of the file address the rows by number, 0 for
// "first_chat" up to 7 for "wiki". A row put in the middle shifts those after it; inserted before
// "local_models", for example, it would make getter number 3 return the new row. The new row would
// also need a getter and a place in getAllWalkthroughs() to be offered.
const WalkRow kWalks[] = {
    {"first_chat", &AppLocalizations::onboardingTutorialsWalkFirstChatTitle,
     &AppLocalizations::onboardingTutorialsWalkFirstChatDescription, "speech_bubble_outlined", kFirstChatSteps,
     std::size(kFirstChatSteps)},
    {"voice_mode", &AppLocalizations::onboardingTutorialsWalkVoiceModeTitle,
     &AppLocalizations::onboardingTutorialsWalkVoiceModeDescription, "microphone", kVoiceModeSteps,
     std::size(kVoiceModeSteps)},
    {"knowledge_bases", &AppLocalizations::onboardingTutorialsWalkKnowledgeBasesTitle,
     &AppLocalizations::onboardingTutorialsWalkKnowledgeBasesDescription, "stacked_books", kKnowledgeBasesSteps,
     std::size(kKnowledgeBasesSteps)},
    {"local_models", &AppLocalizations::onboardingTutorialsWalkLocalModelsTitle,
     &AppLocalizations::onboardingTutorialsWalkLocalModelsDescription, "smartphone", kLocalModelsSteps,
     std::size(kLocalModelsSteps)},
    {"characters", &AppLocalizations::onboardingTutorialsWalkCharactersTitle,
     &AppLocalizations::onboardingTutorialsWalkCharactersDescription, "theatre_masks_outlined", kCharactersSteps,
     std::size(kCharactersSteps)},
    {"image_studio", &AppLocalizations::onboardingTutorialsWalkImageStudioTitle,
     &AppLocalizations::onboardingTutorialsWalkImageStudioDescription, "picture_outlined", kImageStudioSteps,
     std::size(kImageStudioSteps)},
    {"voice_notes", &AppLocalizations::onboardingTutorialsWalkVoiceNotesTitle,
     &AppLocalizations::onboardingTutorialsWalkVoiceNotesDescription, "microphone_outlined", kVoiceNotesSteps,
     std::size(kVoiceNotesSteps)},
    {"wiki", &AppLocalizations::onboardingTutorialsWalkWikiTitle,
     &AppLocalizations::onboardingTutorialsWalkWikiDescription, "open_book_outlined", kWikiSteps,
     std::size(kWikiSteps)},
};

// Does no range check: `index` has to be from 0 to 7, as the getters pass it.
const WalkRow& walkRow(int index) { return kWalks[index]; }

// The step lists are built once per language and shared by every record handed out; a
// change of language builds them again in the new one.
const QList<WalkthroughStep>& catalogueStepsOf(int walkIndex) {
  // Lives until the program ends and gains one entry for each language used. Going back to an
  // earlier language finds its lists again without a rebuild.
  static QHash<QString, QList<QList<WalkthroughStep>>> byLanguage;
  const AppLocalizations& l = AppLocalizations::current();
  // The locale's name is the key, while the texts come from `l`. Both are read in the same call,
  // so that a list is filed under the language it was built in.
  const QString language = Localization::instance().locale().name();
  auto it = byLanguage.find(language);
  if (it == byLanguage.end()) {
    QList<QList<WalkthroughStep>> all;
    // The first call in a language builds all 8 walkthroughs, 41 steps in total, even though only
    // one was asked for. Later calls in that language only look up.
    for (const WalkRow& walk : kWalks) {
      QList<WalkthroughStep> steps;
      for (size_t i = 0; i < walk.count; ++i) {
        const StepRow& row = walk.steps[i];
        // Starts from the defaults of WalkthroughStep; the optional parts are set only where the
        // row has something for them.
        WalkthroughStep step;
        step.id = QString::fromLatin1(row.id);
        // Calls the method the row points to on the current localization, which is where the text
        // gets its language.
        step.title = (l.*row.title)();
        step.body = (l.*row.body)();
        // A null member pointer must not be called. Without a hint the optional stays empty, and
        // the overlay leaves the hint box out of the card.
        if (row.hint) step.hint = (l.*row.hint)();
        step.icon = QString::fromLatin1(row.icon);
        if (row.targetsModelSelector) {
          // The overlay looks up the widget registered under this key when it lays out the card.
          // If it finds none that is visible in its window, the step is shown without a spotlight.
          step.targetKey = QStringLiteral("tutorial_model_selector");
          step.position = WalkthroughPosition::Below;
        }
        step.screen = row.screen;
        // Left unset when the row has no text of its own. That is the case for three steps that do
        // name a screen: "voice_settings", "local_models" and "local_switch".
        if (row.button) step.buttonLabel = (l.*row.button)();
        steps.append(step);
      }
      // Appended in the order of kWalks, so that the position in `all` equals the index of the
      // row.
      all.append(steps);
    }
    // The earlier lookup ended at end(); insert() returns an iterator to the new entry, so both
    // paths reach the return with a valid one.
    it = byLanguage.insert(language, all);
  }
  // The reference points into the cache. catalogueWalkthrough() copies the list into its record,
  // which is cheap because a QList shares its data until one side changes it.
  return it.value().at(walkIndex);
}

// Title and description are fetched on each call and the steps come from the cache; both follow
// the current language. A record handed out earlier keeps its old texts, which is why the overlay
// asks for new records after a language change.
WalkthroughConfig catalogueWalkthrough(int index) {
  const AppLocalizations& l = AppLocalizations::current();
  const WalkRow& row = walkRow(index);
  // Filled by position: id, title, description, icon, steps. The first four are strings, so two
  // that changed places would still compile.
  return WalkthroughConfig{QString::fromLatin1(row.id), (l.*row.title)(), (l.*row.description)(),
                           QString::fromLatin1(row.icon), catalogueStepsOf(index)};
}

}  // namespace

// The number is the row's position in kWalks, here and in the getters below. Each call returns a
// new record in the current language.
WalkthroughConfig getFirstChatWalkthrough() { return catalogueWalkthrough(0); }
WalkthroughConfig getVoiceModeWalkthrough() { return catalogueWalkthrough(1); }
WalkthroughConfig getKnowledgeBasesWalkthrough() { return catalogueWalkthrough(2); }
WalkthroughConfig getLocalModelsWalkthrough() { return catalogueWalkthrough(3); }
// Returns the walkthrough whether or not the character feature is on; the feature is tested only
// in getAllWalkthroughs().
WalkthroughConfig getCharactersWalkthrough() { return catalogueWalkthrough(4); }
WalkthroughConfig getImageStudioWalkthrough() { return catalogueWalkthrough(5); }
WalkthroughConfig getVoiceNotesWalkthrough() { return catalogueWalkthrough(6); }
WalkthroughConfig getWikiWalkthrough() { return catalogueWalkthrough(7); }

// Lists the walkthroughs in the order of kWalks, 8 with the character feature and 7 without. A
// position in this list is therefore no stable key: "voice_notes" is at 6 with the feature and at
// 5 without it. Look a walkthrough up by its id, as the overlay does.
QList<WalkthroughConfig> getAllWalkthroughs() {
  QList<WalkthroughConfig> all{getFirstChatWalkthrough(), getVoiceModeWalkthrough(), getKnowledgeBasesWalkthrough(),
                               getLocalModelsWalkthrough()};
  // Read at each call: the remote flag may arrive after start-up.
  if (CharacterFeature::enabled()) all.append(getCharactersWalkthrough());
  // Appended after the optional entry, so that "characters", when present, keeps its place between
  // "local_models" and "image_studio".
  all.append({getImageStudioWalkthrough(), getVoiceNotesWalkthrough(), getWikiWalkthrough()});
  return all;
}

}  // namespace corvelle::app
