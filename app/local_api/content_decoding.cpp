/*
 * Unpacks request bodies in the codings that Content-Encoding names, with a cap on the unpacked
 * size. The header's items are first turned into a list of codings, which is then undone from last
 * to first, each step's output being the next step's input. The unpackers grow their output in
 * steps and report whether the data was sound, broken or too large. A body counts as sound when
 * its input is used up to the last byte.
 */
#include "local_api/content_decoding.h"

#include "local_api/http_request_reader.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <memory>

namespace corvelle::app::local_api {

namespace {

constexpr std::size_t kOutputStep = 64 * 1024;

// `windowBits` as zlib takes it: 16 + 15 for gzip, 15 for zlib, -15 for raw deflate.
DecodeStatus inflateWith(const std::string& input, int windowBits, std::size_t maxBytes, std::string& output) {
  output.clear();
  std::size_t offset = 0;
  // Gzip members may follow one another; each is unpacked in turn.
  do {
    // Zeroed, so that zlib uses its own allocator and inflateInit2 sees no input yet.
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) return DecodeStatus::Invalid;
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
    stream.avail_in = static_cast<uInt>(input.size() - offset);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      // Reached with a full output and a stream that has not ended. `output` is kept from one gzip
      // member to the next, so the limit covers their sum.
      if (output.size() >= maxBytes) return DecodeStatus::TooLarge;
      const std::size_t before = output.size();
      // The last step is cut to what the limit leaves: with a limit of 100000, a full first step
      // of 65536 leaves 34464 for the second.
      const std::size_t room = std::min(kOutputStep, maxBytes - before);
      output.resize(before + room);
      stream.next_out = reinterpret_cast<Bytef*>(output.data() + before);
      stream.avail_out = static_cast<uInt>(room);
      status = inflate(&stream, Z_NO_FLUSH);
      // Drops the part of the step that inflate left unfilled, so the next step continues right
      // behind the real data.
      output.resize(before + room - stream.avail_out);
      if (status == Z_STREAM_END) break;
      if (status != Z_OK) return DecodeStatus::Invalid;  // also a body cut short (Z_BUF_ERROR)
      // Input used up with output room to spare means the data ends too early. With the output
      // full, inflate may still hold data, so the loop goes on.
      if (stream.avail_in == 0 && stream.avail_out != 0) return DecodeStatus::Invalid;
    }
    // The unread rest starts the next member: 300 bytes of input with 120 left give an offset of
    // 180.
    offset = input.size() - stream.avail_in;
  } while (windowBits > MAX_WBITS && offset < input.size());
  return offset == input.size() ? DecodeStatus::Ok : DecodeStatus::Invalid;
}

DecodeStatus inflateDeflate(const std::string& input, std::size_t maxBytes, std::string& output) {
  // "deflate" means the zlib format; some clients send raw deflate data instead.
  const DecodeStatus zlibStatus = inflateWith(input, MAX_WBITS, maxBytes, output);
  // Just broken data is tried again as raw deflate; a result over the limit stands. The second try
  // clears what the first one wrote.
  if (zlibStatus != DecodeStatus::Invalid) return zlibStatus;
  return inflateWith(input, -MAX_WBITS, maxBytes, output);
}

DecodeStatus unpackBrotli(const std::string& input, std::size_t maxBytes, std::string& output) {
  output.clear();
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return DecodeStatus::Invalid;
  std::size_t availableIn = input.size();
  const auto* nextIn = reinterpret_cast<const uint8_t*>(input.data());
  for (;;) {
    if (output.size() >= maxBytes) return DecodeStatus::TooLarge;
    const std::size_t before = output.size();
    const std::size_t room = std::min(kOutputStep, maxBytes - before);
    output.resize(before + room);
    std::size_t availableOut = room;
    auto* nextOut = reinterpret_cast<uint8_t*>(output.data() + before);
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    output.resize(before + room - availableOut);
    // Bytes left over behind the end of the brotli stream make the body invalid.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return availableIn == 0 ? DecodeStatus::Ok : DecodeStatus::Invalid;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return DecodeStatus::Invalid;  // an error, or the body ended early
  }
}

}  // namespace

std::optional<std::vector<ContentCoding>> parseContentEncoding(const std::vector<std::string>& items) {
  std::vector<ContentCoding> codings;
  for (const auto& item : items) {
    if (equalsIgnoringCase(item, "identity")) continue;
    if (equalsIgnoringCase(item, "gzip") || equalsIgnoringCase(item, "x-gzip"))
      codings.push_back(ContentCoding::Gzip);
    else if (equalsIgnoringCase(item, "deflate"))
      codings.push_back(ContentCoding::Deflate);
    else if (equalsIgnoringCase(item, "br"))
      codings.push_back(ContentCoding::Brotli);
    else
      return std::nullopt;
  }
  // Keeps the order of the header, which is the order the codings were applied in; empty when
  // there were none or just "identity".
  return codings;
}

DecodeStatus decodeContent(std::string& body, const std::vector<ContentCoding>& codings, std::size_t maxBytes) {
  // Last applied, first undone: for "deflate, gzip" the gzip layer comes off first. The limit
  // holds for each layer's output, not just the final one. With no codings the body stays as it is
  // and its size is not looked at.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    std::string output;
    DecodeStatus status = DecodeStatus::Invalid;
    switch (*it) {
      case ContentCoding::Gzip:
        status = inflateWith(body, 16 + MAX_WBITS, maxBytes, output);
        break;
      case ContentCoding::Deflate:
        status = inflateDeflate(body, maxBytes, output);
        break;
      case ContentCoding::Brotli:
        status = unpackBrotli(body, maxBytes, output);
        break;
    }
    // A failure leaves the body empty, so a half-unpacked one is never handed back.
    if (status != DecodeStatus::Ok) {
      body.clear();
      return status;
    }
    body = std::move(output);
  }
  return DecodeStatus::Ok;
}

}  // namespace corvelle::app::local_api
