/*
 * Queries the usage tracker and turns the returned JSON rows into a column of cards. _loadData()
 * runs all queries into locals, moves them into the members once every one has succeeded, and then
 * has rebuild() make a new content page from those members. The stacked body holds the loading
 * page at index 0 and the error page at index 1, so both must be added in that order before the
 * first load. After one success _loaded stays true, and a later failure leaves the content in
 * place. The small readers below turn missing or wrongly typed fields into zero or empty text,
 * which lets the card builders use rows without checking them.
 */
#include "cloud_providers/ui/screen_cloud_usage.h"

#include "cloud_providers/cloud_usage_tracker.h"
#include "cloud_providers/ui/cloud_usage_texts.h"
#include "cloud_providers/ui/usage_charts.h"
#include "l10n/localization.h"
#include "usage/ui/dashboard_pages.h"
#include "usage/usage_stats.h"
#include "widgets/navigator.h"
#include "widgets/start_aligned_labels.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

namespace {
using Json = nlohmann::ordered_json;

// A row that is no object, a missing key, a null or a text gives 0. A fractional number is cut
// towards zero: 12.9 gives 12.
qint64 intOf(const Json& row, const char* key) {
  // contains() has to come before the lookup, because operator[] on a const JSON object does not
  // insert an absent key; such a read is undefined.
  if (!row.is_object() || !row.contains(key)) return 0;
  const auto& v = row[key];
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number()) return qint64(v.get<double>());
  return 0;
}
// Whole numbers are accepted too, as is_number() covers both kinds: a stored 2 reads as 2.0.
double realOf(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_number()) return 0.0;
  return row[key].get<double>();
}
// A null or a number gives an empty string, which buildHistory() relies on to find rows without a
// day.
QString textOf(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_string()) return QString();
  return QString::fromStdString(row[key].get<std::string>());
}

// The parent owns the label. A null name or an empty style leaves that property untouched.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  if (name) l->setObjectName(QString::fromLatin1(name));
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

QFrame* card(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  frame->setFrameShape(QFrame::StyledPanel);
  return frame;
}

// A one-line label that ends in an ellipsis when the text does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The small width lets a layout squeeze the label below the length of its text; with QLabel's
  // own hint a long text would hold the row wide.
  QSize minimumSizeHint() const override { return {20, QLabel::minimumSizeHint().height()}; }

 protected:
  // Replaces QLabel's painting entirely, so the text is drawn as plain text, left-aligned. The cut
  // is worked out at each paint from the current width, and text() keeps the full string.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};
}  // namespace

// 1.5 gives "$1.5000" with the default four decimals and "$1.50" with two. QString::number()
// ignores the locale, so the decimal mark is a point in every language.
QString CloudUsageDashboardScreen::formatCost(double value, int decimals) {
  return QStringLiteral("$") + QString::number(value, 'f', decimals);
}

QString CloudUsageDashboardScreen::_formatTokens(qint64 value) { return formatCompactCount(value); }

// Only the first ten characters are parsed, so a day followed by a time works as well. Text that
// is no date comes back unchanged, which is how the unknown-day text passes through.
QString CloudUsageDashboardScreen::_formatDate(const QString& day, const QDate& today) {
  const QDate date = QDate::fromString(day.left(10), Qt::ISODate);
  if (!date.isValid()) return day;
  // Binding the returned temporary to a const reference keeps it alive until the end of the
  // function.
  const auto& t = cloudUsageTexts();
  if (date == today) return t.today;
  if (date == today.addDays(-1)) return t.yesterday;
  // The month name follows the app's language, while the order of month before day is fixed by the
  // pattern.
  return Localization::instance().locale().toString(date, QStringLiteral("MMM d"));
}

// Only the first character changes: "openai" becomes "Openai".
QString CloudUsageDashboardScreen::displayName(const QString& providerId) {
  if (providerId.isEmpty()) return providerId;
  return providerId.left(1).toUpper() + providerId.mid(1);
}

// Text shorter than ten characters or without a valid date is returned as it is. QDate and QLocale
// both number the days from 1 for Monday to 7 for Sunday, so the number needs no conversion.
QString CloudUsageDashboardScreen::weekdayLabel(const QString& day) {
  const QDate date = QDate::fromString(day.left(10), Qt::ISODate);
  if (day.size() < 10 || !date.isValid()) return day;
  return Localization::instance().locale().dayName(date.dayOfWeek(), QLocale::ShortFormat);
}

CloudUsageDashboardScreen::CloudUsageDashboardScreen(QWidget* parent) : QWidget(parent) {
  const auto& t = cloudUsageTexts();
  setObjectName(QStringLiteral("screenCloudUsage"));
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout();
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("cloudUsageBack"));
  back->setText(QStringLiteral("\u2190"));
  back->setToolTip(t.back);
  bar->addWidget(back);
  bar->addWidget(label(t.title, this, "cloudUsageTitle", QStringLiteral("font-size:20px;font-weight:600;")));
  bar->addStretch();
  auto* refresh = new QToolButton(this);
  refresh->setObjectName(QStringLiteral("cloudUsageRefresh"));
  refresh->setText(QStringLiteral("\u21bb"));
  refresh->setToolTip(AppLocalizations::current().commonRefresh());
  bar->addWidget(refresh);
  layout->addLayout(bar);

  // The banner sits above the stack and not in it, so it can be visible together with the content
  // page.
  _refreshBanner = new QFrame(this);
  _refreshBanner->setObjectName(QStringLiteral("cloudUsageRefreshFailed"));
  auto* bannerRow = new QHBoxLayout(_refreshBanner);
  bannerRow->addWidget(label(t.refreshFailed, _refreshBanner, nullptr, QStringLiteral("color:#c62828;")), 1);
  auto* bannerRetry = new QPushButton(t.retry, _refreshBanner);
  bannerRetry->setObjectName(QStringLiteral("cloudUsageBannerRetry"));
  bannerRow->addWidget(bannerRetry);
  // An explicit hide() also keeps the banner from appearing when its parent is shown; only a
  // failed refresh brings it up.
  _refreshBanner->hide();
  layout->addWidget(_refreshBanner);

  _body = new QStackedWidget(this);
  layout->addWidget(_body, 1);
  // _loadData() selects the loading and error pages by index, so this one must be added first and
  // the error page second.
  addLoadingPage(_body, QStringLiteral("cloudUsageLoading"));

  auto* failed = new QWidget(_body);
  failed->setObjectName(QStringLiteral("cloudUsageError"));
  auto* failedLayout = new QVBoxLayout(failed);
  failedLayout->addStretch();
  failedLayout->addWidget(label(t.loadFailed, failed), 0, Qt::AlignCenter);
  auto* retry = new QPushButton(t.retry, failed);
  retry->setObjectName(QStringLiteral("cloudUsageRetry"));
  failedLayout->addWidget(retry, 0, Qt::AlignCenter);
  failedLayout->addStretch();
  _body->addWidget(failed);

  connect(back, &QToolButton::clicked, this, [this]() { Navigator::of(this).pop(); });
  connect(refresh, &QToolButton::clicked, this, [this]() { _loadData(); });
  connect(retry, &QPushButton::clicked, this, [this]() { _loadData(); });
  connect(bannerRetry, &QPushButton::clicked, this, [this]() { _loadData(); });
  // This comes last because _loadData() uses _body and _refreshBanner. The load is synchronous, so
  // it has succeeded or failed by the time the constructor returns.
  _loadData();
}

void CloudUsageDashboardScreen::_loadData() {
  // Until a load has succeeded, each call returns to the loading page, including a retry from the
  // error page. Later calls leave the current page and isLoading() alone.
  if (!_loaded) {
    _loading = true;
    _body->setCurrentIndex(0);
  }
  try {
    auto& tracker = CloudUsageTracker::instance();
    const QDateTime now = QDateTime::currentDateTime();
    // Results go into locals first. If the fourth query throws, the members still hold the
    // previous complete set and not a mix of new and old.
    Json today = tracker.getTodaySummary();
    // The LL suffix makes the product 64-bit: 30 days are 2,592,000,000 ms, more than a 32-bit int
    // holds. The span is 30 times 24 hours, so a clock change can move the local start time by an
    // hour.
    Json daily = tracker.getDailyUsage(now.addMSecs(-30LL * 24 * 3600 * 1000), now);
    Json models = tracker.getModelStats();
    Json weekly = tracker.getWeeklyTrend();
    Json providers = tracker.getProviderDistribution();
    _today = std::move(today);
    _daily = std::move(daily);
    _models = std::move(models);
    _weekly = std::move(weekly);
    _providers = std::move(providers);
  } catch (const std::exception& e) {
    qWarning().noquote() << "cloud usage dashboard: load failed:" << e.what();
    if (_loaded) {
      _refreshBanner->show();
    } else {
      _loading = false;
      _body->setCurrentIndex(1);
    }
    return;
  }
  // Reached only when every query has returned. Hiding the banner here clears one left by an
  // earlier failed refresh.
  _loading = false;
  _loaded = true;
  _refreshBanner->hide();
  rebuild();
}

// Builds all cards anew from the members instead of updating the old ones, so it must run after
// they have been replaced. _content is still null on the first call.
void CloudUsageDashboardScreen::rebuild() {
  const auto page = centredColumnPage(_body, QStringLiteral("cloudUsageContent"), 760);
  auto* list = page.sections;
  list->setSpacing(12);
  list->addWidget(buildToday(page.column));
  list->addWidget(buildTrend(page.column));
  // Without provider rows this card is left out altogether. The others always appear and deal with
  // empty data themselves.
  if (!_providers.empty()) list->addWidget(buildDistribution(page.column));
  list->addWidget(buildModels(page.column));
  list->addWidget(buildHistory(page.column));
  list->addStretch();
  alignLabelsToStart(page.page);
  replacePage(_body, _content, page.page);
}

QWidget* CloudUsageDashboardScreen::buildToday(QWidget* parent) {
  const auto& t = cloudUsageTexts();
  auto* banner = card(parent, "cloudUsageToday");
  // The id selector keeps the background on the card itself, while the QLabel rule reaches every
  // label inside. Those labels set only font properties of their own, so their white colour comes
  // from here.
  banner->setStyleSheet(
      QStringLiteral("#cloudUsageToday{background:#1e3a5f;border-radius:12px;} QLabel{color:white;}"));
  auto* layout = new QVBoxLayout(banner);
  layout->addWidget(label(t.today, banner, nullptr, QStringLiteral("font-weight:600;")));
  auto* figures = new QHBoxLayout();
  const qint64 input = intOf(_today, "total_input");
  const qint64 output = intOf(_today, "total_output");
  // Puts a value above its caption. The same stretch of 1 for each box divides the row's width
  // evenly between the figures.
  auto figure = [&](const QString& value, const QString& caption, const char* name) {
    auto* box = new QVBoxLayout();
    box->addWidget(label(value, banner, name, QStringLiteral("font-size:22px;font-weight:700;")), 0, Qt::AlignHCenter);
    box->addWidget(label(caption, banner, nullptr, QStringLiteral("font-size:11px;")), 0, Qt::AlignHCenter);
    figures->addLayout(box, 1);
  };
  figure(formatCost(realOf(_today, "total_cost")), t.estCost, "cloudUsageTodayCost");
  figure(QString::number(intOf(_today, "message_count")), t.messages, "cloudUsageTodayMessages");
  // The figure is the sum of both directions: 1,200 in and 300 out are passed on as 1,500.
  figure(_formatTokens(input + output), t.tokens, "cloudUsageTodayTokens");
  layout->addLayout(figures);
  // One non-zero direction is enough to show the split; with both at zero the line is left out.
  if (input > 0 || output > 0)
    layout->addWidget(label(AppLocalizations::current().cloudUsageInOut(_formatTokens(input), _formatTokens(output)),
                            banner, "cloudUsageTodayInOut", QStringLiteral("font-size:11px;")),
                      0, Qt::AlignHCenter);
  return banner;
}

QWidget* CloudUsageDashboardScreen::buildTrend(QWidget* parent) {
  const auto& t = cloudUsageTexts();
  auto* frame = card(parent, "cloudUsageTrend");
  auto* layout = new QVBoxLayout(frame);
  auto* head = new QHBoxLayout();
  head->addWidget(label(t.trendTitle, frame, nullptr, QStringLiteral("font-weight:600;")));
  head->addStretch();
  double sum = 0.0;
  QList<double> values;
  // A row without a cost counts as 0 but still adds a point, so the number of points equals the
  // number of weekday labels below.
  for (const auto& row : _weekly) {
    sum += realOf(row, "total_cost");
    values.append(realOf(row, "total_cost"));
  }
  head->addWidget(label(formatCost(sum, 2), frame, "cloudUsageTrendTotal"));
  layout->addLayout(head);
  auto* spark = new UsageSparkline(values, 56, frame);
  spark->setObjectName(QStringLiteral("cloudUsageSparkline"));
  layout->addWidget(spark);
  // With no rows the total reads "$0.00" and the sparkline paints its own no-data text, so only
  // the label row is skipped.
  if (!_weekly.empty()) {
    auto* days = new QHBoxLayout();
    for (const auto& row : _weekly)
      days->addWidget(
          label(weekdayLabel(textOf(row, "day")), frame, nullptr, QStringLiteral("font-size:10px;color:grey;")), 1,
          Qt::AlignHCenter);
    layout->addLayout(days);
  }
  return frame;
}

QWidget* CloudUsageDashboardScreen::buildDistribution(QWidget* parent) {
  auto* frame = card(parent, "cloudUsageDistribution");
  auto* layout = new QVBoxLayout(frame);
  layout->addWidget(label(cloudUsageTexts().distributionTitle, frame, nullptr, QStringLiteral("font-weight:600;")));
  QList<ProviderSegment> segments;
  // The colour is looked up by the raw id and the label uses the display form. Segments of zero
  // cost are passed on as well, since the bar leaves them out of both its drawing and its legend.
  for (const auto& row : _providers) {
    const QString id = textOf(row, "provider");
    segments.append({displayName(id), realOf(row, "total_cost"), ProviderDistributionBar::getProviderColor(id)});
  }
  auto* barWidget = new ProviderDistributionBar(segments, 24, frame);
  barWidget->setObjectName(QStringLiteral("cloudUsageDistributionBar"));
  layout->addWidget(barWidget);
  return frame;
}

QWidget* CloudUsageDashboardScreen::buildModels(QWidget* parent) {
  const auto& t = cloudUsageTexts();
  auto* frame = card(parent, "cloudUsageModels");
  auto* layout = new QVBoxLayout(frame);
  // An empty list shows this one text in place of the title and rows.
  if (_models.empty()) {
    layout->addWidget(label(t.noModels, frame, "cloudUsageNoModels"));
    return frame;
  }
  layout->addWidget(label(t.modelTitle, frame, nullptr, QStringLiteral("font-weight:600;")));
  for (const auto& row : _models) {
    auto* line = new QHBoxLayout();
    auto* stripe = new QFrame(frame);
    stripe->setFixedSize(4, 32);
    // name() gives the colour as "#rrggbb", a form the style sheet can read.
    stripe->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;")
                              .arg(ProviderDistributionBar::getProviderColor(textOf(row, "provider")).name()));
    line->addWidget(stripe);
    auto* texts = new QVBoxLayout();
    // The text column takes the spare width, and this label may shrink, so a long id is cut short
    // before it pushes the cost out of the row.
    auto* model = new ElidedLabel(textOf(row, "model"), frame);
    model->setObjectName(QStringLiteral("cloudUsageModelId"));
    texts->addWidget(model);
    QString detail = AppLocalizations::current().cloudUsageMessageCount(QString::number(intOf(row, "message_count")));
    // Tested here instead of read through realOf(), which would turn a missing average into 0 ms.
    // Without a number the detail shows the message count alone; with 843.7 it shows 843.
    if (row.contains("avg_latency") && row["avg_latency"].is_number())
      detail += QStringLiteral("  \u00b7  ") +
                AppLocalizations::current().cloudUsageMsAvg(QString::number(qint64(row["avg_latency"].get<double>())));
    texts->addWidget(label(detail, frame, "cloudUsageModelDetail", QStringLiteral("font-size:11px;color:grey;")));
    line->addLayout(texts, 1);
    line->addWidget(label(formatCost(realOf(row, "total_cost")), frame, "cloudUsageModelCost"));
    layout->addLayout(line);
  }
  return frame;
}

QWidget* CloudUsageDashboardScreen::buildHistory(QWidget* parent) {
  const auto& t = cloudUsageTexts();
  auto* frame = card(parent, "cloudUsageHistory");
  auto* layout = new QVBoxLayout(frame);
  if (_daily.empty()) {
    layout->addWidget(label(t.noHistory, frame, "cloudUsageNoHistory"));
    return frame;
  }
  layout->addWidget(label(t.historyTitle, frame, nullptr, QStringLiteral("font-weight:600;")));
  // QHash keeps no order, so this list records the days as they first appear. Rows for days A, B,
  // A give the order A, B, with both rows of A in one group.
  QStringList order;
  QHash<QString, QList<Json>> groups;
  for (const auto& row : _daily) {
    QString day = textOf(row, "day");
    // Rows without a day are gathered in a single group under this text.
    if (day.isEmpty()) day = t.unknownDay;
    // The test must come before groups[day], which inserts the key and would make every day look
    // already known.
    if (!groups.contains(day)) order.append(day);
    groups[day].append(row);
  }
  for (const auto& day : order) {
    auto* line = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    left->addWidget(label(_formatDate(day), frame, "cloudUsageHistoryDay", QStringLiteral("font-weight:600;")));
    double cost = 0.0;
    qint64 count = 0;
    // Cost and messages are summed over the day for the right column, while each row adds its own
    // provider line on the left.
    for (const auto& row : groups[day]) {
      cost += realOf(row, "total_cost");
      count += intOf(row, "message_count");
      const QString id = textOf(row, "provider");
      // The label renders HTML, so the name is escaped to keep a "<" or "&" in it from being read
      // as markup. Passing both values to one arg() call fills the places in a single pass, so a
      // "%1" inside a name stays as it is.
      left->addWidget(
          label(QStringLiteral("<span style=\"color:%1\">\u25cf</span> %2")
                    .arg(ProviderDistributionBar::getProviderColor(id).name(), displayName(id).toHtmlEscaped()),
                frame, nullptr, QStringLiteral("font-size:11px;")));
    }
    line->addLayout(left, 1);
    auto* right = new QVBoxLayout();
    right->addWidget(label(formatCost(cost), frame, "cloudUsageHistoryCost"), 0, Qt::AlignRight);
    right->addWidget(label(AppLocalizations::current().cloudUsageMessageCount(QString::number(count)), frame, nullptr,
                           QStringLiteral("font-size:11px;color:grey;")),
                     0, Qt::AlignRight);
    line->addLayout(right);
    layout->addLayout(line);
  }
  return frame;
}

}  // namespace corvelle::app
