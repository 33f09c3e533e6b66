// The tag module: TagLib behind the table of tag_module.h.
#include "radio/music/tag_module.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

namespace {

using corvelle::app::tag_module::Api;
using corvelle::app::tag_module::Tags;

QString toQString(const TagLib::String& s) { return QString::fromStdString(s.to8Bit(true)); }

bool readTags(const QString& path, Tags* out) {
  if (!out) return false;
  // Held in a named variable because the FileRef constructor takes a raw pointer into these bytes.
  const QByteArray encoded = path.toLocal8Bit();
  TagLib::FileRef file(encoded.constData(), true, TagLib::AudioProperties::Accurate);
  if (file.isNull() || !file.tag()) return false;
  const TagLib::Tag* tag = file.tag();
  // Filled locally and moved to the caller at the end, so a false return leaves `*out` as it was.
  Tags tags;
  tags.title = toQString(tag->title());
  tags.artist = toQString(tag->artist());
  tags.album = toQString(tag->album());
  tags.year = int(tag->year());
  // The property map keeps several genres apart where the format stores them so.
  const TagLib::PropertyMap properties = file.file()->properties();
  const auto genre = properties.find("GENRE");
  // The tag's single genre field is only consulted when the property map has no GENRE entry at
  // all.
  if (genre != properties.end()) {
    for (const auto& value : genre->second) tags.genres << toQString(value);
  } else if (!tag->genre().isEmpty()) {
    tags.genres << toQString(tag->genre());
  }
  // Without audio properties the length stays 0. Widening before the multiplication matters: an
  // int would overflow past 2,147,483 ms, about 36 minutes.
  if (const TagLib::AudioProperties* audio = file.audioProperties())
    tags.durationUs = qint64(audio->lengthInMilliseconds()) * 1000;
  *out = std::move(tags);
  return true;
}

const Api kApi{&readTags};

}  // namespace

// C linkage keeps the symbol's name unmangled, so it matches kApiSymbol.
extern "C" __attribute__((visibility("default"))) const Api* corvelle_tags_api_1() { return &kApi; }
