/*
 * Shows what the machine offers for running language models locally: a tier banner, then six cards
 * for CPU, memory, GPU, device, AI readiness and inference back ends. The page starts without a
 * body. A zero-delay timer runs the detection and hands the result to finishLoading, which stores
 * it and has buildBody create the widgets. From then on placeCards arranges the same six cards in
 * one or two columns, driven by resize events of the body that eventFilter catches. Copying, from
 * the title bar button or a context menu, works from the stored result, so it does nothing until
 * detection has finished.
 */
#include "local_inference/ui/screen_device_hardware.h"

#include "l10n/localization.h"
#include "local_inference/local_inference.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/copied_bubble.h"
#include "widgets/settings_page.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// Fetched anew on each call instead of being kept, so a text is taken from whichever localization
// is current when its widget is built.
const AppLocalizations& pageTexts() { return AppLocalizations::current(); }

// Kept as hex strings because they go straight into style sheets as well as through QColor in
// pageTint. Green marks a good state, amber a middling one and red a failing one. Blue is for
// neutral facts, and grey for something inactive or CPU-only.
const QString kPageGreen = QStringLiteral("#2E9D4F");
const QString kPageAmber = QStringLiteral("#E69500");
const QString kPageRed = QStringLiteral("#D32F2F");
const QString kPageBlue = QStringLiteral("#1E88E5");
const QString kPageGrey = QStringLiteral("#808080");

// Turns a hex colour into a style sheet rgba() term with alpha as a fraction from 0 to 1. For
// example "#2E9D4F" with 0.12 gives "rgba(46,157,79,0.12)".
QString pageTint(const QString& color, double alpha) {
  const QColor c(color);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// The far end of a row whatever script its text is in: a value in Latin letters would
// otherwise sit by its label in a right-to-left layout.
Qt::Alignment endOfLine(const QWidget* w) {
  // AlignAbsolute stops Qt from mirroring the flag a second time. Without it, AlignLeft in a
  // right-to-left widget would be flipped back to the right, next to the label.
  return (w->isRightToLeft() ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignAbsolute | Qt::AlignVCenter;
}

// A sentence that starts with a name in Latin letters still reads right to left in a
// right-to-left language.
QString pageReadingOrder(const QString& text) { return QGuiApplication::isRightToLeft() ? QChar(0x200F) + text : text; }

// One decimal with a dot whatever the locale, as QString::number uses the C locale: 15.96 becomes
// "16.0".
QString pageDecimal(double value) { return QString::number(value, 'f', 1); }

// A small pill drawn from one colour: full strength for the text, 12% for the fill and 50% for the
// border. Plain text format matters because some badges show strings reported by the engine or the
// detection, and a "<" in them must not be read as markup.
QLabel* pageBadge(const QString& name, const QString& text, const QString& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border:1px solid %3;border-radius:8px;"
                                  "padding:1px 7px;font-size:11px;font-weight:600;}")
                       .arg(color, pageTint(color, 0.12), pageTint(color, 0.5)));
  return l;
}

// The scale multiplies the point size of the label's own font, so headings follow the application
// font. At 1.0 the size is left untouched and only the weight changes.
QLabel* pageBold(const QString& text, QWidget* parent, double scale = 1.0) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setBold(true);
  if (scale != 1.0) f.setPointSizeF(f.pointSizeF() * scale);
  l->setFont(f);
  return l;
}

// The parts of a card that buildBody still needs: the frame goes into the grid, rows are added to
// the column, and badges to the head. These are plain pointers, as the widgets belong to their Qt
// parents.
struct PageCard {
  QFrame* frame;
  QVBoxLayout* column;
  QHBoxLayout* head;
};

// Builds an empty card with its title. The name serves as both object name and style sheet
// selector, so it has to be a valid identifier without spaces.
PageCard makePageCard(const QString& name, const QString& title, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  // The "#name" selector limits the border and background to this frame. QLabel derives from
  // QFrame, so a bare "QFrame" rule would also draw a box around each label inside the card.
  frame->setStyleSheet(
      QStringLiteral("QFrame#%1{border:1px solid palette(mid);border-radius:12px;background:palette(base);}")
          .arg(name));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* heading = pageBold(title, frame, 1.15);
  heading->setObjectName(QStringLiteral("cardTitle"));
  head->addWidget(heading);
  // The stretch follows the title, so a badge added to the head later lands at the far end of the
  // line.
  head->addStretch(1);
  column->addLayout(head);
  return {frame, column, head};
}

}  // namespace

// Any size other than "large" or "medium" is shown as small, so an unfamiliar value gives the most
// cautious answer.
QString deviceModelSizeText(const QString& size) {
  if (size == QLatin1String("large")) return pageTexts().deviceSizeLarge();
  if (size == QLatin1String("medium")) return pageTexts().deviceSizeMedium();
  return pageTexts().deviceSizeSmall();
}

// The switch has no default, which lets the compiler warn when a new status is left out. unknown,
// and any value outside the enum, falls through to the "unavailable" text.
QString thermalStatusLabel(ThermalStatus status) {
  switch (status) {
    case ThermalStatus::none:
      return pageTexts().deviceThermalNormal();
    case ThermalStatus::light:
      return pageTexts().deviceThermalSlightlyWarm();
    case ThermalStatus::moderate:
      return pageTexts().deviceThermalWarm();
    case ThermalStatus::severe:
      return pageTexts().deviceThermalHot();
    case ThermalStatus::critical:
      return pageTexts().deviceThermalVeryHot();
    case ThermalStatus::emergency:
      return pageTexts().deviceThermalOverheating();
    case ThermalStatus::unknown:
      break;
  }
  return pageTexts().deviceThermalUnavailable();
}

// Takes a bounded copy of the engine's record: at most kMaxBackendEntries entries of 200
// characters each, and a load directory of 1000. Both the back ends card and the copied report go
// through here, so they show the same shortened values. loadDir stays unset when the engine has
// none.
EngineBackendsReport ScreenDeviceHardware::engineBackends() {
  const EngineBackendInfo& info = LocalInference::backendInfo();
  EngineBackendsReport report;
  for (const QString& entry : info.registeredBackends.mid(0, kMaxBackendEntries)) report.entries << entry.left(200);
  if (info.backendLoadDir) report.loadDir = info.backendLoadDir->left(1000);
  return report;
}

// An empty detect function is allowed and means that the shared DeviceCapabilityDetector is used.
// Passing one in replaces the detection for this page.
ScreenDeviceHardware::ScreenDeviceHardware(Detect detect, QWidget* parent)
    : QWidget(parent), _detect(std::move(detect)) {
  setObjectName(QStringLiteral("screenDeviceHardware"));
  _frame = std::make_unique<SettingsPageFrame>(this, pageTexts().deviceHardwareTitle());
  _copy = new QToolButton(this);
  _copy->setObjectName(QStringLiteral("deviceCopyInfo"));
  _copy->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  _copy->setToolTip(pageTexts().deviceCopyInfo());
  _copy->setAccessibleName(pageTexts().deviceCopyInfo());
  _copy->setAutoRaise(true);
  _copy->setFocusPolicy(Qt::StrongFocus);
  // Hidden until finishLoading shows it, since there is nothing to copy before then.
  _copy->setVisible(false);
  connect(_copy, &QToolButton::clicked, this, &ScreenDeviceHardware::copyDeviceInfo);
  _frame->titleBar()->addWidget(_copy);
  // This menu covers the parts of the page outside the info rows. The empty value makes
  // showRowMenu offer the full report only.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](QPoint pos) { showRowMenu(this, QString(), mapToGlobal(pos)); });

  // The first frame shows the spinner; the detection runs right after it.
  QPointer<ScreenDeviceHardware> self(this);
  // The detection runs on the GUI thread, so starting it in the constructor would delay the first
  // paint. The timer fires once control is back in the event loop. The pointer is checked again
  // after the detection because the page may have been destroyed while it ran.
  QTimer::singleShot(0, this, [self]() {
    if (!self) return;
    const DeviceCapabilities found = self->_detect ? self->_detect() : DeviceCapabilityDetector::instance().detect();
    if (self) self->finishLoading(found);
  });
}

ScreenDeviceHardware::~ScreenDeviceHardware() = default;

// The first result wins and a later call is ignored, so the body is built once. _capabilities has
// to be set before buildBody, which dereferences it without a check.
void ScreenDeviceHardware::finishLoading(const DeviceCapabilities& capabilities) {
  if (_capabilities) return;
  _capabilities = capabilities;
  buildBody();
  _copy->setVisible(true);
}

// Returns an empty string while the detection is pending. The back ends are read again at each
// call, so the report can be newer than the card if the engine has warmed up since the page was
// built.
QString ScreenDeviceHardware::copyableText() const {
  if (!_capabilities) return QString();
  return deviceReportText(*_capabilities, engineBackends());
}

void ScreenDeviceHardware::copyDeviceInfo() {
  if (!_capabilities) return;
  QApplication::clipboard()->setText(copyableText());
  showCopiedBubble(_copy, pageTexts().deviceInfoCopied(), 4000);
}

// Blocks in exec until the menu closes, which is why the menu can live on the stack. A non-empty
// value adds a "copy value" entry above the one for the full report. The bubble for a value
// appears at the click position, the one for the report at the title bar button.
void ScreenDeviceHardware::showRowMenu(QWidget* row, const QString& value, QPoint globalPos) {
  if (!_capabilities) return;
  QMenu menu(row);
  menu.setObjectName(QStringLiteral("deviceRowMenu"));
  if (!value.isEmpty()) {
    menu.addAction(pageTexts().deviceCopyValue(), row, [row, value, globalPos]() {
      QApplication::clipboard()->setText(value);
      showCopiedBubbleAt(row, globalPos, pageTexts().deviceValueCopied());
    });
  }
  menu.addAction(pageTexts().deviceCopyInfo(), this, [this]() { copyDeviceInfo(); });
  menu.exec(globalPos);
}

// Compares the width left for the cards, without the body's margins, with kWideLayoutWidth. With
// margins of 16 on each side, a body 1000 wide leaves 968. The event is still passed on, so the
// body handles its own resize as usual.
bool ScreenDeviceHardware::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _body && event->type() == QEvent::Resize) {
    const QMargins m = _body->layout()->contentsMargins();
    placeCards(static_cast<QResizeEvent*>(event)->size().width() - m.left() - m.right() >= kWideLayoutWidth);
  }
  return QWidget::eventFilter(watched, event);
}

// Returns early when the mode is unchanged and the cards are already placed, which spares a new
// layout on each resize step. The count test is there for the first call: _wide may already equal
// the wanted mode while the grid is still empty.
void ScreenDeviceHardware::placeCards(bool wide) {
  if (!_cards || (wide == _wide && _cards->count() == _cardOrder.size())) return;
  _wide = wide;
  // removeWidget only takes a card out of the grid. It neither deletes nor reparents it, so the
  // same widgets can be added again at new positions, and on the first call it has no effect.
  for (QWidget* card : _cardOrder) _cards->removeWidget(card);
  if (wide) {
    // CPU and Memory side by side, the GPU across, Device and AI Readiness side by side, the
    // back ends across.
    _cards->addWidget(_cardOrder[0], 0, 0);
    _cards->addWidget(_cardOrder[1], 0, 1);
    // The last two arguments are row and column span, so the GPU card takes both columns. The
    // fixed indexes 0 to 5 rely on the order in which buildBody appends the cards; a card added or
    // moved there needs a matching change here.
    _cards->addWidget(_cardOrder[2], 1, 0, 1, 2);
    _cards->addWidget(_cardOrder[3], 2, 0);
    _cards->addWidget(_cardOrder[4], 2, 1);
    _cards->addWidget(_cardOrder[5], 3, 0, 1, 2);
  } else {
    // Each card spans both columns here too. In column 0 alone it would get only part of the
    // width, as column 1 has the same stretch and would claim its share even when empty.
    for (int i = 0; i < _cardOrder.size(); ++i) _cards->addWidget(_cardOrder[i], i, 0, 1, 2);
  }
}

// Needs _capabilities to be set and is meant to run once: each block appends its card to
// _cardOrder, and a second run would append them again.
void ScreenDeviceHardware::buildBody() {
  const DeviceCapabilities& c = *_capabilities;
  _body = _frame->showBody(1000);
  // The cast is unchecked and relies on showBody giving the body a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(_body->layout());
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);

  // Info rows: a grey label, a bold value that may wrap; right-click or the menu key copies.
  auto infoRow = [this](QWidget* parent, const QString& name, const QString& label, const QString& value,
                        const QString& valueColor = QString()) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    // Tab focus lets keyboard users reach a row and open its menu with the menu key. The
    // accessible name joins label and value, so a screen reader announces the row as one item.
    row->setFocusPolicy(Qt::TabFocus);
    row->setAccessibleName(label + QStringLiteral(": ") + value);
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this,
            [this, row, value](QPoint pos) { showRowMenu(row, value, row->mapToGlobal(pos)); });
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(12);
    auto* caption = new QLabel(label, row);
    caption->setObjectName(QStringLiteral("rowLabel"));
    caption->setForegroundRole(QPalette::PlaceholderText);
    // Top alignment keeps the caption level with the first line when the value wraps over several.
    line->addWidget(caption, 0, Qt::AlignTop);
    auto* shown = pageBold(value, row);
    shown->setObjectName(QStringLiteral("rowValue"));
    shown->setWordWrap(true);
    shown->setAlignment(endOfLine(row));
    if (!valueColor.isEmpty()) shown->setStyleSheet(QStringLiteral("color:%1;").arg(valueColor));
    // The value takes all the remaining width, which gives it room to wrap and lets endOfLine push
    // it to the far edge. The label is returned beside the row so that a caller can change its
    // text later.
    line->addWidget(shown, 1);
    return std::pair{row, shown};
  };

  // The tier banner.
  {
    // The high-end flag is tested first, so it wins if both flags are set, and a device with
    // neither flag is low tier. decltype(tier) names the otherwise unnamed struct, which works
    // because a variable is in scope within its own initializer.
    const struct {
      QString color, glyph, title, line;
    } tier = c.isHighEndDevice    ? decltype(tier){kPageGreen, QStringLiteral("★"), pageTexts().deviceTierHighTitle(),
                                                   pageTexts().deviceTierHighLine()}
             : c.isMidRangeDevice ? decltype(tier){kPageAmber, QStringLiteral("◐"), pageTexts().deviceTierMidTitle(),
                                                   pageTexts().deviceTierMidLine()}
                                  : decltype(tier){kPageRed, QStringLiteral("▽"), pageTexts().deviceTierLowTitle(),
                                                   pageTexts().deviceTierLowLine()};
    auto* banner = new QFrame(_body);
    banner->setObjectName(QStringLiteral("deviceTierBanner"));
    banner->setStyleSheet(
        QStringLiteral("QFrame#deviceTierBanner{background:%1;border:1px solid %2;border-radius:12px;}")
            .arg(pageTint(tier.color, 0.15), pageTint(tier.color, 0.4)));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(tier.glyph, banner);
    icon->setStyleSheet(QStringLiteral("color:%1;").arg(tier.color));
    QFont big = icon->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    icon->setFont(big);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = pageBold(tier.title, banner, 1.2);
    title->setObjectName(QStringLiteral("deviceTierTitle"));
    title->setStyleSheet(QStringLiteral("color:%1;").arg(tier.color));
    texts->addWidget(title);
    auto* line = new QLabel(tier.line, banner);
    line->setObjectName(QStringLiteral("deviceTierLine"));
    line->setWordWrap(true);
    texts->addWidget(line);
    row->addLayout(texts, 1);
    column->addWidget(banner);
  }

  auto* cardsBox = new QWidget(_body);
  cardsBox->setObjectName(QStringLiteral("deviceCards"));
  _cards = new QGridLayout(cardsBox);
  _cards->setContentsMargins(0, 0, 0, 0);
  _cards->setSpacing(16);
  // Equal stretch keeps the two columns the same width whatever the cards contain.
  _cards->setColumnStretch(0, 1);
  _cards->setColumnStretch(1, 1);
  column->addWidget(cardsBox);
  // Takes up the spare height below the cards, so they stay at the top of a tall window.
  column->addStretch(1);

  // CPU.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardCpu"), pageTexts().deviceCardCpu(), cardsBox);
    const bool canRun = c.canRunLocalLLM();
    card.head->addWidget(pageBadge(QStringLiteral("deviceCpuBadge"),
                                   canRun ? pageTexts().deviceCompatible() : pageTexts().deviceInsufficient(),
                                   canRun ? kPageGreen : kPageRed, card.frame));
    card.column->addWidget(
        infoRow(card.frame, QStringLiteral("rowChipset"), pageTexts().deviceChipset(), c.deviceModel).first);
    // With at least one performance core known, the text gives the total, the performance cores
    // and the remainder: 8 cores with 4 of them performance gives 8, 4 and 4. Otherwise only the
    // total is shown.
    const QString cores =
        c.performanceCores >= 1
            ? pageTexts().deviceCoresSplit(QString::number(c.cpuCores), QString::number(c.performanceCores),
                                           QString::number(c.cpuCores - c.performanceCores))
            : QString::number(c.cpuCores);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowCores"), pageTexts().deviceCores(), cores).first);
    if (!c.architecture.isEmpty()) {
      // Built by hand because infoRow holds a single text value, while this row shows a set of
      // chips.
      auto* row = new QWidget(card.frame);
      row->setObjectName(QStringLiteral("rowArchitecture"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 2, 0, 2);
      auto* caption = new QLabel(pageTexts().deviceArchitecture(), row);
      caption->setForegroundRole(QPalette::PlaceholderText);
      line->addWidget(caption);
      line->addStretch(1);
      // Splits at each " (" and drops the closing bracket, so "arm64 (NEON)" becomes the chips
      // "arm64" and "NEON". The piece is taken by value because chop changes it.
      for (QString piece : c.architecture.split(QStringLiteral(" ("))) {
        if (piece.endsWith(QLatin1Char(')'))) piece.chop(1);
        line->addWidget(pageBadge(QStringLiteral("architectureChip"), piece, kPageBlue, row));
      }
      card.column->addWidget(row);
    }
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowThreads"), pageTexts().deviceRecommendedThreads(),
                                   QString::number(c.getRecommendedThreads()))
                               .first);
    // When the grid makes this card as tall as its neighbour, the stretch keeps the rows together
    // at the top.
    card.column->addStretch(1);
    _cardOrder << card.frame;
  }

  // Memory.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardMemory"), pageTexts().deviceCardMemory(), cardsBox);
    if (c.isUnifiedMemory)
      card.head->addWidget(
          pageBadge(QStringLiteral("deviceUnifiedBadge"), pageTexts().deviceUnifiedMemory(), kPageBlue, card.frame));
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowTotalRam"), pageTexts().deviceTotalRam(),
                                   pageTexts().deviceGigabytes(pageDecimal(double(c.totalMemoryMB) / 1000.0)))
                               .first);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowAvailable"), pageTexts().deviceAvailableEst(),
                                   pageTexts().deviceGigabytes(pageDecimal(double(c.availableMemoryMB) / 1000.0)))
                               .first);
    // A total below 1 counts as nothing used, which avoids a division by zero. With 16000 MB in
    // total and 5000 available, the share is 11000 / 16000 = 0.6875: an amber bar at 688 of 1000
    // and a text of 69 percent.
    const double used =
        c.totalMemoryMB < 1 ? 0.0 : double(c.totalMemoryMB - c.availableMemoryMB) / double(c.totalMemoryMB);
    // The limits are exclusive: exactly 0.8 is still amber, and exactly 0.6 still green.
    const QString color = used > 0.8 ? kPageRed : used > 0.6 ? kPageAmber : kPageGreen;
    auto* bar = new QProgressBar(card.frame);
    bar->setObjectName(QStringLiteral("deviceMemoryBar"));
    bar->setRange(0, 1000);
    // The range of 1000 gives finer steps than whole percents. The clamp matters because
    // QProgressBar ignores a value outside its range and would keep its previous one.
    bar->setValue(int(std::lround(std::clamp(used, 0.0, 1.0) * 1000)));
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    bar->setStyleSheet(QStringLiteral("QProgressBar{border:none;border-radius:4px;background:%1;}"
                                      "QProgressBar::chunk{border-radius:4px;background:%2;}")
                           .arg(pageTint(kPageGrey, 0.25), color));
    // Keeps the exact share, before clamping and rounding, readable from the widget.
    bar->setProperty("share", used);
    card.column->addWidget(bar);
    auto* percent = new QLabel(pageTexts().deviceMemoryUsed(QString::number(std::lround(used * 100))), card.frame);
    percent->setObjectName(QStringLiteral("deviceMemoryUsed"));
    percent->setForegroundRole(QPalette::PlaceholderText);
    percent->setAlignment(endOfLine(card.frame));
    card.column->addWidget(percent);
    card.column->addStretch(1);
    _cardOrder << card.frame;
  }

  // GPU.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardGpu"), pageTexts().deviceCardGpu(), cardsBox);
    const bool cpuOnly = c.gpuAcceleration == QLatin1String("CPU");
    auto* panel = new QFrame(card.frame);
    panel->setObjectName(QStringLiteral("deviceGpuPanel"));
    panel->setStyleSheet(QStringLiteral("QFrame#deviceGpuPanel{background:palette(window);border-radius:8px;}"));
    auto* panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(12, 10, 12, 10);
    auto* nameRow = new QHBoxLayout();
    auto* name = pageBold(c.gpuName, panel);
    name->setObjectName(QStringLiteral("deviceGpuName"));
    name->setWordWrap(true);
    nameRow->addWidget(name, 1);
    nameRow->addWidget(pageBadge(QStringLiteral("deviceAccelerationBadge"), c.gpuAcceleration,
                                 cpuOnly ? kPageGrey : kPageBlue, panel));
    panelColumn->addLayout(nameRow);
    // Stays empty for acceleration names other than these three, "CPU" included, and then no note
    // label is created.
    QString note;
    if (c.gpuAcceleration == QLatin1String("Vulkan") || c.gpuAcceleration == QLatin1String("Metal"))
      note = pageTexts().deviceNoteAllFormats(c.gpuAcceleration);
    else if (c.gpuAcceleration == QLatin1String("OpenCL"))
      note = pageTexts().deviceNoteQ4Only(c.gpuAcceleration);
    if (!note.isEmpty()) {
      auto* noteLabel = new QLabel(pageReadingOrder(note), panel);
      noteLabel->setObjectName(QStringLiteral("deviceGpuNote"));
      noteLabel->setForegroundRole(QPalette::PlaceholderText);
      noteLabel->setWordWrap(true);
      panelColumn->addWidget(noteLabel);
    }
    card.column->addWidget(panel);
    // A count of 0 leaves the row out instead of showing a zero.
    if (c.gpuCores > 0)
      card.column->addWidget(
          infoRow(card.frame, QStringLiteral("rowGpuCores"), pageTexts().deviceGpuCores(), QString::number(c.gpuCores))
              .first);
    // Dedicated memory comes first: 8192 MB is shown as 8.0. Without it, a unified-memory machine
    // shows its total RAM as shared, and any other machine gets no row.
    if (c.vramMB > 0)
      card.column->addWidget(infoRow(card.frame, QStringLiteral("rowVram"), pageTexts().deviceVram(),
                                     pageTexts().deviceGigabytes(pageDecimal(double(c.vramMB) / 1024.0)))
                                 .first);
    else if (c.isUnifiedMemory)
      card.column->addWidget(infoRow(card.frame, QStringLiteral("rowVram"), pageTexts().deviceVram(),
                                     pageTexts().deviceVramShared(pageDecimal(double(c.totalMemoryMB) / 1024.0)))
                                 .first);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowGpuLayers"), pageTexts().deviceRecommendedGpuLayers(),
                                   QString::number(c.getGpuLayersForModel()))
                               .first);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowAcceleration"), pageTexts().deviceAcceleration(),
                                   c.gpuAcceleration, cpuOnly ? kPageGrey : kPageBlue)
                               .first);
    auto [thermalRow, thermal] = infoRow(card.frame, QStringLiteral("rowThermal"), pageTexts().deviceThermalStatus(),
                                         thermalStatusLabel(ThermalMonitor::instance().current()));
    _thermal = thermal;
    // The label is the context object of the connection, so Qt drops the connection when the label
    // is destroyed and the lambda cannot touch a dead widget. The monitor is a shared instance,
    // reached through instance(), and may outlive the page.
    connect(&ThermalMonitor::instance(), &ThermalMonitor::statusChanged, _thermal,
            [label = _thermal](ThermalStatus status) { label->setText(thermalStatusLabel(status)); });
    card.column->addWidget(thermalRow);
    _cardOrder << card.frame;
  }

  // Device.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardDevice"), pageTexts().deviceCardDevice(), cardsBox);
    card.column->addWidget(
        infoRow(card.frame, QStringLiteral("rowModel"), pageTexts().deviceModel(), c.deviceModel).first);
    if (!c.osVersion.isEmpty())
      card.column->addWidget(infoRow(card.frame, QStringLiteral("rowOs"), pageTexts().deviceOs(), c.osVersion).first);
    // Free storage of 0 leaves the row out, just as an empty OS version does above.
    if (c.storageFreeMB > 0)
      card.column->addWidget(infoRow(card.frame, QStringLiteral("rowStorage"), pageTexts().deviceStorageFree(),
                                     pageTexts().deviceGigabytes(pageDecimal(double(c.storageFreeMB) / 1000.0)))
                                 .first);
    card.column->addStretch(1);
    _cardOrder << card.frame;
  }

  // AI Readiness.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardAi"),
                                 QStringLiteral("🧠 ") + pageTexts().deviceCardAiReadiness(), cardsBox);
    // The same test as for the CPU card's badge, so the two cards agree.
    const bool canRun = c.canRunLocalLLM();
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowLlmSupport"), pageTexts().deviceLocalLlmSupport(),
                                   canRun ? QStringLiteral("✔ ") + pageTexts().deviceSupported()
                                          : QStringLiteral("✖ ") + pageTexts().deviceNotSupported(),
                                   canRun ? kPageGreen : kPageRed)
                               .first);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowMaxModel"), pageTexts().deviceMaxModelSize(),
                                   deviceModelSizeText(c.recommendedModelSize()))
                               .first);
    card.column->addWidget(infoRow(card.frame, QStringLiteral("rowContext"), pageTexts().deviceRecommendedContext(),
                                   pageTexts().deviceTokens(QString::number(c.getRecommendedContextSize())))
                               .first);
    card.column->addStretch(1);
    _cardOrder << card.frame;
  }

  // Inference back ends, as the engine reported them at its last warm-up.
  {
    PageCard card = makePageCard(QStringLiteral("deviceCardBackends"), pageTexts().deviceCardBackends(), cardsBox);
    // Entries and directory come from the shortened copy; the performance summary and capture time
    // are read from the engine's own record, and the summary is cut to 500 characters where it is
    // shown.
    const EngineBackendsReport backends = engineBackends();
    const EngineBackendInfo& info = LocalInference::backendInfo();
    // There are three outcomes. Without a report yet, the card has a grey badge and a hint; with a
    // report that lists nothing, a red badge and a note; otherwise a green badge with the count,
    // and one chip per entry.
    if (!backends.known()) {
      card.head->addWidget(pageBadge(QStringLiteral("deviceBackendsBadge"), pageTexts().deviceBackendsNotLoaded(),
                                     kPageGrey, card.frame));
      auto* hint = new QLabel(pageTexts().deviceBackendsHint(), card.frame);
      hint->setObjectName(QStringLiteral("deviceBackendsHint"));
      hint->setForegroundRole(QPalette::PlaceholderText);
      hint->setWordWrap(true);
      card.column->addWidget(hint);
    } else {
      if (backends.entries.isEmpty()) {
        card.head->addWidget(
            pageBadge(QStringLiteral("deviceBackendsBadge"), pageTexts().deviceBackendsNone(), kPageRed, card.frame));
        auto* note = new QLabel(pageTexts().deviceBackendsMissingNote(), card.frame);
        note->setObjectName(QStringLiteral("deviceBackendsMissing"));
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border:1px solid %1;border-radius:8px;"
                                           "padding:8px;}")
                                .arg(kPageRed, pageTint(kPageRed, 0.08)));
        card.column->addWidget(note);
      } else {
        // Entries starting with "CPU variant" get a chip but are not counted as active. A list of
        // "Vulkan", "CPU" and "CPU variant x" shows three chips and a count of 2.
        const auto active = std::count_if(backends.entries.begin(), backends.entries.end(),
                                          [](const QString& e) { return !e.startsWith(QLatin1String("CPU variant")); });
        card.head->addWidget(pageBadge(QStringLiteral("deviceBackendsBadge"),
                                       pageTexts().deviceBackendsActive(QString::number(active)), kPageGreen,
                                       card.frame));
        auto* chips = new QWidget(card.frame);
        chips->setObjectName(QStringLiteral("deviceBackendChips"));
        auto* flow = new ChipFlowLayout(chips, 6);
        for (const QString& entry : backends.entries)
          flow->addWidget(pageBadge(QStringLiteral("backendChip"), entry, kPageBlue, chips));
        card.column->addWidget(chips);
      }
      // These last rows appear for an empty back end list as well, and each is left out when its
      // value is unset, empty or invalid.
      if (info.perfSummary && !info.perfSummary->isEmpty())
        card.column->addWidget(infoRow(card.frame, QStringLiteral("rowPerfParams"), pageTexts().devicePerfParams(),
                                       info.perfSummary->left(500))
                                   .first);
      if (backends.loadDir && !backends.loadDir->isEmpty())
        card.column->addWidget(
            infoRow(card.frame, QStringLiteral("rowLoadDir"), pageTexts().deviceLoadDir(), *backends.loadDir).first);
      if (info.backendCapturedAt && info.backendCapturedAt->isValid())
        card.column->addWidget(
            infoRow(card.frame, QStringLiteral("rowCaptured"), pageTexts().deviceCaptured(),
                    info.backendCapturedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                .first);
    }
    _cardOrder << card.frame;
  }

  // Installed only after all six cards exist, because a resize handled earlier could make
  // placeCards index past the end of _cardOrder. Resizes before this point go unseen, so the first
  // placement is made by hand from the current width.
  _body->installEventFilter(this);
  const QMargins m = column->contentsMargins();
  placeCards(_body->width() - m.left() - m.right() >= kWideLayoutWidth);
}

}  // namespace corvelle::app
