#pragma once

// The byte-pair merge list of an image model's text encoder. The catalogue's image files do
// not carry one, so it is fetched beside the model file as "<file name without its
// extension>.merges.txt", which is where the image engine looks first.

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvelle::app::merge_list {

// The published list is about 0.5 MB with some 49,000 merges; far more is no such list.
inline constexpr qint64 kMaxBytes = qint64(4) << 20;
inline constexpr int kMaxMerges = 100000;

QString pathForModel(const QString& modelPath);

// Why `bytes` is no merge list, in the person's words; none when it is one: "#version" on the
// first line, then at least one line of two symbols split by one blank, at most kMaxMerges,
// each valid UTF-8 without control characters.
std::optional<QString> problem(const QByteArray& bytes);

// A regular file at `path` that passes `problem`.
bool isUsable(const QString& path);

}  // namespace corvelle::app::merge_list
