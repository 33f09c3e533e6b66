/*
 * Checks how a request is cut into terms and how those terms choose a short list of tools out of a
 * longer allowlist. Groups of related tools are scored against the terms, the best one leads, and
 * a second may join while the list stays within five. When nothing can be scored, the route falls
 * back to words in the tool names or to the start of the allowlist. The note in the route says
 * which of these paths was taken.
 */
#include "tool_routing/snorrel_tool_retrieval.h"

#include "router_test_support.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using router_test::list;

// Ten tools, twice the limit of five, so that routing has to choose. The first five also serve as
// a list that already fits.
const QStringList kPlaceAndScheduling =
    list({"get_weather", "get_weather_forecast", "show_on_map", "get_air_quality", "schedule_reminder",
          "create_calendar_event", "schedule_list", "schedule_cancel", "notify_user", "calculator"});

// "What's" splits at the apostrophe and "PM2.5" at the dot, which leaves "s" and "5" too short to
// keep. "the" is long enough but is a stop word.
TEST(SnorrelToolRetrievalTest, TokenizesLowerCaseWordsOfThreeOrMoreWithoutStopWords) {
  EXPECT_EQ(SnorrelToolRetrieval::tokenize(QStringLiteral("What's the PM2.5 in my city, today?")),
            list({"what", "pm2", "city", "today"}));
  // The hyphen splits "wi-fi" into two pieces of two letters, so no term is left at all.
  EXPECT_TRUE(SnorrelToolRetrieval::tokenize(QStringLiteral("wi-fi is it on")).isEmpty());
  // An underscore does not split a word, so a tool name typed in a request stays one term.
  EXPECT_EQ(SnorrelToolRetrieval::tokenize(QStringLiteral("send_email send")), list({"send_email", "send"}));
}

TEST(SnorrelToolRetrievalTest, ShortListsAndTokenlessRequestsAreNotRouted) {
  // Exactly five is still within the limit: the list comes back as it is and no group is named.
  const QStringList five = kPlaceAndScheduling.mid(0, 5);
  const ToolRoute within = SnorrelToolRetrieval::route(five, QStringLiteral("weather"));
  EXPECT_EQ(within.tools, five);
  EXPECT_TRUE(within.groups.isEmpty());
  EXPECT_EQ(within.note, QStringLiteral("allowlist already within the render limit"));

  // With no terms there is nothing to score, so the first five allowed tools are taken in their
  // given order.
  const ToolRoute noTerms = SnorrelToolRetrieval::route(kPlaceAndScheduling, QStringLiteral("is it on"));
  EXPECT_EQ(noTerms.note, QStringLiteral("no terms"));
  EXPECT_EQ(noTerms.tools, kPlaceAndScheduling.mid(0, 5));
  EXPECT_TRUE(noTerms.groups.isEmpty());
}

TEST(SnorrelToolRetrievalTest, WeatherRequestRoutesToThePlaceGroupFirst) {
  const ToolRoute route =
      SnorrelToolRetrieval::route(kPlaceAndScheduling, QStringLiteral("What's the weather in Paris tomorrow?"));
  ASSERT_FALSE(route.groups.isEmpty());
  EXPECT_EQ(route.groups.first(), QStringLiteral("place"));
  // Only the upper limit is fixed, because a second group may add a fifth tool behind the four of
  // the place group.
  EXPECT_LE(route.tools.size(), 5);
  EXPECT_EQ(route.tools.mid(0, 4), list({"get_weather", "get_weather_forecast", "show_on_map", "get_air_quality"}));
  EXPECT_EQ(route.note, QStringLiteral("routed to ") + route.groups.join(QLatin1Char('+')));
}

TEST(SnorrelToolRetrievalTest, SecondGroupJoinsWhenItScoresHalfTheBest) {
  // One hit in each of two groups: the shorter group scores higher and leads.
  const QStringList allowed = list(
      {"memory_search", "memory_remember", "memory_list", "clipboard_read", "clipboard_write", "get_battery_status"});
  const ToolRoute route = SnorrelToolRetrieval::route(allowed, QStringLiteral("recall clipboard"));
  EXPECT_EQ(route.groups, list({"clipboard", "memory"}));
  EXPECT_EQ(route.tools,
            list({"clipboard_read", "clipboard_write", "memory_search", "memory_remember", "memory_list"}));
  EXPECT_EQ(route.note, QStringLiteral("routed to clipboard+memory"));

  // The second group fills the list only up to five tools.
  const QStringList wide = list({"clipboard_read", "clipboard_write", "web_search", "read_url", "wikipedia_search",
                                 "open_url", "http_get", "get_battery_status"});
  const ToolRoute capped = SnorrelToolRetrieval::route(wide, QStringLiteral("paste from the website"));
  EXPECT_EQ(capped.tools.size(), 5);
  // The limit applies to tools and not to groups, so both groups are still named although the list
  // stops at five.
  EXPECT_EQ(capped.groups.size(), 2);
  // A lone strong hit keeps the second group out.
  const ToolRoute alone = SnorrelToolRetrieval::route(wide, QStringLiteral("clipboard clipboard paste"));
  EXPECT_EQ(alone.groups, list({"clipboard"}));
  EXPECT_EQ(alone.tools, list({"clipboard_read", "clipboard_write"}));
}

TEST(SnorrelToolRetrievalTest, PhraseTermsCountOnlyAsWholeSubstrings) {
  const QStringList allowed =
      list({"memory_search", "memory_remember", "memory_list", "get_battery_status", "get_device_info", "calculator"});
  const ToolRoute route = SnorrelToolRetrieval::route(allowed, QStringLiteral("what do you know about me"));
  // value(0) gives an empty text if no group matched, so the check fails cleanly where at(0) would
  // abort.
  EXPECT_EQ(route.groups.value(0), QStringLiteral("memory"));
}

TEST(SnorrelToolRetrievalTest, FallbackMatchesWordsOfToolNames) {
  // None of these names belongs to a group, so only their own words can match. "zeta" and "six"
  // pull the last tool to the front, the others follow in allowlist order, and "eps_five" falls
  // off the end.
  const QStringList unknown = list({"alpha_one", "beta_two", "gamma_three", "delta_four", "eps_five", "zeta_six"});
  const ToolRoute none = SnorrelToolRetrieval::route(unknown, QStringLiteral("run zeta six now"));
  EXPECT_EQ(none.note, QStringLiteral("no group matched the allowlist"));
  EXPECT_EQ(none.tools, list({"zeta_six", "alpha_one", "beta_two", "gamma_three", "delta_four"}));

  // Here the tools do belong to groups but no term hits one, which gives a different note from the
  // case above.
  const ToolRoute zero = SnorrelToolRetrieval::route(kPlaceAndScheduling, QStringLiteral("bananas please"));
  EXPECT_EQ(zero.note, QStringLiteral("no group scored above zero"));
  EXPECT_EQ(zero.tools.size(), 5);
}

TEST(SnorrelToolRetrievalTest, GroupsAreCutToTheAllowedTools) {
  const QList<ToolGroup> groups =
      SnorrelToolRetrieval::groupsFor({QStringLiteral("wiki_list"), QStringLiteral("grep")});
  // Two tools give three groups because "wiki_list" belongs to both wiki groups. The size is
  // asserted first, as at() needs those entries to exist.
  ASSERT_EQ(groups.size(), 3);
  EXPECT_EQ(groups.at(0).name, QStringLiteral("wiki_read"));
  EXPECT_EQ(groups.at(1).name, QStringLiteral("wiki_write"));
  EXPECT_EQ(groups.at(2).tools, list({"grep"}));
  // Adding or removing a group changes this number, so it has to be updated together with the
  // table.
  EXPECT_EQ(SnorrelToolRetrieval::table().size(), 16);
}

}  // namespace
}  // namespace corvelle::app
