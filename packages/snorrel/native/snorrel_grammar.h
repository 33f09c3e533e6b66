#pragma once

// The router's tool schemas as the engine reads them, and the GBNF grammar (llama.cpp's
// format) that lets the model answer only with calls of those tools.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace snorrel {

inline constexpr size_t kMaxTools = 128;
inline constexpr size_t kMaxArgs = 32;
inline constexpr size_t kMaxChoices = 64;
inline constexpr size_t kMaxNameBytes = 128;
// As many as the app's router turn runs: a plan it had to cut would act without its later steps.
inline constexpr size_t kMaxCalls = 6;

struct ToolArg {
  std::string key;
  std::string type;                     // the schema's "type", or empty
  std::vector<nlohmann::json> choices;  // the schema's "enum"; empty: any value of the type
};

struct ToolSpec {
  std::string name;
  std::vector<ToolArg> args;
};

// The tools of a schema array, or none (with the reason) when it is not an array of
// objects with a non-empty text "name", or passes a cap above.
std::optional<std::vector<ToolSpec>> readTools(const nlohmann::json& tools, std::string* error);

// One call of a known tool per element of the answer: {"function_calls":[...]}, compact,
// with argument keys and enum values from the schemas and at most kMaxCalls calls.
std::string buildGrammar(const std::vector<ToolSpec>& tools);

// A text as a GBNF string literal.
std::string gbnfLiteral(const std::string& text);

}  // namespace snorrel
