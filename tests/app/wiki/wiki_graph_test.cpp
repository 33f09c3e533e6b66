/*
 * Checks the wiki graph from plain geometry up to mouse input. Layout turns page titles and links
 * into named points, edges join those points, and hit testing maps a point back to a name; those
 * steps are tested on values alone, without a widget. The last test drives a real view and
 * recomputes the layout at the canvas's size to know where to click, so it needs a QApplication.
 */
#include "wiki/wiki_graph.h"
#include "wiki/ui/wiki_graph_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cmath>

namespace corvelle::app {
namespace {

void expectNear(QPointF got, QPointF want) {
  EXPECT_NEAR(got.x(), want.x(), 1e-9);
  EXPECT_NEAR(got.y(), want.y(), 1e-9);
}

TEST(WikiGraph, LayoutOnACircleFromTheTop) {
  // Nodes start at the top and go clockwise in equal steps: three sit 120 degrees apart, so the
  // second is 30 degrees below the horizontal on the right. The radius is 0.35 of the shorter
  // side, here 0.35 * 300.
  const auto three = wikiGraphLayout({"Alpha", "Beta", "Gamma"}, {}, QSizeF(400, 300));
  ASSERT_EQ(three.size(), 3u);  // radius 105 around (200, 150)
  expectNear(three[0].second, {200, 45});
  expectNear(three[1].second, {200 + 105 * std::cos(M_PI / 6), 150 + 105 * std::sin(M_PI / 6)});
  expectNear(three[2].second, {200 - 105 * std::cos(M_PI / 6), 150 + 105 * std::sin(M_PI / 6)});

  // Stubs follow the pages once each; resolved targets are no nodes.
  const std::vector<WikiLink> links = {
      {"Alpha", "Beta", false}, {"Alpha", "Beta", false}, {"Alpha", "alpha", true}, {"Alpha", "Alpha", true}};
  const auto withStub = wikiGraphLayout({"Alpha"}, links, QSizeF(100, 100));
  ASSERT_EQ(withStub.size(), 2u);
  EXPECT_EQ(withStub[1].first, "Beta");
  expectNear(withStub[0].second, {50, 15});
  EXPECT_TRUE(wikiGraphLayout({}, {}, QSizeF(100, 100)).empty());
}

TEST(WikiGraph, LinesMeetThePageTheLinkResolvesTo) {
  const QStringList titles = {"Foo Bar", "C++"};
  const std::vector<WikiLink> links = {
      {"C++", "foo bar", true}, {"Foo Bar", "Missing Page", false}, {"Gone", "C++", true}, {"C++", "nowhere", true}};
  const auto layout = wikiGraphLayout(titles, links, QSizeF(400, 300));
  ASSERT_EQ(layout.size(), 3u);  // the two pages and one stub
  const auto edges = wikiGraphEdges(layout, titles, links);
  // Written in other case and spacing, the resolved target still meets its page's dot; a link
  // from or to a name with no dot draws nothing.
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], QLineF(layout[1].second, layout[0].second));
  EXPECT_EQ(edges[1], QLineF(layout[0].second, layout[2].second));
}

TEST(WikiGraph, HitTestWithin24PointsLaterWinsTies) {
  const WikiGraphLayout layout = {{"a", {0, 0}}, {"b", {40, 0}}};
  // The limit itself is a hit. At (20, 0) both dots are 20 away, so the later one answers; at (15,
  // 0) b is 25 away and out of reach.
  const std::vector<std::pair<QPointF, std::optional<QString>>> cases = {
      {{-24, 0}, "a"}, {{-24.5, 0}, std::nullopt}, {{20, 0}, "b"}, {{15, 0}, "a"}, {{20, 30}, std::nullopt},
  };
  for (const auto& [point, want] : cases)
    EXPECT_EQ(wikiGraphNodeAt(layout, point), want) << point.x() << "," << point.y();
}

TEST(WikiGraph, TapsHitTheSameDotAfterZoomAndPan) {
  WikiGraphView view({{"Alpha", "/a.md", "", std::nullopt}, {"Beta", "/b.md", "", std::nullopt}},
                     {{"Alpha", "Gone", false}});
  QStringList tapped;
  view.onTap = [&](const QString& node) { tapped << node; };
  WikiGraphCanvas* canvas = view.canvas();
  ASSERT_TRUE(canvas);
  canvas->resize(400, 300);
  const auto layout = wikiGraphLayout({"Alpha", "Beta"}, {{"Alpha", "Gone", false}}, QSizeF(400, 300));
  const QPointF gone = layout[2].second;

  QTest::mouseClick(canvas, Qt::LeftButton, {}, gone.toPoint());
  canvas->setView(2, QPointF(-100, 30));
  // A dot appears at its layout point times the zoom, plus the pan: Gone, near (109, 202.5), moves
  // to about (118, 435).
  QTest::mouseClick(canvas, Qt::LeftButton, {}, (gone * 2 + QPointF(-100, 30)).toPoint());
  QTest::mouseClick(canvas, Qt::LeftButton, {}, gone.toPoint());  // the old spot is empty now
  EXPECT_EQ(tapped, QStringList({"Gone", "Gone"}));
  // Zoom is capped at 3.
  canvas->setView(10, {});
  EXPECT_EQ(canvas->zoom(), 3);

  const WikiGraphView empty({}, {});
  EXPECT_FALSE(empty.canvas());
  ASSERT_TRUE(empty.findChild<QLabel*>("empty"));
  EXPECT_EQ(empty.findChild<QLabel*>("empty")->text(), "Nothing to graph yet");

  // Optional screenshot; the view goes back to zoom 1 first, as the cap check left it at 3.
  if (qEnvironmentVariableIsSet("CORVELLE_WIKI_SHOT")) {
    canvas->setView(1, {});
    view.resize(420, 360);
    view.show();
    QApplication::processEvents();
    view.grab().save(qEnvironmentVariable("CORVELLE_WIKI_SHOT"));
  }
}

}  // namespace
}  // namespace corvelle::app
