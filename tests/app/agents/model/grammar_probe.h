#pragma once

// llama.cpp's own grammar parser and sampler over the tiny model's byte vocabulary: whether a
// grammar parses, and whether it lets a text through byte by byte and then lets it end.
// Kept apart from the app's headers: the dependency's include folder has a JSON header of its own.

#include <string>

namespace corvelle::test {

enum class GrammarVerdict { Invalid, Accepted, Rejected, Unfinished };

// Loads the tiny model's vocabulary once per process.
GrammarVerdict probeGrammar(const std::string& grammar, const std::string& text);
bool grammarParses(const std::string& grammar);

}  // namespace corvelle::test
