// Sidebar figures with 2,000 stored chats of 40 messages each (a third of them created today):
//  - opening: the sidebar view built, its list filled and drawn once;
//  - filtering: each character of a query typed into the search field, list drawn again;
//  - for scale, building the chat history screen's rows for the same chats.
// Last line: ratio=<slowest character typed over one 60 Hz frame (16.7 ms)>.
#include "bench_support.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_history.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_time.h"
#include "chat_store/ui/sidebar_chat_list_model.h"
#include "platform/preferences.h"
#include "shell/sidebar/sidebar_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace corvelle;
using namespace corvelle::app;
using corvelle::bench::median;
using nlohmann::ordered_json;

namespace {

constexpr int kChats = 2000;
constexpr int kMessages = 40;
constexpr int kRuns = 15;

const char* const kVocab[] = {"the",   "garden", "music", "model", "answer", "code",  "local", "plan",
                              "trip",  "lisbon", "rust",  "qt",    "layout", "paint", "bench", "notes",
                              "ideas", "report", "draft", "email", "list",   "chart", "query", "table"};

QString words(QRandomGenerator& rng, int count) { return bench::words(rng, kVocab, count); }

QString chatEntry(QRandomGenerator& rng, int index, const QString& createdAt) {
  auto list = ordered_json::array();
  for (int m = 0; m < kMessages; ++m) {
    const bool userTurn = m % 2 == 0;
    list.push_back({{"role", userTurn ? "user" : "assistant"}, {"content", toStd(words(rng, userTurn ? 25 : 160))}});
  }
  ordered_json entry = {{"title", toStd(QStringLiteral("Chat %1 ").arg(index) + words(rng, 3))},
                        {"uuid", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QChar('0')))},
                        {"messages", list.dump()},
                        {"pinned", index % 97 == 0},
                        {"archived", index % 50 == 0},
                        {"createdAt", toStd(createdAt)}};
  return encodeCompact(entry);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  qputenv("CORVELLE_HOME", dir.path().toUtf8());
  session().sharedPrefs = &platform::Preferences::instance();
  QRandomGenerator rng(7);

  const QString today = isoLocalNow();
  QStringList entries;
  for (int i = 0; i < kChats; ++i)
    entries.append(chatEntry(rng, i, i < kChats / 3 ? today : QStringLiteral("2026-01-01T10:00:00.000")));
  if (!ChatListStore::instance().replaceAll(entries)) {
    std::fprintf(stderr, "could not fill the store\n");
    return 1;
  }

  std::vector<double> open, history;
  int shownRows = 0;
  for (int r = 0; r < kRuns; ++r) {
    QElapsedTimer t;
    t.start();
    // In a scrolling host, as the main screen places it: only the rows in sight are drawn.
    auto* host = new QScrollArea;
    host->setWidgetResizable(true);
    auto* view = new SidebarView;
    host->setWidget(view);
    host->resize(270, 900);
    host->grab();  // draws the visible rows, reading their previews
    open.push_back(t.nsecsElapsed() / 1e6);
    shownRows = view->model()->rowCount();
    delete host;
    session().sidebarSearchQuery.clear();

    t.restart();
    const auto rows = chatHistoryRows();
    history.push_back(t.nsecsElapsed() / 1e6);
    if (rows.isEmpty()) return 1;
  }
  std::printf("open the sidebar: %.2f ms (median of %d, %d rows); history rows: %.2f ms\n", median(open), kRuns,
              shownRows, median(history));

  QScrollArea host;
  host.setWidgetResizable(true);
  auto* sidebar = new SidebarView;
  host.setWidget(sidebar);
  host.resize(270, 900);
  host.grab();
  SidebarView& view = *sidebar;
  const QString query = QStringLiteral("chat 1 garden");
  std::vector<double> keys;
  for (int n = 1; n <= query.size(); ++n) {
    QElapsedTimer t;
    t.start();
    view.searchField()->setText(query.left(n));
    host.grab();
    keys.push_back(t.nsecsElapsed() / 1e6);
    std::printf("filter \"%s\": %d rows in %.2f ms\n", qPrintable(query.left(n)), view.model()->rowCount(),
                keys.back());
  }
  const double worst = *std::max_element(keys.begin(), keys.end());
  std::printf("filter while typing: median %.2f ms, worst %.2f ms per character\n", median(keys), worst);
  std::printf("ratio=%.2f\n", worst / (1000.0 / 60.0));
  return 0;
}
