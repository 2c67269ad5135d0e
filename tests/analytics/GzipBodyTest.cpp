/*
 * Compresses batches of several sizes and kinds with GzipBody::build and holds the result against
 * what zlib computes by itself. A table of cases drives one parameterised test, which compares the
 * ten header bytes, then the CRC and length in the last eight, and finally inflates the body back
 * into the batch. Two plain tests pin the length field to known bytes and confirm that impossible
 * sizes are refused.
 */
#include "analytics/GzipBody.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Any gzip reader must give the batch back: zlib's, in gzip mode.
std::string gunzip(const unsigned char* data, uint32_t size, bool* complete) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib demand a gzip wrapper, so a bare deflate or zlib
  // stream fails here.
  inflateInit2(&s, 16 + MAX_WBITS);
  s.next_in = const_cast<Bytef*>(data);
  s.avail_in = size;
  std::string out;
  char chunk[4096];
  int result = Z_OK;
  while (result == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof(chunk);
    result = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - s.avail_out);
    if (result == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  *complete = result == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return out;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string records(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "{\"category\":\"lumerin_sdk\",\"ev\":\"close\",\"n\":" + std::to_string(i) + "}\n";
  }
  // The loop adds whole lines and overshoots, so this cut gives the exact size and may leave the
  // last line partial.
  s.resize(bytes);
  return s;
}

std::string noise(size_t bytes) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct GzipCase {
  const char* name;
  std::string batch;
  int32_t packageSize;
};

void PrintTo(const GzipCase& c, std::ostream* os) { *os << c.name; }

const GzipCase kCases[] = {
    {"records_1000", records(1000), 4096},
    {"single_byte", "x", 0},
    {"empty", "", 100},
    // Incompressible data larger than the limit: the oversized record that travels alone.
    {"noise_over_limit", noise(200000), 1000},
    {"noise_within_limit", noise(50000), 60000},
    {"negative_limit", records(300), -5},
};

class GzipMember : public testing::TestWithParam<GzipCase> {};

// Header fixed, raw deflate between, CRC-32 and length at the end, and the batch back.
TEST_P(GzipMember, FramesAndRoundTrips) {
  const GzipCase& c = GetParam();
  GzipBody body;
  ASSERT_TRUE(body.build(c.batch.data(), int32_t(c.batch.size()), c.packageSize));
  // 18 is the 10-byte header plus the 8-byte trailer; a shorter body would make the trailer
  // pointer below overlap the header.
  ASSERT_GE(body.size(), 18u);
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 10),
            std::string(reinterpret_cast<const char*>(body.data()), 10));
  const unsigned char* trailer = body.data() + body.size() - 8;
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(c.batch.data()), uInt(c.batch.size())),
            le32(trailer));
  EXPECT_EQ(uint32_t(c.batch.size()), le32(trailer + 4));
  bool complete = false;
  EXPECT_EQ(c.batch, gunzip(body.data(), body.size(), &complete));
  EXPECT_TRUE(complete);
}

INSTANTIATE_TEST_SUITE_P(Gzip, GzipMember, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GzipBody, KnownLengthTrailer) {
  const std::string batch = records(1000);
  GzipBody body;
  ASSERT_TRUE(body.build(batch.data(), 1000, 1000));
  const unsigned char* isize = body.data() + body.size() - 4;
  // 1000 is 0x3e8, stored low byte first as e8 03 00 00.
  EXPECT_EQ(0xe8, isize[0]);
  EXPECT_EQ(0x03, isize[1]);
  EXPECT_EQ(0x00, isize[2]);
  EXPECT_EQ(0x00, isize[3]);
}

// A limit whose buffer cannot be sized within signed 32 bits builds nothing, rather than
// a buffer that wrapped around.
TEST(GzipBody, RefusesWhatCannotBeSized) {
  GzipBody body;
  EXPECT_FALSE(body.build("abc", 3, INT32_MAX));
  EXPECT_FALSE(body.build("abc", -1, 100));
  EXPECT_EQ(0u, body.size());
  EXPECT_EQ(nullptr, body.data());
}

}  // namespace
