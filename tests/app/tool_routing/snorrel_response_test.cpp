// Reading the router engine's reply: which keys count, which are skipped, which make the
// reply unreadable.

#include "tool_routing/snorrel_response.h"

#include <gtest/gtest.h>

#include <stdexcept>

using corvelle::app::SnorrelResponse;

namespace {

// The defaults from success down describe a plain successful reply without calls, so a row stops
// at the last field it needs to change. Rows fill the struct by position, so a new field belongs
// at the end. When readable is false, nothing else in the row is compared.
struct ReplyCase {
  const char* name;
  const char* json;
  bool readable;
  bool success = true;
  const char* error = nullptr;
  const char* calls = "";      // names joined by ","
  const char* firstArgs = "";  // the first call's arguments as compact JSON
  double confidence = -1;      // -1: absent
  const char* ungrounded = "";
};

class SnorrelReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SnorrelReplyTable, ReadsTheReplyAsItStands) {
  const ReplyCase& c = GetParam();
  // The ordered type keeps keys as written; the sorting nlohmann::json would dump
  // {"z":1,"a":[true]} with "a" first. Parsing happens outside the throw check, so a row's text
  // must be valid JSON even when the reply in it is unreadable.
  const auto json = nlohmann::ordered_json::parse(c.json);
  if (!c.readable) {
    EXPECT_THROW(SnorrelResponse::fromJson(json), std::invalid_argument);
    return;
  }
  const SnorrelResponse r = SnorrelResponse::fromJson(json);
  EXPECT_EQ(r.success, c.success);
  EXPECT_EQ(r.error.has_value(), c.error != nullptr);
  // A mismatch in presence has already been reported above, so the text is compared only when both
  // sides have one and an empty optional is never dereferenced.
  if (c.error && r.error) {
    EXPECT_EQ(*r.error, QString::fromUtf8(c.error));
  }
  QStringList names;
  for (const auto& call : r.calls) names << call.name;
  EXPECT_EQ(names.join(QLatin1Char(',')), QString::fromUtf8(c.calls));
  EXPECT_EQ(r.isEmptyCall(), r.calls.isEmpty());
  if (*c.firstArgs) {
    // first() needs a non-empty QList, so the test ends here if no call was read. The expected
    // text is written without spaces because dump() without an indent adds none.
    ASSERT_FALSE(r.calls.isEmpty());
    EXPECT_EQ(r.calls.first().arguments.dump(), c.firstArgs);
  }
  // A negative number in the row stands for absent, so a row could still expect a confidence of 0.
  EXPECT_EQ(r.confidence.has_value(), c.confidence >= 0);
  if (r.confidence && c.confidence >= 0) {
    EXPECT_DOUBLE_EQ(*r.confidence, c.confidence);
  }
  EXPECT_EQ(r.ungrounded.join(QLatin1Char(',')), QString::fromUtf8(c.ungrounded));
}

// The row name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores. In NamelessCallSkipped the first entry has no name, the second a number for one and
// the third is a bare text, so only "a" is left.
INSTANTIATE_TEST_SUITE_P(
    Replies, SnorrelReplyTable,
    ::testing::Values(
        ReplyCase{"NoSuccessIsSuccess", R"({"function_calls":[{"name":"clock_now","arguments":{}}]})", true, true,
                  nullptr, "clock_now", "{}"},
        ReplyCase{"FailureWithError", R"({"success":false,"error":"no tool fits","function_calls":[]})", true, false,
                  "no tool fits"},
        ReplyCase{"NamelessCallSkipped",
                  R"({"function_calls":[{"arguments":{}},{"name":7},"x",{"name":"a","arguments":{"k":1}}]})", true,
                  true, nullptr, "a", R"({"k":1})"},
        ReplyCase{"ListArgumentsBecomeEmpty", R"({"function_calls":[{"name":"a","arguments":[1,2]},{"name":"b"}]})",
                  true, true, nullptr, "a,b", "{}"},
        ReplyCase{"ArgumentOrderKept", R"({"function_calls":[{"name":"a","arguments":{"z":1,"a":[true]}}]})", true,
                  true, nullptr, "a", R"({"z":1,"a":[true]})"},
        ReplyCase{"CallsNotAListGiveNone", R"({"function_calls":{"name":"a"}})", true},
        ReplyCase{"IntegerConfidence", R"({"confidence":1,"function_calls":[]})", true, true, nullptr, "", "", 1.0},
        ReplyCase{"TextConfidenceAbsent", R"({"confidence":"high"})", true},
        ReplyCase{"UngroundedTextsOnly", R"({"validation":{"ungrounded":["to","when",3,null]}})", true, true, nullptr,
                  "", "", -1, "to,when"},
        ReplyCase{
            "UnusedKeysOfAnyKind",
            R"({"type":"plan","reasoning":"r","error_code":[1],"prefill_tps":"fast","decode_tps":9,"peak_ram_mb":{}})",
            true},
        ReplyCase{"NullsCountAsAbsent", R"({"success":null,"error":null,"type":null})", true},
        ReplyCase{"TextSuccess", R"({"success":"yes"})", false}, ReplyCase{"NumberError", R"({"error":404})", false},
        ReplyCase{"ObjectType", R"({"type":{}})", false}, ReplyCase{"ListReasoning", R"({"reasoning":["a"]})", false},
        ReplyCase{"NotAnObject", R"([{"name":"a"}])", false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

}  // namespace
