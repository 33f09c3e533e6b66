#include "widgets/generated_images.h"

#include "l10n/gen/app_localizations.h"
#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_pick.h"
#include "widgets/image_viewer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

#include <stdexcept>

namespace corvelle::app {

namespace generated_images {

namespace {

SavePathPicker& savePicker() {
  static SavePathPicker picker = [](QWidget* context, QString suggested) -> QCoro::Task<std::optional<QString>> {
    auto* dialog = new QFileDialog(context ? context->window() : nullptr);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(AppLocalizations::current().imageStudioPngFilter());
    dialog->setDefaultSuffix(QStringLiteral("png"));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog->selectFile(suggested);
    co_return co_await awaitFilePick(dialog);
  };
  return picker;
}

}  // namespace

std::optional<QByteArray> bytesOfText(const QString& text) {
  if (text.size() > kMaxTextChars) return std::nullopt;
  QStringView data(text);
  if (const qsizetype comma = text.lastIndexOf(QLatin1Char(',')); comma >= 0) data = data.mid(comma + 1);
  data = data.trimmed();
  if (data.isEmpty()) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  return std::move(decoded.decoded);
}

namespace {

// Reads the reader's picture into `out`, scaled down to `fit` when larger.
void readCapped(QImageReader& reader, QSize fit, DecodedImage& out) {
  reader.setAutoTransform(true);
  out.sourceSize = reader.size();
  // A header that states no size, or a size past the cap, never gets its pixels decoded.
  if (!reader.canRead() || !out.sourceSize.isValid()) {
    out.status = DecodedImage::Status::BadImage;
    return;
  }
  if (qint64(out.sourceSize.width()) * out.sourceSize.height() > kMaxPixels) {
    out.status = DecodedImage::Status::TooLarge;
    return;
  }
  // The header may lie: the reader's own limit stops the allocation too.
  reader.setAllocationLimit(int(kMaxPixels * 4 / (1024 * 1024)) + 1);
  if (fit.isValid() && (out.sourceSize.width() > fit.width() || out.sourceSize.height() > fit.height()))
    reader.setScaledSize(out.sourceSize.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  out.image = reader.read();
  out.status = out.image.isNull() ? DecodedImage::Status::BadImage : DecodedImage::Status::Ok;
}

}  // namespace

DecodedImage decodeBytes(const QByteArray& bytes, QSize fit) {
  DecodedImage out;
  out.bytes = bytes;
  QBuffer buffer(&out.bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  readCapped(reader, fit, out);
  return out;
}

DecodedImage decodeText(const QString& text, QSize fit) {
  const auto bytes = bytesOfText(text);
  if (!bytes) return DecodedImage{};
  return decodeBytes(*bytes, fit);
}

DecodedImage decodeFile(const QString& path, QSize fit) {
  // A pipe or a device would hold the reader; a folder is no image.
  if (path.isEmpty() || !QFileInfo(path).isFile()) return DecodedImage{};
  DecodedImage out;
  QImageReader reader(path);
  readCapped(reader, fit, out);
  return out;
}

namespace {

QCoro::Task<DecodedImage> onWorker(std::function<DecodedImage()> work) {
  auto awaiter =
      platform::awaitCallback<DecodedImage>([work = std::move(work)](std::function<void(DecodedImage)> done) mutable {
        QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)]() mutable {
          DecodedImage decoded = work();
          QMetaObject::invokeMethod(
              qApp, [done = std::move(done), decoded = std::move(decoded)]() mutable { done(std::move(decoded)); },
              Qt::QueuedConnection);
        });
      });
  co_return co_await awaiter;
}

}  // namespace

QCoro::Task<DecodedImage> decodeBytesOffThread(QByteArray bytes, QSize fit) {
  auto decoding = onWorker([bytes = std::move(bytes), fit] { return decodeBytes(bytes, fit); });
  co_return co_await std::move(decoding);
}

QCoro::Task<DecodedImage> decodeFileOffThread(QString path, QSize fit) {
  auto decoding = onWorker([path = std::move(path), fit] { return decodeFile(path, fit); });
  co_return co_await std::move(decoding);
}

QStringList fromMetadata(const QVariant& value) {
  QStringList out;
  if (!value.isValid() || !value.canConvert<QVariantList>()) return out;
  for (const QVariant& item : value.toList())
    if (item.typeId() == QMetaType::QString) out << item.toString();
  return out;
}

QCoro::Task<bool> saveImageAs(QWidget* context, QByteArray bytes, QString suggestedName) {
  auto pick = savePicker()(context, std::move(suggestedName));
  const std::optional<QString> path = co_await std::move(pick);
  if (!path || path->isEmpty()) co_return false;
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw std::runtime_error(file.errorString().toStdString());
  co_return true;
}

void setSavePathPickerForTesting(SavePathPicker picker) {
  static const SavePathPicker original = savePicker();
  savePicker() = picker ? std::move(picker) : original;
}

}  // namespace generated_images

namespace {

// Draws the image with rounded corners once; the label then only blits the pixmap.
QPixmap rounded(const QImage& image, qreal radius) {
  QPixmap out(image.size());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(image.size())), radius, radius);
  painter.setClipPath(clip);
  painter.drawImage(0, 0, image);
  return out;
}

QString suggestedName() { return QStringLiteral("generated_image_%1.png").arg(QDateTime::currentMSecsSinceEpoch()); }

// A click on the picture (not on its button) opens the viewer.
class ClickFilter : public QObject {
 public:
  ClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), _onClick(std::move(onClick)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      _onClick();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> _onClick;
};

}  // namespace

GeneratedImagesView::GeneratedImagesView(const QStringList& images, QWidget* parent)
    : QWidget(parent), _images(images), _alive(std::make_shared<bool>(true)) {
  setObjectName(QStringLiteral("generatedImagesView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(8);
  for (int i = 0; i < _images.size(); ++i) {
    Block block;
    block.box = new QWidget(this);
    block.box->setObjectName(QStringLiteral("generatedImage_%1").arg(i));
    auto* inner = new QVBoxLayout(block.box);
    inner->setContentsMargins(0, 0, 0, 0);
    block.picture = new QLabel(block.box);
    block.picture->setObjectName(QStringLiteral("generatedImagePicture"));
    inner->addWidget(block.picture, 0, Qt::AlignLeft);
    column->addWidget(block.box, 0, Qt::AlignLeft);
    _blocks << block;
    // Base64, the header and the pixels are all read on a worker: a message may carry many
    // images, each up to the text cap.
    ++_pending;
    block.picture->setFixedSize(kBox / 2, kBox / 2);
    block.picture->setStyleSheet(QStringLiteral("background: palette(alternate-base); border-radius: 12px;"));
    std::weak_ptr<bool> alive = _alive;
    QPointer<GeneratedImagesView> self(this);
    QThreadPool::globalInstance()->start([alive, self, i, text = _images[i]]() {
      if (alive.expired()) return;
      DecodedImage decoded = generated_images::decodeText(text, QSize(kBox, kBox));
      QMetaObject::invokeMethod(
          qApp,
          [alive, self, i, decoded = std::move(decoded)]() mutable {
            if (alive.expired() || !self) return;
            self->showDecoded(i, std::move(decoded));
          },
          Qt::QueuedConnection);
    });
  }
}

GeneratedImagesView::~GeneratedImagesView() = default;

void GeneratedImagesView::showError(int index, const QString& text) {
  QLabel* label = _blocks[index].picture;
  label->setMinimumSize(0, 0);
  label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  label->setObjectName(QStringLiteral("generatedImageError"));
  label->setText(text);
  label->setTextFormat(Qt::PlainText);
  // One short line: a box that wraps it would be squeezed to its narrowest.
  label->setWordWrap(false);
  label->setContentsMargins(12, 10, 12, 10);
  label->setStyleSheet(QStringLiteral("background:#fde7e9;color:#8c1d18;border-radius:10px;"));
}

void GeneratedImagesView::showDecoded(int index, DecodedImage decoded) {
  --_pending;
  Block& block = _blocks[index];
  if (decoded.status == DecodedImage::Status::BadData) {
    showError(index, AppLocalizations::current().imageStudioDecodeFailed());
  } else if (!decoded.ok()) {
    showError(index, AppLocalizations::current().imageStudioLoadFailed());
  } else {
    block.bytes = decoded.bytes;
    block.picture->setStyleSheet(QString());
    block.picture->setFixedSize(decoded.image.size());
    block.picture->setPixmap(rounded(decoded.image, 12));
    block.picture->setCursor(Qt::PointingHandCursor);
    block.picture->installEventFilter(
        new ClickFilter(block.picture, [this, index] { platform::detach(openViewer(index), "open generated image"); }));
    // 8 in from the bottom right corner, dark and half transparent.
    auto* save = new QToolButton(block.picture);
    save->setObjectName(QStringLiteral("generatedImageSave"));
    save->setText(QStringLiteral("\u2193"));
    save->setToolTip(AppLocalizations::current().imageStudioSaveAs());
    save->setAccessibleName(AppLocalizations::current().imageStudioSaveAs());
    save->setFixedSize(32, 32);
    save->setCursor(Qt::PointingHandCursor);
    save->setStyleSheet(
        QStringLiteral("QToolButton{background:rgba(0,0,0,0.55);color:white;border:none;"
                       "border-radius:16px;font-size:16px;}"
                       "QToolButton:hover{background:rgba(0,0,0,0.75);}"));
    save->move(block.picture->width() - 32 - 8, block.picture->height() - 32 - 8);
    connect(save, &QToolButton::clicked, this,
            [this, index] { platform::detach(saveImage(index), "save generated image"); });
  }
  block.picture->updateGeometry();
  updateGeometry();
  if (_pending == 0) Q_EMIT allDecoded();
}

QWidget* GeneratedImagesView::context() {
  QWidget* shown = screenContext ? screenContext() : nullptr;
  return shown ? shown : this;
}

QCoro::Task<> GeneratedImagesView::saveImage(int index) {
  if (index < 0 || index >= _blocks.size() || _blocks[index].bytes.isEmpty()) co_return;
  QPointer<GeneratedImagesView> self(this);
  const QByteArray bytes = _blocks[index].bytes;
  try {
    auto saved = generated_images::saveImageAs(context(), bytes, suggestedName());
    co_await std::move(saved);
  } catch (const std::exception& e) {
    if (self)
      showSnackBarIfPossible(
          self, SnackBar{AppLocalizations::current().imageStudioSaveFailed(QString::fromUtf8(e.what())), 4000, {}, {}});
  }
}

QCoro::Task<> GeneratedImagesView::openViewer(int index) {
  if (index < 0 || index >= _blocks.size() || _blocks[index].bytes.isEmpty() || _openingViewer) co_return;
  // Full size for the viewer, decoded once more under the same cap, off the UI thread; a
  // second click meanwhile opens no second viewer.
  QPointer<GeneratedImagesView> self(this);
  _openingViewer = true;
  auto decoding = generated_images::decodeBytesOffThread(_blocks[index].bytes);
  const DecodedImage full = co_await std::move(decoding);
  if (!self) co_return;
  _openingViewer = false;
  auto* viewer = new ImageViewer(
      full.image,
      {ImageViewer::Action{QStringLiteral("viewerSave"), AppLocalizations::current().imageStudioSaveAs(),
                           [self, index] {
                             if (self) platform::detach(self->saveImage(index), "save generated image");
                           },
                           false}},
      context());
  viewer->open();
}

}  // namespace corvelle::app
