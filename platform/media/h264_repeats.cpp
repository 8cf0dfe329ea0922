// Repeats of the last decoded picture as all-skip P pictures (see h264_repeats.hpp).
#include "platform/media/h264_repeats.hpp"

#include <algorithm>

namespace quorvan::platform::media {

namespace h264 {

std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> b) {
  std::vector<NalUnit> units;
  const std::size_t n = b.size();
  std::size_t i = 0;
  std::size_t start = n;  // the current unit's first byte; n: none yet
  auto close = [&](std::size_t end) {
    if (start >= end) return;
    while (end > start && b[end - 1] == 0) --end;  // zero bytes before a start code
    if (end > start) units.push_back({start, end - start});
  };
  while (i + 2 < n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start < n) close(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start < n) close(n);
  return units;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t v : nal) {
    if (zeros >= 2 && v == 3) {
      zeros = 0;  // an emulation prevention byte
      continue;
    }
    out.push_back(v);
    zeros = v == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  int zeros = 0;
  for (std::uint8_t v : rbsp) {
    if (zeros >= 2 && v <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(v);
    zeros = v == 0 ? zeros + 1 : 0;
  }
  if (zeros >= 2) out.push_back(3);  // a unit never ends in a zero byte (cabac_zero_words)
  return out;
}

}  // namespace h264

namespace {

// Reads bits of an RBSP; past its end it reads zeros and says so.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t v = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || overrun_) {
        overrun_ = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : ((1u << zeros) - 1) + bits(zeros);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  std::size_t position() const { return pos_; }
  bool overrun() const { return overrun_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

class BitWriter {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(static_cast<std::uint32_t>((x >> i) & 1u));
  }
  void se(std::int32_t v) { ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
  // rbsp_trailing_bits: a one, then zeros up to the byte's end.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> out_;
  int used_ = 0;
};

constexpr std::uint8_t kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8;

bool profile_has_chroma_format(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
  }
}

void skip_scaling_list(BitReader& r, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

struct SequenceFacts {
  std::uint32_t id = 0;
  int frame_num_bits = 0;
  std::uint32_t macroblocks = 0;
  bool usable = false;
};

// What the repeats need from a sequence parameter set, and whether its stream allows them.
SequenceFacts read_sps(std::span<const std::uint8_t> rbsp) {
  SequenceFacts f;
  BitReader r(rbsp.subspan(1));  // after the NAL header
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  f.id = r.ue();
  std::uint32_t chroma_format = 1;
  if (profile_has_chroma_format(profile)) {
    chroma_format = r.ue();
    if (chroma_format == 3) r.bit();  // separate_colour_plane_flag
    r.ue();                           // bit depths
    r.ue();
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      for (int i = 0; i < (chroma_format != 3 ? 8 : 12); ++i) {
        if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  f.frame_num_bits = static_cast<int>(r.ue()) + 4;
  const std::uint32_t poc_type = r.ue();
  if (poc_type != 2) return f;  // pictures not shown in decoding order by their numbers alone
  const std::uint32_t max_refs = r.ue();
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t width = r.ue() + 1, height = r.ue() + 1;
  const bool frames_only = r.bit() == 1;
  f.macroblocks = width * height;
  f.usable = !r.overrun() && chroma_format == 1 && max_refs >= 1 && frames_only && f.frame_num_bits <= 16 &&
             f.id <= 31;
  return f;
}

// The id of a picture parameter set.
std::uint32_t read_pps_id(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp.subspan(1));
  return r.ue();
}

std::vector<std::uint8_t> with_start_code(std::uint8_t header, std::vector<std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out{0, 0, 0, 1, header};
  const auto escaped = h264::escape(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace

std::optional<H264Repeats> H264Repeats::from_header(std::span<const std::uint8_t> header) {
  std::optional<SequenceFacts> sps;
  std::vector<std::uint32_t> pps_ids;
  for (const auto& u : h264::split_annex_b(header)) {
    const auto nal = header.subspan(u.offset, u.size);
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == kNalSps) {
      if (sps) return std::nullopt;  // one sequence only
      sps = read_sps(h264::unescape(nal));
    } else if (type == kNalPps) {
      pps_ids.push_back(read_pps_id(h264::unescape(nal)));
    }
  }
  if (!sps || !sps->usable || pps_ids.empty()) return std::nullopt;
  H264Repeats r;
  r.sps_id_ = sps->id;
  r.frame_num_bits_ = sps->frame_num_bits;
  r.macroblocks_ = sps->macroblocks;
  r.pps_id_ = *std::max_element(pps_ids.begin(), pps_ids.end()) + 1;
  if (r.pps_id_ > 255) return std::nullopt;
  return r;
}

std::vector<std::uint8_t> H264Repeats::parameter_set() const {
  BitWriter w;
  w.ue(pps_id_);
  w.ue(sps_id_);
  w.bits(0, 1);  // entropy_coding_mode_flag: CAVLC
  w.bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);       // num_slice_groups_minus1
  w.ue(0);       // num_ref_idx_l0_default_active_minus1: one reference
  w.ue(0);       // num_ref_idx_l1_default_active_minus1
  w.bits(0, 1);  // weighted_pred_flag
  w.bits(0, 2);  // weighted_bipred_idc
  w.se(0);       // pic_init_qp_minus26
  w.se(0);       // pic_init_qs_minus26
  w.se(0);       // chroma_qp_index_offset
  w.bits(1, 1);  // deblocking_filter_control_present_flag: the slices turn it off
  w.bits(0, 1);  // constrained_intra_pred_flag
  w.bits(0, 1);  // redundant_pic_cnt_present_flag
  return with_start_code(0x68, w.finish());  // nal_ref_idc 3, picture parameter set
}

std::vector<std::uint8_t> H264Repeats::next_repeat() {
  const std::uint32_t mask = (1u << frame_num_bits_) - 1;
  last_ref_frame_num_ = (last_ref_frame_num_ + 1) & mask;
  BitWriter w;
  w.ue(0);                                       // first_mb_in_slice
  w.ue(5);                                       // slice_type: P, as every slice of the picture
  w.ue(pps_id_);                                 // pic_parameter_set_id
  w.bits(last_ref_frame_num_, frame_num_bits_);  // frame_num
  w.bits(0, 1);                                  // num_ref_idx_active_override_flag
  w.bits(0, 1);                                  // ref_pic_list_modification_flag_l0
  w.bits(0, 1);                                  // adaptive_ref_pic_marking_mode_flag: sliding window
  w.se(0);                                       // slice_qp_delta
  w.ue(1);                                       // disable_deblocking_filter_idc: off
  w.ue(macroblocks_);                            // mb_skip_run: every macroblock
  return with_start_code(0x41, w.finish());      // nal_ref_idc 2, a non-IDR slice
}

void H264Repeats::note_encoded(std::span<const std::uint8_t> au) {
  bool picture = false;
  bool reference = false;
  std::uint32_t frame_num = 0;
  for (const auto& u : h264::split_annex_b(au)) {
    const auto nal = au.subspan(u.offset, u.size);
    const std::uint8_t type = nal[0] & 0x1F;
    if (type != kNalSlice && type != kNalIdr) continue;
    // The slice header up to frame_num lies in its first bytes.
    const auto head = h264::unescape(nal.first(std::min<std::size_t>(nal.size(), 32)));
    BitReader r(head);
    r.bits(8);
    r.ue();  // first_mb_in_slice
    r.ue();  // slice_type
    r.ue();  // pic_parameter_set_id
    frame_num = r.bits(frame_num_bits_);
    if (r.overrun()) {
      can_follow_ = false;
      return;
    }
    picture = true;
    reference = (nal[0] & 0x60) != 0;
  }
  if (!picture) {
    can_follow_ = false;
    return;
  }
  can_follow_ = reference;
  if (reference) last_ref_frame_num_ = frame_num;
}

}  // namespace quorvan::platform::media
