// The byte-level pieces of the repeats made without the encoder: start codes and emulation
// prevention, where a fault would corrupt every picture that is renumbered.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/media/h264_repeats.hpp"

namespace h264 = quorvan::platform::media::h264;
using Bytes = std::vector<std::uint8_t>;

TEST(H264Bytes, EmulationPreventionGoesInAndComesOut) {
  struct Case {
    Bytes rbsp, escaped;
  };
  const Case cases[] = {
      {{0x65, 0x00, 0x00, 0x00, 0x00}, {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}},  // ends in zero words
      {{0x41, 0x00, 0x00, 0x01, 0x9a}, {0x41, 0x00, 0x00, 0x03, 0x01, 0x9a}},
      {{0x41, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03}, {0x41, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}},
      {{0x41, 0x00, 0x00, 0x04, 0x00, 0x05}, {0x41, 0x00, 0x00, 0x04, 0x00, 0x05}},  // nothing to prevent
      {{0x41, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x41, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264::escape(c.rbsp), c.escaped);
    EXPECT_EQ(h264::unescape(c.escaped), c.rbsp);
  }
}

TEST(H264Bytes, AnnexBSplitsAtThreeAndFourByteStartCodes) {
  const Bytes stream{0, 0, 0, 1, 0x67, 0x42, 0x00,     // a unit that ends in a zero before a start code
                     0, 0, 1, 0x68, 0xce, 0x00, 0x00, 0x03, 0x01,  // an escaped 00 00 01 inside
                     0, 0, 0, 1, 0x65, 0x88};
  const auto units = h264::split_annex_b(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].offset, 4u);
  EXPECT_EQ(units[0].size, 2u);  // its trailing zero belongs to the start code after it
  EXPECT_EQ(units[1].offset, 10u);
  EXPECT_EQ(units[1].size, 6u);
  EXPECT_EQ(units[2].offset, 20u);
  EXPECT_EQ(units[2].size, 2u);
}
