/*
 * Builds the page that describes one model and shows it in a scrolling dialog. The page runs from
 * top to bottom: a header with tile, name and licence, a box of figures led by the score for this
 * machine, the lists from the model's record, and a fold-out with technical details. Parts whose
 * data is empty are mostly left out, so the page's length varies by model. The content is built
 * once from the record passed in and does not follow later changes to it.
 */
#include "model_library/ui/model_details_sheet.h"

#include "model_library/model_device.h"
#include "model_library/model_scoring.h"
#include "model_library/ui/family_tile.h"
#include "model_library/ui/screen_local_models.h"

#include "l10n/localization.h"
#include "widgets/start_aligned_labels.h"

#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

namespace {

const AppLocalizations& L() { return AppLocalizations::current(); }

// Matches the same spellings as shortLicenseName(), so a licence added to one belongs in the
// other. Case is ignored: "Apache-2.0" and "apache 2.0" both come out green, and an unlisted
// licence gets grey.
QString licenseColor(const QString& license) {
  const QString l = license.toLower();
  if (l == QLatin1String("apache-2.0") || l == QLatin1String("apache 2.0")) return QStringLiteral("#43A047");
  if (l == QLatin1String("mit")) return QStringLiteral("#1E88E5");
  if (l == QLatin1String("llama-3.2-community") || l == QLatin1String("llama 3.2 community"))
    return QStringLiteral("#8E24AA");
  if (l == QLatin1String("gemma")) return QStringLiteral("#00897B");
  if (l == QLatin1String("lfm-open-v1.0")) return QStringLiteral("#FB8C00");
  return QStringLiteral("#757575");
}

// QLabel detects markup in its text by default, so a caller that mixes tags with text from a
// model's record has to escape the record's part first.
QLabel* wrapped(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// Makes a heading with one bullet label per item. The items are escaped because they are placed
// inside markup, where a "<" would otherwise start a tag.
QWidget* section(const QString& title, const QString& color, const QString& icon, const QStringList& items,
                 QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 6, 0, 0);
  v->addWidget(wrapped(QStringLiteral("<b style='color:%1'>%2 %3</b>").arg(color, icon, title), w));
  for (const auto& item : items) {
    v->addWidget(wrapped(QStringLiteral("<span style='color:%1'>•</span> %2").arg(color, item.toHtmlEscaped()), w));
  }
  return w;
}

}  // namespace

// Rounds to the nearest thousand or million, in decimal units: 999 stays "999", 8192 becomes "8K",
// 131072 becomes "131K" and 1048576 becomes "1M".
QString ModelDetailsSheet::formatContextLength(qint64 n) {
  if (n >= 1000000) return QStringLiteral("%1M").arg(std::llround(double(n) / 1e6));
  if (n < 1000) return QString::number(n);
  return QStringLiteral("%1K").arg(std::llround(double(n) / 1e3));
}

// A licence that is not listed comes back exactly as given; the lower-cased copy serves only the
// comparison.
QString ModelDetailsSheet::shortLicenseName(const QString& license) {
  const QString l = license.toLower();
  if (l == QLatin1String("apache-2.0") || l == QLatin1String("apache 2.0")) return QStringLiteral("Apache 2.0");
  if (l == QLatin1String("mit")) return QStringLiteral("MIT");
  if (l == QLatin1String("llama-3.2-community") || l == QLatin1String("llama 3.2 community"))
    return QStringLiteral("Llama");
  if (l == QLatin1String("gemma")) return QStringLiteral("Gemma");
  if (l == QLatin1String("lfm-open-v1.0")) return QStringLiteral("LFM Open");
  return license;
}

// Returns a page owned by the parent, with the layouts and child widgets owned by the page in
// turn. The score and speed are worked out here, at build time, so an open page keeps the figures
// it started with.
QWidget* ModelDetailsSheet::build(const LocalModel& m, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("modelDetails"));
  auto* v = new QVBoxLayout(page);
  v->setSpacing(8);
  // Header.
  auto* header = new QHBoxLayout();
  header->addWidget(new FamilyTile(m.modelFamily, 52, 32, page), 0, Qt::AlignTop);
  auto* names = new QVBoxLayout();
  auto* nameRow = new QHBoxLayout();
  auto* name = new QLabel(m.name, page);
  // Plain text makes a name containing angle brackets show literally instead of being read as
  // markup.
  name->setTextFormat(Qt::PlainText);
  QFont f = name->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 4);
  name->setFont(f);
  name->setWordWrap(true);
  nameRow->addWidget(name, 1);
  const QString lc = licenseColor(m.license);
  auto* license = new QToolButton(page);
  license->setObjectName(QStringLiteral("licenseBadge"));
  license->setText(QStringLiteral("🛡 ") + shortLicenseName(m.license) +
                   (m.licenseUrl.isEmpty() ? QString() : QStringLiteral(" ↗")));
  license->setStyleSheet(
      QStringLiteral("QToolButton{color:%1;border:1px solid %1;border-radius:8px;padding:1px 6px;}").arg(lc));
  // Without an address the badge is only a label: it shows no arrow and cannot be clicked.
  license->setEnabled(!m.licenseUrl.isEmpty());
  // The click can come long after this function returns, when the model reference may be gone, so
  // the lambda holds its own copy of the address.
  const QString licenseUrl = m.licenseUrl;
  QObject::connect(license, &QToolButton::clicked, page,
                   [licenseUrl]() { QDesktopServices::openUrl(QUrl(licenseUrl)); });
  nameRow->addWidget(license, 0, Qt::AlignTop);
  names->addLayout(nameRow);
  QString sub;
  if (!m.modelFamily.isEmpty())
    sub += QStringLiteral("<b style='color:#5E35B1'>%1</b>  ").arg(m.modelFamily.toHtmlEscaped());
  sub += QStringLiteral("<span style='color:grey'>%1</span>").arg(m.specialization.toHtmlEscaped());
  names->addWidget(wrapped(sub, page));
  header->addLayout(names, 1);
  v->addLayout(header);
  // Quick stats, with the device score first.
  auto* stats = new QFrame(page);
  stats->setObjectName(QStringLiteral("quickStats"));
  stats->setStyleSheet(QStringLiteral("#quickStats{border:1px solid palette(mid);border-radius:12px;}"));
  auto* sv = new QVBoxLayout(stats);
  // One reading of the device serves both the score and the speed, so the two figures describe the
  // same machine state.
  const ModelDevice device = currentModelDevice();
  const int score = ModelScoring::getDeviceScore(m, device);
  const double tps = ModelScoring::estimateTokensPerSecond(m, device);
  // Each band includes its lower bound: 85 is dark green, 84 light green, 55 blue, 54 orange, and
  // anything below 40 red.
  const QString color = score >= 85   ? QStringLiteral("#1B5E20")
                        : score >= 70 ? QStringLiteral("#7CB342")
                        : score >= 55 ? QStringLiteral("#1E88E5")
                        : score >= 40 ? QStringLiteral("#FB8C00")
                                      : QStringLiteral("#E53935");
  // The colour fills both %1 places at once. The last two texts go in through a single arg() call,
  // so a percent sequence in the first is not mistaken for the place of the second.
  auto* scoreRow =
      wrapped(QStringLiteral("<span style='font-size:20pt;font-weight:700;color:%1'>⚡ %2</span>&nbsp;&nbsp;"
                             "<b style='color:%1'>%3</b><br>%4")
                  .arg(color)
                  .arg(score)
                  .arg(L().modelLibScoreForDevice(ScreenLocalModels::scoreLabel(score)).toHtmlEscaped(),
                       L().modelLibTokensPerSecond(std::llround(tps)).toHtmlEscaped()),
              stats);
  scoreRow->setObjectName(QStringLiteral("deviceScoreRow"));
  sv->addWidget(scoreRow);
  auto* row = new QHBoxLayout();
  // Adds one centred column, value above label. Equal stretch shares the width evenly, however
  // many of the optional columns below are present.
  auto stat = [&](const QString&, const QString& value, const QString& label) {
    auto* l = new QLabel(QStringLiteral("<b>%1</b><br><span style='color:grey'>%2</span>").arg(value, label), stats);
    l->setAlignment(Qt::AlignCenter);
    row->addWidget(l, 1);
  };
  stat(QStringLiteral("s"), m.sizeFormatted(), L().modelLibStatSize());
  // A model with no recorded context length shows a word here instead of a number.
  stat(QStringLiteral("c"), m.contextLength ? formatContextLength(*m.contextLength) : L().modelLibStatStandard(),
       L().modelLibStatContext());
  stat(m.isMultimodal ? QStringLiteral("i") : QStringLiteral("t"),
       m.isMultimodal ? L().modelLibStatMultimodal() : L().modelLibStatText(), L().modelLibStatType());
  if (m.isReasoningModel) stat(QStringLiteral("r"), L().modelLibStatReasoning(), L().modelLibStatMode());
  if (m.supportsMtp) stat(QStringLiteral("⚡"), QStringLiteral("MTP"), L().modelLibStatDecoding());
  if (!m.parameterCount.isEmpty()) stat(QStringLiteral("p"), m.parameterCount, L().modelLibStatParams());
  sv->addLayout(row);
  v->addWidget(stats);
  if (!m.capabilities.isEmpty())
    v->addWidget(
        section(L().modelLibCapabilities(), QStringLiteral("#5E35B1"), QStringLiteral("✦"), m.capabilities, page));
  if (!m.strengths.isEmpty())
    v->addWidget(section(L().modelLibStrengths(), QStringLiteral("#43A047"), QStringLiteral("✔"), m.strengths, page));
  if (!m.weaknesses.isEmpty())
    v->addWidget(
        section(L().modelLibLimitations(), QStringLiteral("#FB8C00"), QStringLiteral("⚠"), m.weaknesses, page));
  if (!m.bestFor.isEmpty()) {
    v->addWidget(wrapped(
        QStringLiteral("<b>☀ %1</b><br>").arg(L().modelLibBestFor().toHtmlEscaped()) + m.bestFor.toHtmlEscaped(), page,
        QStringLiteral(
            "QLabel{border:1px solid #FFB300;border-radius:10px;padding:8px;background:#FFF8E1;color:#4E342E;}")));
  }
  if (!m.supportedTasks.isEmpty()) {
    v->addWidget(wrapped(QStringLiteral("<b>☰ %1</b>").arg(L().modelLibSupportedTasks().toHtmlEscaped()), page));
    v->addWidget(wrapped(m.supportedTasks.join(QStringLiteral("  ·  ")), page, QStringLiteral("color:palette(dark);")));
  }
  // Technical details, collapsed.
  auto* toggle = new QToolButton(page);
  toggle->setText(L().modelLibTechnicalDetails());
  toggle->setAutoRaise(true);
  toggle->setCheckable(true);
  // Gathers one line per fact. Context length and file path are optional, so each is tested before
  // it is read, and the path also requires the model to be downloaded.
  QStringList rows = {L().modelLibDetailQuantization(m.quantization)};
  if (m.supportsMtp) rows << L().modelLibDetailMtp();
  rows << L().modelLibDetailLicense(m.license);
  rows << L().modelLibDetailAttribution(m.requiresAttribution ? QStringLiteral("yes") : QStringLiteral("no"));
  if (m.contextLength) rows << L().modelLibDetailContext(*m.contextLength);
  if (m.isDownloaded && m.filePath) rows << L().modelLibDetailPath(*m.filePath);
  auto* details = wrapped(rows.join(QLatin1Char('\n')), page, QStringLiteral("color:palette(dark);"));
  details->setObjectName(QStringLiteral("technicalDetails"));
  // Starts hidden to match the unchecked toggle; from then on the toggle's checked state is passed
  // straight to setVisible().
  details->setVisible(false);
  QObject::connect(toggle, &QToolButton::toggled, details, &QWidget::setVisible);
  v->addWidget(toggle, 0, Qt::AlignLeft);
  v->addWidget(details);
  // Takes up spare height, so a short page stays at the top instead of spreading out.
  v->addStretch();
  return page;
}

// Opens the sheet and returns at once, without waiting for it to be closed. The dialog therefore
// lives on the heap and deletes itself on closing, taking the scroll area and page with it.
void ModelDetailsSheet::show(QWidget* parent, const LocalModel& model) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(model.name);
  auto* v = new QVBoxLayout(dialog);
  auto* scroll = new QScrollArea(dialog);
  // Lets the page follow the width of the scroll area, which the word-wrapped labels need in order
  // to break their lines.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(build(model, scroll));
  v->addWidget(scroll);
  auto* close = new QPushButton(L().modelLibClose(), dialog);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  v->addWidget(close);
  const QSize window = parent && parent->window() ? parent->window()->size() : QSize(900, 800);
  dialog->resize(qMin(640, window.width()), int(window.height() * 0.75));
  alignLabelsToStart(dialog);
  dialog->open();
}

}  // namespace corvelle::app
