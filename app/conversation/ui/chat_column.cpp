/*
 * Connects the session's state to the widgets of the chat pane: the bars above the list, the
 * message list or empty-chat view, and the composer stack. User actions either change the session
 * and call rebuild, or hand text to the composer router, which calls back through routes set up in
 * the constructor. Rebuild goes to the screen's hook when there is one, else to refresh, which
 * copies the session into the widgets. Parts that are needed in some states are made by an ensure
 * method on first use, then shown, hidden and restyled in place. Messages are kept newest first,
 * which the removal code relies on.
 */
#include "conversation/ui/chat_column.h"

#include "l10n/desktop_texts.h"

#include "app_services/crisis_detector.h"
#include "app_services/ui/crisis_resource_banner.h"
#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/ui/turn_view.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "cloud_providers/ui/screen_cloud_usage.h"
#include "conversation/attachment_capabilities.h"
#include "conversation/chat_column_layout.h"
#include "conversation/message_list_model.h"
#include "conversation/ui/attachment_context_bar.h"
#include "conversation/ui/attachment_menu.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/conversation_icons.h"
#include "conversation/ui/empty_chat_view.h"
#include "conversation/ui/message/message_actions.h"
#include "conversation/ui/message_input_area.h"
#include "conversation/ui/plain_message_painter.h"
#include "conversation/ui/slash_command_overlay.h"
#include "conversation/usage_teaser.h"
#include "conversation/voice_entry.h"
#include "knowledge/rag_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "prompt_aids/ui/template_picker_sheet.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

// Reads the configured mode, not the one in effect. Auto counts as local here, whereas the
// localEngineActive route in the constructor asks for the active mode and accepts Offline alone.
bool localModeConfigured() {
  const auto mode = InferenceManager::instance().config().mode;
  return mode == InferenceMode::Offline || mode == InferenceMode::Auto;
}

// Auto does not count, so the usage teaser stays hidden unless the mode is set to Cloud itself.
bool cloudModeConfigured() { return InferenceManager::instance().config().mode == InferenceMode::Cloud; }

// May be null: code here tests it before it reads or writes a setting, while the template picker
// is handed the pointer as it is.
platform::Preferences* prefs() { return session().sharedPrefs; }

// A box that keeps its one child at most `width` wide (0: no limit), centred.
class LimitedWidth : public QWidget {
 public:
  explicit LimitedWidth(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _inner = new QWidget(this);
    auto* column = new QVBoxLayout(_inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The inner widget has the only non-zero stretch, so it takes the full width until its maximum
    // is reached; what is left is shared by the two sides. With a limit of 800 in a box 1000 wide,
    // 100 stays free on either side.
    row->addStretch(0);
    row->addWidget(_inner, 1);
    row->addStretch(0);
  }
  // Parts are built in here, where they are laid out: one moved in from elsewhere would be
  // styled again with all its children.
  QWidget* inner() const { return _inner; }
  // The cast holds because the constructor gives the inner widget a QVBoxLayout; replacing that
  // layout with another kind would break the callers that insert by index.
  QVBoxLayout* column() const { return static_cast<QVBoxLayout*>(_inner->layout()); }
  // QWIDGETSIZE_MAX is Qt's default maximum, so it undoes an earlier limit. Passing 0 on to
  // setMaximumWidth would squeeze the child to nothing instead.
  void setLimit(int width) { _inner->setMaximumWidth(width > 0 ? width : QWIDGETSIZE_MAX); }

 private:
  QWidget* _inner;
};

// HexArgb puts alpha first, the order Qt style sheets read, so a translucent theme colour keeps
// its alpha. Opaque red becomes #ffff0000.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

}  // namespace

namespace {
// A function-local static is built on first use, so the setter works however early start-up calls
// it. The one factory serves every column in the process.
ChatColumn::StripFactory& progressStripFactory() {
  static ChatColumn::StripFactory factory;
  return factory;
}
}  // namespace

// A column without a strip picks the factory up at its next refresh. One that already has a strip
// keeps it, as refresh does not replace it.
void ChatColumn::setProgressStripFactory(StripFactory factory) { progressStripFactory() = std::move(factory); }

namespace {
// While this is empty, neither the row above the composer nor the menu of the empty chat is
// offered.
ChatColumn::RunAsAgent& runAsAgentHook() {
  static ChatColumn::RunAsAgent open;
  return open;
}
}  // namespace

// Does not redraw anything itself: an open column shows or hides its row at the next refresh,
// through updateAgentRow.
void ChatColumn::setRunAsAgent(RunAsAgent open) { runAsAgentHook() = std::move(open); }

// A missing model or chat reaches the hook as an empty string, so the hook has to cope with both.
void ChatColumn::runAsAgent() {
  const auto& open = runAsAgentHook();
  if (!open || !_screen) return;
  const auto& s = session();
  open(_screen, s.currentModelName.value_or(QString()), s.currentChatUuid.value_or(QString()));
}

// The row is offered while a hook is set and the chat has no messages. It is built the first time
// that is true and afterwards just shown or hidden, so a column that opens on a chat with messages
// never builds it before the chat becomes empty.
void ChatColumn::updateAgentRow() {
  const bool offered = runAsAgentHook() && messages().isEmpty();
  if (!_agentRow && offered) {
    auto* box = static_cast<LimitedWidth*>(_composerBox);
    _agentRow = new QWidget(box->inner());
    _agentRow->setObjectName(QStringLiteral("runAsAgentRow"));
    auto* row = new QHBoxLayout(_agentRow);
    row->setContentsMargins(16, 4, 16, 0);
    const auto& texts = AppLocalizations::current();
    auto* button = new QPushButton(texts.persona67bRunAsAgent(), _agentRow);
    button->setObjectName(QStringLiteral("runAsAgentButton"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(texts.persona67bRunAsAgentHint());
    button->setAccessibleDescription(texts.persona67bRunAsAgentHint());
    connect(button, &QPushButton::clicked, this, [this]() { runAsAgent(); });
    row->addWidget(button);
    row->addStretch();
    // Looks up the composer's position instead of using a fixed index, because the progress strip
    // and the fetching row are inserted at 0 and push it down. The row thus stays directly above
    // the composer.
    box->column()->insertWidget(box->column()->indexOf(_composer), _agentRow);
  }
  if (_agentRow) _agentRow->setVisible(offered);
}

void ChatColumn::showEmptyChatMenu(const QPoint& at) {
  if (!runAsAgentHook()) return;
  auto* menu = new QMenu(_empty);
  menu->setObjectName(QStringLiteral("emptyChatMenu"));
  // popup returns at once and the menu lives on after this method, so it has to free itself when
  // it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* agent = menu->addAction(AppLocalizations::current().persona67bRunAsAgent());
  agent->setObjectName(QStringLiteral("runAsAgentAction"));
  QPointer<ChatColumn> self(this);
  connect(agent, &QAction::triggered, this, [self]() {
    if (self) self->runAsAgent();
  });
  // The context menu signal gives a position inside the empty view, while popup expects global
  // coordinates.
  menu->popup(_empty->mapToGlobal(at));
}

// The column becomes a QObject child of the screen and is destroyed with it. Each of the three
// slots must already carry a QVBoxLayout, since the casts below are not checked. The router, list,
// empty view and composer have to exist before setTheme and refresh run at the end, as both use
// them without null tests.
ChatColumn::ChatColumn(QWidget* screen, QWidget* columnSlot, QWidget* listSlot, QWidget* composerSlot,
                       const ChatColumnTheme& theme)
    : QObject(screen), _screen(screen), _listSlot(listSlot), _theme(theme) {
  setObjectName(QStringLiteral("chatColumn"));
  ComposerRoutes routes;
  routes.rebuild = [this]() { rebuild(); };
  routes.restoreText = [this](const QString& text) {
    // Only into an empty box: what the person typed since is not overwritten.
    if (_composer && _composer->text().trimmed().isEmpty()) _composer->setText(text);
  };
  routes.snackBar = [this](const QString& text, int ms, SnackTone) {
    if (_screen) showSnackBarIfPossible(_screen, SnackBar{text, ms, {}, {}});
  };
  // Asks which mode is in effect now, so a configured Auto gives true or false depending on how it
  // resolves at that moment.
  routes.localEngineActive = []() -> QCoro::Task<bool> {
    const auto mode = co_await InferenceManager::instance().getActiveMode();
    co_return mode == InferenceMode::Offline;
  };
  routes.localContextSize = []() { return InferenceManager::instance().config().contextSize; };
  QPointer<ChatColumn> self(this);
  // The view's redraw callback holds a QPointer, so a turn that reports after the column is gone
  // redraws nothing. A call that starts with the column already gone ends without sending.
  routes.send = [self](QString text, std::optional<QString> addToSystem) -> QCoro::Task<> {
    if (!self) co_return;
    TurnView view = makeTurnView(self->_screen, [self]() {
      if (self) self->rebuild();
    });
    SendOptions options;
    options.addToSystem = std::move(addToSystem);
    auto turn = sender::send(std::move(text), std::move(view), std::move(options));
    co_await std::move(turn);
  };
  routes.clearResumeState = []() { StreamResumeManager::instance().clearResumeState(); };
  routes.knowledgeBaseForChat = [](const QString& chatId) { return RAGManager::getKnowledgeBaseForChat(chatId); };
  // A failed search does not throw out of this route: the error text is put in the outcome and the
  // passages block keeps its initial value, so the caller has to look at the error to tell a
  // failure from a search without hits.
  routes.searchKnowledgeBase = [](QString baseId, QString query) -> QCoro::Task<KnowledgeSearchOutcome> {
    KnowledgeSearchOutcome outcome;
    try {
      auto search =
          RAGManager::semanticSearch(std::move(baseId), std::move(query), 3, 0.0001, RAGManager::kChatRelevanceFloor);
      const QList<SearchResult> results = co_await std::move(search);
      outcome.passagesBlock = RAGManager::buildRAGContext(results);
    } catch (const std::exception& e) {
      outcome.error = QString::fromUtf8(e.what());
    }
    co_return outcome;
  };
  routes.assignKnowledgeBase = [](QString baseId, QString chatId) -> QCoro::Task<> {
    try {
      RAGManager::assignKnowledgeBaseToChat(chatId, baseId);
    } catch (const std::exception&) {
      // The store said why in its own report; the chat simply keeps no base.
    }
    co_return;
  };
  // The routes are moved into the router, so from here on they are reached through
  // _router->routes() and the local variable must not be used.
  _router = std::make_unique<ComposerRouter>(std::move(routes));

  // Above the list: the draft bar across the pane (built with the first draft), then the
  // width-limited bars.
  auto* columnLayout = static_cast<QVBoxLayout*>(columnSlot->layout());
  auto* limited = new LimitedWidth(columnSlot);
  limited->setObjectName(QStringLiteral("chatColumnBars"));
  _limited = limited;
  _bannerSlot = new QWidget(limited->inner());
  _bannerSlot->setObjectName(QStringLiteral("crisisBannerSlot"));
  auto* bannerLayout = new QVBoxLayout(_bannerSlot);
  bannerLayout->setContentsMargins(0, 0, 0, 0);
  // The slot stays in the layout for good while the banner inside comes and goes. That keeps the
  // banner's place below the attachment bar, which is inserted at 0.
  limited->column()->addWidget(_bannerSlot);
  columnLayout->insertWidget(0, limited);
  // The notice is shared by the whole process and may change without a refresh. Naming this column
  // as the context object ends the connection when the column is destroyed.
  connect(&CrisisNotice::instance(), &CrisisNotice::changed, this, [this]() { updateBanner(); });

  // The list slot: the teaser (built when there is one to show) above the list or the empty
  // chat view; the new-reply pill and the slash command overlay float over it when needed.
  auto* listLayout = static_cast<QVBoxLayout*>(listSlot->layout());
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  _listStack = new QStackedWidget(listSlot);
  _listStack->setObjectName(QStringLiteral("messageListStack"));
  _model = new MessageListModel(this);
  _model->setLocalAuthorId(user().id);
  _list = new ChatListView(_listStack);
  _list->setModel(_model);
  // The rich message item, when installed, paints text messages; else the plain painter.
  if (const auto& factory = textMessagePainterFactory())
    _list->setPainter(ChatMessage::Kind::Text, factory());
  else
    _list->setPainter(ChatMessage::Kind::Text, std::make_unique<PlainMessagePainter>());
  {
    // The list takes ownership of each painter, so images and files need an instance each and
    // cannot share one.
    auto images = std::make_unique<PlainMessagePainter>();
    auto files = std::make_unique<PlainMessagePainter>();
    _list->setPainter(ChatMessage::Kind::Image, std::move(images));
    _list->setPainter(ChatMessage::Kind::File, std::move(files));
  }
  // The rule reads the session and the window each time the list asks, so a collapsed sidebar or a
  // resized window counts without setting the rule again.
  _list->setMessageWidthRule([this](int contentWidth) {
    MessageWidthInputs in;
    in.windowWidth = contextWidth(_screen);
    in.listWidth = contentWidth;
    in.shellActive = desktopShellActive(_screen.data());
    in.desktopLayout = desktopLayoutRequired(_screen.data());
    in.sidebarCollapsed = session().sidebarCollapsed;
    return messageWidth(in);
  });
  // The early return on an unchanged value matters: rebuild can move the list, which may report
  // its position again, and without the test that could go round in a loop. Reaching the bottom
  // also clears newReplyBelow, since nothing unseen is left below.
  connect(_list, &ChatListView::atBottomChanged, this, [this](bool atBottom) {
    auto& s = session();
    if (s.chatAtBottom == atBottom) return;
    s.chatAtBottom = atBottom;
    if (atBottom) s.newReplyBelow = false;
    rebuild();
  });
  // A double-click only selects text: removing messages is an entry of their menu.
  connect(_list, &ChatListView::messageMenuRequested, this,
          [this](const QString& id, const QPoint& at) { showMessageMenu(id, at); });
  _empty = new EmptyChatView(_listStack);
  _empty->rebuildScreen = [this]() { rebuild(); };
  _empty->onPrompt = [this](const QString& prompt) {
    rebuild();
    // A suggestion goes straight to the turn: no command, no attachments, no retrieval.
    if (_router->routes().send) platform::detach(_router->routes().send(prompt, std::nullopt), "suggestion send");
  };
  // A right-click (or the menu key) on the empty chat offers what its composer stack offers.
  _empty->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_empty, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { showEmptyChatMenu(at); });
  _listStack->addWidget(_list);
  _listStack->addWidget(_empty);
  listLayout->addWidget(_listStack, 1);

  // The pill and the slash overlay float over the list without a layout, so nothing would move
  // them when the slot changes size. The filter does so in eventFilter.
  listSlot->installEventFilter(this);

  // The composer stack.
  auto* composerLayout = static_cast<QVBoxLayout*>(composerSlot->layout());
  composerLayout->setContentsMargins(0, 0, 0, 0);
  composerLayout->setSpacing(0);
  auto* composerBox = new LimitedWidth(composerSlot);
  _composerBox = composerBox;
  composerBox->setObjectName(QStringLiteral("composerStack"));
  _composer = new MessageInputArea(composerBox->inner(), _theme);
  composerBox->column()->addWidget(_composer);
  composerLayout->addWidget(composerBox);

  // The theme goes first so that parts which refresh builds on demand find it in place, then
  // refresh fills the widgets from the session.
  setTheme(_theme);
  refresh();
}

ChatColumn::~ChatColumn() = default;

// The bars and floats below appear only in some states, so each is built when first needed
// rather than with the column: the first frame does not pay for them.
void ChatColumn::ensureDraftBar() {
  if (_draftBar) return;
  // The column slot is not kept as a member; it is found again as the parent of the width-limited
  // box.
  auto* columnSlot = _limited->parentWidget();
  _draftBar = new QWidget(columnSlot);
  _draftBar->setObjectName(QStringLiteral("templateDraftBar"));
  _draftBar->setAttribute(Qt::WA_StyledBackground, true);
  _draftBar->hide();
  auto* draftRow = new QHBoxLayout(_draftBar);
  draftRow->setContentsMargins(16, 8, 8, 8);
  auto* draftIcon = new QLabel(_draftBar);
  draftIcon->setObjectName(QStringLiteral("templateDraftIcon"));
  auto* draftColumn = new QVBoxLayout;
  auto* draftTitle = new QLabel(AppLocalizations::current().columnTemplateDraft(), _draftBar);
  draftTitle->setObjectName(QStringLiteral("templateDraftTitle"));
  _draftText = new QLabel(_draftBar);
  _draftText->setObjectName(QStringLiteral("templateDraftText"));
  // The filled template holds what the person typed: shown as written.
  _draftText->setTextFormat(Qt::PlainText);
  _draftText->setWordWrap(true);
  draftColumn->addWidget(draftTitle);
  draftColumn->addWidget(_draftText);
  draftRow->addWidget(draftIcon, 0, Qt::AlignTop);
  draftRow->addLayout(draftColumn, 1);
  // Each button stores its icon's number in a property so that applyDraftBarTheme can draw the
  // icon again in new colours without a list of buttons. A button added here needs no other change
  // to follow the theme.
  auto addDraftButton = [&](const char* name, const QString& tip, ConversationIcon icon, std::function<void()> action) {
    auto* b = new QToolButton(_draftBar);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    // Not "icon": that is the button's own icon property, which the int would overwrite.
    b->setProperty("draftIcon", static_cast<int>(icon));
    connect(b, &QToolButton::clicked, this, std::move(action));
    draftRow->addWidget(b);
  };
  addDraftButton("templateDraftEdit", AppLocalizations::current().columnEdit(), ConversationIcon::Edit,
                 [this]() { platform::detach(editDraft(), "template draft edit"); });
  addDraftButton("templateDraftSend", AppLocalizations::current().columnSend(), ConversationIcon::Send,
                 [this]() { platform::detach(_router->sendTemplate(), "template send"); });
  addDraftButton("templateDraftDiscard", AppLocalizations::current().columnDiscard(), ConversationIcon::Close,
                 [this]() {
                   // Clearing the session's draft is enough: the rebuild reaches updateDraftBar,
                   // which hides the bar and keeps it for the next draft.
                   session().templateDraft.reset();
                   rebuild();
                 });
  auto* columnLayout = static_cast<QVBoxLayout*>(columnSlot->layout());
  // Goes into the slot's own layout, directly above the limited box and not inside it, so the bar
  // spans the pane even when the column below is narrower.
  columnLayout->insertWidget(columnLayout->indexOf(_limited), _draftBar);
  // Any setTheme call so far skipped the bar because it did not exist, so the current theme has to
  // be applied now. The teaser, pill, attachment bar and slash overlay do the same when built.
  applyDraftBarTheme();
}

// Runs from ensureDraftBar and on each theme change. The style sheet covers background and text,
// but icons are pixmaps with the colour drawn in, so they have to be made anew.
void ChatColumn::applyDraftBarTheme() {
  if (!_draftBar) return;
  _draftBar->setStyleSheet(QStringLiteral("#templateDraftBar{background:%1;} #templateDraftBar QLabel{color:%2;}"
                                          "#templateDraftTitle{font-weight:bold;} #templateDraftText{font-size:12pt;}")
                               .arg(css(_theme.primaryContainer), css(_theme.onPrimaryContainer)));
  if (auto* icon = _draftBar->findChild<QLabel*>(QStringLiteral("templateDraftIcon")))
    icon->setPixmap(conversationPixmap(ConversationIcon::Note, _theme.onPrimaryContainer, 20));
  for (auto* b : _draftBar->findChildren<QToolButton*>())
    b->setIcon(conversationIcon(static_cast<ConversationIcon>(b->property("draftIcon").toInt()),
                                _theme.onPrimaryContainer, 18));
}

// Inserted at 0, so attachments appear above the crisis banner whichever of the two came first.
void ChatColumn::ensureAttachmentBar() {
  if (_attachmentBar) return;
  auto* limited = static_cast<LimitedWidth*>(_limited);
  _attachmentBar = new AttachmentContextBar(limited->inner());
  _attachmentBar->onChanged = [this]() { rebuild(); };
  _attachmentBar->setTheme(_theme);
  limited->column()->insertWidget(0, _attachmentBar);
}

// Built hidden and without text; updateTeaser fills and shows it straight after. It sits directly
// above the list stack, so showing it makes the list shorter instead of covering it.
void ChatColumn::ensureTeaser() {
  if (_teaser || !_listSlot) return;
  _teaser = new QPushButton(_listSlot);
  _teaser->setObjectName(QStringLiteral("usageTeaser"));
  _teaser->setCursor(Qt::PointingHandCursor);
  _teaser->hide();
  auto* teaserRow = new QHBoxLayout(_teaser);
  teaserRow->setContentsMargins(12, 4, 12, 4);
  auto* teaserIcon = new QLabel(_teaser);
  teaserIcon->setObjectName(QStringLiteral("usageTeaserIcon"));
  _teaserText = new QLabel(_teaser);
  _teaserText->setObjectName(QStringLiteral("usageTeaserText"));
  auto* details = new QLabel(AppLocalizations::current().columnTeaserDetails(), _teaser);
  details->setObjectName(QStringLiteral("usageTeaserDetails"));
  // The labels lie on top of the button and would otherwise take the mouse. Letting events through
  // makes the whole strip clickable and keeps the button's cursor.
  for (auto* l : {teaserIcon, _teaserText, details}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  teaserRow->addWidget(teaserIcon);
  teaserRow->addWidget(_teaserText, 1);
  teaserRow->addWidget(details);
  // A push button works out its size from its own text and icon, which are empty here, not from
  // the labels in its layout. The fixed height keeps them from being cut off.
  _teaser->setFixedHeight(34);
  connect(static_cast<QPushButton*>(_teaser), &QPushButton::clicked, this, [this]() {
    if (!_screen) return;
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new CloudUsageDashboardScreen(); };
    platform::detach(Navigator::of(_screen).push(std::move(builder)), "cloud usage dashboard");
  });
  auto* listLayout = static_cast<QVBoxLayout*>(_listSlot->layout());
  listLayout->insertWidget(listLayout->indexOf(_listStack), _teaser);
  applyTeaserTheme();
}

void ChatColumn::applyTeaserTheme() {
  if (!_teaser) return;
  _teaser->setStyleSheet(QStringLiteral("#usageTeaser{background:%1;border:none;border-radius:8px;margin:4px 12px;}"
                                        "#usageTeaser QLabel{color:%2;}")
                             .arg(css(_theme.surfaceContainerHigh), css(_theme.onSurfaceVariant)));
  if (auto* icon = _teaser->findChild<QLabel*>(QStringLiteral("usageTeaserIcon")))
    icon->setPixmap(conversationPixmap(ConversationIcon::Insights, _theme.primary, 16));
}

void ChatColumn::ensurePill() {
  if (_pill || !_listSlot) return;
  _pill = new QToolButton(_listSlot);
  _pill->setObjectName(QStringLiteral("newMessagePill"));
  _pill->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _pill->setText(AppLocalizations::current().columnNewMessage());
  _pill->setCursor(Qt::PointingHandCursor);
  _pill->hide();
  connect(_pill, &QToolButton::clicked, this, [this]() {
    auto& s = session();
    // Both flags change before the rebuild because refresh shows the pill while newReplyBelow is
    // true and chatAtBottom is false.
    s.newReplyBelow = false;
    s.chatAtBottom = true;
    rebuild();
  });
  applyPillTheme();
}

void ChatColumn::applyPillTheme() {
  if (!_pill) return;
  _pill->setIcon(conversationIcon(ConversationIcon::ArrowDown, _theme.onPrimaryContainer, 16));
  _pill->setStyleSheet(QStringLiteral("QToolButton{background:%1;color:%2;border-radius:16px;padding:6px 14px;"
                                      "border:1px solid %3;}")
                           .arg(css(_theme.primaryContainer), css(_theme.onPrimaryContainer), css(_theme.outline)));
}

void ChatColumn::ensureSlashOverlay() {
  if (_slashOverlay || !_listSlot) return;
  _slashOverlay = new SlashCommandOverlay(_listSlot);
  _slashOverlay->hide();
  _slashOverlay->setTheme(_theme);
  // Choosing a row runs the command through the router, while completing it just writes the
  // command into the composer for an argument to follow.
  _slashOverlay->onSelected = [this](const QString& name) {
    platform::detach(_router->selectSuggestion(name), "slash command suggestion");
  };
  _slashOverlay->onComplete = [this](const QString& name) { completeSlashCommand(name); };
}

// Hiding the widget alone would not last: updateSlashOverlay reads the session's flag and would
// show the list again at the next refresh.
void ChatColumn::closeSlashOverlay() {
  session().slashSuggestionsVisible = false;
  if (_slashOverlay) _slashOverlay->hide();
}

// The command word and a blank in the composer, ready for its argument.
void ChatColumn::completeSlashCommand(const QString& name) {
  // The text is set before the list is closed, so the close has the last word whatever the text
  // change does to the suggestions.
  _composer->setText(QStringLiteral("/") + name + QLatin1Char(' '));
  closeSlashOverlay();
  _composer->focusField();
}

// While the list is open the composer's keys drive it: Up and Down move the highlight, Tab
// completes, Enter runs the highlighted command and Escape closes the list.
bool ChatColumn::handleSlashKey(QKeyEvent* event) {
  // Returning false leaves the key to the composer, so with no list open Enter and the arrows keep
  // their normal meaning there.
  if (!_slashOverlay || _slashOverlay->isHidden() || _slashOverlay->suggestions().isEmpty()) return false;
  // The keypad flag is dropped before the comparison because keypad Enter carries it, and so do
  // the arrow keys on macOS; both should count as unmodified.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (mods != Qt::NoModifier) return false;
      _slashOverlay->moveSelection(event->key() == Qt::Key_Up ? -1 : 1);
      return true;
    case Qt::Key_Tab:
      completeSlashCommand(_slashOverlay->selectedName());
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter with a modifier such as Shift is left to the composer. Auto-repeat is refused too,
      // so holding the key down does not run the highlighted command.
      if (mods != Qt::NoModifier || event->isAutoRepeat()) return false;
      // Sent as typed by the person, so a failure keeps the command in the box.
      _composer->setText(QStringLiteral("/") + _slashOverlay->selectedName());
      closeSlashOverlay();
      _composer->sendCurrent();
      return true;
    case Qt::Key_Escape:
      closeSlashOverlay();
      return true;
    default:
      return false;
  }
}

// Built at the first fetch, at the top of the composer stack, and shown or hidden by refresh from
// fetchingUrlContext.
void ChatColumn::ensureFetchingRow() {
  if (_fetching) return;
  auto* composerBox = static_cast<LimitedWidth*>(_composerBox);
  _fetching = new QWidget(composerBox->inner());
  _fetching->setObjectName(QStringLiteral("fetchingArticle"));
  _fetching->hide();
  auto* fetchRow = new QHBoxLayout(_fetching);
  fetchRow->setContentsMargins(20, 4, 20, 0);
  auto* spinner = new QProgressBar(_fetching);
  // An empty range puts the bar in Qt's busy state, as the length of the fetch is not known.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(12, 12);
  auto* fetchText = new QLabel(AppLocalizations::current().columnFetchingArticle(), _fetching);
  fetchText->setStyleSheet(QStringLiteral("font-style:italic;font-size:13pt;"));
  fetchRow->addWidget(spinner);
  fetchRow->addWidget(fetchText);
  fetchRow->addStretch();
  composerBox->column()->insertWidget(0, _fetching);
}

// To be called after a change to the session. With a hook set, the redraw is left to the screen
// and this method does not refresh the column itself; without one, the column refreshes alone.
void ChatColumn::rebuild() {
  if (rebuildScreen)
    rebuildScreen();
  else
    refresh();
}

// Stores the theme first, since the apply methods read the member and parts built later take their
// colours from it. Optional parts are restyled if they exist and skipped if not.
void ChatColumn::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  MessagePaintColors colors;
  colors.text = theme.onSurface;
  colors.mutedText = theme.onSurfaceVariant;
  colors.userBubble = theme.userBubble;
  colors.fileCard = theme.surfaceContainerHigh;
  colors.accent = theme.primary;
  for (auto kind : {ChatMessage::Kind::Text, ChatMessage::Kind::Image, ChatMessage::Kind::File}) {
    // A text painter supplied by the factory may be of another type; the cast then gives null and
    // it gets no colours or font here.
    if (auto* p = dynamic_cast<PlainMessagePainter*>(_list->painter(kind))) {
      p->setColors(colors);
      p->setFont(_list->font());
    }
  }
  _list->setDarkTheme(theme.dark);
  // The colours are held by the painters, so the view has to be told to draw its messages again.
  _list->viewport()->update();
  applyDraftBarTheme();
  applyTeaserTheme();
  applyPillTheme();
  if (_attachmentBar) _attachmentBar->setTheme(theme);
  if (_slashOverlay) _slashOverlay->setTheme(theme);
  _empty->setTheme(theme);
  _composer->setTheme(theme);
}

// Brings the widgets in line with the session and can be run as often as needed: parts are made
// once and then updated. For each optional part the ensure call comes before the null test, so a
// part that has just become necessary is filled in the same pass.
void ChatColumn::refresh() {
  // Start-up may set the strip's maker after the screen was built.
  if (!_progressStrip)
    if (const auto& make = progressStripFactory()) {
      auto* box = static_cast<LimitedWidth*>(_composerBox);
      _progressStrip = make(box->inner());
      // The factory may return null; no strip is kept then and the next refresh asks again.
      if (_progressStrip) box->column()->insertWidget(0, _progressStrip);
    }
  auto& s = session();
  _model->setLocalAuthorId(user().id);
  _model->sync(messages());
  const bool shell = desktopShellActive(_screen.data());
  // Inside the desktop shell the list and both boxes share one maximum width, so their edges line
  // up. Elsewhere 0 lifts the limit.
  _list->setContentMaxWidth(shell ? kChatColumnMaxWidth : 0);
  _list->setDesktopLayout(desktopLayoutRequired(_screen.data()));
  static_cast<LimitedWidth*>(_limited)->setLimit(shell ? kChatColumnMaxWidth : 0);
  static_cast<LimitedWidth*>(_composerBox)->setLimit(shell ? kChatColumnMaxWidth : 0);

  const bool empty = messages().isEmpty();
  _listStack->setCurrentWidget(empty ? static_cast<QWidget*>(_empty) : _list);
  if (empty) _empty->refresh();

  updateDraftBar();
  // The bar is built once there are attachments, but an existing bar is given the manager each
  // time, even a null or empty one, so that it does not go on showing attachments that are gone.
  if (s.attachmentContext && !s.attachmentContext->isEmpty()) ensureAttachmentBar();
  if (_attachmentBar) _attachmentBar->setManager(s.attachmentContext);
  updateBanner();
  updateTeaser();
  updateAgentRow();
  if (s.fetchingUrlContext) ensureFetchingRow();
  if (_fetching) _fetching->setVisible(s.fetchingUrlContext);
  updateComposer();
  const bool pill = s.newReplyBelow && !s.chatAtBottom;
  if (pill) ensurePill();
  if (_pill) _pill->setVisible(pill);
  // Comes after setVisible because placePill does nothing for a hidden pill; the other way round,
  // a pill just shown would sit at its old place.
  placePill();
  updateSlashOverlay();
}

void ChatColumn::updateSlashOverlay() {
  const auto& names = _router->suggestions();
  const bool visible = session().slashSuggestionsVisible && !names.isEmpty();
  // With nothing to show and no overlay built yet, there is nothing to hide either, so typing
  // ordinary text does not create the widget.
  if (!visible && !_slashOverlay) return;
  if (visible) {
    ensureSlashOverlay();
    QList<SlashCommandOverlay::Row> rows;
    // Description and alias routes are optional; without them the row carries empty strings beside
    // the command's name.
    const auto& describe = _router->routes().slashCommandDescription;
    const auto& alias = _router->routes().slashCommandAlias;
    for (const auto& name : names)
      rows.append({name, describe ? describe(name) : QString(), alias ? alias(name) : QString()});
    _slashOverlay->setSuggestions(rows);
  }
  _slashOverlay->setVisible(visible);
  // Placed after it is shown and filled: hidden overlays are skipped, and the height follows from
  // the rows through the size hint.
  placeSlashOverlay();
}

// Across the column's width, its bottom edge on the composer's top edge.
void ChatColumn::placeSlashOverlay() {
  if (!_listSlot || !_slashOverlay || _slashOverlay->isHidden()) return;
  const int margin = 12;
  const bool shell = desktopShellActive(_screen.data());
  // Outside the shell, in a slot of 600 by 400 with a size hint 500 high, the width is 600 - 24 =
  // 576 and the height min(500, 376) = 376. The overlay then starts at x 12 and y 400 - 376 - 4 =
  // 20. A slot narrower than 24 would give a negative width, which is raised to 0.
  const int width = std::min(_listSlot->width(), shell ? kChatColumnMaxWidth : _listSlot->width()) - 2 * margin;
  const int height = std::min(_slashOverlay->sizeHint().height(), _listSlot->height() - 2 * margin);
  _slashOverlay->setGeometry((_listSlot->width() - width) / 2, _listSlot->height() - height - 4, std::max(width, 0),
                             std::max(height, 0));
  _slashOverlay->raise();
}

// The bar mirrors the session's draft, whoever set it: the template picker, the attachment menu or
// an edit. Without a draft an existing bar is hidden, not removed.
void ChatColumn::updateDraftBar() {
  const auto& draft = session().templateDraft;
  if (draft) ensureDraftBar();
  if (!_draftBar) return;
  _draftBar->setVisible(draft.has_value());
  if (draft) _draftText->setText(templateDraftPreview(*draft));
}

// Can be called repeatedly: a banner is made when the notice is raised and none exists, and
// dropped when the notice is lowered. Both the notice's signal and refresh lead here.
void ChatColumn::updateBanner() {
  const bool raised = CrisisNotice::instance().isRaised();
  if (raised && !_banner) {
    const auto& l = AppLocalizations::current();
    _banner = new CrisisResourceBanner(
        {l.crisisTitle(), l.crisisText(), l.crisisFindHelpline(), l.crisisDismiss()},
        []() { CrisisNotice::instance().set(std::nullopt); }, _bannerSlot);
    _bannerSlot->layout()->addWidget(_banner);
  } else if (!raised && _banner) {
    // Dismissing lowers the notice from inside the banner's own callback, so deleting it on the
    // spot could destroy a widget that is still handling a click. The pointer is cleared at once
    // so that the next notice builds a new banner.
    _banner->deleteLater();
    _banner = nullptr;
  }
  _bannerSlot->setVisible(raised);
}

// The flag is set before the read, so a failing tracker is not asked again at every refresh. A
// failure leaves no summary, and the teaser then stays hidden until this method is called again.
void ChatColumn::refreshUsageTeaser() {
  _teaserRequested = true;
  _teaserSummary.reset();
  try {
    _teaserSummary = CloudUsageTracker::instance().getTodaySummary();
  } catch (const std::exception& e) {
    qWarning().noquote() << "Usage teaser:" << e.what();
  }
}

void ChatColumn::updateTeaser() {
  if (!cloudModeConfigured()) {
    if (_teaser) _teaser->hide();
    return;
  }
  // The summary is read once and then reused, so new usage does not appear here until
  // refreshUsageTeaser runs again.
  if (!_teaserRequested) refreshUsageTeaser();
  const auto text = _teaserSummary ? usageTeaserText(*_teaserSummary) : std::nullopt;
  if (text) ensureTeaser();
  if (!_teaser) return;
  _teaser->setVisible(text.has_value());
  if (text) _teaserText->setText(*text);
}

// Builds a full set of inputs at each refresh. Values such as isIdle are snapshots and go stale
// until the next refresh, while the callbacks read the session when they are called.
void ChatColumn::updateComposer() {
  auto& s = session();
  const auto& l = AppLocalizations::current();
  ComposerInputs in;
  in.onSend = [this](const QString& text) {
    // A send no back end can take keeps its text in the box and says what to do. A slash
    // command needs no back end: the commands that start a turn ask for themselves.
    const auto& routes = _router->routes();
    // Text counts as a command just when both routes are set and the first recognises it.
    // Otherwise a refusal applies to it as to any other message.
    const bool command = routes.isSlashCommand && routes.runSlashCommand && routes.isSlashCommand(text);
    if (auto refusal = command ? std::nullopt : sender::refusalNow()) {
      // A skill launch runs on the agent runtime, not on the chat's back end.
      if (session().replyIdle && _router->takeAsSkill(text)) return;
      // Puts the text back in the box so that it can be sent again once the reason for the refusal
      // is gone.
      _composer->setText(text);
      if (_screen)
        showSnackBarIfPossible(_screen,
                               SnackBar{refusal->text, refusal->durationMs, refusal->actionLabel, refusal->action});
      return;
    }
    platform::detach(_router->handleSend(text), "composer send");
  };
  in.onStop = [this]() { _router->stop(); };
  in.onAttach = [this]() { openAttachmentMenu(); };
  in.isIdle = s.replyIdle;
  in.thinkingEnabled = s.chatThinkingEnabled;
  in.onToggleThinking = [this]() {
    auto& st = session();
    st.chatThinkingEnabled = !st.chatThinkingEnabled;
    // The choice is stored per chat, for example under chat_42_thinking_enabled for a chat with
    // the id 42. A chat without an id yet has no key, so its choice lives in the session alone.
    if (st.currentChatUuid && prefs())
      prefs()->setBool(QStringLiteral("chat_") + *st.currentChatUuid + QStringLiteral("_thinking_enabled"),
                       st.chatThinkingEnabled);
    rebuild();
  };
  const QString model = prefs() ? prefs()->getString(QStringLiteral("model"), QString()) : QString();
  // The toggle needs a chosen model, one that is known to reason, and a mode that can run locally;
  // a cloud-only setup does not show it.
  in.showThinkToggle = !model.isEmpty() && LocalInference::isReasoningModel(model) && localModeConfigured();
  in.onTextChanged = [this](const QString& text) { _router->textChanged(text); };
  in.onKey = [this](QKeyEvent* event) { return handleSlashKey(event); };
  const bool voiceMode = prefs() && prefs()->getBool(QStringLiteral("voiceModeEnabled"), false);
  // A multimodal model takes precedence: with voice mode switched on as well, the photo icon is
  // still the one shown.
  in.attachIcon = s.currentModelMultimodal ? ComposerInputs::AttachIcon::AddPhoto
                  : voiceMode              ? ComposerInputs::AttachIcon::Headphones
                                           : ComposerInputs::AttachIcon::Plus;
  in.desktopLayout = desktopLayoutRequired(_screen.data());
  in.shellActive = desktopShellActive(_screen.data());
  in.placeholder = l.messageInputPlaceholder();
  in.showLocalSettings = localModeConfigured();
  in.onOpenLocalSettings = [this]() {
    if (!_screen) return;
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new LocalLLMConfigSettings(); };
    platform::detach(Navigator::of(_screen).push(std::move(builder)), "local settings");
  };
  // The microphone shows only when start-up set up a recogniser.
  in.speech = conversationVoiceHooks().recognizer ? conversationVoiceHooks().recognizer() : nullptr;
  in.onOpenTemplates = [this]() {
    if (!_screen) return;
    QPointer<ChatColumn> self(this);
    TemplatePickerFlow flow;
    flow.picker.prefs = prefs();
    flow.picker.analyticsReady = session().firebaseReady;
    // The picker gets copies of the first attachment's title and content; further attachments are
    // not passed on. Holding the manager in a local keeps it alive while it is read.
    if (const auto manager = session().attachmentContext; manager && !manager->isEmpty()) {
      const ChatAttachment first = manager->attachments().first();
      flow.picker.hasAttachments = true;
      flow.picker.firstAttachment = TemplateAttachment{first.title, first.content};
    }
    // The draft belongs to the session, so it is kept even if the column has gone by the time a
    // template is chosen; just the redraw needs the column.
    flow.onChosen = [self](const QString& text) {
      session().templateDraft = text;
      if (self) self->rebuild();
    };
    flow.onScreenClosed = [self]() {
      if (self) self->rebuild();
    };
    // The lambda captures nothing and takes what it needs as parameters. A coroutine copies its
    // parameters into its own frame, whereas captures would stay in the lambda object, which is
    // gone once this callback returns while the picker is still open.
    auto run = [](QPointer<MessageInputArea> composer, QPointer<QWidget> screen,
                  TemplatePickerFlow flow) -> QCoro::Task<> {
      if (composer) composer->setTemplatesOpen(true);
      if (screen) co_await showTemplatePicker(screen, std::move(flow));
      // The composer may have been destroyed while the picker was open, so the pointer is tested
      // again before the open state is taken back.
      if (composer) composer->setTemplatesOpen(false);
    };
    platform::detach(run(_composer, _screen, std::move(flow)), "template picker");
  };
  _composer->setInputs(std::move(in));
}

// Watches without consuming: the event goes on to the base class, so the slot still handles its
// own resize.
bool ChatColumn::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _listSlot && event->type() == QEvent::Resize) {
    placePill();
    placeSlashOverlay();
  }
  return QObject::eventFilter(watched, event);
}

void ChatColumn::placePill() {
  if (!_listSlot || !_pill || _pill->isHidden()) return;
  // The pill has no layout, so it must take its natural size before it can be centred. In a slot
  // of 600 by 400, a pill of 140 by 32 lands at x 230 and y 400 - 32 - 16 = 352.
  _pill->adjustSize();
  const int gap = 16;
  _pill->move((_listSlot->width() - _pill->width()) / 2, _listSlot->height() - _pill->height() - gap);
  _pill->raise();
}

// Messages other than text, tool status lines and ids no longer in the list get no menu. The entry
// that deletes from here on is added for the person's own messages alone.
void ChatColumn::showMessageMenu(const QString& messageId, const QPoint& globalPos) {
  const auto& list = messages();
  const auto it = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == messageId; });
  if (it == list.end() || it->kind != ChatMessage::Kind::Text) return;
  if (it->metadata.value(QStringLiteral("is_tool_status")).toBool()) return;
  if (!messageMenuAllowed(_list)) return;
  std::vector<MessageMenuExtra> extras;
  if (it->authorId == user().id) {
    QPointer<ChatColumn> self(this);
    extras.push_back(
        {desktop_texts::conversationMenuDeleteFromHere(), QStringLiteral("quick_delete"), [self, messageId]() {
           if (self) self->askRemoveFromMessage(messageId);
         }});
  }
  QPointer<ChatColumn> self(this);
  popupMessageMenu(
      _list->viewport(), *it, globalPos, true,
      [self]() {
        if (self) self->rebuild();
      },
      std::move(extras));
}

// Asks before removing a message and the newer ones. It does nothing while a reply is running, for
// an unknown id or for a message of the assistant.
void ChatColumn::askRemoveFromMessage(const QString& messageId) {
  auto& s = session();
  if (!s.replyIdle) return;
  const auto& list = messages();
  const auto it = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == messageId; });
  if (it == list.end() || it->authorId == assistant().id) return;
  // With the newest message at index 0, the last element is the oldest, so removing up to it
  // empties the chat; the index itself is the number of newer messages. In a chat of five, index 2
  // means two newer ones go too. The whole-chat wording is tested first, so a chat with a single
  // message asks about the whole chat.
  const bool wholeChat = (it + 1) == list.end();
  const int newer = static_cast<int>(it - list.begin());
  // Removal takes newer messages with it and, on the first message, the stored chat:
  // it happens only after the person agreed.
  auto* box = new QMessageBox(QMessageBox::Question, AppLocalizations::current().columnDeleteMessagesTitle(),
                              wholeChat    ? AppLocalizations::current().columnDeleteWholeChat()
                              : newer == 0 ? AppLocalizations::current().columnDeleteOneMessage()
                              : newer == 1 ? AppLocalizations::current().columnDeleteWithOneNewer()
                                           : AppLocalizations::current().columnDeleteWithNewer(newer),
                              QMessageBox::NoButton, _screen ? _screen->window() : nullptr);
  box->setObjectName(QStringLiteral("removeMessagesDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(AppLocalizations::current().columnCancel(), QMessageBox::RejectRole);
  auto* remove = box->addButton(AppLocalizations::current().columnDelete(), QMessageBox::DestructiveRole);
  QPointer<ChatColumn> self(this);
  // Carries the message's id and not its iterator or index, because the list can change while the
  // dialog is open.
  connect(box, &QMessageBox::buttonClicked, this, [self, remove, messageId](QAbstractButton* button) {
    if (self && button == remove) self->removeFromMessage(messageId);
  });
  // open returns at once, so the answer arrives through buttonClicked and the dialog deletes
  // itself when it closes.
  box->open();
}

void ChatColumn::removeFromMessage(const QString& messageId) {
  auto& s = session();
  // Tested again because a reply may have started between the question and the answer.
  if (!s.replyIdle) return;
  auto& list = messages();
  const auto index = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == messageId; });
  // Erases from the newest up to and including the message found. In a list of five with the
  // message at index 2, entries 0 to 2 go and the two oldest remain. An id that has vanished
  // meanwhile erases nothing.
  if (index != list.end()) list.erase(list.begin(), index + 1);
  if (s.currentChatUuid) saveChat(*s.currentChatUuid, [this]() { rebuild(); });
  rebuild();
}

void ChatColumn::openAttachmentMenu() { platform::detach(openAttachmentMenuAsync(), "attachment menu"); }

QCoro::Task<> ChatColumn::openAttachmentMenuAsync() {
  auto& s = session();
  // The button never stays silent: it says why nothing opens.
  if (!s.replyIdle || !s.currentModelName) {
    const auto& l = AppLocalizations::current();
    if (_screen)
      showSnackBarIfPossible(
          _screen, SnackBar{s.replyIdle ? l.noModelSelected() : l.conversationMsgWaitForResponse(), 4000, {}, {}});
    co_return;
  }
  // Made before the menu opens so that there is a manager to hand over even when nothing has been
  // attached yet.
  if (!s.attachmentContext) s.attachmentContext = std::make_shared<AttachmentContextManager>();
  // Either source is enough: a local engine that takes pictures, or a current model marked as
  // multimodal.
  const bool images = LocalInference::instance().supportsVisionInput() || s.currentModelMultimodal;
  const bool audio = co_await audioAttachCapable();
  QPointer<ChatColumn> self(this);
  if (!self || !_screen) co_return;
  AttachmentMenuInputs in;
  in.multimodal = images;
  in.audioCapable = audio;
  in.voiceModeEnabled = static_cast<bool>(conversationVoiceHooks().openCall);
  in.onVoiceMode = [self]() {
    if (!self || !self->_screen || !conversationVoiceHooks().openCall) return;
    // A call opened from here is hands-free: each spoken reply is followed by listening.
    if (prefs()) prefs()->setBool(QStringLiteral("voiceModeEnabled"), true);
    conversationVoiceHooks().openCall(self->_screen, [self]() {
      if (self) self->rebuild();
    });
  };
  // Read from the session again and not kept from above, since the audio check in between is
  // awaited and the session may have changed by then.
  in.attachmentManager = session().attachmentContext;
  in.onAttachmentAdded = [self](const ChatAttachment& attachment) {
    if (!self) return;
    auto& st = session();
    // The session's manager may have been cleared since the menu opened, so a new one is made if
    // needed and the attachment is not lost.
    if (!st.attachmentContext) st.attachmentContext = std::make_shared<AttachmentContextManager>();
    st.attachmentContext->add(attachment);
    self->rebuild();
  };
  in.onChatMessage = [self](const ChatMessage& message) {
    if (!self) return;
    // Goes to the front because the list is newest first. The message is just shown; no turn is
    // started from here.
    messages().prepend(message);
    self->rebuild();
  };
  in.onSendPrompt = [self](const QString& text) {
    if (self && self->_router->routes().send)
      platform::detach(self->_router->routes().send(text, std::nullopt), "menu send");
  };
  // The prompt waits in the draft bar, where it can be edited, sent or discarded, and is not sent
  // from here.
  in.onTemplateDraft = [self](const QString& text) {
    session().templateDraft = text;
    if (self) self->rebuild();
  };
  showAttachmentMenu(_screen, std::move(in));
}

QCoro::Task<> ChatColumn::editDraft() {
  auto& s = session();
  if (!s.templateDraft || !_screen) co_return;
  const QString old = *s.templateDraft;
  QPointer<ChatColumn> self(this);
  auto ask = prompt(_screen, AppLocalizations::current().columnEditTemplate(), old, true, 10);
  const QString edited = co_await std::move(ask);
  if (!self) co_return;
  // A blank answer leaves the old draft as it was. The draft is tested again because it may have
  // been sent or discarded while the prompt was open, and an edit must not bring it back.
  if (!edited.trimmed().isEmpty() && session().templateDraft) session().templateDraft = edited;
  rebuild();
}

}  // namespace corvelle::app
