// Chat prompt formats as golden tables: the family picked from the model's file name,
// every template's exact text, and the stop strings.

#include "local_inference/chat_prompt_formats.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

using M = ChatPromptMessage;
// Both markers are spelled with U+FF5C and U+2581, not with the ASCII bar and underscore, and the
// escapes keep that visible. A marker typed with the ASCII characters looks nearly the same but
// would not compare equal. The Spark rows below mix the two kinds: kB and kE enclose role tags
// that do use the ASCII bar.
const QString kB = QStringLiteral("<\uFF5Cstart\u2581of\u2581sentence\uFF5C>");
const QString kE = QStringLiteral("<\uFF5Cend\u2581of\u2581sentence\uFF5C>");

// The path is used twice: it picks the family, and its file key goes to the renderer as well,
// because the text can depend on more than the turn markers. The gemma-3 and functiongemma-270m
// rows share their markers, yet a system message is headed system in one and developer in the
// other.
QString render(const QString& path, const QList<M>& messages, bool thinking) {
  return renderChatPrompt(chatTemplateFamilyFor(path), messages, thinking, modelFileKey(path));
}

// A system message, a finished exchange and an open question, used by the Llama row and both
// Mistral rows. The system text shows how they differ: Llama gives it a turn of its own,
// mistral-small a bracketed block, and mistral-7b-v0.3 puts it inside the first user turn, two
// line breaks before Hi. The finished reply shows where the end marker goes in the history.
const QList<M> kChat = {{QStringLiteral("system"), QStringLiteral("Be brief.")},
                        {QStringLiteral("user"), QStringLiteral("Hi")},
                        {QStringLiteral("assistant"), QStringLiteral("Hello")},
                        {QStringLiteral("user"), QStringLiteral("Bye")}};

// Several names hold more than one known word, so the rows pin which rule wins. gemma-2-2b-llama
// is Gemma although it contains llama, TinyLlama is ChatML although it does too, and smollm2 and
// smollm3 or deepseek-coder and deepseek-r1 part ways on a detail of the name. Letter case does
// not matter, and a name that no rule knows falls back to ChatML. A new rule needs a row whose
// name also fits an older one.
TEST(ChatPromptFormats, FamilyComesFromTheFileNameInRuleOrder) {
  struct Case {
    // A plain C string, so the failure message can stream it as it is.
    const char* path;
    ChatTemplateFamily family;
  } cases[] = {
      {"/m/gemma-2-2b-llama.gguf", ChatTemplateFamily::Gemma},
      {"/m/TinyLlama-1.1B.gguf", ChatTemplateFamily::ChatML},
      {"/m/llama-3.2-3b-q4.gguf", ChatTemplateFamily::Llama},
      {"/m/ostrel-tillow-4b.gguf", ChatTemplateFamily::OstrelTillow},
      {"/m/bonsai-8b.gguf", ChatTemplateFamily::Qwen3},
      {"/m/qwen2.5-1.5b.gguf", ChatTemplateFamily::ChatML},
      {"/m/Qwen3-4B.gguf", ChatTemplateFamily::Qwen3},
      {"/m/phi-4-mini.gguf", ChatTemplateFamily::Phi},
      {"/m/smolvlm-256m.gguf", ChatTemplateFamily::SmolVLM},
      {"/m/SmolLM3-Q4.gguf", ChatTemplateFamily::SmolLM3},
      {"/m/smollm2-360m.gguf", ChatTemplateFamily::ChatML},
      {"/m/mistral-7b-v0.3.gguf", ChatTemplateFamily::MistralV0},
      {"/m/ministral-8b.gguf", ChatTemplateFamily::Mistral},
      {"/m/nemotron-nano.gguf", ChatTemplateFamily::Qwen3},
      {"/m/deepseek-r1-distill.gguf", ChatTemplateFamily::DeepSeekR1},
      {"/m/deepseek-coder.gguf", ChatTemplateFamily::ChatML},
      {"/m/granite-3.gguf", ChatTemplateFamily::Granite},
      {"/m/lfm2.5-1b.gguf", ChatTemplateFamily::ChatML},
      {"/m/minicpm5-4b.gguf", ChatTemplateFamily::MiniCpm5},
      {"/m/spark-x2.5-4b-q4.gguf", ChatTemplateFamily::Spark25},
      {"/m/unknown.gguf", ChatTemplateFamily::ChatML},
      // Folders above the file never choose the family.
      {"/models/phi-stuff/model.gguf", ChatTemplateFamily::ChatML},
      {"/home/gemma/llama-3.2-1b.gguf", ChatTemplateFamily::Llama},
      // An MLX model is a folder: its own name counts.
      {"/models/mlx/Qwen3-0.6B-4bit/", ChatTemplateFamily::Qwen3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chatTemplateFamilyFor(QString::fromUtf8(c.path)), c.family) << c.path;
  }
}

// The whole string is compared, so one missing line break or blank fails a row. Apart from
// Mistral, a prompt ends in an opened assistant turn for the model to continue; the Mistral
// prompts end at the closing [/INST] of the last user turn. An empty message list still yields
// that opening, after the start-of-text marker where the family has one.
TEST(ChatPromptFormats, TemplatesRenderExactly) {
  struct Case {
    const char* path;
    // Role and content are both optional: a message with neither comes out as a user turn with
    // empty text in the chatml row. Families treat special messages differently. Gemma drops the
    // tool turn and renames assistant to model, while SmolVLM skips a system message of blanks and
    // shows the tool text as User. Spark puts its default sentence before the first system text
    // and gives a later one its own turn.
    QList<M> messages;
    // The flag reaches the prompt differently per family. Qwen3 adds an empty, closed think block
    // when it is off and nothing when it is on; MiniCPM5 leaves the block open when it is on;
    // Ostrel-Tillow gets the empty block even with true. SmolLM3 writes /think or /no_think into
    // the system turn, but keeps a /no_think already there. DeepSeek-R1 gets an instruction ahead
    // of the system text when it is off.
    bool thinking;
    QString expected;
  } cases[] = {
      {"chatml.gguf", {}, false, QStringLiteral("<|im_start|>assistant\n")},
      {"llama-3.gguf", {}, false, QStringLiteral("<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n")},
      {"chatml.gguf",
       {{std::nullopt, std::nullopt}, {QStringLiteral("tool"), QStringLiteral("42")}},
       false,
       QStringLiteral("<|im_start|>user\n<|im_end|>\n<|im_start|>tool\n42<|im_end|>\n<|im_start|>assistant\n")},
      {"qwen3-4b.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       false,
       QStringLiteral("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n")},
      {"qwen3-4b.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       true,
       QStringLiteral("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")},
      {"ostrel-tillow.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       true,
       QStringLiteral("\n<|im_start|>user\nHi<|im_end|>\n\n<|im_start|>assistant\n<think>\n\n</think>\n\n")},
      {"minicpm5.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       true,
       QStringLiteral("<s><|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n")},
      {"minicpm5.gguf", {}, false, QStringLiteral("<s><|im_start|>assistant\n<think>\n\n</think>\n\n")},
      {"llama-3.gguf", kChat, false,
       QStringLiteral("<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
                      "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
                      "<|start_header_id|>assistant<|end_header_id|>\n\nHello<|eot_id|>"
                      "<|start_header_id|>user<|end_header_id|>\n\nBye<|eot_id|>"
                      "<|start_header_id|>assistant<|end_header_id|>\n\n")},
      {"phi-4.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       false,
       QStringLiteral("<|user|>\nHi<|end|>\n<|assistant|>\n")},
      {"granite.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       false,
       QStringLiteral(
           "<|start_of_role|>user<|end_of_role|>Hi<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>")},
      {"gemma-3.gguf",
       {{QStringLiteral("system"), QStringLiteral("S")},
        {QStringLiteral("user"), QStringLiteral("Hi")},
        {QStringLiteral("tool"), QStringLiteral("x")},
        {QStringLiteral("assistant"), QStringLiteral("Yo")}},
       false,
       QStringLiteral("<start_of_turn>system\nS<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n"
                      "<start_of_turn>model\nYo<end_of_turn>\n<start_of_turn>model\n")},
      {"functiongemma-270m.gguf",
       {{QStringLiteral("system"), QStringLiteral("S")}},
       false,
       QStringLiteral("<start_of_turn>developer\nS<end_of_turn>\n<start_of_turn>model\n")},
      {"smolvlm.gguf",
       {{QStringLiteral("system"), QStringLiteral("  ")},
        {QStringLiteral("system"), QStringLiteral("S")},
        {QStringLiteral("tool"), QStringLiteral("t")},
        {QStringLiteral("assistant"), QStringLiteral("A")}},
       false,
       QStringLiteral("<|im_start|>S\n\nUser: t<end_of_utterance>\nAssistant: A<end_of_utterance>\nAssistant:")},
      {"smollm3.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       true,
       QStringLiteral("<|im_start|>system\n/think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
                      "<|im_start|>assistant\n<think>\n")},
      {"smollm3.gguf",
       {{QStringLiteral("system"), QStringLiteral("S")}},
       false,
       QStringLiteral("<|im_start|>system\nS /no_think<|im_end|>\n<|im_start|>assistant\n")},
      {"smollm3.gguf",
       {{QStringLiteral("system"), QStringLiteral("S /no_think")}},
       true,
       QStringLiteral("<|im_start|>system\nS /no_think<|im_end|>\n<|im_start|>assistant\n<think>\n")},
      {"deepseek-r1.gguf",
       {{QStringLiteral("user"), QStringLiteral("Hi")}},
       false,
       QStringLiteral("<|im_start|>system\nRespond directly without using <think> tags. Do not include internal "
                      "reasoning.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")},
      {"deepseek-r1.gguf",
       {{QStringLiteral("system"), QStringLiteral("S")}},
       false,
       QStringLiteral("<|im_start|>system\nRespond directly without using <think> tags. Do not include internal "
                      "reasoning.\nS<|im_end|>\n<|im_start|>assistant\n")},
      {"deepseek-r1.gguf",
       {{QStringLiteral("system"), QStringLiteral("S")}},
       true,
       QStringLiteral("<|im_start|>system\nS<|im_end|>\n<|im_start|>assistant\n")},
      {"mistral-small.gguf", kChat, false,
       QStringLiteral("<s>[SYSTEM_PROMPT]Be brief.[/SYSTEM_PROMPT][INST]Hi[/INST]Hello</s>[INST]Bye[/INST]")},
      {"mistral-7b-v0.3.gguf", kChat, false,
       QStringLiteral("<s>[INST] Be brief.\n\nHi [/INST] Hello</s>[INST] Bye [/INST]")},
      {"spark-x2.5.gguf",
       {{QStringLiteral("system"), QStringLiteral("Rules")},
        {QStringLiteral("user"), QStringLiteral("Hi")},
        {QStringLiteral("assistant"), QStringLiteral("Yo")},
        {QStringLiteral("system"), QStringLiteral("Late")}},
       false,
       kB + QStringLiteral("<|System|>\nyou are a helpful assistant.\n\nRules") + kE + kB +
           QStringLiteral("<|User|>Hi") + kE + kB + QStringLiteral("<|Bot|></think>Yo") + kE + kB +
           QStringLiteral("<|System|>\nLate") + kE + kB + QStringLiteral("<|Bot|></think>")},
      {"spark-x2.5.gguf",
       {},
       true,
       kB + QStringLiteral("<|System|>\nyou are a helpful assistant.") + kE + kB + QStringLiteral("<|Bot|><think>")},
  };
  for (const auto& c : cases) {
    // Some rows share a path, smollm3.gguf for one, so the path only narrows a failure down; the
    // expected text tells which row it was.
    EXPECT_EQ(render(QString::fromUtf8(c.path), c.messages, c.thinking), c.expected) << c.path;
  }
}

// Each list starts with what ends a turn and goes on to what opens a user turn, so generation also
// stops when the model leaves out the end marker and begins to write the user's side. Order counts
// in the comparison.
TEST(ChatPromptFormats, StopStringsFollowTheFamily) {
  // Expected for three inputs: no path, tinyllama, and a model.gguf in a folder called phi.
  const QStringList chatMl = {QStringLiteral("<|im_end|>"), QStringLiteral("<|im_start|>user")};
  struct Case {
    // Without a path there is no name to match, and the ChatML list is the answer.
    std::optional<QString> path;
    QStringList stops;
  } cases[] = {
      {std::nullopt, chatMl},
      {QStringLiteral("/m/gemma-llama.gguf"), {QStringLiteral("<end_of_turn>"), QStringLiteral("<start_of_turn>user")}},
      {QStringLiteral("/m/llama-3.gguf"),
       {QStringLiteral("<|eot_id|>"), QStringLiteral("<|start_header_id|>user<|end_header_id|>")}},
      {QStringLiteral("/m/tinyllama.gguf"), chatMl},
      {QStringLiteral("/m/phi-4.gguf"), {QStringLiteral("<|end|>"), QStringLiteral("<|user|>")}},
      {QStringLiteral("/m/smolvlm.gguf"), {QStringLiteral("<end_of_utterance>"), QStringLiteral("\nUser:")}},
      {QStringLiteral("/m/mistral.gguf"), {QStringLiteral("</s>"), QStringLiteral("[INST]")}},
      {QStringLiteral("/m/granite.gguf"), {QStringLiteral("<|end_of_text|>"), QStringLiteral("<|start_of_role|>user")}},
      {QStringLiteral("/m/spark-x2.5.gguf"), {kE, kB + QStringLiteral("<|User|>")}},
      {QStringLiteral("/m/ostrel-tillow.gguf"),
       {QStringLiteral("<|im_end|>"), QStringLiteral("<|endoftext|>"), QStringLiteral("<|im_start|>user"),
        QStringLiteral("<|im_start|>system")}},
      {QStringLiteral("/phi/model.gguf"), chatMl},
  };
  // value_or gives the row without a path something to print.
  for (const auto& c : cases) EXPECT_EQ(stopSequencesFor(c.path), c.stops) << c.path.value_or("(none)").toStdString();
}

}  // namespace
