/*
 * Shows the figures of the usage log as cards and charts. Each refresh runs through
 * _loadAnalytics(), which reads the log once, stores the derived figures in members and calls
 * rebuild(); the build functions then work from those members alone. rebuild() chooses between two
 * fixed pages, loading and empty, and a content page that is built anew each time. The charts come
 * from a library loaded on demand, and the rest of the page works without it. Clearing the log is
 * a coroutine that waits for a confirmation and then refreshes in the same way.
 */
#include "usage/ui/screen_analytics.h"

#include "accounts/ui/delete_account_dialog.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "usage/ui/dashboard_pages.h"
#include "usage/ui/usage_charts.h"
#include "usage/usage_stats.h"
#include "widgets/desktop_surfaces.h"

#include <QButtonGroup>
#include <QDate>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// Stat cards and cost rows use fixed indexes up to 5, so at least six colours must stay. Models
// wrap round by remainder: the ninth, at index 8, gets the first colour again.
const QList<QColor> kPalette = {QColor("#2196f3"), QColor("#4caf50"), QColor("#ff9800"), QColor("#9c27b0"),
                                QColor("#f44336"), QColor("#009688"), QColor("#e91e63"), QColor("#3f51b5")};

QWidget* card(QWidget* parent, const QString& name) {
  auto* w = new QFrame(parent);
  w->setObjectName(name);
  w->setFrameShape(QFrame::StyledPanel);
  return w;
}

QLabel* label(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// An entry point of the charts module, loaded on first use; nullptr (logged once) when the
// module cannot be loaded, and the dashboard then leaves the chart's place empty.
template <typename Factory>
Factory chartFactory(const char* symbol) {
  // The static belongs to one instantiation of the template, so each factory type makes its own
  // single load attempt and remembers the outcome, failure included, until the process ends. A
  // loaded QLibrary is never deleted here, as the chart widgets run code from it.
  static QLibrary* module = []() -> QLibrary* {
    static const char anchor = 0;
    Dl_info info{};
    QString folder;
    // The address of a static in this function lets dladdr() name the binary that contains it, and
    // the charts module is looked for in that binary's folder. QLibrary adds the platform's file
    // suffix itself.
    if (dladdr(&anchor, &info) && info.dli_fname) folder = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
    auto* library = new QLibrary(folder + QStringLiteral("/libcorvelle_usage_charts"));
    if (!library->load()) {
      qWarning().noquote() << "Usage dashboard: charts unavailable -" << library->errorString();
      delete library;
      return nullptr;
    }
    return library;
  }();
  // resolve() gives null for an unknown symbol, so callers must test the result. Nothing checks
  // the cast: the exported function's signature has to match the factory type by hand.
  return module ? reinterpret_cast<Factory>(module->resolve(symbol)) : nullptr;
}

// Gives a whole percentage, and 0% when the total is 0. Each share is rounded on its own, so the
// shown values need not add up to 100: three models with one call each show 33%, 99 in all.
QString percent(qint64 count, qint64 total) {
  return QStringLiteral("%1%").arg(total > 0 ? std::round(100.0 * double(count) / double(total)) : 0.0, 0, 'f', 0);
}

}  // namespace

// Subtracting 1e-9 before rounding up leaves whole products whole: 10 calls give 12, while 7 calls
// give 8.4 and so 9. A count of 0 gives 0.
int ScreenAnalytics::axisMaximum(qint64 largestDayCount) {
  return int(std::ceil(1.2 * double(largestDayCount) - 1e-9));
}

ScreenAnalytics::ScreenAnalytics(QWidget* parent) : QWidget(parent) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("screenAnalytics"));
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout();
  auto* title = label(l.usageTitle(), this, QStringLiteral("font-size:20px;font-weight:600;"));
  title->setObjectName(QStringLiteral("usageTitle"));
  bar->addWidget(title);
  bar->addStretch();
  auto* refresh = new QToolButton(this);
  refresh->setObjectName(QStringLiteral("usageRefresh"));
  refresh->setText(QStringLiteral("\u21bb"));
  refresh->setToolTip(l.usageRefresh());
  auto* clear = new QToolButton(this);
  clear->setObjectName(QStringLiteral("usageClear"));
  clear->setText(QStringLiteral("\U0001F5D1"));
  clear->setToolTip(l.usageClearData());
  bar->addWidget(refresh);
  bar->addWidget(clear);
  layout->addLayout(bar);

  _body = new QStackedWidget(this);
  layout->addWidget(_body, 1);
  // The order of adding matters, since rebuild() selects by position: the loading page has to be
  // index 0 and the empty page below index 1. Content pages are appended after them, so replacing
  // one never shifts these two.
  addLoadingPage(_body, QStringLiteral("usageLoading"));

  auto* empty = new QWidget(_body);
  empty->setObjectName(QStringLiteral("usageEmptyState"));
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->addStretch();
  emptyLayout->addWidget(label(QStringLiteral("\U0001F4CA"), empty, QStringLiteral("font-size:48px;")), 0,
                         Qt::AlignCenter);
  emptyLayout->addWidget(label(l.usageNoDataYet(), empty, QStringLiteral("font-size:16px;")), 0, Qt::AlignCenter);
  emptyLayout->addWidget(label(l.usageNoDataHint(), empty, QStringLiteral("color:grey;")), 0, Qt::AlignCenter);
  emptyLayout->addStretch();
  _body->addWidget(empty);

  connect(refresh, &QToolButton::clicked, this, [this]() { _loadAnalytics(); });
  // A click handler cannot await the coroutine, so its task is handed to detach().
  connect(clear, &QToolButton::clicked, this, [this]() { platform::detach(clearData(), "usage data clear"); });
  // Comes last because it calls rebuild(), which needs _body and both fixed pages in place.
  _loadAnalytics();
}

// Choosing the current period again does nothing. A new one reads the whole log again, although
// only the daily figures depend on it.
void ScreenAnalytics::setPeriod(int days) {
  if (days == _period) return;
  _period = days;
  _loadAnalytics();
}

void ScreenAnalytics::_loadAnalytics() {
  // While this is set, rebuild() shows the loading page and returns early, so it must be cleared
  // before the second rebuild() below.
  _loading = true;
  rebuild();
  // One read of the log serves every figure of this refresh.
  const auto points = AnalyticsManager::getAnalyticsData();
  _totalCalls = points.size();
  _totalTokens = 0;
  double speed = 0.0;
  for (const auto& p : points) {
    _totalTokens += p.promptTokens + p.responseTokens;
    speed += p.tokensPerSecond;
  }
  // This is the plain mean of the speeds of the calls, not weighted by their length: one call at
  // 10 and one at 30 tokens per second give 20, however many tokens each produced. The test for an
  // empty list avoids a division by zero.
  _averageSpeed = points.isEmpty() ? 0.0 : speed / double(points.size());
  _modelUsage = AnalyticsManager::modelUsage(points);
  _dailyUsage = AnalyticsManager::dailyUsage(points, QDateTime::currentDateTime(), _period);
  _costComparison = AnalyticsManager::costComparison(_totalTokens);
  _moneySaved = 0.0;
  // The comparison is a list of pairs, so the entry is searched for by name; the amount stays 0 if
  // there is none.
  for (const auto& [key, value] : _costComparison) {
    if (key == QStringLiteral("averageSaved")) _moneySaved = value.toDouble();
  }
  _loading = false;
  rebuild();
}

QCoro::Task<> ScreenAnalytics::clearData() {
  // The page may be destroyed while the dialog is open, and the coroutine would then resume with a
  // dangling this. The guarded pointer turns null in that case.
  QPointer<ScreenAnalytics> self(this);
  auto ask = showConfirmationDialog(
      this, AppLocalizations::current().usageClearData(), AppLocalizations::current().usageClearQuestion(),
      AppLocalizations::current().usageCancel(), AppLocalizations::current().usageClear(), false);
  const bool confirmed = co_await std::move(ask);
  if (!confirmed) co_return;
  // This static call touches no member, so a confirmed clearing takes effect even if the page is
  // gone. What follows uses the page and has to stay behind the check.
  AnalyticsManager::clearAnalytics();
  if (!self) co_return;
  _loadAnalytics();
  showSnackBarIfPossible(this, SnackBar{AppLocalizations::current().usageCleared(), 2000, {}, {}});
}

// Shows the page that fits the current state. In the loading and empty states an earlier content
// page stays in the stack, hidden, until the next content page replaces it.
void ScreenAnalytics::rebuild() {
  if (_loading) {
    _body->setCurrentIndex(0);
    return;
  }
  if (_totalCalls == 0) {
    _body->setCurrentIndex(1);
    return;
  }
  // The new page is filled completely before replacePage() swaps it in. The cards are made without
  // a parent; adding them to the layout gives them one, and with it an owner.
  const auto page = centredColumnPage(_body, QStringLiteral("usageContent"), 800);
  page.sections->addWidget(buildStatCards());
  page.sections->addWidget(buildDailyCard());
  // With no tokens each amount would be zero, so the card is left out.
  if (!_costComparison.isEmpty() && _totalTokens != 0) page.sections->addWidget(buildCostCard());
  if (!_modelUsage.isEmpty()) page.sections->addWidget(buildModelCard());
  page.sections->addStretch();
  replacePage(_body, _content, page.page);
}

QWidget* ScreenAnalytics::buildStatCards() {
  const auto& l = AppLocalizations::current();
  auto* grid = new QWidget();
  auto* layout = new QGridLayout(grid);
  layout->setHorizontalSpacing(12);
  layout->setVerticalSpacing(12);
  struct Stat {
    const char* name;
    QString label;
    QString value;
    const char* icon;
    QColor colour;
  } stats[] = {
      {"statTotalQueries", l.usageTotalQueries(), QString::number(_totalCalls), "\U0001F4AC", kPalette[0]},
      {"statTotalTokens", l.usageTotalTokens(), formatCompactCount(_totalTokens), "\U0001F524", kPalette[1]},
      {"statAvgSpeed", l.usageAvgSpeed(), l.usageTokensPerSecond(QString::number(_averageSpeed, 'f', 1)), "\u23F1",
       kPalette[2]},
      {"statModels", l.usageModels(), QString::number(_modelUsage.size()), "\U0001F39B", kPalette[3]},
      {"statSaved", l.usageSaved(), QStringLiteral("$%1").arg(_moneySaved, 0, 'f', 2), "\U0001F4B0", kPalette[5]},
  };
  int i = 0;
  for (const auto& s : stats) {
    auto* c = card(grid, QString::fromLatin1(s.name));
    c->setMaximumHeight(120);
    auto* v = new QVBoxLayout(c);
    // The icons are UTF-8 bytes in narrow literals and need fromUtf8(); the object names are plain
    // ASCII, for which fromLatin1() is enough.
    v->addWidget(label(QString::fromUtf8(s.icon), c, QStringLiteral("color:%1;font-size:18px;").arg(s.colour.name())));
    auto* value = label(s.value, c, QStringLiteral("font-weight:bold;font-size:18px;"));
    value->setObjectName(QStringLiteral("statValue"));
    v->addWidget(value);
    v->addWidget(label(s.label, c, QStringLiteral("color:grey;")));
    // Fills two columns row by row: the fifth card, i = 4, lands in row 2, column 0.
    layout->addWidget(c, i / 2, i % 2);
    ++i;
  }
  return grid;
}

QWidget* ScreenAnalytics::buildDailyCard() {
  auto* c = card(nullptr, QStringLiteral("usageDailyCard"));
  auto* v = new QVBoxLayout(c);
  // The period choice stays reachable when the chosen period is empty, so a longer one
  // can still be picked.
  auto* header = new QHBoxLayout();
  header->addWidget(label(AppLocalizations::current().usageDailyUsage(), c, QStringLiteral("font-weight:600;")));
  header->addStretch();
  auto* group = new QButtonGroup(c);
  group->setExclusive(true);
  for (int days : {7, 30, 90}) {
    auto* b = new QPushButton(AppLocalizations::current().usagePeriodDays(QString::number(days)), c);
    b->setObjectName(QStringLiteral("usagePeriod%1").arg(days));
    b->setCheckable(true);
    b->setChecked(days == _period);
    // The button's id is the number of days itself, so idClicked can pass it straight to
    // setPeriod(). The signal follows user clicks only; setChecked() above does not raise it.
    group->addButton(b, days);
    header->addWidget(b);
  }
  connect(group, &QButtonGroup::idClicked, this, [this](int days) { setPeriod(days); });
  v->addLayout(header);

  if (_dailyUsage.isEmpty()) {
    auto* none = label(AppLocalizations::current().usageNoDataForPeriod(), c);
    none->setObjectName(QStringLiteral("usageDailyEmpty"));
    none->setAlignment(Qt::AlignCenter);
    v->addWidget(none);
    return c;
  }

  auto days = _dailyUsage;
  // The days are yyyy-MM-dd texts with leading zeros, so sorting them as text puts the oldest
  // first. A day without calls has no entry, which means that neighbouring bars can be more than a
  // day apart.
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  qint64 largest = 0;
  DailyBarsChart bars;
  for (const auto& [day, count] : days) {
    bars.values << double(count);
    largest = std::max(largest, count);
    const QDate date = QDate::fromString(day, QStringLiteral("yyyy-MM-dd"));
    bars.categories << (date.isValid() ? date.toString(QStringLiteral("dd/MM")) : day);
    bars.tooltips << AppLocalizations::current().usageDayQueries(date.toString(QStringLiteral("dd/MM/yy")), count);
  }
  bars.axisMaximum = axisMaximum(largest);
  bars.primary = palette().color(QPalette::Highlight);
  QWidget* view = nullptr;
  if (auto factory = chartFactory<DailyBarsChartFactory>(kDailyBarsChartSymbol)) view = factory(bars, c);
  // Without the module an empty widget takes the chart's place, with the same name and height, so
  // the card keeps its shape.
  if (!view) view = new QWidget(c);
  view->setObjectName(QStringLiteral("usageDailyChart"));
  view->setFixedHeight(180);
  v->addWidget(view);
  return c;
}

QWidget* ScreenAnalytics::buildCostCard() {
  const auto& l = AppLocalizations::current();
  auto* c = card(nullptr, QStringLiteral("usageCostCard"));
  auto* v = new QVBoxLayout(c);
  v->addWidget(label(QStringLiteral("\U0001F4B0 ") + l.usageCostSavings(), c, QStringLiteral("font-weight:600;")));
  // Looks a cost up by name and gives 0.0 for an unknown one. The keys in the rows below must
  // therefore match those of AnalyticsManager::costComparison(), or a row silently shows a zero
  // cost.
  auto cost = [this](const char* key) {
    for (const auto& [k, value] : _costComparison) {
      if (k == QLatin1String(key)) return value.toDouble();
    }
    return 0.0;
  };
  auto* box = card(c, QStringLiteral("usageCostBox"));
  auto* boxLayout = new QGridLayout(box);
  boxLayout->addWidget(label(l.usageYourCost(), box), 0, 0);
  // Local use is shown as free by a fixed text; the actualCost entry of the comparison is not
  // read.
  boxLayout->addWidget(label(QStringLiteral("$0.00"), box), 0, 1, Qt::AlignRight);
  boxLayout->addWidget(label(l.usageTotalSaved(), box), 1, 0);
  // For 50,000 tokens the saving is 0.02 × 50, shown as $1.00, while the GPT-4 row below shows
  // 0.03 × 50, that is 1.50.
  auto* saved = label(QStringLiteral("$%1").arg(_moneySaved, 0, 'f', 2), box, QStringLiteral("font-weight:bold;"));
  saved->setObjectName(QStringLiteral("usageTotalSaved"));
  boxLayout->addWidget(saved, 1, 1, Qt::AlignRight);
  v->addWidget(box);
  v->addWidget(label(l.usageCostComparison(), c));
  struct Row {
    const char* name;
    const char* key;
    QColor colour;
  } rows[] = {{"GPT-4", "gpt4Cost", kPalette[1]},
              {"Claude", "claudeCost", kPalette[2]},
              {"GPT-3.5", "gpt35Cost", kPalette[0]},
              {"Gemini Pro", "geminiCost", kPalette[3]}};
  for (const auto& r : rows) {
    auto* row = new QHBoxLayout();
    row->addWidget(label(QStringLiteral("\u25CF"), c, QStringLiteral("color:%1;").arg(r.colour.name())));
    row->addWidget(label(QString::fromLatin1(r.name), c));
    row->addStretch();
    row->addWidget(label(l.usageWouldCost(QString::number(cost(r.key), 'f', 2)), c));
    v->addLayout(row);
  }
  auto* note = label(QStringLiteral("\u24D8 ") + l.usageSavingsNote(formatCompactCount(_totalTokens)), c,
                     QStringLiteral("color:grey;font-size:12px;"));
  note->setWordWrap(true);
  v->addWidget(note);
  return c;
}

QWidget* ScreenAnalytics::buildModelCard() {
  auto* c = card(nullptr, QStringLiteral("usageModelCard"));
  auto* v = new QVBoxLayout(c);
  v->addWidget(label(AppLocalizations::current().usageModelDistribution(), c, QStringLiteral("font-weight:600;")));
  auto entries = _modelUsage;
  // The stable sort leaves models with equal counts in the order in which they first appear in the
  // log. Colours go by rank, so a model changes colour when its rank changes.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  auto* row = new QHBoxLayout();
  ModelPieChart pie;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& [model, count] = entries[i];
    const double share = _totalCalls > 0 ? 100.0 * double(count) / double(_totalCalls) : 0.0;
    // The label is shown on slices above 5% only, judged by the unrounded share: 1 call of 20 is
    // exactly 5% and gets no label, 1 of 19 does. The legend lists the percentage in either case.
    pie.slices.append({model, double(count), kPalette[i % kPalette.size()], percent(count, _totalCalls), share > 5.0});
  }
  QWidget* view = nullptr;
  if (auto factory = chartFactory<ModelPieChartFactory>(kModelPieChartSymbol)) view = factory(pie, c);
  if (!view) view = new QWidget(c);
  view->setObjectName(QStringLiteral("usageModelChart"));
  row->addWidget(view, 3);

  auto* legendScroll = new QScrollArea(c);
  legendScroll->setWidgetResizable(true);
  legendScroll->setFrameShape(QFrame::NoFrame);
  auto* legend = new QWidget();
  legend->setObjectName(QStringLiteral("usageModelLegend"));
  auto* legendLayout = new QVBoxLayout(legend);
  for (int i = 0; i < entries.size(); ++i) {
    const auto& [model, count] = entries[i];
    // Uses the same sorted list and the same remainder as the slices; both loops must change
    // together for the dots to match the chart.
    const QString colour = kPalette[i % kPalette.size()].name();
    auto* line = new QHBoxLayout();
    line->addWidget(label(QStringLiteral("\u25CF"), legend, QStringLiteral("color:%1;").arg(colour)));
    auto* name = label(model, legend);
    name->setToolTip(model);
    name->setMinimumWidth(0);
    // With its size hint ignored, a long model name is cut to the space there is instead of
    // widening the legend. The tooltip still gives it in full.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(name, 1);
    auto* share = label(percent(count, _totalCalls), legend, QStringLiteral("color:%1;").arg(colour));
    share->setObjectName(QStringLiteral("usageModelShare"));
    line->addWidget(share);
    legendLayout->addLayout(line);
  }
  legendLayout->addStretch();
  legendScroll->setWidget(legend);
  row->addWidget(legendScroll, 2);

  auto* holder = new QWidget(c);
  holder->setFixedHeight(200);
  // setLayout() moves the chart and the legend from the card to the holder, whose fixed height
  // then bounds both; a longer legend scrolls.
  holder->setLayout(row);
  v->addWidget(holder);
  return c;
}

}  // namespace corvelle::app
