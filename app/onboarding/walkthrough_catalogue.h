#pragma once

#include "onboarding/tutorial_manager.h"

#include <QList>

namespace corvelle::app {

// The guided walkthroughs, their texts from the message catalogue. Each getter builds a new
// record; its steps are built once per language and shared by later calls.
WalkthroughConfig getFirstChatWalkthrough();
WalkthroughConfig getVoiceModeWalkthrough();
WalkthroughConfig getKnowledgeBasesWalkthrough();
WalkthroughConfig getLocalModelsWalkthrough();
WalkthroughConfig getCharactersWalkthrough();
WalkthroughConfig getImageStudioWalkthrough();
WalkthroughConfig getVoiceNotesWalkthrough();
WalkthroughConfig getWikiWalkthrough();

// Every walkthrough in display order; "characters" only while the characters feature is on.
QList<WalkthroughConfig> getAllWalkthroughs();

}  // namespace corvelle::app
