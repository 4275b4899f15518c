// The source fixes: how a source's picture and sound are mended before use, one row per fix.
// The renderer, the preview proxy and the reframe sampling build their chains from this table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/probe.hpp"

namespace kb {

// What the render plan keeps of a source for its fixes (not part of any JSON form).
struct FixPlan {
  bool square_pixels = true;  // false: squared to the display size first
  bool interlaced = false;    // deinterlaced first
  std::string hdr_transfer;   // "smpte2084" or "arib-std-b67"; empty for SDR
  std::string matrix;         // an SDR picture's colour matrix other than BT.709 ("bt601", ...); empty for BT.709
  // Where the picture's subsampled chroma sits, in the resize's 256ths of a luma pixel across and
  // down; -1 when its layout is not known (the resize's own assumption stands).
  int chroma_x = -1;
  int chroma_y = -1;
  std::uint32_t channels = 0;  // the sound's; above 2 it is made stereo before anything else
};

// Which of the optional filters the fixes use the found FFmpeg has. A source needing one that
// is missing goes without that fix.
struct FilterSupport {
  // The names among them an `ffmpeg -filters` listing showed; none when no listing was read,
  // which assumes every one.
  std::optional<std::vector<std::string>> listed;
  bool has(std::string_view filter) const;
};

// What an `ffmpeg -filters` listing offers of the filters the fixes use.
FilterSupport filter_support_from_listing(std::string_view listing);

// Lists the filters when a source needs them; an empty one assumes every filter.
using FilterLookup = std::function<FilterSupport()>;

// The chains that apply the fixes: a rendered clip, the 540-line preview proxy and the frames
// sampled for face detection.
enum class FixChain { render, preview, sampling };

// Where a fix's filters go in a chain.
enum class FixStage {
  first,  // on the source's picture, before anything else
  scale,  // options of the resize itself, which converts in the same pass
  last,   // on the resized picture, ending it as 8-bit 4:2:0 in place of the chain's plain format
  sound,  // on the sound, before anything else
};

struct SourceFix {
  std::string_view id;
  // The probe's finding: keeps in `plan` what the fix needs to know of a source of these facts.
  void (*detect)(const MediaInfo& info, FixPlan& plan);
  // True when the plan asks for the fix.
  bool (*wanted)(const FixPlan& plan);
  FixStage stage;
  std::vector<FixChain> chains;  // the chains that apply it
  // The optional filters it needs: alternatives in order of preference, each needing all of its
  // names; none when FFmpeg's built-in filters do.
  std::vector<std::vector<std::string_view>> needs;
  // Its filters for a source of that display size; `filter` is the first name of the
  // alternative found ("" for a fix of built-in filters).
  std::string (*filters)(const FixPlan& plan, std::uint32_t width, std::uint32_t height, std::string_view filter);
  bool bt709 = false;        // the picture comes out in BT.709 (a rendered clip is tagged so)
  std::string_view warning;  // logged by the renderer when this FFmpeg lacks what it needs
};

// The rows in chain order (within a stage, a chain applies them as they stand here). How they
// meet, which row reads another's finding and which stands aside for which, is written above
// the table in source_fixes.cpp.
std::span<const SourceFix> source_fixes();

// Every row's finding over the probe of a source.
FixPlan plan_source_fixes(const MediaInfo& info);

// True when the plan asks for a fix that needs optional filters: only then is a listing read.
bool needs_filter_listing(const FixPlan& plan);

// The first name of the alternative this FFmpeg offers for the fix ("" for a fix of built-in
// filters); none when it offers none.
std::optional<std::string_view> offered_filter(const SourceFix& fix, const FilterSupport& filters);

// One chain's fix filters, each stage's joined by commas (empty for none).
struct FixFilters {
  std::string first;
  std::string scale;  // joined by colons
  std::string last;
  std::string sound;
  bool bt709 = false;  // a fix of the picture converted it to BT.709
};

// The filters of the fixes the plan asks for that `chain` applies and this FFmpeg can apply, for
// a source of display size `width` × `height`.
FixFilters fix_filters(FixChain chain, const FixPlan& plan, std::uint32_t width, std::uint32_t height,
                       const FilterSupport& filters);

// The warnings of the fixes the plan asks for that this FFmpeg cannot apply.
std::vector<std::string_view> missing_fix_warnings(const FixPlan& plan, const FilterSupport& filters);

}  // namespace kb
