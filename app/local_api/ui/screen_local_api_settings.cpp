/*
 * Builds and drives the settings page of the local API server. The constructor starts _load(),
 * which reads the stored settings, waits one turn of the event loop and then creates the widgets
 * through buildPage() and fills them through rebuild(). A changed setting is stored first, then
 * copied to its member and shown, and after that the server is started, stopped or restarted and
 * the page refreshed again. The refresh methods derive what they show from the members and from
 * the LocalApiServer singleton, whose signals trigger them too. While _loading is true the widget
 * pointers are still null, so refreshes must not touch them.
 */
#include "local_api/ui/screen_local_api_settings.h"

#include "widgets/copied_bubble.h"
#include "widgets/settings_page.h"
#include "widgets/start_aligned_labels.h"

#include "app_services/secure_storage_manager.h"
#include "local_api/api_http_server.h"
#include "local_api/local_api_handlers.h"
#include "local_api/local_api_key.h"
#include "local_api/stored_port.h"
#include "widgets/desktop_surfaces.h"

#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoroTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

using platform::Preferences;

namespace {

const AppLocalizations& T() { return AppLocalizations::current(); }

// Scales the font the label gets by default instead of setting a fixed size: 10 pt becomes 9 pt.
QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  return label;
}

QLabel* monospaced(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Commands wrap at their blanks inside the pane: the page never scrolls sideways, and a
  // right-to-left layout does not cut their start.
  label->setWordWrap(true);
  // Ignored drops the label's own width hint, so a long URL or command cannot push the page wider;
  // the width comes from the layout the label sits in.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// The box may arrive with another parent: adding it to the row's layout makes it a child of the
// row, which then owns it.
QWidget* switchRow(QCheckBox* box, const QString& subtitle, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(box);
  auto* sub = new QLabel(subtitle, row);
  sub->setWordWrap(true);
  layout->addWidget(sub);
  return row;
}

// The two colours are style sheet values, not QColor names to be parsed: rebuildStatus() pastes
// them into the sheets of the dot and the card, so palette(...) works here too.
struct StateLook {
  QString label;
  QString dot;
  QString background;
};

// The switch has no default case, so a compiler that checks enum switches can point out a state
// added later. The empty look at the end covers only values outside the listed states.
StateLook lookOf(LocalApiServerState state) {
  switch (state) {
    case LocalApiServerState::Stopped:
      return {T().localApiStateStopped(), QStringLiteral("#9e9e9e"), QStringLiteral("palette(window)")};
    case LocalApiServerState::Starting:
      return {T().localApiStateStarting(), QStringLiteral("orange"), QStringLiteral("palette(alternate-base)")};
    case LocalApiServerState::Running:
      return {T().localApiStateRunning(), QStringLiteral("#2e7d32"), QStringLiteral("palette(highlight)")};
    case LocalApiServerState::Stopping:
      return {T().localApiStateStopping(), QStringLiteral("orange"), QStringLiteral("palette(alternate-base)")};
    case LocalApiServerState::Error:
      return {T().localApiStateError(), QStringLiteral("#c62828"), QStringLiteral("#fdecea")};
  }
  return {};
}

// Ends in a backslash and a line break, so the caller must append one more argument, here the -d
// body. Without a key the Authorization line is left out altogether, which keeps the command valid
// for a server that asks for none.
QString curlHead(const QString& url, const QString& key) {
  QString text = QStringLiteral("curl -X POST ") + url + QStringLiteral("/v1/chat/completions \\\n") +
                 QStringLiteral("  -H \"Content-Type: application/json\" \\\n");
  if (!key.isEmpty()) text += QStringLiteral("  -H \"Authorization: Bearer ") + key + QStringLiteral("\" \\\n");
  return text;
}

}  // namespace

// The order has to match the cases of codeSectionText() and the icons in buildPage(), since all
// three are picked by the same index. value() returns an empty string for an index out of range.
QString ScreenLocalApiSettings::codeSectionTitle(int index) {
  const QStringList titles = {T().localApiCodeChat(), T().localApiCodeStreaming(), T().localApiCodeVision(),
                              T().localApiCodeAudio(), T().localApiCodePython()};
  return titles.value(index);
}

QString ScreenLocalApiSettings::codeSectionText(int index, const QString& url, const QString& fullKey, bool masked) {
  // An empty key is passed on as it is, never masked, because the samples test for emptiness to
  // decide whether to mention a key at all.
  const QString key = fullKey.isEmpty() || !masked ? fullKey : LocalApiKey::masked(fullKey);
  switch (index) {
    case 0:
      return curlHead(url, key) + QStringLiteral(
                                      "  -d '{\n"
                                      "    \"model\": \"local\",\n"
                                      "    \"messages\": [\n"
                                      "      {\"role\": \"system\", \"content\": \"You are a helpful assistant.\"},\n"
                                      "      {\"role\": \"user\", \"content\": \"What is 2+2?\"}\n"
                                      "    ],\n"
                                      "    \"max_tokens\": 200,\n"
                                      "    \"temperature\": 0.7\n"
                                      "  }'");
    case 1:
      return curlHead(url, key) +
             QStringLiteral(
                 "  -d '{\"model\": \"local\", \"messages\": [{\"role\": \"user\", \"content\": \"Count to "
                 "5\"}], \"stream\": true}'");
    case 2:
      return curlHead(url, key) + QStringLiteral(
                                      "  -d '{\n"
                                      "    \"model\": \"local\",\n"
                                      "    \"messages\": [{\n"
                                      "      \"role\": \"user\",\n"
                                      "      \"content\": [\n"
                                      "        {\"type\": \"text\", \"text\": \"What is in this image?\"},\n"
                                      "        {\"type\": \"image_url\", \"image_url\": {\"url\": "
                                      "\"data:image/jpeg;base64,<BASE64>\"}}\n"
                                      "      ]\n"
                                      "    }]\n"
                                      "  }'");
    case 3:
      return curlHead(url, key) +
             QStringLiteral(
                 "  -d '{\n"
                 "    \"model\": \"local\",\n"
                 "    \"messages\": [{\n"
                 "      \"role\": \"user\",\n"
                 "      \"content\": [\n"
                 "        {\"type\": \"text\", \"text\": \"Transcribe this recording\"},\n"
                 "        {\"type\": \"input_audio\", \"input_audio\": {\"data\": \"<BASE64_WAV>\", "
                 "\"format\": \"wav\"}}\n"
                 "      ]\n"
                 "    }]\n"
                 "  }'");
    case 4:
      // The client gets the base URL with /v1 already in it, while the curl samples spell out the
      // whole path. Without a key the word "none" fills the api_key argument, so the sample still
      // passes a non-empty value.
      return QStringLiteral(
                 "from openai import OpenAI\n\n"
                 "client = OpenAI(base_url=\"") +
             url + QStringLiteral("/v1\", api_key=\"") + (key.isEmpty() ? QStringLiteral("none") : key) +
             QStringLiteral(
                 "\")\n"
                 "response = client.chat.completions.create(\n"
                 "    model=\"local\",\n"
                 "    messages=[{\"role\": \"user\", \"content\": \"Hello!\"}],\n"
                 "    max_tokens=200,\n"
                 ")\n"
                 "print(response.choices[0].message.content)");
  }
  return {};
}

ScreenLocalApiSettings::ScreenLocalApiSettings(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenLocalApiSettings"));
  _frame = std::make_unique<SettingsPageFrame>(this, T().localApiTitle());

  // The page is the context object of both connections, so Qt drops them when the page is
  // destroyed and the server cannot call into a closed page. Only the status and the URLs depend
  // on the server's state, so the switches and key rows are left alone here.
  connect(&LocalApiServer::instance(), &LocalApiServer::stateChanged, this, [this]() {
    if (_loading) return;
    rebuildStatus();
    rebuildConnection();
  });
  // Turning on LAN access without a key makes the server generate one: show it.
  connect(&LocalApiServer::instance(), &LocalApiServer::apiKeyGenerated, this, [this]() {
    if (_loading) return;
    // The handler takes no key from the signal, so it reads the new one back from secure storage,
    // the same entry that _load() uses.
    _apiKey = SecureStorageManager::get(QString::fromLatin1(LocalApiKey::kEntry)).value_or(QString());
    rebuild();
  });
  // A QCoro task starts running at once, so _load() has read the preferences and reached its first
  // co_await before the constructor returns. _frame must therefore be set before this line.
  platform::detach(_load(), "local API settings load");
}

// Defined here because the header only forward declares SettingsPageFrame, and the unique_ptr
// needs the complete type to delete it.
ScreenLocalApiSettings::~ScreenLocalApiSettings() = default;

QCoro::Task<> ScreenLocalApiSettings::_load() {
  // The page can be destroyed while the coroutine is suspended. The QPointer turns null then, and
  // it lives in the coroutine's own frame, so it can be tested without touching the page.
  QPointer<ScreenLocalApiSettings> self(this);
  auto& prefs = Preferences::instance();
  const bool enabled = prefs.getBool(QString::fromLatin1(LocalApiServer::kEnabledKey), false);
  const StoredPort stored = readStoredPort();
  // readStoredPort() returns a stored integer without checking its range. Clamping before the cast
  // keeps a huge value from being cut down to an unrelated int: 70000 becomes 65535 and -5 becomes
  // 0.
  const int port = static_cast<int>(std::clamp<qint64>(stored.port, 0, 65535));
  const bool lan = prefs.getBool(QString::fromLatin1(LocalApiServer::kLanAccessKey), false);
  const QString key = SecureStorageManager::get(QString::fromLatin1(LocalApiKey::kEntry)).value_or(QString());
  // The page shows its spinner for at least one turn of the event loop.
  auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await std::move(turn);
  if (!self) co_return;  // closed while loading: nothing changes
  _enabled = enabled;
  _port = port;
  _storedPortInvalid = stored.invalid;
  _lanAccess = lan;
  _apiKey = key;
  // Has to come before rebuild(), which returns early while loading. No co_await follows, so the
  // coroutine does not suspend between this line and the creation of the widgets that the signal
  // handlers use.
  _loading = false;
  buildPage(_frame->showBody());
  // The field is filled once, here. rebuild() leaves it alone, so a refresh caused by the server
  // does not overwrite a number the user is still typing.
  _portField->setText(QString::number(_port));
  rebuild();
}

// Creates each widget once and leaves the changing texts, check marks and visibility to rebuild(),
// which has to follow. The body must come with a QVBoxLayout, as the cast below does not check it.
void ScreenLocalApiSettings::buildPage(QWidget* body) {
  auto* column = static_cast<QVBoxLayout*>(body->layout());

  // 1. Status card.
  _statusCard = new QWidget(body);
  _statusCard->setObjectName(QStringLiteral("statusCard"));
  // Lets the style draw the card's background, which rebuildStatus() sets through a style sheet.
  _statusCard->setAttribute(Qt::WA_StyledBackground);
  auto* statusLayout = new QVBoxLayout(_statusCard);
  auto* statusLine = new QHBoxLayout();
  _statusDot = new QLabel(QStringLiteral("●"), _statusCard);
  _statusDot->setObjectName(QStringLiteral("statusDot"));
  _statusLabel = new QLabel(_statusCard);
  _statusLabel->setObjectName(QStringLiteral("statusLabel"));
  statusLine->addWidget(_statusDot);
  statusLine->addWidget(_statusLabel, 1);
  statusLayout->addLayout(statusLine);
  auto* urlLine = new QHBoxLayout();
  _statusUrl = monospaced(QString(), _statusCard);
  _statusUrl->setObjectName(QStringLiteral("statusUrl"));
  _statusCopy = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QString(), _statusCard);
  _statusCopy->setObjectName(QStringLiteral("copyStatusUrlButton"));
  _statusCopy->setToolTip(T().localApiCopyUrl());
  connect(_statusCopy, &QPushButton::clicked, this, [this]() {
    // The URL is asked for at the click, not captured, so it is the one the server has at that
    // moment.
    _copyToClipboard(LocalApiServer::instance().baseUrl().value_or(QString()), T().localApiUrlCopied(), _statusCopy);
  });
  urlLine->addWidget(_statusUrl, 1);
  urlLine->addWidget(_statusCopy);
  statusLayout->addLayout(urlLine);
  _statusError = new QLabel(_statusCard);
  _statusError->setObjectName(QStringLiteral("statusError"));
  _statusError->setWordWrap(true);
  statusLayout->addWidget(_statusError);
  column->addWidget(_statusCard);

  // 2–4. Server.
  column->addWidget(caption(T().localApiServer(), body));
  _enableSwitch = new QCheckBox(T().localApiEnable(), body);
  _enableSwitch->setObjectName(QStringLiteral("enableSwitch"));
  // clicked fires only for the user's own action, unlike toggled. The setChecked() calls in
  // rebuild() therefore do not come back here and restart the server.
  connect(_enableSwitch, &QCheckBox::clicked, this,
          [this](bool on) { platform::detach(_setEnabled(on), "local API switch"); });
  column->addWidget(switchRow(_enableSwitch, T().localApiEnableSubtitle(), body));
  auto* portRow = new QHBoxLayout();
  portRow->addWidget(new QLabel(T().localApiPort(), body));
  _portField = new QLineEdit(body);
  _portField->setObjectName(QStringLiteral("portField"));
  _portField->setPlaceholderText(QStringLiteral("11434"));
  _portField->setInputMethodHints(Qt::ImhDigitsOnly);
  // The pattern accepts digits of any count and also an empty field; the range is checked in
  // _applyPort() once the user applies the number.
  _portField->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _portField));
  portRow->addWidget(_portField, 1);
  auto* apply = new QPushButton(T().localApiApply(), body);
  apply->setObjectName(QStringLiteral("applyPortButton"));
  connect(apply, &QPushButton::clicked, this, [this]() { platform::detach(_applyPort(), "local API port"); });
  portRow->addWidget(apply);
  column->addLayout(portRow);
  // When `invalid` is set, readStoredPort() has returned the default port, so the number in the
  // notice is the port used instead of the stored value.
  if (_storedPortInvalid) {
    auto* notice = new QLabel(T().apiStoredPortInvalid(QString::number(_port)), body);
    notice->setObjectName(QStringLiteral("storedPortInvalid"));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setProperty("tone", QStringLiteral("error"));
    column->addWidget(notice);
  }

  // 5–6. Network.
  column->addWidget(caption(T().localApiNetwork(), body));
  _lanSwitch = new QCheckBox(T().localApiAllowLan(), body);
  _lanSwitch->setObjectName(QStringLiteral("lanSwitch"));
  connect(_lanSwitch, &QCheckBox::clicked, this,
          [this](bool on) { platform::detach(_setLanAccess(on), "local API LAN access"); });
  column->addWidget(switchRow(_lanSwitch, T().localApiAllowLanSubtitle(), body));
  // Created without regard to the LAN setting; rebuild() shows it only while LAN access is on.
  _lanWarning = new QWidget(body);
  _lanWarning->setObjectName(QStringLiteral("lanWarning"));
  auto* warningLayout = new QHBoxLayout(_lanWarning);
  auto* warningIcon = new QLabel(_lanWarning);
  warningIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
  warningLayout->addWidget(warningIcon);
  auto* warningText = new QLabel(T().localApiLanWarning(), _lanWarning);
  warningText->setWordWrap(true);
  warningLayout->addWidget(warningText, 1);
  column->addWidget(_lanWarning);
  _keyHint = new QLabel(T().localApiKeyHint(), body);
  _keyHint->setObjectName(QStringLiteral("keyHint"));
  column->addWidget(_keyHint);

  // 7. Authentication.
  column->addWidget(caption(T().localApiAuthentication(), body));
  // This row and _noKeyRow below are both built, and rebuild() shows exactly one of them,
  // depending on whether _apiKey is empty. Making or removing a key thus needs no new widgets.
  _keyRow = new QWidget(body);
  _keyRow->setObjectName(QStringLiteral("keyRow"));
  auto* keyLayout = new QHBoxLayout(_keyRow);
  auto* lock = new QLabel(QStringLiteral("🔒"), _keyRow);
  keyLayout->addWidget(lock);
  auto* keyTexts = new QVBoxLayout();
  _maskedKey = monospaced(QString(), _keyRow);
  _maskedKey->setObjectName(QStringLiteral("maskedKey"));
  keyTexts->addWidget(_maskedKey);
  keyTexts->addWidget(new QLabel(T().localApiBearerEnabled(), _keyRow));
  keyLayout->addLayout(keyTexts, 1);
  auto* copyKey = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QString(), _keyRow);
  copyKey->setObjectName(QStringLiteral("copyKeyButton"));
  copyKey->setToolTip(T().localApiCopyKey());
  // Copies the full key from the member, not the label's text, which holds just the masked form.
  connect(copyKey, &QPushButton::clicked, this,
          [this, copyKey]() { _copyToClipboard(_apiKey, T().localApiKeyCopied(), copyKey); });
  keyLayout->addWidget(copyKey);
  auto* remove = new QPushButton(T().localApiRemove(), _keyRow);
  remove->setObjectName(QStringLiteral("removeKeyButton"));
  remove->setFlat(true);
  connect(remove, &QPushButton::clicked, this, [this]() { platform::detach(_removeKey(), "local API key removal"); });
  keyLayout->addWidget(remove);
  column->addWidget(_keyRow);

  _noKeyRow = new QWidget(body);
  _noKeyRow->setObjectName(QStringLiteral("noKeyRow"));
  auto* noKeyLayout = new QHBoxLayout(_noKeyRow);
  noKeyLayout->addWidget(new QLabel(QStringLiteral("🔓"), _noKeyRow));
  auto* noKeyTexts = new QVBoxLayout();
  noKeyTexts->addWidget(new QLabel(T().localApiNoAuthentication(), _noKeyRow));
  noKeyTexts->addWidget(new QLabel(T().localApiNoAuthenticationSubtitle(), _noKeyRow));
  noKeyLayout->addLayout(noKeyTexts, 1);
  auto* generate = new QPushButton(T().localApiGenerateKey(), _noKeyRow);
  generate->setObjectName(QStringLiteral("generateKeyButton"));
  connect(generate, &QPushButton::clicked, this, [this]() { platform::detach(_generateKey(), "local API key"); });
  noKeyLayout->addWidget(generate);
  column->addWidget(_noKeyRow);

  // 8. How to connect.
  column->addWidget(caption(T().localApiHowToConnect(), body));
  auto* urlRow = new QHBoxLayout();
  urlRow->addWidget(new QLabel(QStringLiteral("🔗"), body));
  _connectUrl = monospaced(QString(), body);
  _connectUrl->setObjectName(QStringLiteral("connectUrl"));
  urlRow->addWidget(_connectUrl, 1);
  auto* copyUrl = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QString(), body);
  copyUrl->setObjectName(QStringLiteral("copyConnectUrlButton"));
  copyUrl->setToolTip(T().localApiCopyUrl());
  // Unlike the button in the status card, this one also has something to copy while the server has
  // no URL, because connectionUrl() falls back to the loopback address.
  connect(copyUrl, &QPushButton::clicked, this,
          [this, copyUrl]() { _copyToClipboard(connectionUrl(), T().localApiUrlCopied(), copyUrl); });
  urlRow->addWidget(copyUrl);
  column->addLayout(urlRow);

  // Needs one entry for each of the kCodeSectionCount sections, or the loop reads past the end.
  // The symbols are not Latin-1, hence fromUtf8() below.
  static const char* const icons[] = {"💬", "〰", "🖼", "🎤", "</>"};
  for (int i = 0; i < kCodeSectionCount; ++i) {
    auto* section = new QWidget(body);
    section->setObjectName(QStringLiteral("codeSection%1").arg(i));
    auto* sectionLayout = new QVBoxLayout(section);
    auto* head = new QLabel(QString::fromUtf8(icons[i]) + QLatin1Char(' ') + codeSectionTitle(i), section);
    sectionLayout->addWidget(head);
    auto* box = new QHBoxLayout();
    auto* code = monospaced(QString(), section);
    code->setObjectName(QStringLiteral("codeText%1").arg(i));
    // Commands and code read left to right on a right-to-left page too.
    code->setLayoutDirection(Qt::LeftToRight);
    // AlignAbsolute stops Qt from mirroring AlignLeft in a right-to-left layout.
    code->setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignTop);
    box->addWidget(code, 1);
    auto* copy = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QString(), section);
    copy->setObjectName(QStringLiteral("codeCopy%1").arg(i));
    copy->setToolTip(T().localApiCopy());
    // The sample is made anew at the click with the current URL and the unmasked key, so the
    // copied command works as it is although the label shows a masked key. The loop variable i is
    // captured by value, which ties each button to its own section.
    connect(copy, &QPushButton::clicked, this, [this, i, copy]() {
      _copyToClipboard(codeSectionText(i, connectionUrl(), _apiKey, false), T().localApiCodeCopied(codeSectionTitle(i)),
                       copy);
    });
    box->addWidget(copy, 0, Qt::AlignTop);
    sectionLayout->addLayout(box);
    // The position in this list is the section's index, which rebuildConnection() relies on when
    // it fills the labels. Calling buildPage() twice would break that.
    _codeTexts.append(code);
    column->addWidget(section);
  }

  column->addWidget(new QLabel(T().localApiCompatibleWith(), body));
  auto* chips = new QHBoxLayout();
  for (const char* chip : {"Open WebUI", "Continue", "LM Studio", "Cursor", "openai SDK", "LangChain"}) {
    auto* label = new QLabel(QString::fromLatin1(chip), body);
    label->setObjectName(QStringLiteral("compatibilityChip"));
    label->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 8px; padding: 2px 6px;"));
    chips->addWidget(label);
  }
  chips->addStretch(1);
  column->addLayout(chips);
  auto* footnote = new QLabel(T().localApiNoHttps(), body);
  footnote->setObjectName(QStringLiteral("footnote"));
  column->addWidget(footnote);
  // The numbers come from the constants of the server and its handlers, so the note changes along
  // with them.
  auto* limits = new QLabel(T().localApiLimits(int(local_api::ApiHttpServer::kMaxConnections),
                                               int(local_api::LocalApiHandlers::kMaxWaitingGenerations)),
                            body);
  limits->setObjectName(QStringLiteral("limitsNote"));
  limits->setWordWrap(true);
  column->addWidget(limits);
  column->addStretch(1);
  // Comes last, when the page's labels exist under body.
  alignLabelsToStart(body);
}

QString ScreenLocalApiSettings::connectionUrl() const {
  return LocalApiServer::instance().baseUrl().value_or(QStringLiteral("http://127.0.0.1:%1").arg(_port));
}

// Brings the switches, key rows, status and URLs in line with the members. It can be called at any
// time and any number of times: it changes no setting, and it does nothing until the widgets
// exist.
void ScreenLocalApiSettings::rebuild() {
  if (_loading) return;
  _enableSwitch->setChecked(_enabled);
  _lanSwitch->setChecked(_lanAccess);
  _lanWarning->setVisible(_lanAccess);
  // Shown for LAN access without a key. Once the server has generated one, the apiKeyGenerated
  // handler sets _apiKey and the next rebuild() hides the hint.
  _keyHint->setVisible(_lanAccess && _apiKey.isEmpty());
  _keyRow->setVisible(!_apiKey.isEmpty());
  _noKeyRow->setVisible(_apiKey.isEmpty());
  _maskedKey->setText(_apiKey.isEmpty() ? QString() : LocalApiKey::masked(_apiKey));
  rebuildStatus();
  rebuildConnection();
}

void ScreenLocalApiSettings::rebuildStatus() {
  const auto& server = LocalApiServer::instance();
  const StateLook look = lookOf(server.state());
  _statusLabel->setText(look.label);
  _statusDot->setStyleSheet(QStringLiteral("color: %1;").arg(look.dot));
  // The #statusCard selector ties the background to the card's object name and keeps it from
  // spreading to the labels inside, so the name set in buildPage() must stay the same.
  _statusCard->setStyleSheet(
      QStringLiteral("#statusCard { background: %1; border-radius: 12px; }").arg(look.background));
  const auto url = server.baseUrl();
  // The state is tested as well as the value, so a URL that is present in another state stays
  // hidden. The error text below follows the same rule, which keeps an old message from showing
  // next to a running server.
  const bool showUrl = server.state() == LocalApiServerState::Running && url;
  _statusUrl->setText(showUrl ? *url : QString());
  _statusUrl->setVisible(showUrl);
  _statusCopy->setVisible(showUrl);
  const auto error = server.errorMessage();
  const bool showError = server.state() == LocalApiServerState::Error && error;
  _statusError->setText(showError ? *error : QString());
  _statusError->setVisible(showError);
}

// The samples are always masked on screen; the copy buttons build their own unmasked text. A new
// port, key or server address reaches all the samples through this one method.
void ScreenLocalApiSettings::rebuildConnection() {
  const QString url = connectionUrl();
  _connectUrl->setText(url);
  for (int i = 0; i < _codeTexts.size(); ++i) _codeTexts[i]->setText(codeSectionText(i, url, _apiKey, true));
}

void ScreenLocalApiSettings::showMessage(const QString& text) {
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

// Goes by the page's switch, not by the server's state. With the switch off a change is only
// stored, and the server is not started by it.
QCoro::Task<> ScreenLocalApiSettings::restartIfEnabled() {
  if (!_enabled) co_return;
  auto restarting = LocalApiServer::instance().restart();
  co_await std::move(restarting);
}

// Shows the switch's new position before the wait and refreshes again afterwards, when start() or
// stop() is done. The second refresh needs the check on self, since the page may have been closed
// in between.
QCoro::Task<> ScreenLocalApiSettings::_setEnabled(bool on) {
  QPointer<ScreenLocalApiSettings> self(this);
  Preferences::instance().setBool(QString::fromLatin1(LocalApiServer::kEnabledKey), on);
  _enabled = on;
  rebuild();
  auto& server = LocalApiServer::instance();
  auto change = on ? server.start() : server.stop();
  co_await std::move(change);
  if (self) rebuild();
}

QCoro::Task<> ScreenLocalApiSettings::_setLanAccess(bool on) {
  QPointer<ScreenLocalApiSettings> self(this);
  // Stored before the restart, because restart() is given no arguments and so cannot be told the
  // new value by this call.
  Preferences::instance().setBool(QString::fromLatin1(LocalApiServer::kLanAccessKey), on);
  _lanAccess = on;
  rebuild();
  auto restarting = restartIfEnabled();
  co_await std::move(restarting);
  if (self) rebuild();
}

// Takes the number from the field only when the button is pressed. A refused number changes
// neither the preference nor _port, and the text stays in the field for correction.
QCoro::Task<> ScreenLocalApiSettings::_applyPort() {
  QPointer<ScreenLocalApiSettings> self(this);
  bool ok = false;
  const int port = _portField->text().toInt(&ok, 10);
  // toInt() also fails on an empty field and on a number too large for int, so these get the same
  // message as 80 or 70000. 1024 and 65535 themselves are accepted.
  if (!ok || port < 1024 || port > 65535) {
    showMessage(T().localApiPortRange());
    co_return;
  }
  Preferences::instance().setInt(QString::fromLatin1(LocalApiServer::kPortKey), port);
  _port = port;
  // Puts the new port into the fallback URL and the samples at once, even if no restart follows.
  rebuild();
  auto restarting = restartIfEnabled();
  co_await std::move(restarting);
  if (self) rebuild();
}

QCoro::Task<> ScreenLocalApiSettings::_generateKey() {
  QPointer<ScreenLocalApiSettings> self(this);
  const QString key = LocalApiKey::generate();
  try {
    // Storing comes before the member is changed: if secure storage refuses, the coroutine ends
    // with the message, and the page and the server go on with the key they had.
    SecureStorageManager::set(QString::fromLatin1(LocalApiKey::kEntry), key);
  } catch (const SecureStorageError&) {
    showMessage(T().localApiKeyNotStored());
    co_return;
  }
  _apiKey = key;
  rebuild();
  auto restarting = restartIfEnabled();
  co_await std::move(restarting);
  if (self) rebuild();
}

// Follows the path of _generateKey() in reverse: the stored entry goes first, then the member, and
// the empty _apiKey makes rebuild() swap the key row for the one that offers to generate a key.
QCoro::Task<> ScreenLocalApiSettings::_removeKey() {
  QPointer<ScreenLocalApiSettings> self(this);
  SecureStorageManager::remove(QString::fromLatin1(LocalApiKey::kEntry));
  _apiKey.clear();
  rebuild();
  auto restarting = restartIfEnabled();
  co_await std::move(restarting);
  if (self) rebuild();
}

// Replaces whatever the clipboard held. The button is passed along so that the bubble appears at
// the control that was clicked.
void ScreenLocalApiSettings::_copyToClipboard(const QString& text, const QString& copied, QWidget* button) {
  QApplication::clipboard()->setText(text);
  showCopiedBubble(button, copied);
}

}  // namespace corvelle::app
