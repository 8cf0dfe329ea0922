#pragma once
// Repeats of the last decoded picture, put into an H.264 stream without the encoder.
//
// A P picture whose every macroblock is skipped (no motion, no residual, deblocking off) decodes to
// exactly its reference picture. Written right after the encoder's last picture, once the encoder was
// drained, such a repeat copies that picture: a slot that repeats it costs a dozen bytes and no
// conversion or encoding, and the track still has one frame per slot.
//
// The repeats use a picture parameter set of their own (CAVLC entropy coding, one active reference,
// no weighted prediction), which goes into the stream's header beside the encoder's. Each repeat is a
// reference picture numbered (frame_num) one past the reference picture before it. The pictures that
// follow a run of repeats must come from a fresh encoder, whose first picture is an IDR picture: then
// nothing after the repeats needs renumbering. That is sound only for a stream of frames shown in
// decoding order (pic_order_cnt_type 2, 4:2:0, no fields): `from_header` gives none for any other.
//
//   auto skips = H264Repeats::from_header(encoder_header);   // Annex B SPS and PPS
//   header += skips->parameter_set();
//   per encoder access unit:  skips->note_encoded(au)
//   once the encoder was drained, per repeated slot, while skips->can_follow():  write skips->next_repeat()
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvan::platform::media {

class H264Repeats {
 public:
  // From the encoder's header: Annex B NAL units holding one sequence parameter set and its picture
  // parameter sets. None when the stream does not allow repeats made this way.
  static std::optional<H264Repeats> from_header(std::span<const std::uint8_t> header);

  // The picture parameter set the repeats refer to: one Annex B NAL unit, start code included.
  std::vector<std::uint8_t> parameter_set() const;

  // Takes note of an access unit of the encoder (Annex B), in decoding order: its frame_num and
  // whether it is a reference picture.
  void note_encoded(std::span<const std::uint8_t> au);

  // Whether a repeat may follow what was written so far: the last picture is a reference picture
  // whose slices could be read.
  bool can_follow() const { return can_follow_; }

  // The next repeat of the picture before it: one access unit (Annex B).
  std::vector<std::uint8_t> next_repeat();

  // The stream's macroblocks per picture and frame_num's bits (for tests).
  std::uint32_t macroblocks() const { return macroblocks_; }
  int frame_num_bits() const { return frame_num_bits_; }

 private:
  H264Repeats() = default;

  std::uint32_t sps_id_ = 0;
  std::uint32_t pps_id_ = 0;  // ours: one the encoder does not use
  int frame_num_bits_ = 4;
  std::uint32_t macroblocks_ = 0;
  // The frame_num of the last reference picture, and whether a repeat may follow the last picture.
  std::uint32_t last_ref_frame_num_ = 0;
  bool can_follow_ = false;
};

// ---- the bit-level helpers, also for tests ----
namespace h264 {

// The NAL units of an Annex B byte stream: where each one's header byte starts and its size (up to
// the next start code, trailing zero bytes left out).
struct NalUnit {
  std::size_t offset = 0;
  std::size_t size = 0;
};
std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> bytes);

// A NAL unit's payload without its emulation prevention bytes, and back.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal);
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp);

}  // namespace h264

}  // namespace quorvan::platform::media
