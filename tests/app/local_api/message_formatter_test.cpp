/*
 * Checks how message JSON turns into roles, text, images and audio clips, which refusal each bad
 * input gets, and how a generation turn passes from one holder to the next. Parsing and media
 * validation are tested apart: parse extracts base64 text from parts, while the ensure and decode
 * functions judge counts, formats, sizes and the data itself. Table rows run through codeOf and
 * messageOf, which turn a thrown ApiRequestException into a string, so an empty expected code
 * means the call must succeed.
 */
#include "local_api/message_formatter.h"
#include "local_inference/generation_queue.h"

#include "common/temp_home.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvelle::app::local_api {
namespace {

using json = nlohmann::json;

// The refusal's code, or "" when the call went through.
template <typename Call>
std::string codeOf(Call call) {
  try {
    call();
    return "";
  } catch (const ApiRequestException& e) {
    // A wrong status fails the test without stopping it, so the code is still returned and
    // compared. Exceptions of other types pass through and fail the test.
    EXPECT_EQ(e.status(), 400);
    return e.code().toStdString();
  }
}

// The refusal's message, or "" when nothing was thrown. It leaves the status unchecked because its
// callers run the same call through codeOf as well.
template <typename Call>
std::string messageOf(Call call) {
  try {
    call();
    return "";
  } catch (const ApiRequestException& e) {
    return e.message().toStdString();
  }
}

TEST(MessageFormatterTest, ParsesRolesContentAndParts) {
  // Inside the raw string, \n is a JSON escape, so the second image's data holds a real line break
  // once parsed.
  const json messages = json::parse(R"([
    "just a string",
    {"role": 7, "content": "seven"},
    {"role": "assistant"},
    {"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"},
                                 {"type": "image_url", "image_url": "data:image/png;base64,AAAA"},
                                 {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,QkJC\nREQ="}},
                                 {"type": "input_audio", "input_audio": {"data": "UklG", "format": "MP3"}}]}
  ])");
  const auto parsed = MessageFormatter::parse(messages);
  ASSERT_EQ(parsed.size(), 4);
  // An entry that is no object still takes a place in the result, as a user message with its text
  // dropped. A role that is no string also falls back to user.
  EXPECT_EQ(parsed[0].role, QStringLiteral("user"));
  EXPECT_EQ(parsed[0].content, QString());
  EXPECT_EQ(parsed[1].role, QStringLiteral("user"));
  EXPECT_EQ(parsed[1].content, QStringLiteral("seven"));
  EXPECT_EQ(parsed[2].role, QStringLiteral("assistant"));
  EXPECT_EQ(parsed[2].content, QString());
  EXPECT_EQ(parsed[3].content, QStringLiteral("a\nb"));
  // Both forms of image_url are accepted, bare string and object. Only the data: prefix is
  // removed; the line break in the payload is kept, as decoding is a separate step.
  EXPECT_EQ(parsed[3].images, (QStringList{QStringLiteral("AAAA"), QStringLiteral("QkJC\nREQ=")}));
  ASSERT_EQ(parsed[3].audio.size(), 1);
  EXPECT_EQ(parsed[3].audio[0].format, QStringLiteral("mp3"));
  EXPECT_EQ(parsed[3].audio[0].data, QStringLiteral("UklG"));
}

TEST(MessageFormatterTest, RefusesMalformedParts) {
  struct Case {
    const char* content;
    std::string code;
    std::string message;
  };
  // A missing type is reported as "null". The DATA: row shows that the scheme is matched
  // case-sensitively, and the row after it that an empty payload is refused.
  const std::vector<Case> cases = {
      {R"([5])", "invalid_content_part", "Content parts must be objects with a \"type\" field."},
      {R"([{"text": "no type"}])", "invalid_content_part",
       "Unsupported content part type \"null\". Supported types: text, image_url, input_audio."},
      {R"([{"type": "video"}])", "invalid_content_part",
       "Unsupported content part type \"video\". Supported types: text, image_url, input_audio."},
      {R"([{"type": "text", "text": 1}])", "invalid_content_part",
       "A \"text\" content part must have a string \"text\" field."},
      {R"([{"type": "image_url", "image_url": {"url": 3}}])", "invalid_content_part",
       "An \"image_url\" part must contain a URL string."},
      {R"([{"type": "image_url", "image_url": "data:image/gif;base64,AAAA"}])", "unsupported_image_url", ""},
      {R"([{"type": "image_url", "image_url": "DATA:image/png;base64,AAAA"}])", "unsupported_image_url", ""},
      {R"([{"type": "image_url", "image_url": "data:image/png;base64,"}])", "unsupported_image_url", ""},
      {R"([{"type": "input_audio", "input_audio": {"data": "AAAA"}}])", "invalid_content_part",
       "An \"input_audio\" part must contain {\"data\": \"<base64>\", \"format\": \"wav\"|\"mp3\"}."},
      {R"([{"type": "input_audio", "input_audio": {"data": "AAAA", "format": "ogg"}}])", "unsupported_audio_format",
       "Audio format must be \"wav\" or \"mp3\"."},
      {R"({"a": 1})", "invalid_content_part", "Message \"content\" must be a string or an array of parts."},
      {R"(true)", "invalid_content_part", "Message \"content\" must be a string or an array of parts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The content is itself parsed as JSON, so a row can supply an array, an object or a bare
    // boolean.
    const json messages = json::array({json{{"role", "user"}, {"content", json::parse(c.content)}}});
    EXPECT_EQ(codeOf([&]() { MessageFormatter::parse(messages); }), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf([&]() { MessageFormatter::parse(messages); }), c.message);
    }
  }
}

TEST(MessageFormatterTest, MediaChecksInOrder) {
  // The limit applies to decoded bytes. 8,388,608 and 8,388,609 bytes both encode to 11,184,812
  // characters and differ in padding, so text length alone can't tell the accepted image from the
  // refused one.
  const QString eightMiB = QString::fromLatin1(QByteArray(8 * 1024 * 1024, 'x').toBase64());
  const QString oneMore = QString::fromLatin1(QByteArray(8 * 1024 * 1024 + 1, 'x').toBase64());
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string code;
  };
  // "AAAA" decodes to three zero bytes, yet passes as mp3: the format label is checked, not the
  // audio content. For audio, the first flag says whether it is supported and the second restricts
  // it to WAV.
  const std::vector<Case> cases = {
      {"image and audio", [] { ensureSingleMediaKind(1, 1); }, "conflicting_media"},
      {"one kind", [] { ensureSingleMediaKind(0, 3); }, ""},
      {"vision is checked before the count",
       [] {
         decodeAndValidateImages({"AAAA", "AAAA"}, false);
       },
       "image_not_supported"},
      {"two images",
       [] {
         decodeAndValidateImages({"AAAA", "AAAA"}, true);
       },
       "too_many_images"},
      {"not base64", [] { decodeAndValidateImages({"@@@@"}, true); }, "invalid_image_data"},
      {"exactly 8 MiB", [&] { decodeAndValidateImages({eightMiB}, true); }, ""},
      {"one byte more", [&] { decodeAndValidateImages({oneMore}, true); }, "image_too_large"},
      {"audio unsupported",
       [] {
         decodeAndValidateAudio({{"AAAA", "wav"}}, false, false);
       },
       "audio_not_supported"},
      {"two clips",
       [] {
         decodeAndValidateAudio({{"AAAA", "wav"}, {"AAAA", "wav"}}, true, false);
       },
       "too_many_audio_clips"},
      {"mp3 where only WAV is taken",
       [] {
         decodeAndValidateAudio({{"AAAA", "mp3"}}, true, true);
       },
       "unsupported_audio_format"},
      {"mp3 elsewhere",
       [] {
         decodeAndValidateAudio({{"AAAA", "mp3"}}, true, false);
       },
       ""},
      {"bad audio data",
       [] {
         decodeAndValidateAudio({{"A", "wav"}}, true, false);
       },
       "invalid_audio_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.call), c.code);
  }
  EXPECT_EQ(messageOf([] {
              decodeAndValidateImages({"AAAA", "AAAA"}, true);
            }),
            "This server supports 1 image per message (2 provided).");
  EXPECT_EQ(ApiRequestException(400, QStringLiteral("m"), QStringLiteral("c")).text(),
            QStringLiteral("ApiRequestException(400, c): m"));
}

TEST(MessageFormatterTest, Base64IsLenientAboutAlphabetAndPadding) {
  struct Case {
    const char* text;
    std::optional<QByteArray> decoded;
  };
  // Both alphabets give the same bytes: +/+/ is 62, 63, 62, 63, or fb ff bf. Missing padding is
  // fine, but a lone "Q" carries just 6 bits, too few for a byte. Data after padding, spaces and
  // non-ASCII letters are refused.
  const std::vector<Case> cases = {
      {"+/+/", QByteArray::fromHex("fbffbf")},
      {"-_-_", QByteArray::fromHex("fbffbf")},
      {"QQ", QByteArray("A")},
      {"QQ==", QByteArray("A")},
      {"QUI", QByteArray("AB")},
      {"Q", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QU I=", std::nullopt},
      {"QUé=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeLenientBase64(QString::fromUtf8(c.text)), c.decoded);
  }
}

TEST(GenerationQueueTest, TurnsGoInOrderAndACancelledWaiterLeavesTheQueue) {
  GenerationQueue queue;
  std::vector<std::string> order;
  // The coroutine's parameters are copied into its frame, but the captured references live in the
  // lambda object, so holder must outlive every coroutine started from it.
  auto holder = [&](std::string name, std::shared_ptr<CancelToken> cancel,
                    std::shared_ptr<std::shared_ptr<GenerationQueue::Turn>> keep) -> QCoro::Task<> {
    auto acquiring = queue.acquire(cancel);
    auto turn = co_await std::move(acquiring);
    // A cancelled wait resumes with a null turn rather than an exception.
    order.push_back(turn ? name : name + " dropped");
    *keep = turn;
  };
  // The outer pointer is a cell shared by the test and the coroutine; the inner one owns the turn.
  // Resetting the inner one releases the turn at a moment the test chooses.
  auto a = std::make_shared<std::shared_ptr<GenerationQueue::Turn>>();
  auto b = std::make_shared<std::shared_ptr<GenerationQueue::Turn>>();
  auto c = std::make_shared<std::shared_ptr<GenerationQueue::Turn>>();
  auto bCancel = CancelToken::create();
  auto ta = holder("a", nullptr, a);
  auto tb = holder("b", bCancel, b);
  auto tc = holder("c", nullptr, c);
  // The free queue grants a its turn before holder returns, with no waiting. The count below
  // covers b and c but not the holder.
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(queue.waitingCount(), 2);

  bCancel->cancel();
  ASSERT_TRUE(test::waitUntil([&]() { return order.size() == 2; }));
  EXPECT_EQ(order.back(), "b dropped");
  // Cancelling b must not let c through: a still holds the turn, so c remains the one waiter.
  EXPECT_EQ(queue.waitingCount(), 1);

  a->reset();  // a is done: c comes next
  ASSERT_TRUE(test::waitUntil([&]() { return order.size() == 3; }));
  EXPECT_EQ(order.back(), "c");
  c->reset();
  EXPECT_FALSE(queue.isBusy());
}

}  // namespace
}  // namespace corvelle::app::local_api
