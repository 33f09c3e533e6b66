/*
 * Reads the skills from a registry, lists them and opens a launch sheet for the one picked; the
 * follow-up chips open the same sheet. reload() shows the busy page and queues a single fill(),
 * which rebuilds _skills and _model together and then changes the page. The row number is the only
 * link between view and data: SkillsList reports a row and the tab looks it up in _skills, so both
 * must keep the same order and length. Sheets run in detached coroutines that hold their widgets
 * by QPointer and check them again after each wait.
 */
#include "skills/ui/skills_tab.h"

#include "agents/model/agent_model_ref.h"
#include "agents/ui/screen_tasks.h"
#include "agents/ui/task_detail_screen.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "skills/skill_registry.h"
#include "skills/ui/skill_authoring_sheet.h"
#include "skills/ui/skill_launch_sheet.h"
#include "skills/ui/skill_suggester_chip.h"
#include "widgets/chip_flow_layout.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace corvelle::app {

namespace {

// Starting above Qt::UserRole keeps these clear of the roles Qt uses itself.
enum Role { NameRole = Qt::UserRole + 1, DescriptionRole, GlyphRole };

// In pixels: the text begins 12 + 36 + 12 = 60 from the row's leading edge.
constexpr int kPad = 12;
constexpr int kIconBox = 36;

// A skill row: its icon, its name and at most two lines of its description.
class SkillRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The height depends on the font alone, never on the row, which setUniformItemSizes() relies on.
  // With a font height and line spacing of 16 it is 24 + 16 + 4 + 32 = 76, even for a short
  // description.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFontMetrics fm(option.font);
    // As wide as the view gives: the text wraps and cuts, it never scrolls sideways.
    return {0, kPad * 2 + fm.height() + 4 + fm.lineSpacing() * 2};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // The style supplies only the row's background with its hover and selection; icon and texts
    // are painted by hand below.
    opt.text.clear();
    opt.icon = QIcon();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, opt.widget);

    const bool rtl = opt.direction == Qt::RightToLeft;
    const QRect r = opt.rect.adjusted(kPad, kPad, -kPad, -kPad);
    // QRect::right() is the last pixel inside, hence the + 1: for r from 12 to 287 the box starts
    // at 252 and ends at 287.
    const QRect iconRect = rtl ? QRect(r.right() - kIconBox + 1, r.top(), kIconBox, kIconBox)
                               : QRect(r.left(), r.top(), kIconBox, kIconBox);
    const QRect textRect = rtl ? r.adjusted(0, 0, -(kIconBox + kPad), 0) : r.adjusted(kIconBox + kPad, 0, 0, 0);
    const bool selected = opt.state & QStyle::State_Selected;
    const QPalette& pal = opt.palette;
    const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor muted = text;
    muted.setAlphaF(0.7);

    // The view paints its rows with one painter, so pen, brush and font must be put back at the
    // end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QColor well = pal.color(QPalette::Highlight);
    well.setAlphaF(0.14);
    p->setPen(Qt::NoPen);
    p->setBrush(well);
    p->drawRoundedRect(iconRect, 10, 10);
    // Colour emoji come as bitmaps: a pixel size picks the strike.
    QFont glyphFont = opt.font;
    glyphFont.setPixelSize(20);
    p->setFont(glyphFont);
    p->setPen(text);
    p->drawText(iconRect, Qt::AlignCenter, index.data(GlyphRole).toString());

    QFont nameFont = opt.font;
    nameFont.setWeight(QFont::DemiBold);
    const QFontMetrics nameMetrics(nameFont);
    p->setFont(nameFont);
    // The painter mirrors the leading edge in a right-to-left layout.
    const Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop;
    const QString name = nameMetrics.elidedText(index.data(NameRole).toString(), Qt::ElideRight, textRect.width());
    p->drawText(textRect, align, name);

    // The description in two lines at most, the second cut with an ellipsis.
    const QFontMetrics fm(opt.font);
    p->setFont(opt.font);
    p->setPen(muted);
    QTextLayout layout(index.data(DescriptionRole).toString(), opt.font);
    QTextOption textOption;
    textOption.setTextDirection(opt.direction);
    textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    layout.beginLayout();
    // The gap of 4 is the one counted in sizeHint(); change both together or the second line
    // leaves the row.
    int y = textRect.top() + nameMetrics.height() + 4;
    const QString all = layout.text();
    for (int lineNo = 0; lineNo < 2; ++lineNo) {
      QTextLine line = layout.createLine();
      // A description that fits on one line ends the loop here.
      if (!line.isValid()) break;
      // The line has no measured text until it is given a width, so this must come before its
      // start and length are read.
      line.setLineWidth(textRect.width());
      const QString piece = all.mid(line.textStart(), line.textLength());
      // True when text remains after the second line. If that line covers characters 40 to 79 of
      // 100, then 80 < 100 and everything from 40 on is shortened to fit; with 80 characters in
      // all, the line is drawn as it is.
      const bool last = lineNo == 1 && line.textStart() + line.textLength() < all.size();
      const QString shown =
          last ? fm.elidedText(all.mid(line.textStart()).simplified(), Qt::ElideRight, textRect.width())
               : piece.trimmed();
      p->drawText(QRect(textRect.left(), y, textRect.width(), fm.lineSpacing()), align, shown);
      y += fm.lineSpacing();
    }
    layout.endLayout();
    p->restore();
  }
};

const AppLocalizations& texts() { return AppLocalizations::current(); }

// Widget and skill are passed to the lambda as arguments, not captured: arguments are copied into
// the coroutine's frame, while captures would die with the temporary lambda at the first wait.
void openLaunchSheet(QWidget* context, const Skill& skill) {
  platform::detach(
      [](QPointer<QWidget> context, Skill skill) -> QCoro::Task<> {
        if (!context) co_return;
        auto sheet = showSkillLaunchSheet(context, std::move(skill), AgentModelTier::skillCapable);
        const std::optional<QString> started = co_await std::move(sheet);
        // No value means the sheet started no task. The widget is checked again because the sheet
        // may have been open for long.
        if (started && context) co_await openTaskDetail(context, *started);
      }(QPointer<QWidget>(context), skill),
      "skill launch sheet");
}

}  // namespace

QString skillIconGlyph(const QString& iconName) {
  // Built on the first call and kept for all later ones.
  static const QHash<QString, QString> glyphs = {
      {QStringLiteral("folder_special"), QStringLiteral("🗂")},
      {QStringLiteral("summarize"), QStringLiteral("📝")},
      {QStringLiteral("cleaning_services"), QStringLiteral("🧹")},
      {QStringLiteral("drive_file_rename_outline"), QStringLiteral("✏️")},
      {QStringLiteral("travel_explore"), QStringLiteral("🌐")},
      {QStringLiteral("email"), QStringLiteral("✉️")},
      {QStringLiteral("map"), QStringLiteral("🗺")},
      {QStringLiteral("wb_sunny"), QStringLiteral("☀️")},
      {QStringLiteral("person_add"), QStringLiteral("👤")},
  };
  return glyphs.value(iconName, QStringLiteral("🤖"));
}

SkillsList::SkillsList(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("skillsList"));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Lets the view measure one row for all, which holds because the delegate gives each the same
  // height.
  setUniformItemSizes(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setMouseTracking(true);
  setItemDelegate(new SkillRowDelegate(this));
  // onOpen is looked up at the click, not here, since the owner sets it after construction.
  connect(this, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (index.isValid() && onOpen) onOpen(index.row());
  });
}

// Return, Enter and Space open the current row as a click does; the remaining keys keep the list's
// own navigation.
void SkillsList::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      currentIndex().isValid()) {
    if (onOpen) onOpen(currentIndex().row());
    return;
  }
  QListView::keyPressEvent(event);
}

void SkillsList::contextMenuEvent(QContextMenuEvent* event) {
  // The menu key acts on the current row, a right-click on the row under the pointer.
  const QModelIndex index = event->reason() == QContextMenuEvent::Mouse
                                ? indexAt(viewport()->mapFromGlobal(event->globalPos()))
                                : currentIndex();
  if (!index.isValid()) return;
  // Moves the selection to the row, so the person sees which one the menu belongs to.
  setCurrentIndex(index);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("skillsRowMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The number is kept and not the index, because a reload can rebuild the model while the menu is
  // open and a model index does not survive that.
  const int row = index.row();
  connect(menu->addAction(texts().skillsRowRun()), &QAction::triggered, this, [this, row]() {
    if (onOpen) onOpen(row);
  });
  menu->popup(event->reason() == QContextMenuEvent::Mouse ? event->globalPos()
                                                          : viewport()->mapToGlobal(visualRect(index).center()));
}

SkillsTab::SkillsTab(QWidget* parent) : QWidget(parent), open(&openLaunchSheet) {
  setObjectName(QStringLiteral("skillsTab"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The order of the pages matters: 0 is busy, 1 the error, 2 the list, and reload() and fill()
  // choose some of them by number.
  _pages = new QStackedWidget(this);
  layout->addWidget(_pages, 1);

  auto* loadingPage = new QWidget(_pages);
  auto* loadingLayout = new QVBoxLayout(loadingPage);
  _loading = new QProgressBar(loadingPage);
  _loading->setObjectName(QStringLiteral("skillsLoading"));
  _loading->setRange(0, 0);  // busy, no amount
  _loading->setTextVisible(false);
  _loading->setFixedWidth(160);
  loadingLayout->addStretch(1);
  loadingLayout->addWidget(_loading, 0, Qt::AlignCenter);
  loadingLayout->addStretch(1);
  _pages->addWidget(loadingPage);

  _error = new QLabel(_pages);
  _error->setObjectName(QStringLiteral("skillsError"));
  _error->setAlignment(Qt::AlignCenter);
  _error->setWordWrap(true);
  // The message carries an exception's text, which must not be read as markup.
  _error->setTextFormat(Qt::PlainText);
  _error->setContentsMargins(24, 24, 24, 24);
  _pages->addWidget(_error);

  auto* listPage = new QWidget(_pages);
  auto* listLayout = new QVBoxLayout(listPage);
  listLayout->setContentsMargins(8, 8, 8, 8);
  _list = new SkillsList(listPage);
  _model = new QStandardItemModel(_list);
  _list->setModel(_model);
  // The range check covers a row number that outlived a reload, such as one held by an open menu.
  _list->onOpen = [this](int row) {
    if (row >= 0 && row < _skills.size() && open) open(this, _skills.at(row));
  };
  listLayout->addWidget(_list, 1);
  auto* newSkill = new QPushButton(listPage);
  newSkill->setObjectName(QStringLiteral("skillsNewSkill"));
  newSkill->setCursor(Qt::PointingHandCursor);
  connect(newSkill, &QPushButton::clicked, this, [this]() {
    platform::detach(
        [](QPointer<SkillsTab> self) -> QCoro::Task<> {
          // A local of the coroutine, so the registry lives until the sheet has closed.
          SkillRegistry registry;
          try {
            registry.initialize();
          } catch (const std::runtime_error&) {
            // fill() reads the folder again and, if that fails too, shows the reason on the error
            // page.
            if (self) self->reload();
            co_return;
          }
          auto sheet = showSkillAuthoringSheet(self, registry);
          co_await std::move(sheet);
          // A new skill shows in the list.
          if (self) self->reload();
        }(QPointer<SkillsTab>(this)),
        "skill authoring sheet");
  });
  listLayout->addWidget(newSkill, 0, Qt::AlignRight);
  _pages->addWidget(listPage);
  // The null event stands for the first run: it sets the texts without the base call or a reload.
  // It needs the widgets made above.
  changeEvent(nullptr);
  reload();
}

void SkillsTab::reload() {
  // The indicator shows while the folder is read; the read waits for the next turn of the
  // loop so the indicator is painted first.
  _pages->setCurrentIndex(0);
  // Calls made before the timer fires share one read: the constructor's and a showing in the same
  // turn lead to a single fill().
  if (_pending) return;
  _pending = true;
  // With the tab as the timer's context, a tab destroyed before it fires is not called.
  QTimer::singleShot(0, this, [this]() {
    // Cleared before the read, so a reload() asked for by a listener of loaded() queues a new one
    // instead of being lost.
    _pending = false;
    fill();
  });
}

void SkillsTab::fill() {
  SkillRegistry registry;
  try {
    registry.initialize();
  } catch (const std::runtime_error& e) {
    // Rows and skills are emptied together, so no row is left without its skill. loaded() is
    // emitted after a failure as well.
    _skills.clear();
    _model->clear();
    _error->setText(texts().skillsReadFailed(QString::fromUtf8(e.what())));
    _pages->setCurrentWidget(_error);
    Q_EMIT loaded();
    return;
  }
  // Remembered by id, since row numbers shift: a skill in row 1 moves to row 2 when a new one
  // sorts before it. This must run before _skills and the model are replaced.
  const QString currentId = _list->currentIndex().isValid() && _list->currentIndex().row() < _skills.size()
                                ? _skills.at(_list->currentIndex().row()).id
                                : QString();
  _skills = registry.getAll();
  _model->clear();
  // Row 0 is the fallback when the remembered skill is gone or there was none.
  int keep = 0;
  for (qsizetype i = 0; i < _skills.size(); ++i) {
    const Skill& skill = _skills.at(i);
    auto* item = new QStandardItem;
    item->setEditable(false);
    item->setData(skill.name, NameRole);
    item->setData(skill.description, DescriptionRole);
    item->setData(skillIconGlyph(skill.icon.value_or(QString())), GlyphRole);
    // The delegate paints from roles of its own, so a screen reader gets its text here.
    item->setData(skill.name + QStringLiteral(". ") + skill.description, Qt::AccessibleTextRole);
    item->setToolTip(skill.description);
    _model->appendRow(item);
    if (skill.id == currentId) keep = int(i);
  }
  if (!_skills.isEmpty()) {
    // The keyboard starts there; nothing reads as chosen until the person moves.
    _list->selectionModel()->setCurrentIndex(_model->index(keep, 0), QItemSelectionModel::NoUpdate);
    _pages->setCurrentIndex(2);
  }
  Q_EMIT loaded();
}

void SkillsTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reload();
}

void SkillsTab::changeEvent(QEvent* event) {
  if (event) QWidget::changeEvent(event);
  // Other events stop here, before the child pointers are used; during construction such events
  // can arrive while those are not yet set.
  if (event && event->type() != QEvent::LanguageChange) return;
  const auto& l = texts();
  _loading->setAccessibleName(l.skillsLoading());
  _list->setAccessibleName(l.tasksTabSkills());
  // No member holds the button, so it is found by name; the name must match the one set in the
  // constructor.
  if (auto* newSkill = findChild<QPushButton*>(QStringLiteral("skillsNewSkill")))
    newSkill->setText(QStringLiteral("+ ") + l.tasksNewSkill());
  // The error text is translated when fill() runs, so a new language needs another read.
  if (event) reload();
}

// Any standard exception counts as no follow-ups, so the task's detail still opens when the skills
// cannot be read. The section returned belongs to parent.
QWidget* skillFollowUps(const QString& skillId, QWidget* parent) {
  std::optional<Skill> skill;
  try {
    SkillRegistry registry;
    registry.initialize();
    skill = registry.get(skillId);
  } catch (const std::exception&) {
    return nullptr;  // the section stays empty
  }
  if (!skill || skill->followUps.isEmpty()) return nullptr;
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("skillFollowUps"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 8, 0, 0);
  auto* title = new QLabel(texts().skillsWhatNext(), section);
  title->setObjectName(QStringLiteral("skillFollowUpsTitle"));
  title->setEnabled(false);  // muted
  column->addWidget(title);
  auto* chips = new QWidget(section);
  auto* flow = new ChipFlowLayout(chips, 8);
  // Each chip keeps its own copy of the skill, because the local one is gone when this function
  // returns.
  for (const QString& followUp : skill->followUps) {
    auto* chip = new QPushButton(followUp, chips);
    chip->setObjectName(QStringLiteral("skillFollowUpChip"));
    chip->setCursor(Qt::PointingHandCursor);
    // Every chip opens the same skill; its text is not passed on.
    QObject::connect(chip, &QPushButton::clicked, chip, [chip, found = *skill]() { openLaunchSheet(chip, found); });
    flow->addWidget(chip);
  }
  column->addWidget(chips);
  return section;
}

// The two screens get their widgets through these functions, so nothing is built until a screen
// asks for it.
void installSkillScreens() {
  tasksScreenSeams().skillsTab = [](QWidget* parent) -> QWidget* { return new SkillsTab(parent); };
  taskDetailSeams().followUps = [](const QString& skillId, QWidget* parent) { return skillFollowUps(skillId, parent); };
  installSkillSuggester();
}

}  // namespace corvelle::app
