#include "onboarding/walkthrough_catalogue.h"

namespace corvelle::app {

QString tutorialScreenDefaultLabel(TutorialScreen) { return {}; }
WalkthroughConfig getFirstChatWalkthrough() { return {}; }
WalkthroughConfig getVoiceModeWalkthrough() { return {}; }
WalkthroughConfig getKnowledgeBasesWalkthrough() { return {}; }
WalkthroughConfig getLocalModelsWalkthrough() { return {}; }
WalkthroughConfig getCharactersWalkthrough() { return {}; }
WalkthroughConfig getImageStudioWalkthrough() { return {}; }
WalkthroughConfig getVoiceNotesWalkthrough() { return {}; }
WalkthroughConfig getWikiWalkthrough() { return {}; }
QList<WalkthroughConfig> getAllWalkthroughs() { return {}; }

}  // namespace corvelle::app
