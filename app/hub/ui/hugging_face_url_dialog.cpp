#include "hub/ui/hugging_face_url_dialog.h"

#include "conversation/ui/conversation_icons.h"
#include "model_library/model_hub.h"

#include "l10n/gen/app_localizations.h"
#include "widgets/start_aligned_labels.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {
const AppLocalizations& L() { return AppLocalizations::current(); }

// Enter downloads instead of breaking the line: the address is one line that wraps.
class EnterFilter : public QObject {
 public:
  EnterFilter(QObject* parent, std::function<void()> onEnter) : QObject(parent), _onEnter(std::move(onEnter)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        _onEnter();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _onEnter;
};

QLabel* iconLabel(ConversationIcon icon, const QColor& color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(conversationPixmap(icon, color, size, label->devicePixelRatioF()));
  label->setFixedSize(size, size);
  return label;
}

QFrame* box(QWidget* parent, const QString& objectName) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(objectName);
  frame->setFrameShape(QFrame::StyledPanel);
  return frame;
}
}  // namespace

std::optional<QString> HuggingFaceUrlDialog::urlProblem(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return L().hubUrlEmpty();
  const QUrl base(ModelHub::baseUrl());
  const QUrl url(text, QUrl::StrictMode);
  // Parsed, not searched: the hub's name inside another host's path or query does not count.
  const bool onHub = url.isValid() && url.scheme() == base.scheme() && !url.host().isEmpty() &&
                     url.host() == base.host() && url.port(-1) == base.port(-1) && url.userInfo().isEmpty();
  if (!onHub) return L().hubUrlWrongHost(base.host());
  if (url.hasQuery() || url.hasFragment() || !url.path().toLower().endsWith(QLatin1String(".gguf")))
    return L().hubUrlNotGguf();
  // owner / repo / "resolve" / revision / file…
  const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
  if (segments.size() < 5 || segments[2] != QLatin1String("resolve") || segments.contains(QLatin1String("..")) ||
      segments.contains(QLatin1String(".")))
    return L().hubUrlNotResolve();
  return std::nullopt;
}

QStringList HuggingFaceUrlDialog::exampleUrls() {
  const QString base = ModelHub::baseUrl();
  return {base + QStringLiteral("/TheBloke/Llama-2-7B-Chat-GGUF/resolve/main/llama-2-7b-chat.Q4_K_M.gguf"),
          base + QStringLiteral("/TheBloke/Mistral-7B-v0.1-GGUF/resolve/main/mistral-7b-v0.1.Q4_K_M.gguf")};
}

HuggingFaceUrlDialog::HuggingFaceUrlDialog(std::function<void(QString)> onUrl, QWidget* parent)
    : QDialog(parent), _onUrl(std::move(onUrl)) {
  setObjectName(QStringLiteral("hubUrlDialog"));
  setWindowTitle(L().hubUrlTitle());
  const QColor accent = palette().color(QPalette::Highlight);
  const QColor muted = palette().color(QPalette::PlaceholderText);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(20, 20, 20, 12);
  v->setSpacing(12);

  // Header band.
  auto* header = box(content, QStringLiteral("hubUrlHeader"));
  auto* hl = new QHBoxLayout(header);
  hl->addWidget(iconLabel(ConversationIcon::ArrowDown, accent, 28, header));
  auto* titles = new QVBoxLayout;
  auto* title = new QLabel(L().hubUrlTitle(), header);
  title->setObjectName(QStringLiteral("hubUrlTitle"));
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.2);
  title->setFont(tf);
  auto* subtitle = new QLabel(L().hubUrlSubtitle(), header);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  hl->addLayout(titles, 1);
  v->addWidget(header);

  auto* prompt = new QLabel(L().hubUrlPrompt(), content);
  prompt->setWordWrap(true);
  v->addWidget(prompt);

  // The field: a link icon in front, one to three lines.
  auto* fieldRow = new QHBoxLayout;
  fieldRow->addWidget(iconLabel(ConversationIcon::Globe, muted, 18, content), 0, Qt::AlignTop);
  _field = new QPlainTextEdit(content);
  _field->setObjectName(QStringLiteral("hubUrlField"));
  _field->setAccessibleName(L().hubUrlFieldLabel());
  _field->setTabChangesFocus(true);
  _field->setPlaceholderText(ModelHub::baseUrl() + QStringLiteral("/.../resolve/main/model.gguf"));
  _field->setLayoutDirection(Qt::LeftToRight);
  _field->setWordWrapMode(QTextOption::WrapAnywhere);
  const int line = _field->fontMetrics().lineSpacing();
  _field->setMinimumHeight(line + 14);
  _field->setMaximumHeight(line * 3 + 14);
  _field->installEventFilter(new EnterFilter(_field, [this]() { handleDownload(); }));
  fieldRow->addWidget(_field, 1);
  v->addLayout(fieldRow);
  _error = new QLabel(content);
  _error->setObjectName(QStringLiteral("hubUrlError"));
  _error->setWordWrap(true);
  _error->setStyleSheet(QStringLiteral("color:#E53935;"));
  _error->setMaximumHeight(_error->fontMetrics().lineSpacing() * 2 + 2);
  _error->hide();
  v->addWidget(_error);
  // Any edit clears a shown error; nothing is checked while typing.
  connect(_field, &QPlainTextEdit::textChanged, this, [this]() {
    if (_error->isVisible()) {
      _error->clear();
      _error->hide();
    }
  });

  // Examples.
  auto* examples = box(content, QStringLiteral("hubUrlExamples"));
  auto* el = new QVBoxLayout(examples);
  auto* exTitle = new QHBoxLayout;
  exTitle->addWidget(iconLabel(ConversationIcon::Insights, accent, 18, examples));
  auto* exLabel = new QLabel(L().hubUrlExamples(), examples);
  QFont bold = exLabel->font();
  bold.setBold(true);
  exLabel->setFont(bold);
  exTitle->addWidget(exLabel, 1);
  el->addLayout(exTitle);
  const QStringList urls = exampleUrls();
  el->addWidget(buildExample(L().hubUrlExampleLlama(), urls[0]));
  el->addWidget(buildExample(L().hubUrlExampleMistral(), urls[1]));
  v->addWidget(examples);

  // How to find models.
  auto* how = box(content, QStringLiteral("hubUrlHow"));
  auto* howl = new QHBoxLayout(how);
  howl->addWidget(iconLabel(ConversationIcon::Document, accent, 18, how), 0, Qt::AlignTop);
  auto* howText = new QVBoxLayout;
  auto* howTitle = new QLabel(L().hubUrlHowTitle(), how);
  howTitle->setFont(bold);
  auto* howBody = new QLabel(L().hubUrlHowText(ModelHub::host()), how);
  howBody->setWordWrap(true);
  howBody->setTextInteractionFlags(Qt::TextSelectableByMouse);
  howText->addWidget(howTitle);
  howText->addWidget(howBody);
  howl->addLayout(howText, 1);
  v->addWidget(how);
  v->addStretch();

  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(20, 8, 20, 16);
  buttons->addStretch();
  auto* cancel = new QPushButton(L().hubUrlCancel(), this);
  cancel->setObjectName(QStringLiteral("hubUrlCancel"));
  auto* download = new QPushButton(conversationIcon(ConversationIcon::ArrowDown, palette().color(QPalette::ButtonText)),
                                   L().hubUrlDownload(), this);
  download->setObjectName(QStringLiteral("hubUrlDownload"));
  download->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(download, &QPushButton::clicked, this, &HuggingFaceUrlDialog::handleDownload);
  buttons->addWidget(cancel);
  buttons->addWidget(download);
  outer->addLayout(buttons);

  // 90 % of the screen's width, at most 500 pixels.
  const QScreen* screen = parent ? parent->screen() : QApplication::primaryScreen();
  const int available = screen ? screen->availableGeometry().width() : 500;
  setFixedWidth(std::min(500, int(available * 0.9)));
  if (screen) setMaximumHeight(screen->availableGeometry().height());
  alignLabelsToStart(this);
  _field->setFocus();
}

QWidget* HuggingFaceUrlDialog::buildExample(const QString& label, const QString& url) {
  auto* entry = new QToolButton(this);
  entry->setObjectName(QStringLiteral("hubUrlExample"));
  entry->setToolTip(url);
  entry->setAutoRaise(true);
  entry->setCursor(Qt::PointingHandCursor);
  entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(entry);
  row->setContentsMargins(6, 4, 6, 4);
  row->addWidget(iconLabel(ConversationIcon::Paste, palette().color(QPalette::PlaceholderText), 16, entry));
  auto* text = new QLabel(label, entry);
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text, 1);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto* arrow = iconLabel(rtl ? ConversationIcon::Back : ConversationIcon::ChevronRight,
                          palette().color(QPalette::PlaceholderText), 16, entry);
  row->addWidget(arrow);
  for (auto* child : entry->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  entry->setMinimumHeight(text->sizeHint().height() + 12);
  connect(entry, &QToolButton::clicked, this, [this, url]() {
    _field->setPlainText(url);
    _error->clear();
    _error->hide();
  });
  return entry;
}

bool HuggingFaceUrlDialog::validateUrl(const QString& text) {
  const auto problem = urlProblem(text);
  if (problem) {
    _error->setText(*problem);
    _error->show();
    return false;
  }
  _error->clear();
  _error->hide();
  return true;
}

QString HuggingFaceUrlDialog::errorText() const { return _error->isVisible() ? _error->text() : QString(); }

void HuggingFaceUrlDialog::handleDownload() {
  const QString url = _field->toPlainText().trimmed();
  if (!validateUrl(url)) return;
  accept();
  if (_onUrl) _onUrl(url);
}

void HuggingFaceUrlDialog::open(QWidget* parent, std::function<void(QString)> onUrl) {
  // The callback runs after the dialog is gone, so what it opens is not stacked on it.
  QString chosen;
  {
    HuggingFaceUrlDialog dialog([&chosen](QString url) { chosen = std::move(url); }, parent);
    dialog.exec();
  }
  if (!chosen.isEmpty() && onUrl) onUrl(chosen);
}

}  // namespace corvelle::app
