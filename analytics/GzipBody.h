#pragma once

#include <cstdint>
#include <memory>

// An upload batch wrapped as one gzip member: the fixed ten-byte header, the batch as raw
// deflate data at the default level, then its CRC-32 and length, least significant first.
class GzipBody {
 public:
  // Builds the member for the length bytes at batch; packageSize sizes the buffer the way
  // the upload does. False when the buffer cannot be had or deflate does not finish, so
  // that a half-built body is never sent.
  bool build(const char* batch, int32_t length, int32_t packageSize);

  const unsigned char* data() const { return buffer_.get(); }
  uint32_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  uint32_t size_ = 0;
};
