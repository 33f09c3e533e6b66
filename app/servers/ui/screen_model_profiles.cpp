/*
 * Shows a list of model profiles as cards and lets the user apply, create, edit, delete or reset
 * them. ModelProfileStore does the storage work, while the screen keeps a copy of the profile list
 * and the active profile's name. Actions go through the store first, then take over its result and
 * call rebuild(), which throws the old cards away and makes new ones from that copy. Cards refer
 * to their profile by list index, so a changed list has to be followed by a rebuild. Failures
 * reported as exceptions leave the copy as it was and appear as text.
 */
#include "servers/ui/screen_model_profiles.h"

#include "l10n/localization.h"
#include "servers/ui/start_aligned_labels.h"
#include "widgets/desktop_surfaces.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// A glyph for each icon key; the key names a Material icon the font cannot show.
QString iconGlyph(const QString& key) {
  // Built once, on the first call, and shared by later calls. Different keys may share a glyph:
  // "business" and "work" both give ▣.
  static const QHash<QString, QString> glyphs{{"code", "⌨"},         {"create", "✎"},
                                              {"science", "⚗"},      {"support_agent", "🎧"},
                                              {"translate", "◍"},    {"business", "▣"},
                                              {"calculate", "∑"},    {"medical_services", "✚"},
                                              {"gavel", "⚖"},        {"fitness_center", "🏋"},
                                              {"work", "▣"},         {"school", "🎓"},
                                              {"edit_note", "🗒"}, {"forum", "🗨"},
                                              {"restaurant", "♨"},   {"flight", "✈"},
                                              {"lightbulb", "✺"},    {"psychology", "◉"},
                                              {"email", "✉"},        {"analytics", "📊"},
                                              {"dashboard", "▦"},    {"campaign", "⚑"},
                                              {"favorite", "♥"},     {"account_balance", "🏛"},
                                              {"support", "✚"},      {"record_voice_over", "🗣"},
                                              {"short_text", "≡"},   {"spellcheck", "✓"},
                                              {"auto_stories", "📚"}, {"casino", "⚄"},
                                              {"devices", "💻"},      {"share", "⇪"},
                                              {"newspaper", "🗞"}, {"smart_toy", "◆"},
                                              {"engineering", "⚙"},  {"public", "🌍"},
                                              {"stars", "✦"},        {"chat", "🗨"}};
  // The key is first mapped by modelProfileIconKey; a result that is not in the table falls back
  // to the same speech bubble that "chat" has.
  return glyphs.value(modelProfileIconKey(key), QStringLiteral("🗨"));
}

// Fixed notation keeps the width of the figures steady: 0.7 becomes "0.70". QString::number
// ignores the locale, so the separator is a dot in every language.
QString twoDecimals(double v) { return QString::number(v, 'f', 2); }

// Cancel is the default button, so pressing Enter straight away keeps the profiles. Closing the
// box with Escape also counts as Cancel and gives false.
bool askReset(QWidget* parent) {
  return QMessageBox::question(parent, AppLocalizations::current().serversResetDefaults(),
                               AppLocalizations::current().serversResetDefaultsText(),
                               QMessageBox::Cancel | QMessageBox::Reset, QMessageBox::Cancel) == QMessageBox::Reset;
}

// Runs an action when the watched widget is clicked.
class ClickFilter : public QObject {
 public:
  // The target becomes the parent, so the filter is destroyed together with the widget it watches
  // and callers need not keep the pointer.
  ClickFilter(QWidget* target, std::function<void()> action) : QObject(target), _action(std::move(action)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // Reacts to the release of whichever mouse button was used. The action may rebuild the screen
    // and so discard the very card being clicked, which is why rebuild() delays the deletion.
    if (e->type() == QEvent::MouseButtonRelease) _action();
    // False lets the event go on to the widget, so its normal mouse handling still takes place.
    return false;
  }

 private:
  std::function<void()> _action;
};

// Lightness runs from 0 to 255, and 128 splits it in the middle: a white window (255) counts as
// light, a dark grey one (say 50) as dark.
bool darkTheme(const QWidget* w) { return w->palette().color(QPalette::Window).lightness() < 128; }

}  // namespace

// Order matters here: retranslate() writes to the title, the add button and the reset action, and
// _loadProfiles() ends in rebuild(), which needs the scroll area. All of them must exist before
// those calls.
ScreenModelProfiles::ScreenModelProfiles(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenModelProfiles"));
  // The confirmation is a replaceable hook, so a caller can swap the modal box for its own answer
  // after construction.
  confirmReset = &askReset;
  auto* column = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  _title = new QLabel(this);
  _title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
  titleRow->addWidget(_title, 1);
  _add = new QPushButton(QStringLiteral("+"), this);
  _add->setObjectName(QStringLiteral("createProfileButton"));
  connect(_add, &QPushButton::clicked, this, [this]() { _showCreateProfileDialog(std::nullopt); });
  titleRow->addWidget(_add);
  auto* menuButton = new QToolButton(this);
  menuButton->setText(QStringLiteral("⋮"));
  menuButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menuButton);
  // Created without text because retranslate() supplies it, both at start-up and after a language
  // change.
  _resetAction = menu->addAction(QString(), this, [this]() { _resetProfiles(); });
  menuButton->setMenu(menu);
  titleRow->addWidget(menuButton);
  column->addLayout(titleRow);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  column->addWidget(_scroll, 1);
  retranslate();
  alignLabelsToStart(this);
  _loadProfiles();
}

// Covers the fixed header alone. Card texts are read while the cards are built, so a language
// change needs rebuild() as well.
void ScreenModelProfiles::retranslate() {
  const auto& texts = AppLocalizations::current();
  _title->setText(texts.serversModelProfilesTitle());
  _add->setToolTip(texts.serversCreateProfile());
  _resetAction->setText(QStringLiteral("⟳  ") + texts.serversResetDefaults());
}

void ScreenModelProfiles::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    rebuild();
  }
  QWidget::changeEvent(event);
}

void ScreenModelProfiles::showMessage(const QString& text, int durationMs) {
  // Stored before the snack bar is attempted, so the text is kept even when none can be shown.
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// Both the list and the active name are read before rebuilding, since a card compares the two to
// decide whether it is highlighted.
void ScreenModelProfiles::_loadProfiles() {
  _profiles = ModelProfileStore::load();
  _activeName = ModelProfileStore::activeName();
  rebuild();
}

void ScreenModelProfiles::_applyProfile(int index) {
  // Indices come from card callbacks; one outside the current list is ignored without a message.
  if (index < 0 || index >= _profiles.size()) return;
  ModelProfileStore::apply(_profiles[index]);
  _activeName = _profiles[index].name;
  rebuild();
  showMessage(AppLocalizations::current().serversAppliedProfile(_profiles[index].name));
}

void ScreenModelProfiles::_deleteProfile(int index) {
  if (index < 0 || index >= _profiles.size()) return;
  // Copied first because the entry is gone from the list by the time the closing message needs its
  // name.
  const QString name = _profiles[index].name;
  try {
    // If remove() throws, the assignment does not happen, so the screen keeps the former list and
    // its cards still match it.
    _profiles = ModelProfileStore::remove(_profiles, index);
  } catch (const std::exception& e) {
    showMessage(QString::fromUtf8(e.what()), 4000);
    return;
  }
  // Asked of the store again, because the deleted profile may have been the active one.
  _activeName = ModelProfileStore::activeName();
  rebuild();
  showMessage(AppLocalizations::current().serversDeletedProfile(name));
}

void ScreenModelProfiles::_resetProfiles() {
  // An unset hook counts as a refusal, so nothing is reset without a confirmation.
  if (!confirmReset || !confirmReset(this)) return;
  try {
    _profiles = ModelProfileStore::reset();
  } catch (const std::exception& e) {
    showMessage(QString::fromUtf8(e.what()), 4000);
    return;
  }
  rebuild();
  showMessage(AppLocalizations::current().serversProfilesReset());
}

void ScreenModelProfiles::_showCreateProfileDialog(std::optional<int> index) {
  // No index, or one outside the list, opens the dialog for a new profile; a valid index edits
  // that entry. The same flag later chooses between create() and edit().
  const bool editing = index && *index >= 0 && *index < _profiles.size();
  const ModelProfile start = editing ? _profiles[*index] : ModelProfile{};
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("profileDialog"));
  dialog.setWindowTitle(editing ? AppLocalizations::current().serversEditProfile()
                                : AppLocalizations::current().serversCreateProfile());
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(dialog.windowTitle(), &dialog);
  heading->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
  layout->addWidget(heading);
  auto* name = new QLineEdit(editing ? start.name : QString(), &dialog);
  name->setObjectName(QStringLiteral("nameField"));
  name->setPlaceholderText(AppLocalizations::current().serversProfileNameExample());
  auto* model = new QLineEdit(editing ? start.model : QString(), &dialog);
  model->setObjectName(QStringLiteral("modelField"));
  model->setPlaceholderText(AppLocalizations::current().serversModelExample());
  auto* prompt = new QPlainTextEdit(editing ? start.systemPrompt : QString(), &dialog);
  prompt->setObjectName(QStringLiteral("promptField"));
  prompt->setPlaceholderText(AppLocalizations::current().serversSystemPromptHint());
  // Room for three lines of text plus 12 pixels for the frame and margins.
  prompt->setFixedHeight(prompt->fontMetrics().lineSpacing() * 3 + 12);
  layout->addWidget(new QLabel(AppLocalizations::current().serversProfileName(), &dialog));
  layout->addWidget(name);
  layout->addWidget(new QLabel(AppLocalizations::current().serversModel(), &dialog));
  layout->addWidget(model);
  layout->addWidget(new QLabel(AppLocalizations::current().serversSystemPrompt(), &dialog));
  layout->addWidget(prompt);
  // These two locals hold the values that will be saved. The sliders write into them by reference,
  // which works because exec() below keeps this function running while the dialog is open.
  double temperature = editing ? start.temperature : 0.7;
  double topP = editing ? start.topP : 0.9;
  // Sliders move in their steps; an untouched slider keeps the stored value exactly.
  using Caption = QString (AppLocalizations::*)(const QString&) const;
  // Passing the caption as a member function pointer lets the text be produced again with each new
  // value. `value` refers to temperature or topP in the enclosing function, so the inner handler
  // changes that variable directly.
  auto slider = [&](Caption title, double& value, double max, const QString& objectName) {
    auto* caption = new QLabel((AppLocalizations::current().*title)(twoDecimals(value)), &dialog);
    auto* s = new QSlider(Qt::Horizontal, &dialog);
    s->setObjectName(objectName);
    // Twenty steps over 0 to max give 0.1 per step for temperature (max 2.0) and 0.05 for top-p
    // (max 1.0).
    s->setRange(0, 20);
    // Rounds to the nearest step: temperature 0.7 gives 0.7 / 2.0 * 20 = 7, and 0.73 gives 7.3,
    // also shown at 7. The handler is connected after this call, so the rounding does not flow
    // back and 0.73 stays stored until the slider moves.
    s->setValue(int(std::lround(value / max * 20)));
    connect(s, &QSlider::valueChanged, &dialog, [caption, title, &value, max](int v) {
      value = v * max / 20.0;
      caption->setText((AppLocalizations::current().*title)(twoDecimals(value)));
    });
    layout->addWidget(caption);
    layout->addWidget(s);
  };
  slider(&AppLocalizations::serversTemperatureValue, temperature, 2.0, QStringLiteral("temperatureSlider"));
  slider(&AppLocalizations::serversTopPValue, topP, 1.0, QStringLiteral("topPSlider"));
  auto* error = new QLabel(&dialog);
  error->setObjectName(QStringLiteral("dialogError"));
  error->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  error->hide();
  layout->addWidget(error);
  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), QDialogButtonBox::RejectRole);
  auto* ok = buttons->addButton(
      editing ? AppLocalizations::current().tooltipSave() : AppLocalizations::current().serversCreate(),
      QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("okButton"));
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // The button box does not close the dialog by itself; that takes the accept() at the end. Both
  // early returns therefore leave it open with the user's input intact.
  connect(buttons, &QDialogButtonBox::accepted, &dialog, [&]() {
    // Name and model are required, while the prompt may be empty. Text is not trimmed, so a single
    // space passes this check.
    if (name->text().isEmpty() || model->text().isEmpty()) {
      error->setText(AppLocalizations::current().serversFillAllFields());
      error->show();
      showMessage(AppLocalizations::current().serversFillAllFields(), 4000);
      return;
    }
    // The list is replaced only when the store call returns. On an exception its message goes into
    // the dialog's error label and the cards stay unchanged.
    try {
      if (editing)
        _profiles = ModelProfileStore::edit(_profiles, *index, name->text(), model->text(), prompt->toPlainText(),
                                            temperature, topP);
      else
        _profiles =
            ModelProfileStore::create(_profiles, name->text(), model->text(), prompt->toPlainText(), temperature, topP);
    } catch (const std::exception& e) {
      error->setText(QString::fromUtf8(e.what()));
      error->show();
      return;
    }
    // Profiles are matched by name, so renaming the active one would lose its highlight if the
    // name were not read again before the rebuild.
    _activeName = ModelProfileStore::activeName();
    rebuild();
    dialog.accept();
  });
  layout->addWidget(buttons);
  alignLabelsToStart(&dialog);
  dialog.exec();
}

// Expects a valid index and does not check it; rebuild() passes positions from its own loop. The
// card is returned without a parent and gets one when added to the layout.
QWidget* ScreenModelProfiles::profileCard(int index) {
  const ModelProfile& p = _profiles[index];
  const bool active = _activeName == p.name;
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("profileCard"));
  card->setProperty("active", active);
  card->setFrameShape(QFrame::StyledPanel);
  // The #profileCard selector limits the background and border to the card. Without it the labels
  // inside would inherit the same box. The palette decides between the dark and light blue pair.
  if (active)
    card->setStyleSheet(darkTheme(this) ? QStringLiteral("#profileCard{background:#0D47A1;border:2px solid #1565C0;}")
                                        : QStringLiteral("#profileCard{background:#E3F2FD;border:2px solid #90CAF9;}"));
  auto* row = new QHBoxLayout(card);
  const QColor color = modelProfileColor(p.color);
  auto* avatar = new QLabel(iconGlyph(p.icon), card);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setFixedSize(40, 40);
  // A radius of 20 on a 40 by 40 label makes a circle. Alpha 51 of 255 is 20 percent, so the glyph
  // stands out in full colour on a pale tint of itself.
  avatar->setStyleSheet(QStringLiteral("border-radius:20px;font-size:18px;color:%1;background:rgba(%2,%3,%4,51);")
                            .arg(color.name())
                            .arg(color.red())
                            .arg(color.green())
                            .arg(color.blue()));
  row->addWidget(avatar);
  auto* texts = new QVBoxLayout();
  auto* titleRow = new QHBoxLayout();
  auto* name = new QLabel(p.name, card);
  // QLabel detects rich text by default; plain text shows a user-typed name such as "<b>x</b>"
  // literally.
  name->setTextFormat(Qt::PlainText);
  name->setObjectName(QStringLiteral("profileName"));
  if (active) name->setStyleSheet(QStringLiteral("font-weight:bold;"));
  titleRow->addWidget(name);
  if (active) {
    auto* badge = new QLabel(AppLocalizations::current().serversActiveBadge(), card);
    badge->setObjectName(QStringLiteral("activeBadge"));
    badge->setStyleSheet(
        QStringLiteral("background:#4CAF50;color:white;border-radius:4px;padding:1px 6px;font-size:10px;"));
    titleRow->addWidget(badge);
  }
  titleRow->addStretch();
  texts->addLayout(titleRow);
  texts->addWidget(new QLabel(AppLocalizations::current().serversProfileModel(p.model), card));
  auto* sampling = new QLabel(
      AppLocalizations::current().serversProfileSampling(twoDecimals(p.temperature), twoDecimals(p.topP)), card);
  sampling->setStyleSheet(QStringLiteral("color:grey;font-size:11px;"));
  texts->addWidget(sampling);
  row->addLayout(texts, 1);
  auto* menuButton = new QToolButton(card);
  menuButton->setText(QStringLiteral("⋮"));
  menuButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menuButton);
  // The menu callbacks keep the index rather than the profile, so they act on whatever the list
  // holds at that position when triggered.
  menu->addAction(QStringLiteral("✓  ") + AppLocalizations::current().serversApplyProfile(), this,
                  [this, index]() { _applyProfile(index); });
  menu->addAction(QStringLiteral("✎  ") + AppLocalizations::current().commonEdit(), this,
                  [this, index]() { _showCreateProfileDialog(index); });
  menu->addAction(QStringLiteral("🗑  ") + AppLocalizations::current().deleteDialogDelete(), this,
                  [this, index]() { _deleteProfile(index); });
  menuButton->setMenu(menu);
  row->addWidget(menuButton);
  // The card owns the filter, so it goes away with the card. Clicking the card does the same as
  // the Apply menu entry.
  new ClickFilter(card, [this, index]() { _applyProfile(index); });
  return card;
}

// The new content is assembled completely before it replaces the old, so the scroll area is not
// left half filled.
void ScreenModelProfiles::rebuild() {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  // The stretches above and below centre the empty-state hint vertically. In the other branch a
  // single trailing stretch keeps a few cards at the top instead of spreading them out.
  if (_profiles.isEmpty()) {
    column->addStretch();
    auto* icon = new QLabel(QStringLiteral("🗀"), body);
    icon->setStyleSheet(QStringLiteral("font-size:40px;color:grey;"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(new QLabel(AppLocalizations::current().serversNoProfilesYet(), body), 0, Qt::AlignHCenter);
    auto* create = new QPushButton(QStringLiteral("+  ") + AppLocalizations::current().serversCreateProfile(), body);
    connect(create, &QPushButton::clicked, this, [this]() { _showCreateProfileDialog(std::nullopt); });
    column->addWidget(create, 0, Qt::AlignHCenter);
    column->addStretch();
  } else {
    for (int i = 0; i < _profiles.size(); ++i) column->addWidget(profileCard(i));
    column->addStretch();
  }
  // setWidget() would delete the previous content at once, yet rebuild() often runs from a click
  // or menu action of a card inside it. Taking it out first and using deleteLater() keeps the
  // sender alive until its handler has returned.
  if (QWidget* old = _scroll->takeWidget()) old->deleteLater();
  _scroll->setWidget(body);
  // Repeated after every rebuild because the labels in the new body did not exist during the
  // earlier pass.
  alignLabelsToStart(this);
}

}  // namespace corvelle::app
