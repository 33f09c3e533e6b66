#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace corvelle::app {

// One image a model sent with a reply, decoded for display. Every caller goes through this
// decoder, so no image data from a peer is decoded without its size cap.
struct DecodedImage {
  enum class Status { Ok, BadData, BadImage, TooLarge };
  Status status = Status::BadData;
  QImage image;      // scaled down to fit the box asked for (never up); null unless Ok
  QByteArray bytes;  // the encoded image as sent (what "Save as…" writes)
  QSize sourceSize;  // the size the image's header states
  bool ok() const { return status == Status::Ok; }
};

namespace generated_images {

// Larger images are refused before their pixels are decoded: 4096 × 4096.
inline constexpr qint64 kMaxPixels = 16LL * 1024 * 1024;
// Longer texts are refused before base64 decoding (about 36 MB of image).
inline constexpr qsizetype kMaxTextChars = 48LL * 1024 * 1024;

// A data URL ("data:image/png;base64,…") or bare base64 into its bytes; none when the text
// is not base64 or is too long.
std::optional<QByteArray> bytesOfText(const QString& text);
// Reads the header first and refuses images above kMaxPixels; an empty `fit` keeps the size.
DecodedImage decodeBytes(const QByteArray& bytes, QSize fit = {});
DecodedImage decodeText(const QString& text, QSize fit = {});
// An image file under the same cap; only a regular file is opened (BadData otherwise).
DecodedImage decodeFile(const QString& path, QSize fit = {});
// The two on a worker of the thread pool, resuming on the UI thread: a full-size image of up
// to the cap takes long enough to decode that the window would stall.
QCoro::Task<DecodedImage> decodeBytesOffThread(QByteArray bytes, QSize fit = {});
QCoro::Task<DecodedImage> decodeFileOffThread(QString path, QSize fit = {});
// The image texts stored under a message's "generatedImages" metadata (strings only).
QStringList fromMetadata(const QVariant& value);

// Asks where to save, then writes the bytes whole (or not at all); false when cancelled.
// Throws std::runtime_error when the file cannot be written.
QCoro::Task<bool> saveImageAs(QWidget* context, QByteArray bytes, QString suggestedName);
// Tests replace the save dialog: (context, suggested name) to a path or none.
using SavePathPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)>;
void setSavePathPickerForTesting(SavePathPicker picker);

}  // namespace generated_images

// The images of one chat message, one block each, stacked: the image fitted within
// 400 × 400 with a "Save as…" button over its corner, or the error text in its place.
// Pixels are decoded once, on a worker thread, never while painting; a click on an image
// opens it full size.
class GeneratedImagesView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBox = 400;
  explicit GeneratedImagesView(const QStringList& images, QWidget* parent = nullptr);
  ~GeneratedImagesView() override;

  const QStringList& images() const { return _images; }
  // Decoding finished for every image (tests wait for it).
  bool settled() const { return _pending == 0; }
  // Saves one image through the save dialog; a failure is said in a message bar.
  QCoro::Task<> saveImage(int index);
  // The full-size viewer of one image; it opens once the image is decoded off the UI thread.
  QCoro::Task<> openViewer(int index);
  // Where dialogs open when the view is drawn into another widget (a chat list); else itself.
  std::function<QWidget*()> screenContext;

 Q_SIGNALS:
  void allDecoded();

 private:
  struct Block {
    QWidget* box = nullptr;
    QLabel* picture = nullptr;
    QByteArray bytes;
  };
  void showDecoded(int index, DecodedImage decoded);
  void showError(int index, const QString& text);
  QWidget* context();

  QStringList _images;
  QList<Block> _blocks;
  int _pending = 0;
  bool _openingViewer = false;
  std::shared_ptr<bool> _alive;
};

}  // namespace corvelle::app
