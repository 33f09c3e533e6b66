/*
 * Asks what to do after a failed hosted message and hands the answer back to the waiting caller.
 * showOnboardingRecoverySheet() opens a surface with the body in it and suspends; a button closes
 * that surface with its choice packed as an integer, which the resumed coroutine checks, logs and
 * returns. The error type picks the explanation and decides whether a retry button exists. It
 * stays fixed for the life of the body, so a language change only has to replace texts.
 */
#include "onboarding/ui/onboarding_recovery_sheet.h"

#include "conversation/ui/conversation_icons.h"
#include "l10n/gen/app_localizations.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

// The names go out as the "choice" value of the logged event, so changing one splits the recorded
// data. A value outside the enum also reads as "dismissed".
QString onboardingRecoveryChoiceName(OnboardingRecoveryChoice choice) {
  switch (choice) {
    case OnboardingRecoveryChoice::retry:
      return QStringLiteral("retry");
    case OnboardingRecoveryChoice::downloadModel:
      return QStringLiteral("downloadModel");
    case OnboardingRecoveryChoice::dismissed:
      break;
  }
  return QStringLiteral("dismissed");
}

QString onboardingRecoveryExplanation(CloudProviderErrorType type) {
  const auto& l = AppLocalizations::current();
  using T = CloudProviderErrorType;
  switch (type) {
    case T::invalidApiKey:
      return l.onboardingFirstRunRecoveryInvalidKey();
    case T::networkError:
      return l.onboardingFirstRunRecoveryNetwork();
    case T::contentPolicy:
      return l.onboardingFirstRunRecoveryContentPolicy();
    case T::quotaExceeded:
      return l.onboardingFirstRunRecoveryQuota();
    // These kinds share the general text. They are listed instead of caught by a default, so a
    // compiler can warn when a new kind has no case.
    case T::rateLimited:
    case T::serverError:
    case T::modelNotFound:
    case T::unknown:
      break;
  }
  return l.onboardingFirstRunRecoveryNoResponse();
}

bool onboardingRecoveryOffersRetry(CloudProviderErrorType type) {
  // A rejected key is the one kind ruled out here; a network error or a used-up quota still gets
  // the button.
  return type != CloudProviderErrorType::invalidApiKey;
}

OnboardingRecoveryBody::OnboardingRecoveryBody(CloudProviderErrorType type, QDialog* surface, QWidget* parent)
    : QWidget(parent), _type(type), _surface(surface) {
  setObjectName(QStringLiteral("onboardingRecoveryBody"));
  const auto& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 24);
  column->setSpacing(12);

  auto* title = new QLabel(l.onboardingFirstRunRecoveryTitle(), this);
  title->setObjectName(QStringLiteral("recoveryTitle"));
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  title->setWordWrap(true);
  column->addWidget(title);

  auto* explanation = new QLabel(onboardingRecoveryExplanation(type), this);
  explanation->setObjectName(QStringLiteral("recoveryExplanation"));
  explanation->setTextFormat(Qt::PlainText);
  explanation->setWordWrap(true);
  explanation->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(explanation);
  column->addSpacing(8);

  // The closure keeps a guarded pointer, and each button's handler holds its own copy. With a null
  // or already destroyed surface a click does nothing.
  QPointer<QDialog> dialog(surface);
  auto close = [dialog](OnboardingRecoveryChoice choice) {
    // The enum travels as a plain integer, for example 1 for downloadModel, and is turned back
    // after the wait in showOnboardingRecoverySheet().
    if (dialog) closeSurface(dialog, QVariant(int(choice)));
  };
  // The icon and the text as one centred row of their own: a styled button draws its icon
  // apart from its text from right to left.
  auto* download = new QPushButton(this);
  download->setObjectName(QStringLiteral("recoveryDownloadModel"));
  // The button has no text of its own, only a child label, so assistive tools need the name set
  // here.
  download->setAccessibleName(l.onboardingFirstRunDownloadInstead());
  {
    auto* row = new QHBoxLayout(download);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    const QColor onPrimary = palette().color(QPalette::HighlightedText);
    auto* icon = new QLabel(download);
    icon->setPixmap(conversationPixmap(ConversationIcon::ArrowDown, onPrimary, 18, devicePixelRatioF()));
    auto* text = new QLabel(l.onboardingFirstRunDownloadInstead(), download);
    text->setObjectName(QStringLiteral("recoveryDownloadModelText"));
    for (QLabel* part : {icon, text}) {
      // Without this the labels would take the mouse events over them, and the button would not
      // react as a whole.
      part->setAttribute(Qt::WA_TransparentForMouseEvents);
      part->setStyleSheet(QStringLiteral("background:transparent;color:%1;").arg(onPrimary.name()));
    }
    // Equal stretches on both sides keep the icon and text centred at any width.
    row->addStretch(1);
    row->addWidget(icon);
    row->addWidget(text);
    row->addStretch(1);
  }
  download->setProperty("emphasis", QStringLiteral("primary"));
  download->setMinimumHeight(40);
  // Enter in the dialog presses this button unless another one has the focus.
  download->setDefault(true);
  connect(download, &QPushButton::clicked, this, [close]() { close(OnboardingRecoveryChoice::downloadModel); });
  column->addWidget(download);

  auto* footnote = new QLabel(l.onboardingFirstRunRecoveryFootnote(), this);
  footnote->setObjectName(QStringLiteral("recoveryFootnote"));
  footnote->setProperty("textStyle", QStringLiteral("bodySmall"));
  footnote->setForegroundRole(QPalette::PlaceholderText);
  footnote->setAlignment(Qt::AlignHCenter);
  footnote->setWordWrap(true);
  column->addWidget(footnote);

  // Decided once, while building; without the button, retranslate() finds no widget of that name
  // and skips it.
  if (onboardingRecoveryOffersRetry(type)) {
    auto* retry = new QPushButton(l.onboardingFirstRunTryAgain(), this);
    retry->setObjectName(QStringLiteral("recoveryTryAgain"));
    retry->setMinimumHeight(40);
    connect(retry, &QPushButton::clicked, this, [close]() { close(OnboardingRecoveryChoice::retry); });
    column->addWidget(retry);
  }
  setMinimumWidth(360);
}

void OnboardingRecoveryBody::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

// Looks the widgets up by object name, so these names must match the constructor's. Texts are
// replaced in place and the buttons with their connections stay, so the sheet can remain open
// through a language change.
void OnboardingRecoveryBody::retranslate() {
  const auto& l = AppLocalizations::current();
  auto set = [this](const char* name, const QString& text) {
    if (auto* widget = findChild<QWidget*>(QLatin1String(name))) {
      if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
      else if (auto* button = qobject_cast<QPushButton*>(widget))
        button->setText(text);
    }
  };
  set("recoveryTitle", l.onboardingFirstRunRecoveryTitle());
  set("recoveryExplanation", onboardingRecoveryExplanation(_type));
  set("recoveryDownloadModelText", l.onboardingFirstRunDownloadInstead());
  set("recoveryFootnote", l.onboardingFirstRunRecoveryFootnote());
  set("recoveryTryAgain", l.onboardingFirstRunTryAgain());
  // Handled apart from the helper, which would give the button a text of its own, drawn together
  // with the child label.
  if (auto* download = findChild<QPushButton*>(QStringLiteral("recoveryDownloadModel")))
    download->setAccessibleName(l.onboardingFirstRunDownloadInstead());
  if (_surface) _surface->setWindowTitle(l.onboardingFirstRunRecoveryTitle());
}

// The reason is taken by value because the coroutine reads it after the wait, when a caller's
// string could be gone.
QCoro::Task<OnboardingRecoveryChoice> showOnboardingRecoverySheet(QWidget* context, QString errorReason,
                                                                  CloudProviderErrorType type) {
  SurfaceBuilder builder = [type](QDialog* surface) -> QWidget* {
    // Sets the window title for the first showing; later language changes update it through
    // retranslate().
    if (surface) surface->setWindowTitle(AppLocalizations::current().onboardingFirstRunRecoveryTitle());
    return new OnboardingRecoveryBody(type, surface);
  };
  const QVariant closedWith = co_await showDesktopSheetOrDialog(context, std::move(builder));
  auto choice = OnboardingRecoveryChoice::dismissed;
  // An invalid result means the surface closed without a choice. It has to be ruled out first,
  // because toInt() turns it into 0, which is the value of retry.
  if (closedWith.isValid()) {
    const int value = closedWith.toInt();
    // Only the two button values are cast, so any other number stays "dismissed" and no undefined
    // enum value gets out.
    if (value == int(OnboardingRecoveryChoice::retry) || value == int(OnboardingRecoveryChoice::downloadModel))
      choice = static_cast<OnboardingRecoveryChoice>(value);
  }
  // Logged after the sheet has closed, so one event carries both the reason and the outcome, a
  // dismissal included.
  FirebaseAnalyticsManager::instance().logEvent(
      QStringLiteral("onboarding_first_message_failed"),
      {{"error_reason", errorReason.toStdString()}, {"choice", onboardingRecoveryChoiceName(choice).toStdString()}});
  co_return choice;
}

}  // namespace corvelle::app
