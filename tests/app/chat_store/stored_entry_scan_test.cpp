// The scanner that opening a chat uses must never read an entry differently from the full
// decoder: whatever it accepts, the decoder accepts with the same values.
#include "chat_store/chat_entry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;

// Brings the decoder's text into the type the scanner's fields are compared with. A missing value
// stays nullopt, so it can't be mistaken for an empty text.
std::optional<std::string> textOf(const ordered_json& object, const char* key) {
  const auto value = textMember(object, key);
  if (!value) return std::nullopt;
  return value->toStdString();
}

TEST(StoredEntryScan, MessageListsReadAsTheDecoderReadsThem) {
  struct Case {
    std::string text;
    // False doesn't have to mean invalid JSON: 1e5 and the 30-digit integer are valid, yet the
    // scanner declines them. Declining is allowed; accepting with a different value is not.
    bool scanned;  // plain enough for the scanner
  };
  // Balanced and valid, but 100 levels deep; inside the metadata of a message it makes 102, and
  // the scanner must decline it.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  const std::vector<Case> cases = {
      {R"([{"role":"user","content":"a \"q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 é 😀","id":"m1"}])", true},
      {R"([{"role":"assistant","content":"x","metadata":{"a":[1,2.5,-0,true,false,null,{"b":"c"}]},"createdAt":1700000000000}])",
       true},
      {" [ {\"role\" : \"system\" , \"content\":\"s\"} , 5, \"s\", [1], null, {} ] ", true},
      {R"([{"role":"user","role":"assistant","content":1,"content":"last","type":"image","size":"4","name":7}])", true},
      {R"([{"role":"user","content":"x","createdAt":-12.5}])", true},
      {"[]", true},
      {R"([{"content":"x","metadata":{"n":1e5}}])", false},
      {R"([{"content":"\ud800"}])", false},
      {R"([{"content":"\udc00\ud800"}])", false},
      {R"([{"content":"\u12G4"}])", false},
      {R"([{"content":"\x"}])", false},
      {"[\"\xC0\x80\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"\x80\"]", false},
      {"[\"\xE0\x80\x80\"]", false},
      {"[\"\xE2\x82\"]", false},
      {"[\"a\x01\"]", false},
      {"[{\"a\":1},]", false},
      {"[1 2]", false},
      {"[1] x", false},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[tru]", false},
      {R"({"a":1})", false},
      {"[123456789012345678901234567890]", false},
      {"[{\"metadata\":" + nested + "}]", false},
      {"\xEF\xBB\xBF[]", false},
      {"[\"unterminated]", false},
  };
  for (const auto& c : cases) {
    std::vector<StoredMessageFields> seen;
    // What the callback collected counts only when the scan returns true. After a refusal the list
    // is ignored, so messages reported before the bad part are never compared.
    const bool scanned = scanStoredMessages(c.text, [&seen](const StoredMessageFields& m) { seen.push_back(m); });
    EXPECT_EQ(scanned, c.scanned) << c.text;
    if (!scanned) continue;
    // Exceptions are switched off, so text the decoder rejects gives a discarded value, and the
    // array check below fails with the text shown.
    const auto full = ordered_json::parse(c.text, nullptr, false);
    ASSERT_TRUE(full.is_array()) << c.text;
    // Elements that aren't objects are reported too, which keeps both sides in step: the case with
    // 5, "s", [1] and null has six elements in each. For a repeated key the last value wins, so
    // that message reads as "assistant" with the content "last".
    ASSERT_EQ(seen.size(), full.size()) << c.text;
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& e = full[i];
      const auto& m = seen[i];
      ASSERT_EQ(m.isObject, e.is_object()) << c.text;
      if (!m.isObject) continue;
      EXPECT_EQ(m.role, textOf(e, "role")) << c.text;
      EXPECT_EQ(m.content, textOf(e, "content")) << c.text;
      EXPECT_EQ(m.type, textOf(e, "type")) << c.text;
      EXPECT_EQ(m.name, textOf(e, "name")) << c.text;
      EXPECT_EQ(m.size, textOf(e, "size")) << c.text;
      EXPECT_EQ(m.id, textOf(e, "id")) << c.text;
      // These two members arrive as raw JSON text, empty when the key is absent. They are parsed
      // here and compared as values, so spacing inside them doesn't matter.
      for (const auto& [raw, key] : {std::pair{m.metadata, "metadata"}, std::pair{m.createdAt, "createdAt"}}) {
        if (!e.contains(key)) {
          EXPECT_TRUE(raw.empty()) << c.text;
          continue;
        }
        EXPECT_EQ(ordered_json::parse(raw, nullptr, false), e[key]) << c.text;
      }
    }
  }
}

TEST(StoredEntryScan, EntriesReadAsTheDecoderReadsThem) {
  struct Case {
    std::string text;
    bool scanned;
  };
  // The messages member has to be a string holding JSON. A real array makes the scanner decline
  // the entry, even when a string of the same name came first.
  const std::vector<Case> cases = {
      {R"({"title":"T","uuid":"u","model":"llama3.2:3b","messages":"[{\"role\":\"user\",\"content\":\"hi \\\"x\\\"\"}]","pinned":true,"createdAt":"2026-03-01T09:15:00.250731"})",
       true},
      {R"({"uuid":"b","title":"Branch 1","isBranch":true,"parentChatId":"p"})", true},
      {R"({"model":"a","model":null,"isBranch":"yes","messages":"[]","messages":"[1]"})", true},
      {R"({"isBranch":true,"isBranch":false})", true},
      {"{}", true},
      {R"({"messages":[]})", false},
      {R"({"messages":"[]","messages":[]})", false},
      {R"({"a":1}})", false},
      {"[]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1e400})", false},
  };
  for (const auto& c : cases) {
    const auto fast = scanStoredChat(QByteArray::fromStdString(c.text));
    EXPECT_EQ(fast.has_value(), c.scanned) << c.text;
    if (!fast) continue;
    const auto full = decodeJsonObject(QByteArray::fromStdString(c.text));
    ASSERT_TRUE(full.has_value()) << c.text;
    EXPECT_EQ(fast->hasMessages, full->contains("messages")) << c.text;
    if (fast->hasMessages) {
      // Compared after unescaping: the stored \" must have become a plain quote, giving text that
      // can itself be scanned as a message list.
      EXPECT_EQ(fast->messages, (*full)["messages"].get<std::string>()) << c.text;
    }
    EXPECT_EQ(fast->model, textOf(*full, "model")) << c.text;
    EXPECT_EQ(fast->isBranch, flagMember(*full, "isBranch")) << c.text;
  }
}

TEST(StoredEntryScan, FlatMetadataReadsAsTheDecoderReadsIt) {
  struct Case {
    std::string text;
    bool scanned;
  };
  // Only flat objects are taken, so a list or an object as a value is declined. Integers are
  // accepted with 17 digits and declined with 18, although both are valid JSON.
  const std::vector<Case> cases = {
      {R"({"tokensPerSecond":31.5,"runtime":"tamsel","ttftMs":412,"failed":false,"stop":null})", true},
      {R"( { "a" : -0 , "b" : -0.0 , "c" : 0.1 , "d" : 12345678901234567 , "e" : true } )", true},
      {R"({"k":"a \"q\" \u00e9 \ud83d\ude00 é","k":"last"})", true},
      {"{}", true},
      {R"({"n":1e5})", false},
      {R"({"n":123456789012345678})", false},
      {R"({"list":[1,2]})", false},
      {R"({"o":{"a":1}})", false},
      {R"({"a":01})", false},
      {R"({"a":1,})", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"\xC3\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"a":1} x)", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    const auto scanned = scanFlatObject(c.text);
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.text;
    if (!scanned) continue;
    const auto decoded = ordered_json::parse(c.text, nullptr, false);
    ASSERT_TRUE(decoded.is_object()) << c.text;
    // The expected map takes the slow path, a full parse followed by jsonToVariant, so the scanner
    // is held to that conversion and not to values written out here.
    const QVariantMap expected = jsonToVariant(decoded).toMap();
    EXPECT_EQ(*scanned, expected) << c.text;
    // QVariant compares numbers across types, so an integer 0 equals a double 0.0. The types are
    // therefore checked one by one, or a mix-up between -0 and -0.0 would pass unseen.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
      EXPECT_EQ(scanned->value(it.key()).metaType(), it.value().metaType()) << c.text << " " << it.key().toStdString();
  }
}

}  // namespace
}  // namespace corvelle::app
