#pragma once

// Speech-model archives made in the test with libarchive, and a release host on 127.0.0.1 that
// serves them the ways a real host can fail.

#include "common/http_peer.h"

#include <QByteArray>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::test {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content;  // the bytes of a file, or the target of a link
  Kind kind = Kind::File;
};

// A bzip2-compressed tar archive of `entries`, names written exactly as given.
inline QByteArray makeTarBz2(const std::vector<TarEntry>& entries) {
  std::vector<char> out(8 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, la_int64_t(e.content.size()));
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return QByteArray(out.data(), qsizetype(used));
}

// The files of a Whisper model as published: encoder and decoder in full precision and 8-bit,
// and the tokens, inside `folder`.
inline std::vector<TarEntry> whisperEntries(const std::string& folder, const std::string& stem) {
  const std::string onnx(4096, 'w');
  return {{folder, "", TarEntry::Kind::Folder},
          {folder + "/" + stem + "-encoder.onnx", onnx},
          {folder + "/" + stem + "-encoder.int8.onnx", "int8 encoder"},
          {folder + "/" + stem + "-decoder.onnx", onnx},
          {folder + "/" + stem + "-decoder.int8.onnx", "int8 decoder"},
          {folder + "/" + stem + "-tokens.txt", "a 0\nb 1\n"},
          {folder + "/README.md", "test model"}};
}

// The tiny English model's archive as published.
inline QByteArray tinyEnArchive() { return makeTarBz2(whisperEntries("sherpa-onnx-whisper-tiny.en", "tiny.en")); }

// The release host. Each archive name is served in one of these ways.
struct ReleaseHost {
  enum class Mode {
    Whole,     // with its length; honours Range
    NoLength,  // chunked, no Content-Length
    CutOnce,   // the first answer announces the length, sends half and drops the connection
    Held,      // sends half, then waits until released
  };
  static constexpr const char* kPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";

  HttpPeer peer;
  std::map<std::string, std::string> files;
  std::map<std::string, Mode> modes;
  std::atomic<bool> released{false};
  std::mutex lock;
  std::vector<std::string> ranges;  // the Range header of each request, "" for none

  std::vector<std::string> rangesSeen() {
    std::lock_guard<std::mutex> g(lock);
    return ranges;
  }

  ReleaseHost() {
    peer.server.Get(std::string(kPath) + "(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(lock);
        ranges.push_back(req.get_header_value("Range"));
      }
      const std::string name = req.matches[1];
      auto it = files.find(name);
      if (it == files.end()) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      const std::string& body = it->second;
      res.set_header("ETag", "\"" + std::to_string(body.size()) + "\"");
      Mode& mode = modes[name];
      switch (mode) {
        case Mode::Whole:
          res.set_content(body, "application/octet-stream");
          return;
        case Mode::NoLength:
          res.set_chunked_content_provider("application/octet-stream", [&body](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
              sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
            } else {
              sink.done();
            }
            return true;
          });
          return;
        case Mode::CutOnce:
          mode = Mode::Whole;
          res.set_content_provider(body.size(), "application/octet-stream",
                                   [&body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= body.size() / 2) return false;
                                     sink.write(body.data() + offset, body.size() / 2 - offset);
                                     return true;
                                   });
          return;
        case Mode::Held:
          res.set_content_provider(body.size(), "application/octet-stream",
                                   [this, &body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < body.size() / 2) {
                                       sink.write(body.data() + offset, body.size() / 2 - offset);
                                       return true;
                                     }
                                     while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     sink.write(body.data() + offset, body.size() - offset);
                                     return true;
                                   });
          return;
      }
    });
    peer.start();
  }
  ~ReleaseHost() { released = true; }

  void serve(const std::string& name, const QByteArray& bytes, Mode mode = Mode::Whole) {
    files[name] = bytes.toStdString();
    modes[name] = mode;
  }
};

}  // namespace corvelle::test
