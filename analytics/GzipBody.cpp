#include "analytics/GzipBody.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
const size_t kHeaderSize = sizeof(kHeader);
const size_t kTrailerSize = 8;

void putLittleEndian32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

bool GzipBody::build(const char* batch, int32_t length, int32_t packageSize) {
  buffer_.reset();
  size_ = 0;
  if (length < 0 || (length > 0 && !batch)) return false;

  // Room for deflate: the larger of the batch limit and the batch, plus a twentieth and a
  // few bytes, far more than stored blocks add to data that does not compress. Worked in
  // 64 bits so that a huge limit is refused instead of wrapping.
  int64_t cap = std::max<int64_t>(packageSize, int64_t(length) + 1);
  int64_t room = cap + cap / 20 + 6;
  if (room + int64_t(kHeaderSize + kTrailerSize) > INT32_MAX) return false;

  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[size_t(room) + kHeaderSize + kTrailerSize]);
  if (!buffer) return false;
  std::memcpy(buffer.get(), kHeader, kHeaderSize);

  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  // Negative window bits: raw deflate, the gzip framing is ours.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(batch));
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = buffer.get() + kHeaderSize;
  stream.avail_out = static_cast<uInt>(room);
  int result = deflate(&stream, Z_FINISH);
  uLong compressed = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return false;

  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(batch), static_cast<uInt>(length));
  unsigned char* trailer = buffer.get() + kHeaderSize + compressed;
  putLittleEndian32(trailer, static_cast<uint32_t>(crc));
  putLittleEndian32(trailer + 4, static_cast<uint32_t>(length));

  buffer_ = std::move(buffer);
  size_ = static_cast<uint32_t>(kHeaderSize + compressed + kTrailerSize);
  return true;
}
