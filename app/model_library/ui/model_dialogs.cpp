/*
 * Asks the person for decisions about models: which format to fetch, whether licence or
 * custom-model terms are accepted, which hub token to keep, and why a model is reported. Each
 * dialog lives on the stack and runs with exec(), so the function returns only once the dialog has
 * closed. That is why the click handlers may write to local variables by reference. Some handlers
 * also act at once, storing or deleting the token or recording the accepted terms, and the return
 * value tells the caller what happened.
 */
#include "model_library/ui/model_dialogs.h"

#include "model_library/custom_model_manager.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"
#include "model_library/ui/local_models_texts.h"

#include "l10n/localization.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/start_aligned_labels.h"

#include "platform/preferences.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {
// Short names for the two text sources: T() for fixed wording held in the shared struct, L() for
// messages fetched from the catalogue, including those that take arguments.
const LocalModelsTexts& T() { return localModelsTexts(); }
const AppLocalizations& L() { return AppLocalizations::current(); }

// Names the engine for a format when no runtime is there to supply its own display name. The
// switch has no default, so a compiler that warns about unhandled enum values can point out a
// newly added format.
QString engineName(ModelFormat f) {
  switch (f) {
    case ModelFormat::Gguf:
      return QStringLiteral("llama.cpp");
    case ModelFormat::Tflite:
      return QStringLiteral("LiteRT");
    case ModelFormat::Mlx:
      return QStringLiteral("MLX");
    case ModelFormat::Litertlm:
      return QStringLiteral("LiteRT-LM");
    case ModelFormat::Sdgguf:
      return QStringLiteral("sd.cpp");
    case ModelFormat::Prism:
      return QStringLiteral("PrismML");
  }
  return QString();
}
}  // namespace

// Offers one button per format the model comes in and returns the one clicked, or an empty
// optional when the dialog is cancelled or closed. A format can be chosen only if a runtime takes
// it and it is not downloaded yet; the others stay visible but disabled, with the reason in their
// second line.
std::optional<ModelFormat> showFormatPicker(QWidget* parent, const LocalModel& model) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("formatPicker"));
  const QString chooseTitle = AppLocalizations::current().localModelsChooseFormat(model.name);
  dialog.setWindowTitle(chooseTitle);
  auto* v = new QVBoxLayout(&dialog);
  // The title is escaped here because the label reads markup; the window title above takes the
  // plain text.
  auto* head = new QLabel(QStringLiteral("<b>%1</b>").arg(chooseTitle.toHtmlEscaped()), &dialog);
  head->setWordWrap(true);
  v->addWidget(head);
  auto* sub = new QLabel(T().chooseFormatBody, &dialog);
  sub->setWordWrap(true);
  v->addWidget(sub);
  // One model id can be present in several formats, so all downloaded entries with this id are
  // gathered before the rows are built.
  QList<ModelFormat> downloaded;
  for (const auto& m : LocalModelManager::instance().downloadedModels()) {
    if (m.id == model.id) downloaded << m.effectiveFormat();
  }
  std::optional<ModelFormat> chosen;
  for (ModelFormat f : model.availableFormats()) {
    const auto runtime = RuntimeRegistry::instance().selectRuntime(f);
    const bool isDownloaded = downloaded.contains(f);
    const bool enabled = runtime && !isDownloaded;
    const qint64 size = model.sizeForFormat(f).value_or(0);
    // A missing or zero size shows as a dash, followed by the quantization.
    QString subtitle = (size >= 1 ? formatByteSize(size) : QStringLiteral("—")) + QStringLiteral(" • ") +
                       model.quantizationForFormat(f);
    // Being downloaded is tested first, so a format that is downloaded but has no runtime is still
    // marked as downloaded.
    if (isDownloaded)
      subtitle += QStringLiteral(" • ") + L().modelLibFormatDownloaded();
    else if (!runtime)
      subtitle += QStringLiteral(" • ") + L().modelLibFormatComingSoon();
    QString title = (runtime ? runtime->displayName() : engineName(f));
    // Only the model's own format can carry the recommendation, and only while it can be clicked;
    // the highlighted border below follows the same test.
    if (f == model.modelFormat && enabled) title += QStringLiteral("  [") + T().recommended + QLatin1Char(']');
    auto* row = new QPushButton(QStringLiteral("%1   %2\n%3").arg(modelFormatDisplayName(f), title, subtitle), &dialog);
    row->setObjectName(QStringLiteral("format_") + modelFormatName(f));
    row->setEnabled(enabled);
    row->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:8px;border-radius:8px;border:%1;}")
                           .arg(f == model.modelFormat && enabled ? QStringLiteral("1.5px solid palette(highlight)")
                                                                  : QStringLiteral("1px solid palette(mid)")));
    // The format is captured by value because the loop variable changes with each row, while the
    // result is captured by reference so that it outlives the click.
    QObject::connect(row, &QPushButton::clicked, &dialog, [&dialog, &chosen, f]() {
      chosen = f;
      dialog.accept();
    });
    v->addWidget(row);
  }
  auto* cancel = new QPushButton(T().cancel, &dialog);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  v->addWidget(cancel, 0, Qt::AlignRight);
  alignLabelsToStart(&dialog);
  dialog.exec();
  return chosen;
}

// Returns true only when the person accepts; cancelling or closing the dialog gives false. The
// answer is not stored here, so keeping it is up to the caller.
bool confirmLicenseTerms(QWidget* parent, const LocalModel& model) {
  QDialog dialog(parent);
  dialog.setWindowTitle(T().licenseTermsRequired);
  auto* v = new QVBoxLayout(&dialog);
  auto* text = new QLabel(L().modelLibLicenseTermsBody(model.name), &dialog);
  text->setWordWrap(true);
  v->addWidget(text);
  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton(T().cancel, &dialog);
  auto* review = new QPushButton(T().reviewTerms, &dialog);
  auto* accept = new QPushButton(T().acceptDownload, &dialog);
  // Makes the accept button the one that Enter presses.
  accept->setDefault(true);
  const QString url = model.hfTermsUrl.value_or(QString());
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  // Opens the terms in the system's browser and leaves this dialog open, so the person can read
  // them and then decide.
  QObject::connect(review, &QPushButton::clicked, &dialog, [url]() { QDesktopServices::openUrl(QUrl(url)); });
  QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addStretch();
  buttons->addWidget(review);
  buttons->addWidget(accept);
  v->addLayout(buttons);
  alignLabelsToStart(&dialog);
  return dialog.exec() == QDialog::Accepted;
}

// Lets the person enter, replace or remove the hub token. Returns 0 when nothing changed, 1 when a
// token was saved and 2 when the stored one was deleted. Saving an empty field also closes the
// dialog as accepted, which is why the caller gets this number and not the dialog's own result.
int showHubTokenDialog(QWidget* parent) {
  auto& custom = CustomModelManager::instance();
  const auto token = custom.getHuggingFaceToken();
  // An empty stored token counts as none, so the remove button and the field's clear button appear
  // only when there is something to remove.
  const bool present = token && !token->isEmpty();
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("tokenDialog"));
  dialog.setWindowTitle(T().hfApiToken);
  auto* v = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(L().modelLibTokenIntro(), &dialog);
  intro->setWordWrap(true);
  v->addWidget(intro);
  v->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(T().getTokenFrom), &dialog));
  auto* link =
      new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(ModelHub::tokenSettingsUrl().toHtmlEscaped()), &dialog);
  link->setOpenExternalLinks(true);
  v->addWidget(link);
  // The stored token is filled in but masked, so it can be kept or replaced without being shown.
  auto* field = new QLineEdit(token.value_or(QString()), &dialog);
  field->setObjectName(QStringLiteral("tokenField"));
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(QStringLiteral("hf_…"));
  field->setClearButtonEnabled(present);
  v->addWidget(new QLabel(T().apiToken, &dialog));
  v->addWidget(field);
  auto* note = new QLabel(T().tokenStoredSecurely, &dialog);
  note->setStyleSheet(QStringLiteral("color:grey;font-size:11px;"));
  v->addWidget(note);
  int result = 0;
  auto* buttons = new QHBoxLayout();
  if (present) {
    auto* remove = new QPushButton(T().remove, &dialog);
    // The token is deleted on the click itself, with no further question.
    QObject::connect(remove, &QPushButton::clicked, &dialog, [&]() {
      custom.deleteHuggingFaceToken();
      result = 2;
      dialog.accept();
    });
    buttons->addWidget(remove);
  }
  buttons->addStretch();
  auto* cancel = new QPushButton(T().cancel, &dialog);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  auto* save = new QPushButton(T().save, &dialog);
  save->setObjectName(QStringLiteral("saveToken"));
  QObject::connect(save, &QPushButton::clicked, &dialog, [&]() {
    // Surrounding spaces, easily picked up when pasting, are cut off before the token is stored.
    // If nothing is left, the stored token stays as it was.
    const QString text = field->text().trimmed();
    if (!text.isEmpty()) {
      custom.saveHuggingFaceToken(text);
      result = 1;
    }
    dialog.accept();
  });
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  v->addLayout(buttons);
  alignLabelsToStart(&dialog);
  dialog.exec();
  return result;
}

// Shows the terms for custom models and returns true once they are accepted. Acceptance takes two
// steps, ticking the box and then pressing the button, and is recorded through CustomModelManager;
// cancelling records nothing.
bool showCustomModelTerms(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("customTermsDialog"));
  dialog.setWindowTitle(L().modelLibTermsTitle());
  dialog.resize(520, 600);
  auto* v = new QVBoxLayout(&dialog);
  auto* scroll = new QScrollArea(&dialog);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* b = new QVBoxLayout(body);
  b->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(L().modelLibTermsHeading().toHtmlEscaped()), body));
  // Each section's text: its opening line, then one line a point.
  const std::pair<QString, QString> sections[] = {
      {L().modelLibTermsResponsibility(), L().modelLibTermsResponsibilityBody()},
      {L().modelLibTermsProhibited(), L().modelLibTermsProhibitedBody()},
      {L().modelLibTermsLicenses(), L().modelLibTermsLicensesBody()},
      {L().modelLibTermsRights(), L().modelLibTermsRightsBody()},
      {L().modelLibTermsDisclaimer(), L().modelLibTermsDisclaimerBody()},
  };
  for (const auto& [title, points] : sections) {
    // Splitting yields at least one entry even for an empty text, so first() has something to
    // read. A body of "A", "B" and "C" on three lines gives A as the opening line, then B and C as
    // bullets.
    const QStringList lines = points.split(QLatin1Char('\n'));
    QString text = QStringLiteral("<b>%1</b><br>%2<br>").arg(title.toHtmlEscaped(), lines.first().toHtmlEscaped());
    for (int i = 1; i < lines.size(); ++i) text += QStringLiteral("<br>• ") + lines[i].toHtmlEscaped();
    auto* l = new QLabel(text, body);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("QLabel{border:1px solid palette(mid);border-radius:8px;padding:8px;}"));
    b->addWidget(l);
  }
  // The body is escaped before its newlines become line-break tags; the other way round, the tags
  // would be escaped too and show as text.
  auto* warn = new QLabel(
      QStringLiteral("<b>%1</b><br>%2")
          .arg(L().modelLibSafetyWarning().toHtmlEscaped(),
               L().modelLibSafetyWarningBody().toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))),
      body);
  warn->setWordWrap(true);
  warn->setStyleSheet(QStringLiteral("QLabel{border:1px solid #FB8C00;border-radius:8px;padding:8px;color:#E65100;}"));
  b->addWidget(warn);
  scroll->setWidget(body);
  v->addWidget(scroll);
  auto* agree = new QCheckBox(L().modelLibAgreeTerms(), &dialog);
  agree->setObjectName(QStringLiteral("agreeTerms"));
  v->addWidget(agree);
  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton(T().cancel, &dialog);
  auto* accept = new QPushButton(L().modelLibAcceptContinue(), &dialog);
  accept->setObjectName(QStringLiteral("acceptTerms"));
  accept->setEnabled(false);
  // Follows the box in both directions, so clearing the tick disables the button again.
  QObject::connect(agree, &QCheckBox::toggled, accept, &QPushButton::setEnabled);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(accept, &QPushButton::clicked, &dialog, [&dialog]() {
    // Recorded before the dialog closes, so the acceptance is already in place when the caller
    // sees true.
    CustomModelManager::acceptTerms();
    dialog.accept();
  });
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(accept);
  v->addLayout(buttons);
  alignLabelsToStart(&dialog);
  return dialog.exec() == QDialog::Accepted;
}

// Takes a reason from the person, logs it with the file name to analytics and then opens a
// prepared e-mail in the system's mail program. Cancelling does neither. The mail is only a draft,
// which the person can add details to and sends personally.
void showReportDialog(QWidget* parent, const QString& fileName) {
  QDialog dialog(parent);
  dialog.setWindowTitle(T().reportModel);
  auto* v = new QVBoxLayout(&dialog);
  v->addWidget(new QLabel(L().modelLibReportOf(fileName), &dialog));
  v->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(L().localModelsReasonLabel().toHtmlEscaped()), &dialog));
  QString reason;
  // Created ahead of the radio buttons because their handlers enable it; it joins the layout
  // further down. It starts disabled since no reason is chosen at first.
  auto* submit = new QPushButton(L().localModelsSubmitReport(), &dialog);
  submit->setEnabled(false);
  // The reason goes to support in English; the person reads it in their language.
  const std::pair<const char*, QString> reasons[] = {{"Copyright violation", L().modelLibReasonCopyright()},
                                                     {"Generates offensive content", L().modelLibReasonOffensive()},
                                                     {"Illegal content", L().modelLibReasonIllegal()},
                                                     {"Malware or corrupted file", L().modelLibReasonMalware()},
                                                     {"Other", L().modelLibReasonOther()}};
  for (const auto& choice : reasons) {
    // Points to a string literal, which lasts for the whole program, so the handler can keep the
    // bare pointer.
    const char* r = choice.first;
    auto* radio = new QRadioButton(choice.second, &dialog);
    QObject::connect(radio, &QRadioButton::toggled, &dialog, [&reason, submit, r](bool on) {
      // Choosing another reason also fires this signal for the button being switched off. Ignoring
      // that call keeps it from overwriting the new reason with the old one.
      if (!on) return;
      reason = QString::fromLatin1(r);
      submit->setEnabled(true);
    });
    v->addWidget(radio);
  }
  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton(T().cancel, &dialog);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(submit, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(submit);
  v->addLayout(buttons);
  alignLabelsToStart(&dialog);
  // Past this point a reason is certain to be set, so neither the log entry nor the mail can go
  // out without one.
  if (dialog.exec() != QDialog::Accepted || reason.isEmpty()) return;
  FirebaseAnalyticsManager::instance().logModelReported(fileName, reason);
  // The support mailbox is a setting.
  QUrl mail(QStringLiteral("mailto:") + platform::Preferences::instance().getString(
                                            QStringLiteral("support_email"), QStringLiteral("support@corvelle.app")));
  // The subject and body travel as query items of the mailto address, which is how a mail program
  // receives a prefilled draft.
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Model Report: ") + fileName);
  query.addQueryItem(
      QStringLiteral("body"),
      QStringLiteral("Model Name: %1\nType: Custom Model\nReason: %2\n\nAdditional Details:\n").arg(fileName, reason));
  mail.setQuery(query);
  QDesktopServices::openUrl(mail);
}

}  // namespace corvelle::app
