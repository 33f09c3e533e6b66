/*
 * Two forms take in a credential and check it live against its service before Save is offered.
 * Both keep the same small state: a running flag, an optional verdict and a message. Whatever
 * changes that state then calls refresh(), which alone works out from it the enabled buttons and
 * the status box. An edit drops the verdict, because Save relies on it speaking for the text now
 * in the fields. The check is a coroutine that may outlive its dialog, so it tests a guarded
 * pointer before touching members again. Accepting only closes the dialog; the caller reads the
 * values from it.
 */
#include "cloud_providers/ui/cloud_ai_dialogs.h"

#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/verovizo_provider.h"
#include "platform/detach.h"

#include "widgets/start_aligned_labels.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/localization.h"

namespace corvelle::app {

namespace {

const AppLocalizations& L() { return AppLocalizations::current(); }
// Marks a field text as the mask of a stored key rather than a typed one. The constructor writes
// eight bullets, so a prefix test with these four recognises it.
const QString kBullets = QStringLiteral("••••");

QLabel* wrapped(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// A service's error text can quote the key it was sent; the dialog never shows it back.
QString withoutSecret(QString message, const QString& secret) {
  // Short secrets are left in place: replacing an empty one would put bullets between all the
  // characters, and one such as "a" would blot out ordinary words.
  if (secret.size() >= 4) message.replace(secret, QStringLiteral("••••"));
  return message;
}

// An empty result means "no verdict yet". With a message that is a running check (grey,
// hourglass); with an empty message the box is hidden, so the icon set below does not show.
void styleStatus(QLabel* status, const QString& message, std::optional<bool> result) {
  // The message is the service's own text: never read as markup.
  status->setTextFormat(Qt::PlainText);
  status->setVisible(!message.isEmpty());
  const QString icon = !result ? QStringLiteral("⏳ ") : (*result ? QStringLiteral("✔ ") : QStringLiteral("✖ "));
  status->setText(icon + message);
  const QString colors = !result ? QStringLiteral("background:#EEEEEE;color:#424242;")
                                 : (*result ? QStringLiteral("background:#E8F5E9;color:#2E7D32;")
                                            : QStringLiteral("background:#FFEBEE;color:#C62828;"));
  status->setStyleSheet(colors + QStringLiteral("border-radius:6px;padding:8px;"));
}
}  // namespace

// ---- API key dialog -------------------------------------------------------------------

ApiKeyDialog::ApiKeyDialog(CloudProvider* provider, std::optional<QString> storedKey, QString description,
                           QWidget* parent)
    : QDialog(parent), _provider(provider), _storedKey(storedKey) {
  setObjectName(QStringLiteral("apiKeyDialog"));
  setWindowTitle(L().cloudApiKeyTitle(provider->providerName()));
  setMinimumWidth(420);
  auto* column = new QVBoxLayout(this);
  column->addWidget(
      wrapped(provider->providerIcon() + QStringLiteral("  ") + L().cloudApiKeyTitle(provider->providerName()), this,
              QStringLiteral("font-size:18px;font-weight:bold;")));
  column->addWidget(wrapped(L().cloudApiKeyIntro(provider->providerName(), description), this));
  column->addWidget(new QLabel(L().cloudApiKey(), this));
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("apiKeyField"));
  _field->setPlaceholderText(L().cloudApiKeyPlaceholder());
  _field->setEchoMode(QLineEdit::Password);
  // A stored key enters the field only as a mask: "abcdefgh" becomes eight bullets and "efgh". The
  // full key stays in _storedKey, where keyToTest() finds it.
  if (storedKey && !storedKey->isEmpty()) {
    _field->setText(QStringLiteral("••••••••") + storedKey->right(4));
    // A key saved without a passing check can be checked as it stands.
    _testAllowed = !CloudProviderManager::instance().isApiKeyChecked(provider->providerId());
  }
  _field->installEventFilter(this);
  QPixmap eyePixmap(20, 20);
  eyePixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is copied into an icon.
    QPainter painter(&eyePixmap);
    painter.setPen(QColor(0x61, 0x61, 0x61));
    painter.drawText(eyePixmap.rect(), Qt::AlignCenter, QStringLiteral("👁"));
  }
  auto* eye = _field->addAction(QIcon(eyePixmap), QLineEdit::TrailingPosition);
  eye->setToolTip(L().cloudShow());
  connect(eye, &QAction::triggered, this, [this]() {
    if (_testing) return;
    _field->setEchoMode(_field->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
  });
  // textEdited fires for the person's edits only, not for setText() or clear(), so code that
  // changes the field itself has to reset this state by hand. Text that still begins with the mask
  // is no key and cannot be tested, for instance when characters are added behind it from the
  // keyboard.
  connect(_field, &QLineEdit::textEdited, this, [this](const QString& text) {
    _testAllowed = !text.isEmpty() && !text.startsWith(kBullets);
    _result.reset();
    _message.clear();
    refresh();
  });
  column->addWidget(_field);
  _test = new QPushButton(L().cloudTestConnection(), this);
  _test->setObjectName(QStringLiteral("testConnectionButton"));
  connect(_test, &QPushButton::clicked, this, [this]() { platform::detach(testConnection(), "key check"); });
  column->addWidget(_test);
  _status = wrapped(QString(), this);
  _status->setObjectName(QStringLiteral("statusBox"));
  column->addWidget(_status);
  auto* link = new QPushButton(L().cloudGetKeyAt(provider->apiKeyUrl()), this);
  link->setObjectName(QStringLiteral("apiKeyLink"));
  link->setFlat(true);
  link->setStyleSheet(QStringLiteral("text-decoration:underline;text-align:left;"));
  connect(link, &QPushButton::clicked, this, [this]() { Q_EMIT openUrlRequested(_provider->apiKeyUrl()); });
  column->addWidget(link);
  auto* buttons = new QDialogButtonBox(this);
  _cancel = buttons->addButton(L().cloudCancel(), QDialogButtonBox::RejectRole);
  _saveUnchecked = buttons->addButton(L().cloudKeySaveUnchecked(), QDialogButtonBox::ActionRole);
  _saveUnchecked->setObjectName(QStringLiteral("saveUncheckedButton"));
  _saveUnchecked->setToolTip(L().cloudKeyNotCheckedHint());
  // An ActionRole button does not raise the box's accepted signal, so it is wired to accept()
  // directly. Both save buttons end the dialog the same way; keyChecked() tells the caller which
  // case it was.
  connect(_saveUnchecked, &QPushButton::clicked, this, &QDialog::accept);
  _save = buttons->addButton(L().cloudSave(), QDialogButtonBox::AcceptRole);
  _save->setObjectName(QStringLiteral("saveButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
  // Needs every button and the status label to exist, so it comes after they are built.
  refresh();
  alignLabelsToStart(this);
}

bool ApiKeyDialog::eventFilter(QObject* watched, QEvent* event) {
  // A click on the mask empties the whole field, since a key cannot be typed into the middle of
  // bullets. _testAllowed goes false as well: otherwise the empty field would let keyToTest() fall
  // back to the stored key. The event is still passed on, so the click places the cursor as usual.
  if (watched == _field && event->type() == QEvent::MouseButtonPress && _field->text().startsWith(kBullets)) {
    _field->clear();
    _testAllowed = false;
    _result.reset();
    _message.clear();
    refresh();
  }
  return QDialog::eventFilter(watched, event);
}

std::optional<QString> ApiKeyDialog::keyToStore() const {
  // Spaces around a pasted key are dropped: "  abc1 " gives "abc1". An untouched mask gives none,
  // so bullets are not stored as a key.
  const QString key = _field->text().trimmed();
  if (key.isEmpty() || key.startsWith(kBullets)) return std::nullopt;
  return key;
}

QString ApiKeyDialog::keyToTest() const {
  // The stored key is used only when nothing new was typed, which is how a masked, not yet checked
  // key gets tested.
  if (const auto typed = keyToStore()) return *typed;
  return _storedKey.value_or(QString());
}

QCoro::Task<> ApiKeyDialog::testConnection() {
  if (_testing || !_testAllowed) co_return;
  // The dialog can be destroyed while the check is awaited; the pointer then turns null and the
  // rest is skipped.
  QPointer<ApiKeyDialog> self(this);
  _testing = true;
  _result.reset();
  _message = L().cloudTestingConnection();
  refresh();
  // Taken before the wait, so the same text is both checked and blotted out of the reply.
  const QString tested = keyToTest();
  auto checking = CloudProviderManager::instance().validateApiKey(_provider->providerId(), tested);
  const ApiKeyValidationResult r = co_await std::move(checking);
  if (!self) co_return;
  _testing = false;
  _result = r.isValid;
  _message = withoutSecret(r.message.value_or(QString()), tested);
  refresh();
}

void ApiKeyDialog::refresh() {
  _field->setEnabled(!_testing);
  _test->setEnabled(!_testing && _testAllowed);
  _test->setText(_testing ? L().cloudTesting() : L().cloudTestConnection());
  _cancel->setEnabled(!_testing);
  // An unset _result equals neither true nor false, so an untested key counts as unchecked and at
  // most one of the two save buttons is enabled. Both also need a new key, so the untouched mask
  // leaves both off.
  _save->setEnabled(!_testing && _result == true && keyToStore());
  _saveUnchecked->setEnabled(!_testing && _result != true && keyToStore());
  styleStatus(_status, _message, _result);
}

// ---- VeroVizo server dialog -----------------------------------------------------------

VeroVizoServerDialog::VeroVizoServerDialog(VeroVizoProvider* provider, std::optional<QString> storedUrl,
                                           std::optional<QString> storedToken, QWidget* parent)
    : QDialog(parent), _provider(provider) {
  setObjectName(QStringLiteral("veroVizoServerDialog"));
  setWindowTitle(L().cloudServerTitle());
  setMinimumWidth(420);
  auto* column = new QVBoxLayout(this);
  column->addWidget(wrapped(QStringLiteral("🐾  ") + L().cloudServerTitle(), this,
                            QStringLiteral("font-size:18px;font-weight:bold;")));
  column->addWidget(wrapped(L().cloudServerIntro(), this));
  column->addWidget(wrapped(L().cloudServerRequires(), this, QStringLiteral("font-size:11px;color:grey;")));
  column->addWidget(new QLabel(L().cloudGatewayUrl(), this));
  _url = new QLineEdit(storedUrl.value_or(QString()), this);
  _url->setObjectName(QStringLiteral("gatewayUrlField"));
  _url->setPlaceholderText(QStringLiteral("http://192.168.1.20:18789"));
  column->addWidget(_url);
  column->addWidget(wrapped(L().cloudGatewayAddressHelp(), this, QStringLiteral("font-size:11px;")));
  column->addWidget(new QLabel(L().cloudGatewayToken(), this));
  _token = new QLineEdit(storedToken.value_or(QString()), this);
  _token->setObjectName(QStringLiteral("gatewayTokenField"));
  _token->setPlaceholderText(L().cloudGatewayTokenPlaceholder());
  _token->setEchoMode(QLineEdit::Password);
  column->addWidget(_token);
  column->addWidget(wrapped(L().cloudGatewayTokenHint(), this, QStringLiteral("font-size:11px;")));
  // The check covers address and token together, so an edit of either one voids the verdict.
  for (auto* f : {_url, _token})
    connect(f, &QLineEdit::textEdited, this, [this]() {
      _result.reset();
      _message.clear();
      refresh();
    });
  _test = new QPushButton(L().cloudTestConnection(), this);
  _test->setObjectName(QStringLiteral("testConnectionButton"));
  connect(_test, &QPushButton::clicked, this, [this]() { platform::detach(testConnection(), "gateway check"); });
  column->addWidget(_test);
  _status = wrapped(QString(), this);
  _status->setObjectName(QStringLiteral("statusBox"));
  column->addWidget(_status);
  auto* buttons = new QDialogButtonBox(this);
  _cancel = buttons->addButton(L().cloudCancel(), QDialogButtonBox::RejectRole);
  _save = buttons->addButton(L().cloudSave(), QDialogButtonBox::AcceptRole);
  _save->setObjectName(QStringLiteral("saveButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
  refresh();
  alignLabelsToStart(this);
}

QCoro::Task<> VeroVizoServerDialog::testConnection() {
  const QString url = _url->text().trimmed();
  // Only the address is required; an empty token is still sent to the check.
  if (_testing || url.isEmpty()) co_return;
  QPointer<VeroVizoServerDialog> self(this);
  _testing = true;
  _result.reset();
  _message = L().cloudTestingConnection();
  refresh();
  // The typed address is checked as it stands and stored only by Save: chats running
  // meanwhile keep sending the key to the stored one.
  const QString token = _token->text().trimmed();
  auto checking = _provider->validateApiKeyAt(url, token);
  ApiKeyValidationResult r;
  // An exception becomes a failed result, so the code below still clears _testing. Otherwise the
  // fields and buttons, Cancel included, would stay disabled.
  try {
    r = co_await std::move(checking);
  } catch (...) {
    r = ApiKeyValidationResult::invalid(L().cloudConnectionTestFailed(), QStringLiteral("error"));
  }
  if (!self) co_return;
  _testing = false;
  _result = r.isValid;
  _message = withoutSecret(r.message.value_or(QString()), token);
  refresh();
}

void VeroVizoServerDialog::refresh() {
  _url->setEnabled(!_testing);
  _token->setEnabled(!_testing);
  _test->setEnabled(!_testing && !_url->text().trimmed().isEmpty());
  _test->setText(_testing ? L().cloudTesting() : L().cloudTestConnection());
  _cancel->setEnabled(!_testing);
  // Unlike the key dialog, this one has no unchecked way out: Save needs a passing check of the
  // present text.
  _save->setEnabled(!_testing && _result == true);
  styleStatus(_status, _message, _result);
}

}  // namespace corvelle::app
