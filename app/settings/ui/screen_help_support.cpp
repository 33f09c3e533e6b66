#include "settings/ui/screen_help_support.h"

#include "app_services/http_client.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/support_config.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace kit = screen_settings;

namespace {

std::function<void(QWidget*)>& helpShortcutsOpener() {
  static std::function<void(QWidget*)> open;
  return open;
}

int& helpBaseTimeout() {
  static int ms = 30000;
  return ms;
}

// A form field's text is capped where a person could not have typed more.
constexpr int kHelpMaxField = 200;
constexpr int kHelpMaxMessage = 20000;

const char* const kHelpCategories[] = {"general", "bug", "feature", "support", "feedback"};

QString helpCategoryLabel(int index) {
  const auto& l = AppLocalizations::current();
  switch (index) {
    case 1:
      return l.reportCategoryBug();
    case 2:
      return l.reportCategoryFeature();
    case 3:
      return l.reportCategorySupport();
    case 4:
      return l.reportCategoryFeedback();
    default:
      return l.reportCategoryGeneral();
  }
}

void helpPushPage(QWidget* context, std::function<QWidget*()> make) {
  SurfaceBuilder builder = [make](QDialog*) -> QWidget* { return make(); };
  platform::detach(Navigator::of(context).push(builder), "help page");
}

QLabel* helpErrorLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor(0xDC, 0x26, 0x26));
  label->setPalette(pal);
  label->hide();
  return label;
}

// Where reports go: the configured endpoint, which the support configuration takes only over
// HTTPS or on this machine.
QUrl helpReportEndpoint() { return supportConfig().contactEndpoint; }

}  // namespace

QString validateEmail(const QString& email) {
  const auto& l = AppLocalizations::current();
  if (email.isEmpty()) return l.reportEmailEmpty();
  // Word characters, "-" or "." before the at sign, dotted groups after it and a last part of
  // two to four characters, matched against the whole text as typed.
  static const QRegularExpression pattern(QStringLiteral("^[\\w.-]+@([\\w-]+\\.)+[\\w-]{2,4}$"));
  return pattern.match(email).hasMatch() ? QString() : l.reportEmailInvalid();
}

QByteArray issueReportBody(const QString& name, const QString& email, const QString& subject, const QString& category,
                           const QString& message) {
  // Built by hand so that the keys keep their order.
  auto quoted = [](const QString& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("v"), text}}).toJson(QJsonDocument::Compact).mid(5).chopped(1);
  };
  return "{\"name\":" + quoted(name.trimmed()) + ",\"email\":" + quoted(email.trimmed()) +
         ",\"subject\":" + quoted(subject.trimmed()) + ",\"category\":" + quoted(category) +
         ",\"message\":" + quoted(message.trimmed()) + "}";
}

void ScreenHelpSupport::setShortcutsOpener(std::function<void(QWidget*)> open) {
  helpShortcutsOpener() = std::move(open);
}

ScreenHelpSupport::ScreenHelpSupport(QWidget* parent)
    : QWidget(parent),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().helpSupportTitle())) {
  setObjectName(QStringLiteral("screenHelpSupport"));
  const auto& l = AppLocalizations::current();
  const SupportConfig config = supportConfig();
  QWidget* body = _frame->showBody(600);
  auto* column = static_cast<QVBoxLayout*>(body->layout());
  column->setContentsMargins(16, 8, 16, 8);
  auto row = [this, body, column](const QString& title, const QString& subtitle, QStyle::StandardPixmap icon,
                                  std::function<void()> tap, const QString& name) {
    kit::ButtonOptions options;
    options.context = this;
    options.description = QStringLiteral("\n") + subtitle;
    options.onlyDesktopDescription = false;
    auto* button = kit::button(title, style()->standardIcon(icon), std::move(tap), options, body);
    button->setObjectName(name);
    column->addWidget(button);
  };
  if (helpReportEndpoint().isValid())
    row(
        l.helpReportIssue(), l.helpReportIssueSubtitle(), QStyle::SP_MessageBoxWarning,
        [this]() { helpPushPage(this, []() -> QWidget* { return new ScreenReportIssue(); }); },
        QStringLiteral("helpReportIssue"));
  if (!config.supportEmail.isEmpty()) {
    const QString email = config.supportEmail;
    row(
        l.helpEmailSupport(), email, QStyle::SP_DialogOpenButton,
        [email]() {
          QUrl mail(QStringLiteral("mailto:") + email);
          QUrlQuery query;
          query.addQueryItem(QStringLiteral("subject"), AppLocalizations::current().helpEmailSubject());
          mail.setQuery(query);
          QDesktopServices::openUrl(mail);
        },
        QStringLiteral("helpEmailSupport"));
  }
  if (config.website.isValid()) {
    const QUrl site = config.website;
    row(
        l.helpWebsite(), site.toDisplayString(), QStyle::SP_DirHomeIcon, [site]() { QDesktopServices::openUrl(site); },
        QStringLiteral("helpWebsite"));
  }
  row(
      l.helpShortcuts(), l.helpShortcutsSubtitle(), QStyle::SP_FileDialogDetailedView,
      [this]() {
        if (helpShortcutsOpener()) helpShortcutsOpener()(this);
      },
      QStringLiteral("helpShortcuts"));
  column->addStretch(1);
}

ScreenHelpSupport::~ScreenHelpSupport() = default;

int ScreenReportIssue::baseTimeoutMs() { return helpBaseTimeout(); }
void ScreenReportIssue::setBaseTimeoutMsForTesting(int ms) { helpBaseTimeout() = ms; }

ScreenReportIssue::ScreenReportIssue(QWidget* parent)
    : QWidget(parent), _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().reportTitle())) {
  setObjectName(QStringLiteral("screenReportIssue"));
  const auto& l = AppLocalizations::current();
  QWidget* body = _frame->showBody(600);
  auto* column = static_cast<QVBoxLayout*>(body->layout());
  column->setContentsMargins(16, 16, 16, 16);
  auto* heading = new QLabel(l.reportHeading(), body);
  heading->setProperty("textStyle", QStringLiteral("titleLarge"));
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);
  auto* intro = new QLabel(l.reportIntro(), body);
  intro->setAlignment(Qt::AlignCenter);
  intro->setWordWrap(true);
  intro->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(intro);

  auto field = [body, column](const QString& label, const QString& hint, const QString& name) {
    auto* title = new QLabel(label, body);
    auto* edit = new QLineEdit(body);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    edit->setMaxLength(kHelpMaxField);
    title->setBuddy(edit);
    column->addWidget(title);
    column->addWidget(edit);
    return edit;
  };
  _name = field(l.reportName(), l.reportNameHint(), QStringLiteral("reportName"));
  _nameError = helpErrorLabel(body, QStringLiteral("reportNameError"));
  column->addWidget(_nameError);
  _email = field(l.reportEmail(), l.reportEmailHint(), QStringLiteral("reportEmail"));
  _emailError = helpErrorLabel(body, QStringLiteral("reportEmailError"));
  column->addWidget(_emailError);
  auto* categoryTitle = new QLabel(l.reportCategory(), body);
  _category = kit::guardedComboBox(body);
  _category->setObjectName(QStringLiteral("reportCategory"));
  for (int i = 0; i < 5; ++i) _category->addItem(helpCategoryLabel(i), QString::fromLatin1(kHelpCategories[i]));
  categoryTitle->setBuddy(_category);
  column->addWidget(categoryTitle);
  column->addWidget(_category);
  _subject = field(l.reportSubject(), l.reportSubjectHint(), QStringLiteral("reportSubject"));
  _subjectError = helpErrorLabel(body, QStringLiteral("reportSubjectError"));
  column->addWidget(_subjectError);
  auto* messageTitle = new QLabel(l.reportMessage(), body);
  _message = new QPlainTextEdit(body);
  _message->setObjectName(QStringLiteral("reportMessage"));
  _message->setPlaceholderText(l.reportMessageHint());
  _message->setTabChangesFocus(true);
  _message->setFixedHeight(_message->fontMetrics().lineSpacing() * 6 + 14);
  messageTitle->setBuddy(_message);
  column->addWidget(messageTitle);
  column->addWidget(_message);
  _messageError = helpErrorLabel(body, QStringLiteral("reportMessageError"));
  column->addWidget(_messageError);
  column->addSpacing(8);

  _submit = new QPushButton(l.reportSubmit(), body);
  _submit->setObjectName(QStringLiteral("reportSubmit"));
  _submit->setProperty("emphasis", QStringLiteral("primary"));
  _submit->setMinimumHeight(50);
  connect(_submit, &QPushButton::clicked, this, [this]() { submit(); });
  column->addWidget(_submit);
  column->addSpacing(16);
  _cancel = new QPushButton(l.reportCancel(), body);
  _cancel->setObjectName(QStringLiteral("reportCancel"));
  _cancel->setMinimumHeight(50);
  connect(_cancel, &QPushButton::clicked, this, [this]() { Q_EMIT closeRequested(); });
  column->addWidget(_cancel);
  column->addStretch(1);
  _deadline.setSingleShot(true);
  connect(&_deadline, &QTimer::timeout, this, [this]() {
    if (_reply) _reply->abort();  // ends in the "no answer in time" error
  });
  // Closing goes through the navigation that opened the form, when there is one.
  connect(this, &ScreenReportIssue::closeRequested, this, [this]() { Navigator::of(this).pop(); });
}

ScreenReportIssue::~ScreenReportIssue() {
  // An answer that arrives after the form closed shows nothing.
  if (_reply) {
    _reply->disconnect(this);
    _reply->abort();
  }
}

QStringList ScreenReportIssue::validationMessages() const {
  QStringList out;
  for (QLabel* label : {_nameError, _emailError, _subjectError, _messageError})
    out << (label->isVisibleTo(const_cast<ScreenReportIssue*>(this)) ? label->text() : QString());
  return out;
}

bool ScreenReportIssue::validate() {
  const auto& l = AppLocalizations::current();
  auto show = [this](QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
    return text.isEmpty();
  };
  // "Empty" is no characters at all: blanks pass and are sent trimmed.
  bool ok = show(_nameError, _name->text().isEmpty() ? l.reportNameEmpty() : QString());
  ok = show(_emailError, validateEmail(_email->text())) && ok;
  ok = show(_subjectError, _subject->text().isEmpty() ? l.reportSubjectEmpty() : QString()) && ok;
  ok = show(_messageError, _message->toPlainText().isEmpty() ? l.reportMessageEmpty() : QString()) && ok;
  return ok;
}

void ScreenReportIssue::setSubmitting(bool on) {
  _submitting = on;
  const auto& l = AppLocalizations::current();
  _submit->setText(on ? l.reportSubmitting() : l.reportSubmit());
  _submit->setEnabled(!on);
  _cancel->setEnabled(!on);
}

void ScreenReportIssue::submit() {
  if (_submitting || !validate()) return;
  const QUrl endpoint = helpReportEndpoint();
  if (!endpoint.isValid()) return;
  setSubmitting(true);
  QNetworkRequest request(endpoint);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // A redirect would re-send the name, address and message to wherever the answer points: it is
  // shown as the endpoint's answer instead.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const double stored = platform::Preferences::isOpen()
                            ? platform::Preferences::instance().getDouble(QStringLiteral("timeoutMultiplier"), 1.0)
                            : 1.0;
  const double multiplier = std::isfinite(stored) ? std::clamp(stored, 0.5, 10.0) : 1.0;
  const QString message = _message->toPlainText().left(kHelpMaxMessage);
  _reply = httpClient().post(request, issueReportBody(_name->text(), _email->text(), _subject->text(),
                                                      _category->currentData().toString(), message));
  QNetworkReply* reply = _reply;
  // The answer is its status line: the form acts on it as soon as it has come and drops the
  // rest, so a body that trickles or never ends cannot hold the form. One deadline covers the
  // whole exchange, since a peer that sends a byte now and then never lets a transfer time-out
  // run out.
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply]() {
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 200) answered(reply);
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply]() { answered(reply); });
  _deadline.start(static_cast<int>(std::lround(helpBaseTimeout() * multiplier)));
}

void ScreenReportIssue::answered(QNetworkReply* reply) {
  // Once per report: the status line and the end of the reply may both come.
  if (reply != _reply) return;
  _reply = nullptr;
  _deadline.stop();
  reply->disconnect(this);
  if (reply->isRunning()) reply->abort();
  reply->deleteLater();
  const auto& l = AppLocalizations::current();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool httpAnswered = status > 0;
  bool ok = false;
  if (httpAnswered && (status == 200 || status == 201)) {
    ok = true;
    showSnackBarIfPossible(this, SnackBar{l.reportSuccess(), 4000, {}, {}});
    _name->clear();
    _email->clear();
    _subject->clear();
    _message->clear();
    _category->setCurrentIndex(0);
    QTimer::singleShot(1000, this, [this]() { Q_EMIT closeRequested(); });
  } else if (httpAnswered) {
    showSnackBarIfPossible(this, SnackBar{l.reportFailed(QString::number(status)), 4000, {}, {}});
  } else {
    const QString why =
        reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError
            ? l.reportTimedOut()
            : reply->errorString();
    showSnackBarIfPossible(this, SnackBar{l.reportError(why), 4000, {}, {}});
  }
  setSubmitting(false);
  Q_EMIT finished(ok);
}

}  // namespace corvelle::app
