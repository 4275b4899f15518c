#include "core/media/source_fixes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/unicode.hpp"

namespace kb {

namespace {

// PQ and HLG, the transfer characteristics of HDR video.
bool is_hdr_transfer(std::string_view transfer) { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

// HDR to SDR on the scaled picture (a quarter of the pixels of a 4K frame in a rendered clip).
// Linear light counts the reference white of HDR video (203 cd/m2, HLG's 75 % signal) as 1.0, the
// SDR white it stands for. Mobius's curve keeps light up to 0.7 of it as it is, so mid-tones match
// an SDR render of the scene, and rolls off above to the format's peak (1,000 cd/m2 HLG, 10,000
// PQ): reference white lands near 94 % of SDR white. Saturated colours brought into BT.709 can
// still leave the limited range: the last step clips luma to 16-235 and chroma to 16-240, as the
// tags promise.
std::string tone_map_chain(const FixPlan& plan) {
  constexpr double kReferenceWhite = 203;
  const double peak = (plan.hdr_transfer == "smpte2084" ? 10000.0 : 1000.0) / kReferenceWhite;
  return fmt::format(
      "zscale=tin={}:pin=bt2020:min=bt2020nc:t=linear:npl={},format=gbrpf32le,zscale=p=bt709,"
      "tonemap=tonemap=mobius:param=0.7:desat=0:peak={:.3f},zscale=t=bt709:m=bt709:r=tv,format=yuv420p,"
      "limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6",
      plan.hdr_transfer, fmt::format("{}", kReferenceWhite), peak);
}

// The matrix of an SDR picture in the scale filter's names; empty for BT.709. An untagged one is
// what its size implies, as players take it: standard definition BT.601, HD (and a size not
// known) BT.709.
std::string sdr_matrix(const MediaInfo& info) {
  const std::string& tag = info.color_space;
  if (tag == "bt709") return "";
  if (tag == "smpte170m" || tag == "bt470bg") return "bt601";
  if (tag == "fcc" || tag == "smpte240m") return tag;
  if (tag == "bt2020nc" || tag == "bt2020c") return "bt2020";
  const auto [shorter, longer] = std::minmax(info.width, info.height);
  const bool standard_definition = shorter > 0 && shorter <= 576 && longer < 1280;
  return standard_definition ? "bt601" : "";
}

// The colour filter's name of a matrix in the resize's names.
std::string_view colorspace_matrix(std::string_view matrix) {
  if (matrix == "bt601") return "bt470bg";
  if (matrix == "bt2020") return "bt2020ncl";
  return matrix;  // "fcc", "smpte240m"
}

// The chroma siting of a picture subsampled 2:1 across (4:2:0, 4:2:2), in the resize's units:
// as reported, else JPEG's between the samples and every other codec's beside the left one. A
// picture shown turned is turned before the resize, its chroma with it: left as the resize takes it.
void detect_siting(const MediaInfo& info, FixPlan& plan) {
  const std::string& layout = info.pix_fmt;
  const bool down = layout.find("420") != std::string::npos;
  if (info.quarter_turned || (!down && layout.find("422") == std::string::npos)) return;
  std::string at = info.chroma_location;
  if (at.empty() || at == "unspecified")
    at = layout.starts_with("yuvj") || info.video_codec == "mjpeg" ? "center" : "left";
  plan.chroma_x = at == "left" || at == "topleft" || at == "bottomleft" ? 0 : 128;
  plan.chroma_y = !down ? 0 : at == "topleft" || at == "top" ? 0 : at == "bottomleft" || at == "bottom" ? 256 : 128;
}

// Resize options that keep the source's chroma siting as it is (none when it is not known).
std::string kept_siting(const FixPlan& plan) {
  if (plan.chroma_x < 0) return "";
  return fmt::format(":in_h_chr_pos={0}:in_v_chr_pos={1}:out_h_chr_pos={0}:out_v_chr_pos={1}", plan.chroma_x,
                     plan.chroma_y);
}

// The rows' order is the order of their filters within a stage (first, scale, last; the sound
// apart), and every row applies beside every other except as written here:
// - "deinterlace" comes before "square_pixels": the fields are taken apart before a resize mixes
//   their lines.
// - "square_pixels" reads the finding of "chroma_siting": its resize keeps the chroma where the
//   source sits it.
// - "chroma_siting" reads the finding of "bt709": when that converts the matrix, the resize ends
//   in 4:4:4 and sites the chroma on every sample; otherwise it ends in 4:2:0.
// - "bt709" stands aside for "tone_map": an HDR picture's matrix is the tone mapping's, so its
//   finding leaves the matrix empty for an HDR transfer.
// - A row whose optional filters this FFmpeg lacks drops out alone; the others still apply.
// A new row that reads another's finding, or stands aside for one, adds its line here and its
// case to the tests of how the rows meet.
const std::vector<SourceFix>& table() {
  using enum FixChain;
  static const std::vector<SourceFix> rows{
      {.id = "deinterlace",
       .detect = [](const MediaInfo& info, FixPlan& plan) { plan.interlaced = info.interlaced; },
       .wanted = [](const FixPlan& plan) { return plan.interlaced; },
       .stage = FixStage::first,
       .chains = {render, preview, sampling},
       .needs = {{"bwdif"}, {"yadif"}},
       // One frame per frame.
       .filters = [](const FixPlan&, std::uint32_t, std::uint32_t,
                     std::string_view filter) { return std::string(filter) + "=mode=send_frame"; },
       .warning =
           "this FFmpeg has no deinterlacing filter (bwdif or yadif); the interlaced source is rendered as it is"},
      // Not in the sampling: it scales every frame to the detector's input by the display size.
      {.id = "square_pixels",
       .detect = [](const MediaInfo& info, FixPlan& plan) { plan.square_pixels = info.square_pixels; },
       .wanted = [](const FixPlan& plan) { return !plan.square_pixels; },
       .stage = FixStage::first,
       .chains = {render, preview},
       // Its chroma stays where the source has it, for the resize after it.
       .filters =
           [](const FixPlan& plan, std::uint32_t width, std::uint32_t height, std::string_view) {
             return fmt::format("scale={}:{}{},setsar=1", width, height, kept_siting(plan));
           }},
      // The resize takes every picture's chroma as sitting between its luma samples; H.264, HEVC and
      // MPEG-2 put it beside the left one, as the 4:2:0 output is read. Resized by 1.8 or 4 times
      // with that half-pixel misread, the chroma lands beside its edges (a 10 dB loss).
      {.id = "chroma_siting",
       .detect = detect_siting,
       .wanted = [](const FixPlan& plan) { return plan.chroma_x >= 0; },
       .stage = FixStage::scale,
       .chains = {render, preview},
       .filters =
           [](const FixPlan& plan, std::uint32_t, std::uint32_t, std::string_view) {
             // Converted to BT.709, the resized picture is 4:4:4 and every sample has its own chroma.
             return fmt::format("in_h_chr_pos={}:in_v_chr_pos={}:out_h_chr_pos=0:out_v_chr_pos={}", plan.chroma_x,
                                plan.chroma_y, plan.matrix.empty() ? 128 : 0);
           }},
      // Players and platforms read HD video as BT.709: an SD or JPEG-matrix picture is resized to
      // 4:4:4, converted to it there (one linear step on its planes; the primaries are left as
      // they are, as a player leaves them), then its chroma halved beside the left sample. The
      // resize's own matrix conversion goes through RGB with its chroma repeated, not
      // interpolated, and ignores the siting (7 % of the pixels at colour edges off by more than 8
      // levels); converted at 4:2:0, each luma sample takes the chroma of its 2x2 block, which
      // costs 3 dB at edges near the source's size. HDR is the tone mapping's.
      {.id = "bt709",
       .detect =
           [](const MediaInfo& info, FixPlan& plan) {
             if (!is_hdr_transfer(info.color_transfer)) plan.matrix = sdr_matrix(info);
           },
       .wanted = [](const FixPlan& plan) { return !plan.matrix.empty(); },
       .stage = FixStage::last,
       .chains = {render, preview},
       .filters =
           [](const FixPlan& plan, std::uint32_t, std::uint32_t, std::string_view) {
             return fmt::format(
                 "format=yuv444p,colorspace=all=bt709:iall=bt601-6-525:ispace={}:irange=tv:range=tv:fast=1:"
                 "format=yuv444p,scale=out_h_chr_pos=0:out_v_chr_pos=128,format=yuv420p",
                 colorspace_matrix(plan.matrix));
           },
       .bt709 = true},
      {.id = "tone_map",
       .detect =
           [](const MediaInfo& info, FixPlan& plan) {
             if (is_hdr_transfer(info.color_transfer)) plan.hdr_transfer = info.color_transfer;
           },
       .wanted = [](const FixPlan& plan) { return !plan.hdr_transfer.empty(); },
       .stage = FixStage::last,
       .chains = {render, preview, sampling},
       .needs = {{"zscale", "tonemap"}},
       .filters = [](const FixPlan& plan, std::uint32_t, std::uint32_t,
                     std::string_view) { return tone_map_chain(plan); },
       .bt709 = true,
       .warning = "this FFmpeg lacks zscale or tonemap; the HDR source is rendered without tone mapping"},
      // Surround sound as the stereo it is heard as, so that what is measured, evened out and
      // limited is what the listener hears. The sampling has no sound.
      {.id = "downmix",
       .detect = [](const MediaInfo& info, FixPlan& plan) { plan.channels = info.audio_channels; },
       .wanted = [](const FixPlan& plan) { return plan.channels > 2; },
       .stage = FixStage::sound,
       .chains = {render, preview},
       .filters = [](const FixPlan&, std::uint32_t, std::uint32_t,
                     std::string_view) { return std::string("aformat=channel_layouts=stereo"); }},
  };
  return rows;
}

bool applies(const SourceFix& fix, FixChain chain) { return std::ranges::find(fix.chains, chain) != fix.chains.end(); }

void append(std::string& list, const std::string& filters, char separator = ',') {
  if (!list.empty()) list += separator;
  list += filters;
}

}  // namespace

bool FilterSupport::has(std::string_view filter) const {
  return !listed || std::ranges::find(*listed, filter) != listed->end();
}

FilterSupport filter_support_from_listing(std::string_view listing) {
  std::vector<std::string> listed;
  for (auto word : unicode::split_white_space(listing)) {
    for (const SourceFix& fix : table()) {
      for (const auto& names : fix.needs) {
        if (std::ranges::find(names, word) != names.end() && std::ranges::find(listed, word) == listed.end()) {
          listed.emplace_back(word);
        }
      }
    }
  }
  return FilterSupport{std::move(listed)};
}

std::span<const SourceFix> source_fixes() { return table(); }

FixPlan plan_source_fixes(const MediaInfo& info) {
  FixPlan plan;
  for (const SourceFix& fix : table()) fix.detect(info, plan);
  return plan;
}

bool needs_filter_listing(const FixPlan& plan) {
  return std::ranges::any_of(table(), [&](const SourceFix& fix) { return !fix.needs.empty() && fix.wanted(plan); });
}

std::optional<std::string_view> offered_filter(const SourceFix& fix, const FilterSupport& filters) {
  if (fix.needs.empty()) return "";
  for (const auto& names : fix.needs) {
    if (std::ranges::all_of(names, [&](std::string_view name) { return filters.has(name); })) return names.front();
  }
  return std::nullopt;
}

FixFilters fix_filters(FixChain chain, const FixPlan& plan, std::uint32_t width, std::uint32_t height,
                       const FilterSupport& filters) {
  FixFilters out;
  for (const SourceFix& fix : table()) {
    if (!applies(fix, chain) || !fix.wanted(plan)) continue;
    auto filter = offered_filter(fix, filters);
    if (!filter) continue;
    const std::string text = fix.filters(plan, width, height, *filter);
    switch (fix.stage) {
      case FixStage::first:
        append(out.first, text);
        break;
      case FixStage::scale:
        append(out.scale, text, ':');
        break;
      case FixStage::last:
        append(out.last, text);
        break;
      case FixStage::sound:
        append(out.sound, text);
        break;
    }
    out.bt709 = out.bt709 || fix.bt709;
  }
  return out;
}

std::vector<std::string_view> missing_fix_warnings(const FixPlan& plan, const FilterSupport& filters) {
  std::vector<std::string_view> warnings;
  for (const SourceFix& fix : table()) {
    if (fix.wanted(plan) && !offered_filter(fix, filters)) warnings.push_back(fix.warning);
  }
  return warnings;
}

}  // namespace kb
