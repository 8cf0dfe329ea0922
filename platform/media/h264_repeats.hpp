#pragma once
// Repeats of the picture before, put into an H.264 stream without the encoder.
//
// A P picture whose every macroblock is skipped (no motion, no residual, deblocking off) decodes to
// exactly its reference picture, which is the picture before it: a slot that repeats the last picture
// then costs a dozen bytes and no conversion or encoding, and the track still has one frame per slot.
//
// The repeats use a picture parameter set of their own (CAVLC entropy coding, no weighted prediction),
// which goes into the stream's header beside the encoder's. Each repeat is a reference picture, so the
// encoder's pictures after it are renumbered (their frame_num) the way the decoder counts them; an IDR
// picture starts the count again. That is sound only for a stream shown in decoding order with a
// single reference picture and frames only (pic_order_cnt_type 2, max_num_ref_frames 1, 4:2:0, no
// fields): `from_header` gives none for any other stream, whose repeats the encoder must encode.
//
//   auto repeats = H264Repeats::from_header(encoder_header);   // Annex B SPS and PPS
//   header += repeats->parameter_set();
//   per encoder access unit:  repeats->adjust(au, out)  → write `out` when it says so, else `au`
//   per repeated slot:        write repeats->next_repeat()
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

  // The next repeat of the picture before it: one access unit (Annex B).
  std::vector<std::uint8_t> next_repeat();

  // Takes note of an access unit of the encoder (Annex B) that follows the repeats written so far.
  // True when it must be written renumbered: then `out` holds it. False when it is written as it is,
  // or when a slice of it cannot be read (then `failed()` turns true and nothing more can be repeated).
  bool adjust(std::span<const std::uint8_t> au, std::vector<std::uint8_t>& out);

  // Whether an access unit of the encoder could not be read; no repeat may follow then.
  bool failed() const { return failed_; }

  // The stream's macroblocks per picture and frame_num's bits (for tests).
  std::uint32_t macroblocks() const { return macroblocks_; }
  int frame_num_bits() const { return frame_num_bits_; }

 private:
  H264Repeats() = default;

  std::uint32_t sps_id_ = 0;
  std::uint32_t pps_id_ = 0;  // ours: one the encoder does not use
  int frame_num_bits_ = 4;
  std::uint32_t macroblocks_ = 0;
  // The frame_num of the last reference picture as the decoder counts it, and how far the encoder's
  // count lags behind it (the repeats since the last IDR picture), both modulo MaxFrameNum.
  std::uint32_t last_ref_frame_num_ = 0;
  std::uint32_t offset_ = 0;
  bool failed_ = false;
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
