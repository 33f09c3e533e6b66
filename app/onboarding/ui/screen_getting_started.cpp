/*
 * Shows one of four views in a stacked widget and builds the view anew from a few flags when the
 * state changes. Two coroutines start with the screen: one reads the model library, the other
 * looks for an onboarding download that was cut. They write their flags and call rebuild(), and
 * view() turns the flags into the view to show. The buttons run further coroutines that open a
 * dialog or the cloud configuration, set the inference mode and hand over to the main screen. A
 * coroutine can outlive the widget, so after a co_await it tests its own copy of _alive before it
 * touches a member.
 */
#include "onboarding/ui/screen_getting_started.h"

#include "cloud_providers/ui/cloud_ai_config_screen.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "model_library/local_model_manager.h"
#include "model_library/ui/screen_local_models.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/setup_views.h"
#include "telemetry/crash_breadcrumbs.h"
#include "widgets/desktop_surfaces.h"

#include <platform/detach.h>
#include <platform/preferences.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoroTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace corvelle::app {

namespace {

using namespace setup_views;
using namespace std::chrono_literals;

const AppLocalizations& L() { return AppLocalizations::current(); }
platform::Preferences& prefs() { return platform::Preferences::instance(); }

QString glyph(SetupOption option) {
  switch (option) {
    case SetupOption::LocalModels:
      return QStringLiteral("⬇");
    case SetupOption::Ollama:
      return QStringLiteral("🖥️");
    case SetupOption::Cloud:
      return QStringLiteral("☁️");
  }
  return {};
}

// A spinner that never ends: a busy bar, which every style draws.
QWidget* spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("busySpinner"));
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(160, 6);
  return bar;
}

// A column centred in its view, at most `maxWidth` wide.
QVBoxLayout* centredColumn(QWidget* view, int maxWidth) {
  // The middle part has 100 of 102 stretch shares, so it takes nearly the full width until it
  // meets its maximum; the side stretches then split the rest. With maxWidth 520, a view 400 wide
  // gives the column about 392, and one 1000 wide gives it 520 with about 240 on each side.
  auto* outer = new QHBoxLayout(view);
  auto* inner = new QWidget(view);
  inner->setMaximumWidth(maxWidth);
  outer->addStretch(1);
  outer->addWidget(inner, 100);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(inner);
  column->setSpacing(12);
  return column;
}

// Changes the label it is given and returns the same pointer, so that calls can be nested inside
// addWidget().
QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* bold(QLabel* label) {
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

// A card that does what its button does when it is clicked anywhere.
class OptionCard : public QFrame {
 public:
  explicit OptionCard(QWidget* parent) : QFrame(parent) { setCursor(Qt::PointingHandCursor); }
  QPointer<QPushButton> button;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release counts only inside the card, so a person can drag off it to change their mind. A
    // click on the button itself is taken by the button and does not come here, so the action runs
    // once.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && button) button->click();
    QFrame::mouseReleaseEvent(event);
  }
};

}  // namespace

ScreenGettingStarted::ScreenGettingStarted(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenGettingStarted"));
  pressButtonsOnEnter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _stack = new QStackedWidget(this);
  layout->addWidget(_stack);
  trackScreenForCrashes(QStringLiteral("GettingStarted"));
  rebuild();
  // The library's start reads the disk: the screen shows its first frame (the loading view)
  // before it runs.
  QTimer::singleShot(0, this, [this]() { platform::detach(checkLocalModels(), "getting started: local models"); });
  // A QCoro task runs at once up to its first suspension, so after a cut download the resuming
  // view has replaced the loading view before the constructor returns.
  platform::detach(checkOnboardingState(), "getting started: interrupted download");
}

// The coroutines are not stopped when the screen goes. They hold their own share of this bool, so
// it outlives the screen and tells them to touch nothing more.
ScreenGettingStarted::~ScreenGettingStarted() { *_alive = false; }

// The order of the tests is a ranking. While _resuming is set, a library check that ends in the
// background changes _loading and _hasModels, but the person still sees the resuming view; those
// flags come into play once the resume is cancelled.
ScreenGettingStarted::View ScreenGettingStarted::view() const {
  if (_resuming) return View::Resuming;
  if (_loading) return View::Loading;
  if (_hasModels) return View::HasModels;
  return View::Setup;
}

// Throws the present view away and builds the one that view() names. Views are not updated in
// place, so whoever changes a flag must call this for the change to be seen.
void ScreenGettingStarted::rebuild() {
  while (_stack->count() > 0) {
    QWidget* old = _stack->widget(0);
    _stack->removeWidget(old);
    // Deleted later, not now: cancelResume() and showOtherOptions() get here from the click of a
    // button inside the old view, and that button must live until its signal has returned.
    old->deleteLater();
  }
  QWidget* shown = nullptr;
  switch (view()) {
    case View::Resuming:
      shown = buildResuming();
      break;
    case View::Loading:
      shown = buildLoading();
      break;
    case View::HasModels:
      shown = buildHasModels();
      break;
    case View::Setup:
      shown = buildSetup();
      break;
  }
  _stack->addWidget(shown);
  _stack->setCurrentWidget(shown);
  // The view's first control takes the keyboard so that Tab starts where the person reads.
  if (isVisible()) {
    // The loading view has no buttons, so the list can be empty.
    const auto buttons = shown->findChildren<QAbstractButton*>();
    if (!buttons.isEmpty()) buttons.first()->setFocus(Qt::OtherFocusReason);
  }
}

void ScreenGettingStarted::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange || !_stack) return;
  // The same view in the new language, the keyboard on the control it was on: a control is
  // known by its name and, on an option card, by the card's option.
  QWidget* focused = QApplication::focusWidget();
  // Noted before rebuild(), which takes the old view and its focus off the screen. If the focus is
  // outside the stack, the name stays empty and nothing is restored below.
  QString name;
  QVariant option;
  if (focused && _stack->isAncestorOf(focused)) {
    name = focused->objectName();
    // The buttons of the option cards share the name optionButton, and the card's option number
    // tells them apart. With the keyboard on the cloud card, the loop below passes over the other
    // cards' buttons until the number matches.
    if (focused->parentWidget()) option = focused->parentWidget()->property("option");
  }
  rebuild();
  if (name.isEmpty()) return;
  // Searched from the current view, not from the stack: the old view stays a child of the stack
  // until its deferred deletion and has controls of the same names.
  for (QWidget* control : _stack->currentWidget()->findChildren<QWidget*>(name)) {
    if (option.isValid() && control->parentWidget()->property("option") != option) continue;
    control->setFocus(Qt::OtherFocusReason);
    break;
  }
}

// Counts the models on the device and shows the view that follows from it. It runs at the start,
// after the model dialog closes and on the way back from the set-up view; callers that await it
// read _hasModels afterwards.
QCoro::Task<> ScreenGettingStarted::checkLocalModels() {
  auto alive = _alive;
  // There is no rebuild() here, so when the check is repeated the view on show stays until the
  // result is in.
  _loading = true;
  auto& manager = LocalModelManager::instance();
  try {
    co_await manager.initialize();
    if (!*alive) co_return;
    _modelCount = static_cast<int>(manager.downloadedModels().size());
    _hasModels = _modelCount > 0;
  } catch (const std::exception& e) {
    // On failure _hasModels and _modelCount keep their earlier values. At the first start these
    // are false and 0, so the person gets on to the set-up view instead of watching an endless
    // spinner.
    qWarning("getting started: the model library did not start: %s", e.what());
  }
  // Tested again for the path through the catch block, where the screen may be gone as well.
  if (!*alive) co_return;
  _loading = false;
  rebuild();
}

// Takes up an unfinished download: shows the resuming view, opens the model screen after a short
// wait, reads the library again and goes on to the main screen if there is a model to use.
QCoro::Task<> ScreenGettingStarted::checkOnboardingState() {
  auto alive = _alive;
  if (!prefs().getBool(QString::fromLatin1(kDownloadInProgressKey), false)) co_return;
  const auto id = prefs().getString(QString::fromLatin1(kOnboardingModelIdKey));
  _resuming = true;
  // Without a stored id the name stays empty, and the resuming view leaves out its name line.
  _resumingModelName = id ? std::optional<QString>(resumedModelName(*id)) : std::nullopt;
  rebuild();
  co_await QCoro::sleepFor(500ms);
  // The half second lets the person see the view and press Cancel; cancelResume() clears
  // _resuming, and the dialog is then not opened.
  if (!*alive || !_resuming) co_return;
  const bool done = co_await openLocalModels();
  if (!*alive) co_return;
  co_await checkLocalModels();
  if (!*alive) co_return;
  // Either sign is enough: the dialog's own answer, or a model in the library although the dialog
  // was closed without that answer.
  if (done || _hasModels) co_await useLocalModelsAndLeave();
}

// Waits until the model dialog is closed. It uses no member after the co_await and so needs no
// _alive test; its callers do, because the screen may have gone meanwhile.
QCoro::Task<bool> ScreenGettingStarted::openLocalModels() {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenLocalModels(true); };
  auto shown = showDesktopScreenDialog(this, std::move(builder));
  const QVariant result = co_await std::move(shown);
  // Only a variant that holds the bool true counts. An empty one, or one of another type, reads as
  // false instead of being converted.
  co_return result.typeId() == QMetaType::Bool&& result.toBool();
}

QCoro::Task<> ScreenGettingStarted::useLocalModelsAndLeave() {
  auto alive = _alive;
  co_await InferenceManager::instance().setMode(InferenceMode::Offline);
  if (*alive) onboarding_flow::showMainScreen(this);
}

// The same steps as for a resumed download, without the wait. If the dialog is closed and the
// library has no model, checkLocalModels() has already rebuilt the view and the person can choose
// again.
QCoro::Task<> ScreenGettingStarted::downloadModels() {
  auto alive = _alive;
  const bool done = co_await openLocalModels();
  if (!*alive) co_return;
  co_await checkLocalModels();
  if (!*alive) co_return;
  if (done || _hasModels) co_await useLocalModelsAndLeave();
}

QCoro::Task<> ScreenGettingStarted::configureCloud() {
  auto alive = _alive;
  auto opened = CloudAIConfigScreen::openForResult(this);
  const bool ready = co_await std::move(opened);
  // If no provider was made ready, the screen stays as it was and the mode is left alone.
  if (!*alive || !ready) co_return;
  co_await InferenceManager::instance().setMode(InferenceMode::Cloud);
  if (*alive) onboarding_flow::showMainScreen(this);
}

QCoro::Task<> ScreenGettingStarted::startOffline() {
  auto alive = _alive;
  co_await InferenceManager::instance().setMode(InferenceMode::Offline);
  if (*alive) onboarding_flow::showMainScreen(this);
}

// Clears _hasModels although the models are still there, because that makes view() fall through to
// Setup. _cameFromModels adds the way back, on which checkLocalModels() finds the true value
// again.
void ScreenGettingStarted::showOtherOptions() {
  _hasModels = false;
  _cameFromModels = true;
  rebuild();
}

void ScreenGettingStarted::cancelResume() {
  // Both keys go, so the next start finds nothing to resume. What is shown next depends on the
  // library check: the loading view if it is still running, otherwise the models found or the
  // set-up view.
  prefs().remove(QString::fromLatin1(kDownloadInProgressKey));
  prefs().remove(QString::fromLatin1(kOnboardingModelIdKey));
  _resuming = false;
  _resumingModelName.reset();
  rebuild();
}

QWidget* ScreenGettingStarted::buildResuming() {
  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("resumingView"));
  auto* column = centredColumn(view, 520);
  column->addStretch(1);
  column->addWidget(iconCircle(QStringLiteral("📥"), 0xFF2196F3, 96, view), 0, Qt::AlignHCenter);
  column->addWidget(centred(bold(textLabel(L().onboardingSetupResumingTitle(), "headlineSmall", view))));
  if (_resumingModelName) {
    auto* name = centred(textLabel(*_resumingModelName, "titleMedium", view));
    name->setObjectName(QStringLiteral("resumingModelName"));
    name->setForegroundRole(QPalette::Highlight);
    column->addWidget(name);
  }
  column->addWidget(centred(textLabel(L().onboardingSetupResumingText(), "bodyMedium", view, true)));
  column->addWidget(spinner(view), 0, Qt::AlignHCenter);
  auto* cancel = new QToolButton(view);
  cancel->setObjectName(QStringLiteral("cancelResumeButton"));
  cancel->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  cancel->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  cancel->setText(L().onboardingSetupResumingCancel());
  // A QToolButton takes the focus by Tab alone unless told otherwise; this adds the mouse click.
  cancel->setFocusPolicy(Qt::StrongFocus);
  connect(cancel, &QToolButton::clicked, this, &ScreenGettingStarted::cancelResume);
  column->addWidget(cancel, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return view;
}

QWidget* ScreenGettingStarted::buildLoading() {
  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("loadingView"));
  auto* column = centredColumn(view, 520);
  column->addStretch(1);
  column->addWidget(spinner(view), 0, Qt::AlignHCenter);
  column->addWidget(centred(textLabel(L().onboardingSetupChecking(), "bodyMedium", view, true)));
  column->addStretch(1);
  return view;
}

QWidget* ScreenGettingStarted::buildHasModels() {
  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("hasModelsView"));
  auto* column = centredColumn(view, 520);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  column->addWidget(iconCircle(QStringLiteral("✓"), 0xFF4CAF50, 112, view), 0, Qt::AlignHCenter);
  column->addWidget(centred(bold(textLabel(L().onboardingSetupModelsFoundTitle(), "headlineSmall", view))));
  auto* count = centred(textLabel(modelsFoundText(_modelCount), "bodyMedium", view, true));
  count->setObjectName(QStringLiteral("modelsFoundText"));
  column->addWidget(count);
  struct Row {
    const char* glyph;
    QString title, text;
  };
  for (const Row& row : {Row{"📴", L().onboardingSetupOfflineTitle(), L().onboardingSetupOfflineText()},
                         Row{"🛡️", L().onboardingSetupPrivacyTitle(), L().onboardingSetupPrivacyText()},
                         Row{"⚡", L().onboardingSetupFastTitle(), L().onboardingSetupFastText()}}) {
    auto* line = new QHBoxLayout();
    auto* icon = new QLabel(QString::fromUtf8(row.glyph), view);
    icon->setStyleSheet(QStringLiteral("font-size:22px;"));
    // One width for every glyph, so that the three rows' texts start on one line.
    icon->setFixedWidth(32);
    icon->setAlignment(Qt::AlignCenter);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(bold(textLabel(row.title, "bodyMedium", view)));
    texts->addWidget(textLabel(row.text, "bodySmall", view, true));
    line->addLayout(texts, 1);
    column->addLayout(line);
  }
  column->addStretch(1);
  auto* start = new QPushButton(QStringLiteral("🚀  ") + L().onboardingSetupStartOffline(), view);
  start->setObjectName(QStringLiteral("startOfflineButton"));
  start->setProperty("emphasis", QStringLiteral("primary"));
  start->setMinimumHeight(44);
  start->setDefault(true);
  // The lambda is no coroutine itself. It starts a member coroutine with a frame of its own, so
  // the button and its lambda can be deleted while that still runs.
  connect(start, &QPushButton::clicked, this, [this]() { platform::detach(startOffline(), "start offline"); });
  column->addWidget(start);
  auto* others = new QPushButton(L().onboardingSetupOtherOptions(), view);
  others->setObjectName(QStringLiteral("otherOptionsButton"));
  others->setMinimumHeight(40);
  connect(others, &QPushButton::clicked, this, &ScreenGettingStarted::showOtherOptions);
  column->addWidget(others);
  return view;
}

// The action and the picture are chosen by card.option alone, so a new option needs a case in the
// click handler here and one in glyph().
QWidget* ScreenGettingStarted::buildOptionCard(const SetupOptionCard& card, QWidget* parent) {
  auto* frame = new OptionCard(parent);
  frame->setObjectName(QStringLiteral("optionCard"));
  // changeEvent() reads this property to find the same card again after a rebuild.
  frame->setProperty("option", static_cast<int>(card.option));
  frame->setProperty("card", true);
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(6);
  auto* head = new QHBoxLayout();
  auto* tile = new QLabel(glyph(card.option), frame);
  tile->setObjectName(QStringLiteral("optionIcon"));
  tile->setFixedSize(48, 48);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("#optionIcon{background:%1;border-radius:12px;color:white;font-size:24px;}")
                          .arg(css(card.accent)));
  head->addWidget(tile, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* titleRow = new QHBoxLayout();
  auto* title = bold(textLabel(card.title, "titleMedium", frame));
  title->setObjectName(QStringLiteral("optionTitle"));
  // Kept on one line so that the badge stands right behind the title; the stretch after them takes
  // the spare width.
  title->setWordWrap(false);
  titleRow->addWidget(title);
  titleRow->addWidget(badgeChip(card.badge, card.badgeColor, frame), 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  titles->addLayout(titleRow);
  auto* subtitle = textLabel(card.subtitle, "bodySmall", frame);
  subtitle->setStyleSheet(QStringLiteral("color:%1;").arg(css(card.accent)));
  titles->addWidget(subtitle);
  head->addLayout(titles, 1);
  v->addLayout(head);
  v->addWidget(textLabel(card.description, "bodyMedium", frame, true));
  for (const QString& feature : card.features) {
    auto* line = textLabel(feature, "bodySmall", frame);
    line->setObjectName(QStringLiteral("optionFeature"));
    v->addWidget(line);
  }
  auto* button = new QPushButton(card.button, frame);
  button->setObjectName(QStringLiteral("optionButton"));
  button->setMinimumHeight(40);
  button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:8px;"
                                       "font-weight:600;}")
                            .arg(css(card.accent)));
  frame->button = button;
  // Copied out, because the reference to the card need not be valid any more when the click comes.
  const SetupOption option = card.option;
  connect(button, &QPushButton::clicked, this, [this, option]() {
    switch (option) {
      case SetupOption::LocalModels:
        platform::detach(downloadModels(), "getting started: download models");
        break;
      case SetupOption::Ollama:
        showOllamaSetupGuide();
        break;
      case SetupOption::Cloud:
        platform::detach(configureCloud(), "getting started: cloud providers");
        break;
    }
  });
  v->addSpacing(4);
  v->addWidget(button);
  return frame;
}

QWidget* ScreenGettingStarted::buildSetup() {
  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("setupView"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the viewport, which lets its texts wrap and centredColumn()
  // hold it to 640; what is too tall scrolls.
  scroll->setWidgetResizable(true);
  auto* content = new QWidget();
  auto* column = centredColumn(content, 640);
  column->setContentsMargins(20, 20, 20, 20);
  column->addWidget(logoTile(72, content), 0, Qt::AlignHCenter);
  column->addWidget(centred(bold(textLabel(L().onboardingSetupWelcomeTitle(), "headlineSmall", content))));
  column->addWidget(centred(textLabel(L().onboardingSetupWelcomeText(), "bodyMedium", content, true)));
  column->addSpacing(8);
  for (const SetupOptionCard& card : setupOptionCards()) column->addWidget(buildOptionCard(card, content));
  auto* info = new QFrame(content);
  info->setObjectName(QStringLiteral("newToAiBox"));
  info->setStyleSheet(QStringLiteral("#newToAiBox{background:rgba(33,150,243,30);border-radius:10px;}"));
  auto* infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(12, 10, 12, 10);
  auto* infoIcon = new QLabel(info);
  infoIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(18, 18));
  infoRow->addWidget(infoIcon, 0, Qt::AlignTop);
  infoRow->addWidget(textLabel(L().onboardingSetupNewToAi(), "bodySmall", info), 1);
  column->addWidget(info);
  // A way back to the models found, and a way on for someone who sets up nothing now.
  auto* ways = new QHBoxLayout();
  if (_cameFromModels) {
    auto* back = new QPushButton(withBackArrow(L().onboardingSetupBack()), content);
    back->setObjectName(QStringLiteral("setupBackButton"));
    connect(back, &QPushButton::clicked, this, [this]() {
      // Cleared first, so that the rebuilt set-up view has no back button if the check finds no
      // model after all.
      _cameFromModels = false;
      platform::detach(checkLocalModels(), "getting started: back to the models found");
    });
    ways->addWidget(back);
  }
  ways->addStretch(1);
  auto* later = new QToolButton(content);
  later->setObjectName(QStringLiteral("setupLaterButton"));
  later->setText(L().onboardingSetupLater());
  later->setFocusPolicy(Qt::StrongFocus);
  // Leaves the inference mode as it is.
  connect(later, &QToolButton::clicked, this, [this]() { onboarding_flow::showMainScreen(this); });
  ways->addWidget(later);
  column->addLayout(ways);
  column->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

// Explains in four steps how to set up an Ollama server. Continuing copies the default address to
// the clipboard and replaces this screen with the main one; no mode or setting is written here, so
// the person pastes the address themselves.
void ScreenGettingStarted::showOllamaSetupGuide() {
  const QString site = QString::fromLatin1(kOllamaSite);
  const QString address = QString::fromLatin1(kDefaultOllamaAddress);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("ollamaSetupDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(L().onboardingSetupGuideTitle());
  dialog->setMinimumWidth(440);
  auto* layout = new QVBoxLayout(dialog);
  auto* titleRow = new QHBoxLayout();
  titleRow->addWidget(new QLabel(QStringLiteral("🖥️"), dialog));
  titleRow->addWidget(bold(textLabel(L().onboardingSetupGuideTitle(), "titleLarge", dialog)), 1);
  layout->addLayout(titleRow);
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(bold(textLabel(L().onboardingSetupGuideIntro(), "bodyMedium", content)));
  const QList<std::pair<QString, QString>> steps{
      {L().onboardingSetupGuideStep1Title(), L().onboardingSetupGuideStep1Text(site)},
      {L().onboardingSetupGuideStep2Title(), L().onboardingSetupGuideStep2Text()},
      {L().onboardingSetupGuideStep3Title(), L().onboardingSetupGuideStep3Text()},
      {L().onboardingSetupGuideStep4Title(), L().onboardingSetupGuideStep4Text(address)}};
  for (int i = 0; i < steps.size(); ++i) {
    auto* row = new QHBoxLayout();
    auto* number = new QLabel(QString::number(i + 1), content);
    number->setObjectName(QStringLiteral("stepNumber"));
    // The radius of 13 below is half of 26, which makes the square a disc.
    number->setFixedSize(26, 26);
    number->setAlignment(Qt::AlignCenter);
    number->setStyleSheet(
        QStringLiteral("#stepNumber{background:palette(highlight);color:palette(highlighted-text);"
                       "border-radius:13px;font-weight:700;}"));
    row->addWidget(number, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(bold(textLabel(steps[i].first, "bodyMedium", content)));
    auto* detail = textLabel(steps[i].second, "bodySmall", content, true);
    detail->setObjectName(QStringLiteral("stepDetail"));
    // Lets the person select and copy the text, such as the addresses in steps 1 and 4.
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    v->addLayout(row);
  }
  auto* note = new QFrame(content);
  note->setObjectName(QStringLiteral("ollamaNote"));
  note->setStyleSheet(QStringLiteral("#ollamaNote{background:rgba(255,193,7,30);border-radius:10px;}"));
  auto* noteRow = new QHBoxLayout(note);
  noteRow->addWidget(new QLabel(QStringLiteral("💡"), note), 0, Qt::AlignTop);
  noteRow->addWidget(textLabel(L().onboardingSetupGuideNote(), "bodySmall", note), 1);
  v->addWidget(note);
  v->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);

  auto* buttons = new QDialogButtonBox(dialog);
  auto* close = buttons->addButton(L().onboardingSetupGuideClose(), QDialogButtonBox::RejectRole);
  close->setObjectName(QStringLiteral("ollamaCloseButton"));
  auto* go = buttons->addButton(L().onboardingSetupGuideContinue(), QDialogButtonBox::AcceptRole);
  go->setObjectName(QStringLiteral("ollamaContinueButton"));
  go->setProperty("emphasis", QStringLiteral("primary"));
  // The box polished the button when it took it in: the style sheet reads the property again.
  go->style()->unpolish(go);
  go->style()->polish(go);
  go->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QPointer<ScreenGettingStarted> self(this);
  connect(buttons, &QDialogButtonBox::accepted, dialog, [self, dialog, address]() {
    QGuiApplication::clipboard()->setText(address);
    if (!self) return;
    // Closes the dialog before the screen it belongs to is replaced. WA_DeleteOnClose defers the
    // deletion, so this handler can run on to its end.
    dialog->accept();
    // Made here and not through showMainScreen(), because the pointer is needed for the bar below.
    // If there is no main screen, the guide is closed and the set-up view stays.
    QWidget* main = onboarding_flow::makeMainScreen();
    if (!main) return;
    onboarding_flow::replace(self, main);
    // The bar stays until it is dismissed: the person reads it while going to Settings.
    showSnackBarIfPossible(main, SnackBar{L().onboardingSetupUrlCopied(), 0, L().onboardingSetupGotIt(), {}});
  });
  // finished follows both accept and reject, so either way of closing is reported once.
  connect(dialog, &QDialog::finished, dialog, []() { surfaceClosed(); });
  dialog->open();
}

}  // namespace corvelle::app
