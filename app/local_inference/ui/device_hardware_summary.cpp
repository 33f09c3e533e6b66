/*
 * Builds a collapsible card from one copy of the device's capabilities. Two static functions turn
 * the capabilities into text, one for the header's subtitle and one for the tile values, and the
 * constructor lays the results out once; nothing is computed again later. The checked state of the
 * header button is the only record of whether the card is open: a click and setExpanded both
 * change it, and the toggled handler then shows or hides the details and renews the arrow and the
 * button's descriptions.
 */
#include "local_inference/ui/device_hardware_summary.h"

#include "l10n/localization.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "platform/detach.h"
#include "widgets/navigator.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

const AppLocalizations& cardTexts() { return AppLocalizations::current(); }

// A text that starts with a name in Latin letters still reads right to left in a
// right-to-left language.
QString cardReadingOrder(const QString& text) { return QGuiApplication::isRightToLeft() ? QChar(0x200F) + text : text; }

// QString::number ignores the locale, so the decimal mark is a point in every language.
QString cardDecimal(double value) { return QString::number(value, 'f', 1); }

// The high-end flag is tested first and wins if both are set; a device with neither flag gets the
// low word.
QString cardTierWord(const DeviceCapabilities& c) {
  if (c.isHighEndDevice) return cardTexts().deviceTierWordHigh();
  if (c.isMidRangeDevice) return cardTexts().deviceTierWordMid();
  return cardTexts().deviceTierWordLow();
}

// A tile: a glyph, a small grey label and a bold value of at most two lines.
QWidget* summaryTile(const QString& name, const QString& glyph, const QString& label, const QString& value,
                     const QString& glyphColor, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(name);
  // The selector names this frame alone. A plain QFrame rule would also draw a border around the
  // labels inside, since QLabel is a QFrame too.
  box->setStyleSheet(
      QStringLiteral("QFrame#%1{border:1px solid palette(midlight);border-radius:8px;background:palette(window);}")
          .arg(name));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  auto* icon = new QLabel(glyph, box);
  icon->setObjectName(QStringLiteral("tileIcon"));
  // An empty colour leaves the glyph in the palette's text colour.
  if (!glyphColor.isEmpty()) icon->setStyleSheet(QStringLiteral("color:%1;").arg(glyphColor));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  auto* caption = new QLabel(label, box);
  caption->setObjectName(QStringLiteral("tileLabel"));
  caption->setForegroundRole(QPalette::PlaceholderText);
  QFont small = caption->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  caption->setFont(small);
  column->addWidget(caption);
  // Two lines at most: a longer value is cut with an ellipsis and kept whole in the tooltip.
  QStringList lines = value.split(QLatin1Char('\n'));
  // Counts the line breaks in the value, not the lines that word wrap makes: "a", "b", "c" on
  // three lines become "a" and "b…".
  const bool cut = lines.size() > 2;
  if (cut) {
    lines = lines.mid(0, 2);
    lines.last() += QStringLiteral("…");
  }
  QStringList shown;
  // The mark goes in front of each line, so the direction of the second line does not depend on
  // how the first one starts.
  for (const QString& l : lines) shown << cardReadingOrder(l);
  auto* text = new QLabel(shown.join(QLatin1Char('\n')), box);
  text->setObjectName(QStringLiteral("tileValue"));
  // Plain text keeps Qt from reading a value with angle brackets as markup.
  text->setTextFormat(Qt::PlainText);
  QFont bold = text->font();
  bold.setBold(true);
  text->setFont(bold);
  text->setWordWrap(true);
  // Word wrap can still make more lines than the value has breaks, so the height is capped at two
  // as well. The metrics are read after the bold font is set, because they must be those of the
  // font that is drawn.
  text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
  if (cut) text->setToolTip(value);
  column->addWidget(text);
  row->addLayout(column, 1);
  // The check and cross glyphs stand taller than the others: the texts keep to the top.
  row->setAlignment(column, Qt::AlignTop);
  return box;
}

}  // namespace

QString DeviceHardwareSummary::subtitleText(const DeviceCapabilities& c) {
  // Memory is divided by 1000, so 16384 MB reads 16.4. The memory tile uses the same divisor,
  // which keeps both figures equal.
  return cardTexts().deviceSummarySubtitle(QString::number(c.cpuCores), cardDecimal(double(c.totalMemoryMB) / 1000.0),
                                           c.gpuAcceleration, cardTierWord(c));
}

QStringList DeviceHardwareSummary::tileValues(const DeviceCapabilities& c) {
  // Performance cores are mentioned only when at least one is reported; otherwise the total stands
  // alone.
  const QString cpu = c.performanceCores >= 1 ? cardTexts().deviceTileCoresPerformance(
                                                    QString::number(c.cpuCores), QString::number(c.performanceCores))
                                              : cardTexts().deviceTileCores(QString::number(c.cpuCores));
  const QString gigabytes = cardDecimal(double(c.totalMemoryMB) / 1000.0);
  const QString memory =
      c.isUnifiedMemory ? cardTexts().deviceTileMemoryUnified(gigabytes) : cardTexts().deviceGigabytes(gigabytes);
  // Without a GPU core count the first line is just the name of the acceleration.
  QString gpu = c.gpuCores >= 1 ? cardTexts().deviceTileGpuCores(c.gpuAcceleration, QString::number(c.gpuCores))
                                : c.gpuAcceleration;
  // Dedicated memory goes before shared memory: a device with both gets the VRAM line. The divisor
  // here is 1024, so 8192 MB reads 8.0.
  if (c.vramMB >= 1)
    gpu += QLatin1Char('\n') + cardTexts().deviceTileVram(cardDecimal(double(c.vramMB) / 1024.0));
  else if (c.isUnifiedMemory)
    gpu += QLatin1Char('\n') + cardTexts().deviceTileSharedMemory();
  // The GPU's name fills the second line only when neither memory line was added, so the value
  // gains at most one line. The placeholder "Unknown" is left out.
  if (c.gpuName != QLatin1String("Unknown") && c.vramMB == 0 && !c.isUnifiedMemory)
    gpu += QLatin1Char('\n') + c.gpuName;
  // The recommended model size is asked for only when the device can run local models at all.
  const QString ready = c.canRunLocalLLM() ? cardTexts().deviceTileModels(deviceModelSizeText(c.recommendedModelSize()))
                                           : cardTexts().deviceTileNotSupported();
  // The constructor pairs these values with its tile table by index, so the order here and there
  // must change together.
  return {cpu, memory, gpu, ready};
}

DeviceHardwareSummary::DeviceHardwareSummary(DeviceCapabilities capabilities, QWidget* parent)
    : QFrame(parent), _capabilities(std::move(capabilities)) {
  setObjectName(QStringLiteral("deviceHardwareSummary"));
  setStyleSheet(QStringLiteral(
      "QFrame#deviceHardwareSummary{border:1px solid palette(mid);border-radius:12px;background:palette(base);}"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);

  // The whole row toggles, by click, Space or Enter.
  _header = new QToolButton(this);
  _header->setObjectName(QStringLiteral("deviceSummaryToggle"));
  _header->setCheckable(true);
  _header->setAutoRaise(true);
  _header->setFocusPolicy(Qt::StrongFocus);
  // No text is ever set on the button; the labels laid out inside it serve as its face.
  _header->setToolButtonStyle(Qt::ToolButtonTextOnly);
  _header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* headRow = new QHBoxLayout(_header);
  headRow->setContentsMargins(4, 4, 4, 4);
  headRow->setSpacing(10);
  auto* icon = new QLabel(QStringLiteral("🖥"), _header);
  // The labels lie on top of the button. Being transparent to the mouse, they leave presses and
  // hovering to the button itself, so the row reacts as one.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont iconFont = icon->font();
  iconFont.setPointSizeF(iconFont.pointSizeF() * 1.4);
  icon->setFont(iconFont);
  headRow->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* title = new QLabel(cardTexts().deviceHardwareTitle(), _header);
  title->setObjectName(QStringLiteral("deviceSummaryTitle"));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  texts->addWidget(title);
  auto* subtitle = new QLabel(cardReadingOrder(subtitleText(_capabilities)), _header);
  subtitle->setObjectName(QStringLiteral("deviceSummarySubtitle"));
  subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  subtitle->setWordWrap(true);
  texts->addWidget(subtitle);
  headRow->addLayout(texts, 1);
  auto* arrow = new QLabel(_header);
  arrow->setObjectName(QStringLiteral("deviceSummaryArrow"));
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  headRow->addWidget(arrow);
  // A tool button works out its size from its own text and icon, not from a layout placed inside
  // it. Without this minimum the row could be too low for the two lines of text.
  _header->setMinimumHeight(headRow->sizeHint().height());
  column->addWidget(_header);

  _details = new QWidget(this);
  _details->setObjectName(QStringLiteral("deviceSummaryDetails"));
  auto* detailColumn = new QVBoxLayout(_details);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  const QStringList values = tileValues(_capabilities);
  const bool ready = _capabilities.canRunLocalLLM();
  const struct {
    const char* name;
    QString glyph, label, color;
  } tiles[] = {
      {"deviceTileCpu", QStringLiteral("▦"), cardTexts().deviceCardCpu(), {}},
      {"deviceTileMemory", QStringLiteral("▤"), cardTexts().deviceCardMemory(), {}},
      {"deviceTileGpu", QStringLiteral("◧"), cardTexts().deviceCardGpu(), {}},
      {"deviceTileAiReady", ready ? QStringLiteral("✔") : QStringLiteral("✖"), cardTexts().deviceTileAiReady(),
       ready ? QStringLiteral("#2E7D32") : QStringLiteral("#C62828")},
  };
  // Tile i goes to row i / 2 and column i % 2, so tile 2, the GPU, starts the second row.
  for (int i = 0; i < 4; ++i)
    grid->addWidget(summaryTile(QString::fromLatin1(tiles[i].name), tiles[i].glyph, tiles[i].label, values[i],
                                tiles[i].color, _details),
                    i / 2, i % 2);
  // Equal stretch shares spare width evenly between the two columns.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  detailColumn->addLayout(grid);
  auto* more = new QPushButton(cardTexts().deviceViewFullDetails(), _details);
  more->setObjectName(QStringLiteral("deviceViewFullDetails"));
  more->setFlat(true);
  more->setCursor(Qt::PointingHandCursor);
  connect(more, &QPushButton::clicked, this, &DeviceHardwareSummary::openFullDetails);
  auto* moreRow = new QHBoxLayout();
  moreRow->addStretch(1);
  moreRow->addWidget(more);
  detailColumn->addLayout(moreRow);
  column->addWidget(_details);

  // The tooltip and the accessible name tell what the next press does, not the present state: an
  // open card offers to hide its details.
  connect(_header, &QToolButton::toggled, this, [this, arrow](bool on) {
    _details->setVisible(on);
    arrow->setText(on ? QStringLiteral("▴") : QStringLiteral("▾"));
    _header->setAccessibleName(cardTexts().deviceHardwareTitle() + QStringLiteral(", ") +
                               (on ? cardTexts().deviceHideDetails() : cardTexts().deviceShowDetails()));
    _header->setToolTip(on ? cardTexts().deviceHideDetails() : cardTexts().deviceShowDetails());
  });
  // The button starts unchecked and toggled fires only on a change, so the handler above has not
  // run yet. The closed state is therefore set by hand and must match the handler's "off" branch.
  _details->setVisible(false);
  arrow->setText(QStringLiteral("▾"));
  _header->setToolTip(cardTexts().deviceShowDetails());
  _header->setAccessibleName(cardTexts().deviceHardwareTitle() + QStringLiteral(", ") +
                             cardTexts().deviceShowDetails());
}

bool DeviceHardwareSummary::isExpanded() const { return _header->isChecked(); }

// Goes through the button, so the toggled handler does the work as for a click; setting the
// present state again does nothing.
void DeviceHardwareSummary::setExpanded(bool expanded) { _header->setChecked(expanded); }

void DeviceHardwareSummary::openFullDetails() {
  // The signal goes out before the push, so directly connected listeners run before the page is
  // requested.
  Q_EMIT fullDetailsRequested();
  // The page gets nothing from this card, neither the capabilities nor a parent.
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenDeviceHardware(); };
  // Detached, so the click handler does not wait for the pushed page.
  platform::detach(Navigator::of(this).push(builder), "device hardware page");
}

}  // namespace corvelle::app
