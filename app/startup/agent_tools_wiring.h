#pragma once

namespace corvelle::app {

// Plugs the tool families that live above the agent runtime into its tool registry: the wiki
// tools (pointed at the workspace folder whenever it is made; wiki_ingest reads documents as
// extract_text does), the knowledge-base, memory and voice-note tools. Once, at start-up, before
// anything asks for the workspace folder.
void wireAgentTools();

}  // namespace corvelle::app
