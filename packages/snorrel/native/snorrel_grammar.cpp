/*
 * Turns a JSON array of tool schemas into grammar text that confines the model's answer to calls
 * of those tools. readTools checks the array and copies what matters into ToolSpec values;
 * buildGrammar then writes the root rule, numbered rules for each tool and argument, and the
 * shared JSON rules they refer to. Fixed text is encoded twice, first as JSON and then by
 * gbnfLiteral as a grammar literal, so the order of those two steps matters. No state is kept
 * between calls, and buildGrammar applies no caps to its input, so the limits hold only for lists
 * that came from readTools.
 */
#include "snorrel_grammar.h"

namespace snorrel {

namespace {

// A JSON value's compact text as the literal the model must write.
std::string jsonLiteral(const nlohmann::json& value) { return gbnfLiteral(value.dump(-1, ' ', false)); }

// Choices win over the type: an enum of "on" and 2 gives ( "\"on\"" | "2" ). A missing or unlisted
// type falls back to any JSON value.
std::string valueRule(const ToolArg& arg) {
  if (!arg.choices.empty()) {
    std::string out = "(";
    for (size_t i = 0; i < arg.choices.size(); ++i) out += (i ? " | " : " ") + jsonLiteral(arg.choices[i]);
    return out + " )";
  }
  if (arg.type == "string") return "string";
  if (arg.type == "integer") return "integer";
  if (arg.type == "number") return "number";
  if (arg.type == "boolean") return "boolean";
  if (arg.type == "array") return "array";
  if (arg.type == "object") return "object";
  return "value";
}

}  // namespace

std::string gbnfLiteral(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw line break becomes backslash and n, keeping the literal on one line of the grammar.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<ToolSpec>> readTools(const nlohmann::json& tools, std::string* error) {
  // The first failure drops the whole list, so a caller never gets part of the tools. The error
  // pointer may be null.
  const auto fail = [error](const std::string& why) -> std::optional<std::vector<ToolSpec>> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!tools.is_array()) return fail("the tools are not a JSON array");
  if (tools.size() > kMaxTools) return fail("more than " + std::to_string(kMaxTools) + " tools");
  std::vector<ToolSpec> out;
  for (const auto& tool : tools) {
    if (!tool.is_object()) return fail("a tool is not an object");
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      return fail("a tool has no name");
    ToolSpec spec;
    spec.name = name->get<std::string>();
    if (spec.name.size() > kMaxNameBytes) return fail("a tool name is too long");
    const auto parameters = tool.find("parameters");
    // Absent or non-object parameters or properties are no failure: the tool is kept with no
    // arguments.
    if (parameters != tool.end() && parameters->is_object()) {
      const auto properties = parameters->find("properties");
      if (properties != parameters->end() && properties->is_object()) {
        if (properties->size() > kMaxArgs) return fail("tool " + spec.name + " has too many arguments");
        for (const auto& [key, schema] : properties->items()) {
          if (key.empty() || key.size() > kMaxNameBytes) return fail("tool " + spec.name + " has a bad argument name");
          ToolArg arg;
          arg.key = key;
          if (schema.is_object()) {
            if (const auto type = schema.find("type"); type != schema.end() && type->is_string())
              arg.type = type->get<std::string>();
            if (const auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
              if (choices->size() > kMaxChoices) return fail("tool " + spec.name + " has too many choices");
              // Null, array and object choices are skipped. If none remain, valueRule goes by the
              // type as if there were no enum.
              for (const auto& choice : *choices)
                if (choice.is_string() || choice.is_number() || choice.is_boolean()) arg.choices.push_back(choice);
            }
          }
          spec.args.push_back(std::move(arg));
        }
      }
    }
    out.push_back(std::move(spec));
  }
  return out;
}

std::string buildGrammar(const std::vector<ToolSpec>& tools) {
  std::string g;
  // With no tools the only possible answer is an empty call list.
  if (tools.empty()) {
    g += "root ::= \"{\\\"function_calls\\\":[]}\"\n";
    return g;
  }
  // The first call stands outside the repetition, hence the minus one: a cap of 6 gives {0,5}, and
  // the optional group also admits an empty list.
  g += "root ::= \"{\\\"function_calls\\\":[\" ( call ( \",\" call ){0," + std::to_string(kMaxCalls - 1) +
       "} )? \"]}\"\n";
  g += "call ::=";
  for (size_t n = 0; n < tools.size(); ++n) g += (n ? " | tool-" : " tool-") + std::to_string(n);
  g += "\n";
  // Rules are named by position, such as kv-2-0 for the first argument of the third tool, so tool
  // names and keys need not be valid rule names.
  for (size_t n = 0; n < tools.size(); ++n) {
    const std::string num = std::to_string(n);
    const ToolSpec& tool = tools[n];
    g += "tool-" + num + " ::= " + gbnfLiteral("{\"name\":" + nlohmann::json(tool.name).dump() + ",\"arguments\":") +
         " args-" + num + " \"}\"\n";
    if (tool.args.empty()) {
      g += "args-" + num + " ::= \"{}\"\n";
      continue;
    }
    // Arguments may come in any order, be left out or repeat; the grammar does not enforce a
    // schema's required list.
    g += "args-" + num + " ::= \"{\" ( kv-" + num + " ( \",\" kv-" + num + " )* )? \"}\"\n";
    g += "kv-" + num + " ::=";
    for (size_t k = 0; k < tool.args.size(); ++k) g += (k ? " | kv-" : " kv-") + num + "-" + std::to_string(k);
    g += "\n";
    for (size_t k = 0; k < tool.args.size(); ++k)
      g += "kv-" + num + "-" + std::to_string(k) +
           " ::= " + gbnfLiteral(nlohmann::json(tool.args[k].key).dump() + ":") + " " + valueRule(tool.args[k]) + "\n";
  }
  g += "value ::= object | array | string | number | boolean | \"null\"\n";
  g += "object ::= \"{\" ( string \":\" value ( \",\" string \":\" value )* )? \"}\"\n";
  g += "array ::= \"[\" ( value ( \",\" value )* )? \"]\"\n";
  // Quotes, backslashes and control characters can appear only as escapes, so a generated string
  // cannot end early or break the JSON.
  g += "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] "
       "[0-9a-fA-F] [0-9a-fA-F] ) )* \"\\\"\"\n";
  // The single-digit branch admits 0, while longer numbers must start with 1 to 9, so 10 matches
  // and 07 does not.
  g += "integer ::= \"-\"? ( [0-9] | [1-9] [0-9]* )\n";
  g += "number ::= integer ( \".\" [0-9]+ )? ( [eE] [-+]? [0-9]+ )?\n";
  g += "boolean ::= \"true\" | \"false\"\n";
  return g;
}

}  // namespace snorrel
