/*
 * Shows the page where a person adds, connects, configures and removes MCP servers, acting on the
 * servers through an MCPManager. The first show event starts load(), which waits for the manager,
 * subscribes to its state changes and calls rebuild() to draw the cards from the manager's current
 * data. Clicks start coroutines; those that need an answer open a dialog without blocking and
 * await its finished signal. Additions and edits then pass through storeServer(), and connection
 * attempts through connectAndReport(). The page can be destroyed during a wait, so these
 * coroutines hold a QPointer to it and test it before touching members again.
 */
#include "mcp/ui/mcp_servers_page.h"

#include "l10n/localization.h"
#include "mcp/mcp_persistence.h"
#include "mcp/mcp_presets.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_page.h"
#include "widgets/start_aligned_labels.h"

#include <QComboBox>
#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Looked up again on each call instead of being kept, so a widget gets its texts from the
// localization that is current when the widget is built.
const AppLocalizations& l10n() { return AppLocalizations::current(); }

// A card that reports a click anywhere on it.
class ClickableCard : public QFrame {
 public:
  // May stay empty: a preset card whose server is already added gets no handler and ignores
  // clicks.
  std::function<void()> onClick;
  using QFrame::QFrame;

 protected:
  // Acts on release, and only while the pointer is still inside the card, so a press can be called
  // off by dragging away. Labels let the mouse event through to the card, while the buttons on it
  // take their own clicks. The base handler runs after onClick, so onClick must not delete the
  // card directly; rebuild() uses deleteLater() for its widgets.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && onClick) onClick();
    QFrame::mouseReleaseEvent(event);
  }
};

// Colour and symbol of a status chip. The colour is a string because chip() puts it straight into
// a style sheet.
struct StatusLook {
  QString colour;
  QString icon;
};

// A server without a known state looks like a disconnected one. The switch has no default branch,
// so a new status needs its own case here; otherwise it falls through to the empty look at the
// end.
StatusLook statusLook(std::optional<MCPServerStatus> status) {
  switch (status.value_or(MCPServerStatus::disconnected)) {
    case MCPServerStatus::disconnected:
      return {QStringLiteral("#9E9E9E"), QStringLiteral("☁̸")};
    case MCPServerStatus::connecting:
      return {QStringLiteral("#FB8C00"), QStringLiteral("⟳")};
    case MCPServerStatus::connected:
      return {QStringLiteral("#43A047"), QStringLiteral("✔")};
    case MCPServerStatus::error:
      return {QStringLiteral("#E53935"), QStringLiteral("⚠")};
    case MCPServerStatus::requiresConfiguration:
      return {QStringLiteral("#FFB300"), QStringLiteral("⚠")};
  }
  return {};
}

// Builds a small rounded label from a single colour: text and border use it as given, and the
// background is a lighter shade computed from it. The colour must therefore be something QColor
// can parse as well as valid in a style sheet.
QLabel* chip(const QString& text, const QString& colour, QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border:1px solid %1;border-radius:9px;"
                                      "padding:1px 8px;font-size:11px;}")
                           .arg(colour, QColor(colour).lighter(185).name()));
  // Maximum keeps the chip as narrow as its text; a layout would otherwise stretch it across the
  // row.
  label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return label;
}

// Gives a frame the common card look and returns the same pointer. That is why callers that pass a
// ClickableCard may cast the result back with static_cast.
QFrame* cardFrame(QFrame* frame, const QString& objectName) {
  frame->setObjectName(objectName);
  frame->setFrameShape(QFrame::StyledPanel);
  // Cards keep their height; the page scrolls instead of squeezing them.
  frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // The selector names the object, so the border applies to the card alone. A bare rule would be
  // inherited by the labels and buttons inside it. The object name must be set to the same text
  // for the rule to match.
  frame->setStyleSheet(QStringLiteral("#%1{border:1px solid palette(mid);border-radius:10px;}").arg(objectName));
  return frame;
}

// Cuts a long text to 420 pixels with an ellipsis and keeps the whole text in the tooltip.
QLabel* oneLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  // Ignored lets the layout shrink the label below the width of its text, so a long description
  // cannot widen the page.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setToolTip(text);
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, 420));
  return label;
}

// An MCPException supplies its own description through toString(); for other exceptions what() is
// read as UTF-8.
QString errorText(const std::exception& e) {
  if (const auto* mcp = dynamic_cast<const MCPException*>(&e)) return mcp->toString();
  return QString::fromUtf8(e.what());
}

// One name and masked value a row, with a button to drop the row and one to add a row.
QWidget* headersEditor(const MCPHeaders& initial, QWidget* parent) {
  auto* editor = new QWidget(parent);
  editor->setObjectName(QStringLiteral("mcpHeadersEditor"));
  auto* column = new QVBoxLayout(editor);
  column->setContentsMargins(0, 0, 0, 0);
  auto* rows = new QVBoxLayout();
  column->addLayout(rows);
  // Called once for each initial header and again for each press of the add button. The button's
  // handler keeps a copy of this lambda, so it must capture by value: the locals of
  // headersEditor() are gone by then. The object names set here are how headersOf() finds the rows
  // and their two fields.
  auto addRow = [editor, rows](const QString& name, const QString& value) {
    auto* row = new QWidget(editor);
    row->setObjectName(QStringLiteral("mcpHeaderRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* nameField = new QLineEdit(name, row);
    nameField->setObjectName(QStringLiteral("mcpHeaderName"));
    nameField->setPlaceholderText(l10n().mcpHeaderNameHint());
    auto* valueField = new QLineEdit(value, row);
    valueField->setObjectName(QStringLiteral("mcpHeaderValue"));
    valueField->setPlaceholderText(l10n().mcpHeaderValueHint());
    valueField->setEchoMode(QLineEdit::Password);
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("mcpHeaderRemove"));
    remove->setText(QStringLiteral("✕"));
    remove->setToolTip(l10n().mcpHeaderRemove());
    remove->setAccessibleName(l10n().mcpHeaderRemove());
    // headersOf() collects rows by searching the editor's children, so a row that merely waited
    // for its deletion would still be read. Taking it out of the parent first makes a removed
    // header disappear from the next reading.
    QObject::connect(remove, &QToolButton::clicked, row, [row]() {
      row->setParent(nullptr);  // out of the editor at once; deleted once its button returns
      row->deleteLater();
    });
    line->addWidget(nameField, 2);
    line->addWidget(valueField, 3);
    line->addWidget(remove);
    rows->addWidget(row);
  };
  for (auto it = initial.cbegin(); it != initial.cend(); ++it) addRow(it.key(), it.value());
  auto* add = new QPushButton(l10n().mcpHeaderAdd(), editor);
  add->setObjectName(QStringLiteral("mcpHeaderAdd"));
  QObject::connect(add, &QPushButton::clicked, editor, [addRow]() { addRow(QString(), QString()); });
  column->addWidget(add, 0, Qt::AlignLeft);
  return editor;
}

// The headers an editor holds; a text for the person when one cannot be sent. Rows left
// empty are ignored.
MCPHeaders headersOf(QWidget* editor, QString* problem) {
  MCPHeaders headers;
  for (auto* row : editor->findChildren<QWidget*>(QStringLiteral("mcpHeaderRow"))) {
    const QString name = row->findChild<QLineEdit*>(QStringLiteral("mcpHeaderName"))->text().trimmed();
    const QString value = row->findChild<QLineEdit*>(QStringLiteral("mcpHeaderValue"))->text().trimmed();
    // A row just added and never filled in has both fields empty and is no mistake. A value
    // without a name is reported, since there is no header to send it under.
    if (name.isEmpty() && value.isEmpty()) continue;
    if (name.isEmpty()) {
      *problem = l10n().mcpHeaderNameMissing();
      return {};
    }
    // A name with an empty value also gets here, so mcpHeaderProblem() decides whether that is
    // acceptable.
    if (!mcpHeaderProblem(name, value).isEmpty()) {
      *problem = l10n().mcpHeaderUnusable(name);
      return {};
    }
    headers.insert(name, value);
  }
  return headers;
}

}  // namespace

// Builds the title bar only; the body waits for load(), as the manager may not be initialized yet.
// A null manager selects the shared instance.
MCPServersPage::MCPServersPage(MCPManager* manager, QWidget* parent)
    : QWidget(parent), _manager(manager ? manager : &MCPManager::instance()) {
  setObjectName(QStringLiteral("mcpServersPage"));
  _frame = std::make_unique<SettingsPageFrame>(this, l10n().mcpPageTitle());
  auto* badge = chip(l10n().mcpNewBadge(), QStringLiteral("#7E57C2"), this, QStringLiteral("mcpNewBadge"));
  _frame->titleBar()->addWidget(badge);
  _frame->titleBar()->addStretch();
  auto* add = new QToolButton(this);
  add->setObjectName(QStringLiteral("mcpAddCustomButton"));
  add->setText(QStringLiteral("+"));
  add->setToolTip(l10n().mcpAddCustomServerTooltip());
  _frame->titleBar()->addWidget(add);
  // The click handler cannot await, so the coroutine is handed to detach() together with a label
  // naming where it was started.
  connect(add, &QToolButton::clicked, this,
          [this]() { platform::detach(showCustomServerDialog(), "MCPServersPage.customServer"); });
  // Kept in a member that addPreset() calls, so the way a folder is chosen can be replaced without
  // changing that flow. An empty path from the file dialog means it was cancelled and becomes
  // nullopt.
  _folderPicker = [](QWidget* parentWidget) -> std::optional<QString> {
    const QString folder =
        QFileDialog::getExistingDirectory(parentWidget, l10n().mcpPickFolderTitle(), QDir::homePath());
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  };
}

// Ends the subscription before the members are destroyed. Qt would drop the connection by itself
// only in the QObject base destructor, when the members rebuild() uses are already gone. If load()
// never got as far as subscribing, the connection is empty and this does nothing.
MCPServersPage::~MCPServersPage() { QObject::disconnect(_subscription); }

// Turns the name of an environment variable into a readable label: "MY_API_KEY" splits into three
// words and becomes "My Api Key". Doubled or leading underscores give empty pieces, which are
// skipped, so "A__B" becomes "A B".
QString MCPServersPage::keyLabel(const QString& key) {
  QStringList words;
  for (const auto& word : QString(key).replace(QLatin1Char('_'), QLatin1Char(' ')).split(QLatin1Char(' '))) {
    if (word.isEmpty()) continue;
    words << word.left(1).toUpper() + word.mid(1).toLower();
  }
  return words.join(QLatin1Char(' '));
}

// Unlike statusLook(), this tells a missing state apart from a disconnected one. The details
// dialog passes the missing state on and shows it as unknown; the server cards replace it with
// disconnected first.
QString MCPServersPage::statusText(std::optional<MCPServerStatus> status) {
  if (!status) return l10n().mcpStatusUnknown();
  switch (*status) {
    case MCPServerStatus::disconnected:
      return l10n().mcpStatusDisconnected();
    case MCPServerStatus::connecting:
      return l10n().mcpStatusConnecting();
    case MCPServerStatus::connected:
      return l10n().mcpStatusConnected();
    case MCPServerStatus::error:
      return l10n().mcpStatusError();
    case MCPServerStatus::requiresConfiguration:
      return l10n().mcpStatusNeedsSetup();
  }
  return {};
}

// The returned words are keys, not visible texts: buildServerCard() looks up their labels and
// menuAction() branches on them, so a new word has to be added in all three places. Details and
// remove are offered for every status.
QStringList MCPServersPage::menuValues(MCPServerStatus status) {
  QStringList values;
  if (status == MCPServerStatus::connected) values << QStringLiteral("disconnect");
  if (status == MCPServerStatus::disconnected || status == MCPServerStatus::error) values << QStringLiteral("connect");
  if (status == MCPServerStatus::requiresConfiguration) values << QStringLiteral("configure");
  values << QStringLiteral("details") << QStringLiteral("remove");
  return values;
}

// Show events come again whenever the page reappears. The flag is set before the coroutine starts,
// so showing the page a second time during a slow initialization does not start a second load.
void MCPServersPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_loadStarted) return;
  _loadStarted = true;
  platform::detach(load(), "MCPServersPage.load");
}

// Must finish its wait before anything is drawn, because the server list is read from the
// initialized manager. If the page was destroyed meanwhile, it stops without touching any member.
QCoro::Task<> MCPServersPage::load() {
  QPointer<MCPServersPage> self(this);
  if (!_manager->isInitialized()) {
    auto starting = _manager->initialize();
    co_await std::move(starting);
    if (!self) co_return;
  }
  // Connected after the initialization, so state changes during start-up cause no redraw; the
  // rebuild() below shows their outcome. Using the page as context also runs the handler in the
  // page's thread.
  _subscription = connect(_manager, &MCPManager::stateChanged, this, [this]() {
    if (isVisible()) rebuild();
  });
  _loading = false;
  QWidget* body = _frame->showBody(760);
  // Until this is set, rebuild() returns at once, so it may be called before the body exists.
  _bodyLayout = qobject_cast<QVBoxLayout*>(body->layout());
  rebuild();
}

void MCPServersPage::notify(const QString& text, int durationMs) {
  _lastNotice = text;
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// Throws the whole content away and builds it again from the manager, so no card has to be updated
// in place. Pointers to widgets inside _content therefore must not be kept across a call. The
// dialogs are children of the page, not of _content, and so stay open through a rebuild.
void MCPServersPage::rebuild() {
  if (!_bodyLayout) return;
  if (_content) {
    // Often reached from a click on a widget inside the old content, which must live until its
    // handler returns; hence the deferred deletion. Hiding it first makes the layout give its
    // space to the new content straight away.
    _content->hide();
    _content->deleteLater();
  }
  _content = new QWidget(_bodyLayout->parentWidget());
  _content->setObjectName(QStringLiteral("mcpPageContent"));
  _content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  _bodyLayout->addWidget(_content);

  // Information card.
  auto* info = cardFrame(new QFrame(_content), QStringLiteral("mcpInfoCard"));
  auto* infoColumn = new QVBoxLayout(info);
  infoColumn->addWidget(settingsHeading(l10n().mcpInfoTitle(), info));
  infoColumn->addWidget(settingsHelpText(l10n().mcpInfoText(), info));
  column->addWidget(info);

  const auto servers = _manager->servers();
  if (!servers.isEmpty()) {
    auto* stats = cardFrame(new QFrame(_content), QStringLiteral("mcpStatsCard"));
    auto* row = new QHBoxLayout(stats);
    // The position in this list becomes part of the object name: mcpStat0 counts servers, mcpStat1
    // connected ones and mcpStat2 tools. Changing the order changes what those names refer to.
    const std::pair<QString, int> figures[] = {{l10n().mcpStatServers(), static_cast<int>(servers.size())},
                                               {l10n().mcpStatConnected(), _manager->connectedServerCount()},
                                               {l10n().mcpStatTools(), _manager->totalToolCount()}};
    int index = 0;
    for (const auto& [label, value] : figures) {
      auto* cell = new QVBoxLayout();
      auto* number = new QLabel(QString::number(value), stats);
      number->setObjectName(QStringLiteral("mcpStat%1").arg(index++));
      number->setProperty("textStyle", QStringLiteral("headlineSmall"));
      number->setAlignment(Qt::AlignCenter);
      auto* caption = new QLabel(label, stats);
      caption->setAlignment(Qt::AlignCenter);
      caption->setForegroundRole(QPalette::PlaceholderText);
      cell->addWidget(number);
      cell->addWidget(caption);
      // Equal stretch gives the three figures the same width, whatever the length of their
      // captions.
      row->addLayout(cell, 1);
    }
    column->addWidget(stats);
    column->addWidget(settingsHeading(l10n().mcpMyServers(), _content));
    for (const auto& config : servers) column->addWidget(buildServerCard(config, _content));
  }

  column->addWidget(settingsHeading(l10n().mcpQuickAdd(), _content));
  // The flag passed here only chooses the button's text. Whether keys are asked for is decided in
  // addPreset() from the preset's own requiredEnvKeys.
  for (const auto& preset : MCPPresets::noConfigRequired()) column->addWidget(buildPresetCard(preset, false, _content));
  column->addWidget(settingsHeading(l10n().mcpRequiresApiKey(), _content));
  for (const auto& preset : MCPPresets::requiresApiKey()) column->addWidget(buildPresetCard(preset, true, _content));

  auto* about = cardFrame(new QFrame(_content), QStringLiteral("mcpAboutCard"));
  auto* aboutColumn = new QVBoxLayout(about);
  aboutColumn->addWidget(settingsHeading(l10n().mcpAboutTitle(), about));
  const std::tuple<QString, QString, QString> items[] = {
      {QStringLiteral("🔌"), l10n().mcpAboutWhatTitle(), l10n().mcpAboutWhatText()},
      {QStringLiteral("🛠️"), l10n().mcpAboutHowTitle(), l10n().mcpAboutHowText()},
      {QStringLiteral("📱"), l10n().mcpAboutMobileTitle(), l10n().mcpAboutMobileText()},
  };
  for (const auto& [emoji, title, text] : items) {
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(emoji, about);
    icon->setAlignment(Qt::AlignTop);
    // The label is rich text for the bold title, so both texts are escaped; a "<" or "&" in a
    // translation would otherwise be read as markup.
    auto* words = new QLabel(QStringLiteral("<b>%1</b><br>%2").arg(title.toHtmlEscaped(), text.toHtmlEscaped()), about);
    words->setWordWrap(true);
    row->addWidget(icon);
    row->addWidget(words, 1);
    aboutColumn->addLayout(row);
  }
  column->addWidget(about);
  // Runs last because it works on the finished content, with the labels already in place.
  alignLabelsToStart(_content);
}

// Draws one configured server: a click on the card opens its details, and the menu offers the
// actions that suit its status. The card is a snapshot; a later status shows up when rebuild()
// replaces it.
QWidget* MCPServersPage::buildServerCard(const MCPServerConfig& config, QWidget* parent) {
  auto* card = static_cast<ClickableCard*>(cardFrame(new ClickableCard(parent), QStringLiteral("mcpServerCard")));
  card->setProperty("serverId", config.id);
  // The handlers outlive the config reference, so they keep a copy of the id and look the server
  // up again when they run.
  const QString id = config.id;
  card->onClick = [this, id]() { showDetailsDialog(id); };
  auto* row = new QHBoxLayout(card);
  auto* icon = new QLabel(config.iconEmoji, card);
  icon->setProperty("textStyle", QStringLiteral("titleLarge"));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout();
  auto* name = new QLabel(config.name, card);
  // Names come from what a person typed or from a preset. Plain text keeps Qt from guessing that a
  // name with tags in it is rich text.
  name->setTextFormat(Qt::PlainText);
  name->setProperty("textStyle", QStringLiteral("titleSmall"));
  texts->addWidget(name);
  texts->addWidget(oneLine(config.description, card));
  const auto state = _manager->state(config.id);
  const std::optional<MCPServerStatus> status = state ? std::optional(state->status) : std::nullopt;
  const auto look = statusLook(status);
  auto* statusRow = new QHBoxLayout();
  statusRow->addWidget(
      chip(look.icon + QStringLiteral(" ") + statusText(status.value_or(MCPServerStatus::disconnected)), look.colour,
           card, QStringLiteral("mcpStatusChip")));
  statusRow->addStretch();
  texts->addLayout(statusRow);
  row->addLayout(texts, 1);

  auto* menuButton = new QToolButton(card);
  menuButton->setObjectName(QStringLiteral("mcpServerMenu"));
  menuButton->setText(QStringLiteral("⋮"));
  menuButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menuButton);
  const QHash<QString, QString> labels = {
      {QStringLiteral("disconnect"), l10n().mcpMenuDisconnect()}, {QStringLiteral("connect"), l10n().mcpMenuConnect()},
      {QStringLiteral("configure"), l10n().mcpMenuConfigure()},   {QStringLiteral("details"), l10n().mcpMenuDetails()},
      {QStringLiteral("remove"), l10n().mcpMenuRemove()},         {QStringLiteral("headers"), l10n().mcpMenuHeaders()},
  };
  const auto current = status.value_or(MCPServerStatus::disconnected);
  QStringList values = current == MCPServerStatus::connecting
                           ? QStringList{QStringLiteral("details"), QStringLiteral("remove")}
                           : menuValues(current);
  // Servers reached over the network get an extra entry for their request headers. It goes in
  // front of details, so a connected one offers disconnect, headers, details, remove. Both lists
  // above contain details, so indexOf() finds a position.
  if (config.transportType != MCPTransportType::stdio)
    values.insert(values.indexOf(QStringLiteral("details")), QStringLiteral("headers"));
  for (const auto& value : values) {
    QAction* action = menu->addAction(labels.value(value));
    action->setData(value);
    connect(action, &QAction::triggered, this,
            [this, value, id]() { platform::detach(menuAction(value, id), "MCPServersPage.menuAction"); });
  }
  menuButton->setMenu(menu);
  row->addWidget(menuButton);
  return card;
}

// Draws one server from the catalogue. The button and the card around it start the same action, so
// it does not matter where the person clicks.
QWidget* MCPServersPage::buildPresetCard(const MCPServerConfig& preset, bool needsKeys, QWidget* parent) {
  auto* card = static_cast<ClickableCard*>(cardFrame(new ClickableCard(parent), QStringLiteral("mcpPresetCard")));
  card->setProperty("presetId", preset.id);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(10, 6, 10, 6);
  row->addWidget(new QLabel(preset.iconEmoji, card));
  auto* name = new QLabel(preset.name, card);
  name->setProperty("textStyle", QStringLiteral("titleSmall"));
  row->addWidget(name);
  row->addWidget(oneLine(preset.description, card), 1);
  // A preset counts as added when a configured server has its id. The card then shows a chip in
  // place of the button and returns before onClick is set, so it cannot be added twice from here.
  bool added = false;
  for (const auto& s : _manager->servers()) added |= s.id == preset.id;
  if (added) {
    row->addWidget(chip(l10n().mcpAdded(), QStringLiteral("#43A047"), card, QStringLiteral("mcpAddedChip")));
    return card;
  }
  auto* button = new QPushButton(needsKeys ? l10n().mcpConfigure() : l10n().mcpAdd(), card);
  button->setObjectName(QStringLiteral("mcpPresetButton"));
  row->addWidget(button);
  // Holds its own copy of the preset, because the reference ends with the loop in rebuild() while
  // the click comes later.
  auto run = [this, preset]() { platform::detach(addPreset(preset), "MCPServersPage.addPreset"); };
  connect(button, &QPushButton::clicked, this, run);
  card->onClick = run;
  return card;
}

// Asks before a server's command is run for the first time, and answers true at once if the
// manager needs no approval. The config is a reference that is used again after the wait, so the
// caller has to keep it alive until the task ends; connectAndReport() does so by holding it in its
// own coroutine frame.
QCoro::Task<bool> MCPServersPage::approveCommand(const MCPServerConfig& config) {
  if (!_manager->needsCommandApproval(config.id)) co_return true;
  QPointer<MCPServersPage> self(this);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpApproveDialog"));
  dialog->setWindowTitle(l10n().mcpApproveTitle());
  auto* column = new QVBoxLayout(dialog);
  auto* text = new QLabel(l10n().mcpApproveText(config.name), dialog);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  column->addWidget(text);
  // Shows the command line exactly as the manager composes it. Plain text matters here: markup in
  // an argument must appear as typed and not change what the person sees.
  auto* command = new QLabel(MCPManager::commandLine(config), dialog);
  command->setTextFormat(Qt::PlainText);
  command->setObjectName(QStringLiteral("mcpApproveCommand"));
  command->setTextInteractionFlags(Qt::TextSelectableByMouse);
  command->setWordWrap(true);
  command->setStyleSheet(
      QStringLiteral("font-family:monospace;padding:8px;border:1px solid palette(mid);"
                     "border-radius:6px;"));
  column->addWidget(command);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(l10n().mcpCancel(), QDialogButtonBox::RejectRole);
  auto* run = buttons->addButton(l10n().mcpApproveRun(), QDialogButtonBox::AcceptRole);
  run->setObjectName(QStringLiteral("mcpApproveRun"));
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->open();
  // Deleted only after its answer arrived: the awaited signal is delivered through the
  // event loop, and a dialog deleted first would never answer.
  auto finished = qCoro(dialog, &QDialog::finished);
  const int result = co_await std::move(finished);
  dialog->deleteLater();
  // Pressing Escape or closing the window also finishes the dialog with a result other than
  // Accepted, so it counts as a refusal. Nothing is recorded then, and the question comes up again
  // at the next attempt.
  if (!self || result != QDialog::Accepted) co_return false;
  _manager->approveCommand(config.id);
  co_return true;
}

// The common path for connecting: look the server up, get its command approved, connect, report
// and redraw. The strings are taken by value because the coroutine goes on after the caller's own
// have ended. afterKeys changes just the failure text, telling the person that the server was
// added even though it did not connect.
QCoro::Task<> MCPServersPage::connectAndReport(QString serverId, QString name, bool afterKeys) {
  QPointer<MCPServersPage> self(this);
  const auto config = [&]() -> std::optional<MCPServerConfig> {
    for (const auto& s : _manager->servers())
      if (s.id == serverId) return s;
    return std::nullopt;
  }();
  // The server may have been removed since the click; there is then nothing to connect or report.
  if (!config) co_return;
  auto asking = approveCommand(*config);
  const bool approved = co_await std::move(asking);
  // A declined approval ends here without a notice, as the person has just made that choice.
  if (!self || !approved) co_return;
  try {
    auto connecting = _manager->connectServer(serverId);
    const bool connected = co_await std::move(connecting);
    if (!self) co_return;
    // A false result without an exception gives no notice; the redraw below still shows the status
    // the manager now holds.
    if (connected) notify(l10n().mcpServerConnected(name));
  } catch (const std::exception& e) {
    if (!self) co_return;
    notify(afterKeys ? l10n().mcpAddedButConnectionFailed(errorText(e)) : l10n().mcpConnectionFailed(errorText(e)));
  }
  // Runs after success and failure alike. On a hidden page there is nothing to redraw.
  if (self && isVisible()) rebuild();
}

// Saves a new or changed server and answers whether it was stored. Only a refused save is handled
// here, with a notice and a redraw; other exceptions travel on to the awaiting caller. Callers
// stop on false without a message of their own, since the person has already been told.
QCoro::Task<bool> MCPServersPage::storeServer(MCPServerConfig config) {
  QPointer<MCPServersPage> self(this);
  bool refused = false;
  try {
    auto adding = _manager->addServer(std::move(config));
    co_await std::move(adding);
  } catch (const MCPSaveRefused&) {
    refused = true;
  }
  if (refused && self) {
    // Long enough to read: it asks the person to do something.
    notify(l10n().mcpSaveRefusedKeyring(), 10000);
    rebuild();
  }
  // The answer is correct even when the page is gone, so callers still have to test their own
  // QPointer before going on.
  co_return !refused;
}

// Takes one of three routes. A preset with required keys goes to showApiKeyDialog(), which stores
// and connects by itself, so this returns right after it. One that needs a folder asks for it and
// stores the adapted copy. The others are stored as they are.
QCoro::Task<> MCPServersPage::addPreset(MCPServerConfig preset) {
  QPointer<MCPServersPage> self(this);
  if (!preset.requiredEnvKeys.isEmpty()) {
    auto dialog = showApiKeyDialog(preset);
    co_await std::move(dialog);
    co_return;
  }
  if (MCPPresets::needsFolder(preset)) {
    const auto folder = _folderPicker ? _folderPicker(this) : std::nullopt;
    // Without a folder the preset is not usable, so a cancelled choice adds nothing. The page is
    // tested as well, because the file dialog runs its own event loop, in which the page may be
    // closed.
    if (!self || !folder) co_return;
    preset = MCPPresets::withFolder(preset, *folder);
  }
  auto adding = storeServer(preset);
  const bool stored = co_await std::move(adding);
  if (!self || !stored) co_return;
  notify(l10n().mcpAddedServer(preset.name));
  // Redrawn before connecting, so the new server's card is visible while the connection is still
  // being made.
  rebuild();
  auto connecting = connectAndReport(preset.id, preset.name, false);
  co_await std::move(connecting);
}

// Carries out one of the words from the card's menu. The configuration is copied before the
// action, so the name is still at hand for the notice afterwards. A server that has gone since the
// menu was built ends the action quietly.
QCoro::Task<> MCPServersPage::menuAction(QString value, QString serverId) {
  QPointer<MCPServersPage> self(this);
  std::optional<MCPServerConfig> config;
  for (const auto& s : _manager->servers())
    if (s.id == serverId) config = s;
  if (!config) co_return;
  if (value == QLatin1String("connect")) {
    auto connecting = connectAndReport(serverId, config->name, false);
    co_await std::move(connecting);
  } else if (value == QLatin1String("disconnect")) {
    auto disconnecting = _manager->disconnectServer(serverId);
    co_await std::move(disconnecting);
    // The wait may outlast the page, and a notice needs a live one to appear on.
    if (self) notify(l10n().mcpServerDisconnected(config->name));
  } else if (value == QLatin1String("configure")) {
    auto dialog = showApiKeyDialog(*config);
    co_await std::move(dialog);
  } else if (value == QLatin1String("headers")) {
    auto dialog = showHeadersDialog(serverId);
    co_await std::move(dialog);
  } else if (value == QLatin1String("details")) {
    showDetailsDialog(serverId);
  } else if (value == QLatin1String("remove")) {
    auto dialog = showRemoveDialog(serverId);
    co_await std::move(dialog);
  }
  if (self && isVisible()) rebuild();
}

// Asks for the keys a server requires, stores the completed configuration and connects. It serves
// both a new preset and the configure entry of an existing server. The fields start empty in both
// cases, so every required key has to be typed, also when the server has been set up before.
QCoro::Task<> MCPServersPage::showApiKeyDialog(MCPServerConfig config) {
  QPointer<MCPServersPage> self(this);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpApiKeyDialog"));
  dialog->setWindowTitle(config.iconEmoji + QStringLiteral(" ") + l10n().mcpConfigureTitle(config.name));
  auto* column = new QVBoxLayout(dialog);
  auto* description = new QLabel(config.description, dialog);
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  column->addWidget(description);
  auto* form = new QFormLayout();
  // Runs parallel to config.requiredEnvKeys: field i belongs to key i. The check in the confirm
  // handler and the reading after the dialog both depend on the two lists having the same order.
  QList<QLineEdit*> fields;
  for (const auto& key : config.requiredEnvKeys) {
    auto* field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("mcpKeyField_") + key);
    field->setPlaceholderText(l10n().mcpEnterYour(keyLabel(key)));
    const QString lower = key.toLower();
    // Hides the input when the key's name suggests a secret. "SERVICE_TOKEN" contains "token" and
    // is masked, while "TEAM_ID" matches none of the three words and stays readable.
    if (lower.contains(QLatin1String("token")) || lower.contains(QLatin1String("key")) ||
        lower.contains(QLatin1String("secret"))) {
      field->setEchoMode(QLineEdit::Password);
    }
    form->addRow(keyLabel(key), field);
    fields << field;
  }
  column->addLayout(form);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton(l10n().mcpCancel(), QDialogButtonBox::RejectRole);
  // A button with ActionRole does not close the dialog or emit accepted. That leaves the decision
  // to the handler below, which keeps the dialog open until every field is filled.
  auto* confirm = buttons->addButton(l10n().mcpAddAndConnect(), QDialogButtonBox::ActionRole);
  confirm->setObjectName(QStringLiteral("mcpAddAndConnect"));
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(confirm, &QPushButton::clicked, dialog, [this, dialog, fields, config]() {
    for (int i = 0; i < fields.size(); ++i) {
      if (fields[i]->text().trimmed().isEmpty()) {
        // Names the first empty field and stops there, so the person gets one notice at a time.
        notify(l10n().mcpPleaseFillIn(keyLabel(config.requiredEnvKeys[i])));
        return;
      }
    }
    dialog->accept();
  });
  column->addWidget(buttons);
  dialog->open();
  auto finished = qCoro(dialog, &QDialog::finished);
  const int result = co_await std::move(finished);
  MCPEnv values;
  // Read before the dialog is given up for deletion, since the fields are its children. After a
  // cancel the values are collected too, but dropped two lines below.
  for (int i = 0; i < fields.size(); ++i) values.insert(config.requiredEnvKeys[i], fields[i]->text().trimmed());
  dialog->deleteLater();
  if (!self || result != QDialog::Accepted) co_return;
  const MCPServerConfig completed = config.copyWithEnv(values);
  auto adding = storeServer(completed);
  const bool stored = co_await std::move(adding);
  if (!self || !stored) co_return;
  rebuild();
  // Passes true for afterKeys: the server is stored by now, so a failure should not look as if the
  // typed keys were lost.
  auto connecting = connectAndReport(completed.id, completed.name, true);
  co_await std::move(connecting);
}

// Shows a server's data as it was when the dialog opened; later state changes do not reach it.
// Nothing is awaited, so this is a plain function.
void MCPServersPage::showDetailsDialog(const QString& serverId) {
  std::optional<MCPServerConfig> config;
  for (const auto& s : _manager->servers())
    if (s.id == serverId) config = s;
  if (!config) return;
  const auto state = _manager->state(serverId);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpDetailsDialog"));
  // No coroutine waits for this dialog's answer, so it can delete itself on closing. The awaited
  // dialogs are deleted by their coroutines instead.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(config->iconEmoji + QStringLiteral(" ") + config->name);
  auto* column = new QVBoxLayout(dialog);
  auto* description = new QLabel(config->description, dialog);
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  column->addWidget(description);
  auto* grid = new QFormLayout();
  // Captures by reference, which is fine because it is called only within this function. The label
  // is rich text and gets escaped; the value is set as plain text and needs no escaping.
  auto addRow = [&](const QString& label, const QString& value, const char* name) {
    auto* v = new QLabel(value, dialog);
    v->setTextFormat(Qt::PlainText);
    v->setObjectName(QString::fromLatin1(name));
    grid->addRow(QStringLiteral("<b>%1</b>").arg(label.toHtmlEscaped()), v);
  };
  // The state is optional, and so are several rows: tools, last connection and error appear only
  // if the state has them, while status, transport and category are there for every server.
  addRow(l10n().mcpDetailStatus(), statusText(state ? std::optional(state->status) : std::nullopt), "mcpDetailStatus");
  addRow(l10n().mcpDetailTransport(), mcpTransportName(config->transportType).toUpper(), "mcpDetailTransport");
  addRow(l10n().mcpDetailCategory(), config->category.value_or(l10n().mcpCategoryOther()), "mcpDetailCategory");
  if (state && !state->availableTools.isEmpty()) {
    addRow(l10n().mcpDetailTools(), l10n().mcpToolsAvailable(state->availableTools.size()), "mcpDetailTools");
  }
  if (state && state->lastConnected) {
    addRow(l10n().mcpDetailLastConnected(), state->lastConnected->toString(QStringLiteral("d/M/yyyy H:mm")),
           "mcpDetailLastConnected");
  }
  column->addLayout(grid);
  if (state && state->errorMessage) {
    auto* error = new QLabel(*state->errorMessage, dialog);
    error->setTextFormat(Qt::PlainText);
    error->setObjectName(QStringLiteral("mcpDetailError"));
    error->setWordWrap(true);
    // Lets the person select the error text, for instance to copy it into a search.
    error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error->setStyleSheet(QStringLiteral("color:#C62828;background:#FFEBEE;border-radius:6px;padding:8px;"));
    column->addWidget(error);
  }
  if (state && !state->availableTools.isEmpty()) {
    column->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(l10n().mcpAvailableTools().toHtmlEscaped()), dialog));
    auto* chips = new QGridLayout();
    // Tool names can carry their server's id in front. For the server "files" the prefix is
    // "mcp__files__", so "mcp__files__read" is shown as "read". A name without that prefix is
    // shown whole.
    const QString prefix = QStringLiteral("mcp__") + serverId + QStringLiteral("__");
    int i = 0;
    for (const auto& tool : state->availableTools) {
      const QString shown = tool.startsWith(prefix) ? tool.mid(prefix.size()) : tool;
      // Three chips to a row: the fifth tool has i = 4 and lands in row 4 / 3 = 1, column 4 % 3 =
      // 1.
      chips->addWidget(chip(shown, QStringLiteral("#5C6BC0"), dialog, QStringLiteral("mcpToolChip")), i / 3, i % 3);
      ++i;
    }
    column->addLayout(chips);
  }
  auto* buttons = new QDialogButtonBox(dialog);
  auto* close = buttons->addButton(l10n().mcpClose(), QDialogButtonBox::RejectRole);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->open();
}

// Asks for confirmation and then removes the server through the manager. The id is taken by value,
// as it is needed again after the dialog has closed.
QCoro::Task<> MCPServersPage::showRemoveDialog(QString serverId) {
  QPointer<MCPServersPage> self(this);
  std::optional<MCPServerConfig> config;
  for (const auto& s : _manager->servers())
    if (s.id == serverId) config = s;
  if (!config) co_return;
  // The dialog is a child of the page and goes with it, so the pointer is guarded and tested
  // before deleteLater() after the wait.
  QPointer<QDialog> dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpRemoveDialog"));
  dialog->setWindowTitle(l10n().mcpRemoveTitle());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(l10n().mcpRemoveText(config->name), dialog));
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton(l10n().mcpCancel(), QDialogButtonBox::RejectRole);
  auto* remove = buttons->addButton(l10n().mcpRemove(), QDialogButtonBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("mcpRemoveConfirm"));
  remove->setStyleSheet(QStringLiteral("color:#E53935;"));
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // A DestructiveRole button does not trigger the box's accepted signal, so its click is connected
  // to accept() directly.
  connect(remove, &QPushButton::clicked, dialog, &QDialog::accept);
  column->addWidget(buttons);
  dialog->open();
  auto finished = qCoro(dialog.data(), &QDialog::finished);
  const int result = co_await std::move(finished);
  if (dialog) dialog->deleteLater();
  if (!self || result != QDialog::Accepted) co_return;
  // Keeps the outcome for after the page has been tested: the notice, of either kind, needs a live
  // page. A refused save gets the same long notice as in storeServer().
  bool refused = false;
  try {
    auto removing = _manager->removeServer(serverId);
    co_await std::move(removing);
  } catch (const MCPSaveRefused&) {
    refused = true;
  }
  if (!self) co_return;
  if (refused)
    notify(l10n().mcpSaveRefusedKeyring(), 10000);
  else
    notify(l10n().mcpServerRemoved(config->name));
  // Redraws in both cases, so the list matches what the manager holds after a success or a
  // refusal.
  rebuild();
}

// Collects name, description, transport, target and headers for a server that is not in the
// catalogue, and stores it. One target field serves both kinds of server: a command line for
// stdio, an address for sse and http.
QCoro::Task<> MCPServersPage::showCustomServerDialog() {
  QPointer<MCPServersPage> self(this);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpCustomDialog"));
  dialog->setWindowTitle(l10n().mcpCustomTitle());
  dialog->setMinimumWidth(440);
  auto* column = new QVBoxLayout(dialog);
  auto* form = new QFormLayout();
  auto* name = new QLineEdit(dialog);
  name->setObjectName(QStringLiteral("mcpCustomName"));
  name->setPlaceholderText(l10n().mcpFieldNameHint());
  auto* description = new QLineEdit(dialog);
  description->setObjectName(QStringLiteral("mcpCustomDescription"));
  description->setPlaceholderText(l10n().mcpFieldDescriptionHint());
  auto* transport = new QComboBox(dialog);
  transport->setObjectName(QStringLiteral("mcpCustomTransport"));
  // The order counts: the code below takes index 0 to mean stdio and picks index 2, http, as the
  // default. The type itself travels as item data, so the final reading does not depend on the
  // position.
  for (auto type : {MCPTransportType::stdio, MCPTransportType::sse, MCPTransportType::http}) {
    transport->addItem(mcpTransportName(type).toUpper(), static_cast<int>(type));
  }
  transport->setCurrentIndex(2);
  auto* target = new QLineEdit(dialog);
  target->setObjectName(QStringLiteral("mcpCustomTarget"));
  form->addRow(l10n().mcpFieldName(), name);
  form->addRow(l10n().mcpFieldDescription(), description);
  form->addRow(l10n().mcpFieldTransport(), transport);
  form->addRow(l10n().mcpFieldUrl(), target);
  // Renames the target field to suit the chosen transport. The label is found through the form, so
  // the row must have been added before the first call.
  auto relabel = [form, transport, target]() {
    const bool stdio = transport->currentIndex() == 0;
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(target))) {
      label->setText(stdio ? l10n().mcpFieldCommand() : l10n().mcpFieldUrl());
    }
    target->setPlaceholderText(stdio ? l10n().mcpFieldCommandHint() : l10n().mcpFieldUrlHint());
  };
  // The default index was set before the signal was connected, so the first labelling has to be
  // done by hand. The same holds for showHeaders() further down.
  relabel();
  connect(transport, &QComboBox::currentIndexChanged, dialog, relabel);
  column->addLayout(form);
  // Remote servers only: a token goes in a header rather than in the address.
  auto* headersBox = new QWidget(dialog);
  headersBox->setObjectName(QStringLiteral("mcpCustomHeaders"));
  auto* headersColumn = new QVBoxLayout(headersBox);
  headersColumn->setContentsMargins(0, 0, 0, 0);
  headersColumn->addWidget(settingsHeading(l10n().mcpHeadersTitle(), headersBox));
  headersColumn->addWidget(settingsHelpText(l10n().mcpHeadersHelp(), headersBox));
  QWidget* headers = headersEditor({}, headersBox);
  headersColumn->addWidget(headers);
  column->addWidget(headersBox);
  // Hidden rows keep their contents, so switching to stdio and back does not lose headers already
  // typed.
  auto showHeaders = [transport, headersBox]() { headersBox->setVisible(transport->currentIndex() != 0); };
  showHeaders();
  connect(transport, &QComboBox::currentIndexChanged, dialog, showHeaders);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton(l10n().mcpCancel(), QDialogButtonBox::RejectRole);
  auto* add = buttons->addButton(l10n().mcpAdd(), QDialogButtonBox::ActionRole);
  add->setObjectName(QStringLiteral("mcpCustomAdd"));
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(add, &QPushButton::clicked, dialog, [this, dialog, name, target, transport, headers]() {
    // Name and target are required; the description may stay empty and gets a default text later.
    if (name->text().isEmpty() || target->text().isEmpty()) {
      notify(l10n().mcpPleaseFillRequired());
      return;
    }
    QString problem;
    // Called only for its complaint; the headers are read again after the dialog has closed. For
    // stdio the check is left out, so a faulty row in the hidden editor cannot block a local
    // server.
    if (transport->currentIndex() != 0) headersOf(headers, &problem);
    if (!problem.isEmpty()) {
      notify(problem);
      return;
    }
    dialog->accept();
  });
  column->addWidget(buttons);
  dialog->open();
  auto finished = qCoro(dialog, &QDialog::finished);
  const int result = co_await std::move(finished);
  // All fields are copied before deleteLater(), as they belong to the dialog. headersProblem needs
  // no test: for a remote server the add button accepted the dialog only once the headers were in
  // order, and for stdio they are not used.
  const QString typedName = name->text();
  const QString typedDescription = description->text();
  const QString typedTarget = target->text();
  const auto type = static_cast<MCPTransportType>(transport->currentData().toInt());
  QString headersProblem;
  const MCPHeaders typedHeaders = headersOf(headers, &headersProblem);
  dialog->deleteLater();
  if (!self || result != QDialog::Accepted) co_return;
  MCPServerConfig config;
  // Names that differ only in case would share an id and replace each other.
  config.id = _manager->uniqueCustomId(typedName);
  config.name = typedName;
  config.description = typedDescription.isEmpty() ? l10n().mcpCustomServerDescription() : typedDescription;
  config.transportType = type;
  if (type == MCPTransportType::stdio) {
    // Splits at single spaces: "tool -y pkg" gives the command "tool" and the arguments "-y" and
    // "pkg". split() returns at least one piece, so takeFirst() has something to take.
    QStringList pieces = typedTarget.split(QLatin1Char(' '));
    config.command = pieces.takeFirst();
    config.arguments = pieces;
  } else {
    config.url = typedTarget;
    config.headers = typedHeaders;
  }
  config.iconEmoji = QStringLiteral("🔧");
  config.category = QStringLiteral("custom");
  auto adding = storeServer(config);
  const bool stored = co_await std::move(adding);
  if (!self || !stored) co_return;
  // The flow ends with the server stored but not connected. The person starts it from its card's
  // menu, which leads to the approval question if one is needed.
  notify(l10n().mcpAddedServer(config.name));
  rebuild();
}

// Edits the request headers of a stored server and reconnects it if it was connected. A stdio
// server exchanges messages over its standard input and output, where headers have no place, so it
// is turned away here as well as in the menu.
QCoro::Task<> MCPServersPage::showHeadersDialog(QString serverId) {
  QPointer<MCPServersPage> self(this);
  std::optional<MCPServerConfig> config;
  for (const auto& s : _manager->servers())
    if (s.id == serverId) config = s;
  if (!config || config->transportType == MCPTransportType::stdio) co_return;
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("mcpHeadersDialog"));
  dialog->setWindowTitle(l10n().mcpHeadersDialogTitle(config->name));
  dialog->setMinimumWidth(440);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(settingsHelpText(l10n().mcpHeadersHelp(), dialog));
  // Filled with the stored headers, so saving without a change keeps them, and a row that is
  // removed drops that header.
  QWidget* editor = headersEditor(config->headers, dialog);
  column->addWidget(editor);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton(l10n().mcpCancel(), QDialogButtonBox::RejectRole);
  auto* save = buttons->addButton(l10n().mcpHeadersSave(), QDialogButtonBox::ActionRole);
  save->setObjectName(QStringLiteral("mcpHeadersSave"));
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // Refuses to close while a header is unusable, so what has been typed stays in the editor and
  // can be corrected.
  connect(save, &QPushButton::clicked, dialog, [this, dialog, editor]() {
    QString problem;
    headersOf(editor, &problem);
    if (!problem.isEmpty()) {
      notify(problem);
      return;
    }
    dialog->accept();
  });
  column->addWidget(buttons);
  dialog->open();
  auto finished = qCoro(dialog, &QDialog::finished);
  const int result = co_await std::move(finished);
  QString problem;
  // Read again because the handler's result was used for checking only. After a cancel the rows
  // may still hold a problem, but then the result is not used.
  const MCPHeaders headers = headersOf(editor, &problem);
  dialog->deleteLater();
  if (!self || result != QDialog::Accepted || !problem.isEmpty()) co_return;
  // The server may have changed or gone while the dialog was open.
  std::optional<MCPServerConfig> current;
  for (const auto& s : _manager->servers())
    if (s.id == serverId) current = s;
  if (!current) co_return;
  // Noted before the save, because storing the configuration may change the state. Only a server
  // that was running is started again; one the person had disconnected stays that way.
  const bool wasConnected =
      _manager->state(serverId) && _manager->state(serverId)->status == MCPServerStatus::connected;
  // Replaces just the headers in the fresh copy, so other settings changed in the meantime are
  // kept. The id stays the same, so the entry is replaced and not added beside the old one.
  current->headers = headers;
  auto replacing = storeServer(*current);
  const bool stored = co_await std::move(replacing);
  if (!self || !stored) co_return;
  notify(l10n().mcpHeadersSaved(current->name));
  rebuild();
  if (wasConnected) {
    // Connects again so that the new headers come into use. This takes the usual path, with its
    // approval check and its own notice after the one about saving.
    auto connecting = connectAndReport(serverId, current->name, false);
    co_await std::move(connecting);
  }
}

}  // namespace corvelle::app
