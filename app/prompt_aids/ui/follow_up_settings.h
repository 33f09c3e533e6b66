#pragma once

class QWidget;

namespace corvelle::app {

// The "Show follow-up suggestions" switch row of the Interface settings ("showFollowUpSuggestions",
// off by default); a long press explains it in a snack bar.
QWidget* followUpSuggestionsSwitchRow(QWidget* parent);

// The "Chat Suggestions" section of the Behavior settings with its "Use AI for Suggestions"
// switch ("llm_suggestions", on by default); null while "showFollowUpSuggestions" is not true.
QWidget* chatSuggestionsSection(QWidget* parent);

}  // namespace corvelle::app
