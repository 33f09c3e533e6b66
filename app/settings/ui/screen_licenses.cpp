#include "settings/ui/screen_licenses.h"

#include "l10n/localization.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/plain_label.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace corvelle::app {

namespace kit = screen_settings;

namespace {

QString purposeText(const QString& purpose) {
  const auto& l = AppLocalizations::current();
  static const QHash<QString, QString (AppLocalizations::*)() const> purposes = {
      {QStringLiteral("ui"), &AppLocalizations::settingsPurposeUi},
      {QStringLiteral("web"), &AppLocalizations::settingsPurposeWeb},
      {QStringLiteral("coroutines"), &AppLocalizations::settingsPurposeCoroutines},
      {QStringLiteral("inference"), &AppLocalizations::settingsPurposeInference},
      {QStringLiteral("database"), &AppLocalizations::settingsPurposeDatabase},
      {QStringLiteral("crypto"), &AppLocalizations::settingsPurposeCrypto},
      {QStringLiteral("pdf"), &AppLocalizations::settingsPurposePdf},
      {QStringLiteral("speechout"), &AppLocalizations::settingsPurposeSpeechOut},
      {QStringLiteral("speechin"), &AppLocalizations::settingsPurposeSpeechIn},
      {QStringLiteral("runtime"), &AppLocalizations::settingsPurposeRuntime},
      {QStringLiteral("archives"), &AppLocalizations::settingsPurposeArchives},
      {QStringLiteral("zip"), &AppLocalizations::settingsPurposeZip},
      {QStringLiteral("xml"), &AppLocalizations::settingsPurposeXml},
      {QStringLiteral("math"), &AppLocalizations::settingsPurposeMath},
      {QStringLiteral("markdown"), &AppLocalizations::settingsPurposeMarkdown},
      {QStringLiteral("secrets"), &AppLocalizations::settingsPurposeSecrets},
      {QStringLiteral("http"), &AppLocalizations::settingsPurposeHttp},
      {QStringLiteral("json"), &AppLocalizations::settingsPurposeJson},
      {QStringLiteral("compression"), &AppLocalizations::settingsPurposeCompression},
      {QStringLiteral("tags"), &AppLocalizations::settingsPurposeTags},
      {QStringLiteral("font"), &AppLocalizations::settingsPurposeFont},
      {QStringLiteral("model"), &AppLocalizations::settingsPurposeModel},
  };
  const auto it = purposes.find(purpose);
  return it == purposes.end() ? QString() : (l.*(it.value()))();
}

}  // namespace

LicenceCard::LicenceCard(QString title, QString purpose, QString spdx, QString notice, QString fullText,
                         QWidget* parent)
    : QWidget(parent), _titleText(std::move(title)), _notice(std::move(notice)), _fullText(std::move(fullText)) {
  setObjectName(QStringLiteral("licenceCard"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_StyledBackground, true);
  setAccessibleName(_titleText);
  setAccessibleDescription(spdx);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 8);
  auto* head = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  auto* name = plainLabel(_titleText, this, QStringLiteral("licenceTitle"));
  QFont bold = name->font();
  bold.setWeight(QFont::DemiBold);
  name->setFont(bold);
  texts->addWidget(name);
  auto* subtitle = plainLabel(spdx, this, QStringLiteral("licenceSpdx"));
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  texts->addWidget(subtitle);
  head->addLayout(texts, 1);
  _arrow = new QLabel(QStringLiteral("\u25B8"), this);
  head->addWidget(_arrow, 0, Qt::AlignTop);
  column->addLayout(head);

  _details = new QWidget(this);
  auto* details = new QVBoxLayout(_details);
  details->setContentsMargins(0, 8, 0, 0);
  details->setSpacing(12);
  if (!purpose.isEmpty()) details->addWidget(plainLabel(purpose, _details, QStringLiteral("licencePurpose")));
  if (!_notice.isEmpty()) {
    auto* holder = plainLabel(_notice, _details, QStringLiteral("licenceNotice"));
    QFont italic = holder->font();
    italic.setItalic(true);
    holder->setFont(italic);
    details->addWidget(holder);
  }
  auto* line = plainLabel(AppLocalizations::current().settingsLicencesLicenseLine(spdx), _details,
                          QStringLiteral("licenceLine"));
  line->setForegroundRole(QPalette::Highlight);
  details->addWidget(line);
  _details->setVisible(false);
  column->addWidget(_details);
}

void LicenceCard::setExpanded(bool expanded) {
  if (expanded == _expanded) return;
  _expanded = expanded;
  // The full text is laid out only when someone opens it: some run to hundreds of pages.
  if (expanded && !_textView && !_fullText.isEmpty()) {
    _textView = new QPlainTextEdit(_details);
    _textView->setObjectName(QStringLiteral("licenceText"));
    _textView->setReadOnly(true);
    _textView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    _textView->setPlainText(_fullText);
    _textView->setMinimumHeight(240);
    _textView->setLayoutDirection(Qt::LeftToRight);
    _details->layout()->addWidget(_textView);
  }
  _details->setVisible(expanded);
  _arrow->setText(expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8"));
}

void LicenceCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) setExpanded(!_expanded);
  QWidget::mouseReleaseEvent(event);
}

void LicenceCard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    setExpanded(!_expanded);
    return;
  }
  QWidget::keyPressEvent(event);
}

void LicenceCard::copy(const QString& text) {
  QApplication::clipboard()->setText(text);
  kit::explain(this, AppLocalizations::current().settingsLicencesCopied());
}

void LicenceCard::contextMenuEvent(QContextMenuEvent* event) {
  const auto& l = AppLocalizations::current();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("licenceMenu"));
  menu.addAction(_expanded ? l.settingsLicencesHideText() : l.settingsLicencesShowText(), this,
                 [this]() { setExpanded(!_expanded); });
  if (!_notice.isEmpty()) menu.addAction(l.settingsLicencesCopyNotice(), this, [this]() { copy(_notice); });
  if (!_fullText.isEmpty()) menu.addAction(l.settingsLicencesCopyText(), this, [this]() { copy(_fullText); });
  menu.exec(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(QPoint(16, height() / 2)));
  event->accept();
}

ScreenLicenses::ScreenLicenses(QWidget* parent)
    : QWidget(parent),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().settingsLicenses())) {
  setObjectName(QStringLiteral("screenLicenses"));
  const auto& l = AppLocalizations::current();
  QWidget* body = _frame->showBody(1000);
  auto* column = static_cast<QVBoxLayout*>(body->layout());
  column->setContentsMargins(16, 16, 16, 32);

  auto* logo = new QLabel(body);
  const QPixmap image(QStringLiteral(":/assets/logo512.png"));
  if (!image.isNull()) logo->setPixmap(image.scaled(80, 80, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
  logo->setAlignment(Qt::AlignCenter);
  column->addWidget(logo);
  auto centred = [body, column](const QString& text, const QString& name, int sizeDelta, bool bold) {
    auto* label = plainLabel(text, body, name);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSizeF(QFontInfo(font).pointSizeF() + sizeDelta);
    font.setBold(bold);
    label->setFont(font);
    column->addWidget(label);
    return label;
  };
  centred(QStringLiteral("Corvelle"), QStringLiteral("productName"), 8, true);
  centred(l.settingsLicencesVersion(QCoreApplication::applicationVersion()), QStringLiteral("productVersion"), 0,
          false);
  centred(l.settingsLicencesRights(), QStringLiteral("rightsNotice"), 2, true);
  centred(l.settingsLicencesAllRights(), QStringLiteral("allRights"), 0, false);
  auto* warning = centred(l.settingsLicencesWarning(), QStringLiteral("rightsWarning"), -1, false);
  warning->setContentsMargins(32, 0, 32, 0);
  column->addWidget(kit::titleDivider(body, {nullptr, 32, 16}));

  try {
    _list = loadLicenceList();
  } catch (const std::exception& e) {
    column->addWidget(plainLabel(l.settingsLicencesUnreadable(QString::fromUtf8(e.what())), body,
                                 QStringLiteral("licencesUnreadable")));
    column->addStretch(1);
    return;
  }
  column->addWidget(settingsHeading(l.settingsLicencesHeading(), body));
  auto* intro = plainLabel(l.settingsLicencesIntro(), body, QStringLiteral("licencesIntro"));
  intro->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(intro);
  for (const auto& entry : _list.entries)
    column->addWidget(new LicenceCard(entry.title, purposeText(entry.purpose), entry.spdx, entry.notice,
                                      _list.fullText(entry), body));
  if (!_list.fonts.isEmpty()) {
    column->addWidget(kit::title(l.settingsLicencesFonts(), body));
    for (const auto& font : _list.fonts)
      column->addWidget(
          new LicenceCard(font.title, purposeText(font.purpose), font.spdx, font.notice, _list.fullText(font), body));
  }
  if (!_list.models.isEmpty()) {
    column->addWidget(kit::title(l.settingsLicencesModels(), body));
    for (const auto& model : _list.models)
      column->addWidget(
          new LicenceCard(model.family, purposeText(QStringLiteral("model")), model.licence, {}, model.url, body));
  }
  _totals = plainLabel(totalsText(), body, QStringLiteral("licencesTotals"));
  _totals->setAlignment(Qt::AlignCenter);
  _totals->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(_totals);
  column->addStretch(1);
}

ScreenLicenses::~ScreenLicenses() = default;

QString ScreenLicenses::totalsText() const {
  return AppLocalizations::current().settingsLicencesTotals(
      QString::number(_list.entries.size()), QString::number(_list.models.size()), QString::number(_list.fonts.size()));
}

}  // namespace corvelle::app
