// The table of source fixes at its seam: what the probe finds turns on a row, and the row's
// filters reach every chain that applies it (the renderer, the preview proxy, the reframe
// sampling) and no other; a listing without its filters turns it off with its warning.
#include "core/media/source_fixes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/faces/reframe.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/render/render.hpp"
#include "support/faces_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::FixChain;
using kb::MediaInfo;
using kb::SourceFix;

// A progressive, square-pixel BT.709 640x360 source with stereo sound.
MediaInfo plain_source() {
  // The starting point of the tests, which must need no row at all. The colour space is set
  // because small untagged pictures, such as 720x480, are taken for BT.601, and pix_fmt stays
  // empty because a known 4:2:0 layout would turn on the chroma siting.
  MediaInfo info;
  info.duration = 10;
  info.width = 640;
  info.height = 360;
  info.color_space = "bt709";
  info.has_audio = true;
  info.audio_channels = 2;
  return info;
}

// For each row, what makes a source need it.
struct Finding {
  std::string id;
  // Changes only the field its row is found by. The six fields differ, so findings can be combined
  // in any order without undoing one another.
  std::function<void(MediaInfo&)> give;
};

const std::vector<Finding>& findings() {
  // Must follow the order of the table, since a test compares both lists of ids. The list is
  // static, so string views of its ids stay valid in the tests that collect them.
  static const std::vector<Finding> all{
      {"deinterlace", [](MediaInfo& i) { i.interlaced = true; }},
      {"square_pixels", [](MediaInfo& i) { i.square_pixels = false; }},
      {"chroma_siting", [](MediaInfo& i) { i.pix_fmt = "yuv420p"; }},
      {"bt709", [](MediaInfo& i) { i.color_space = "smpte170m"; }},
      {"tone_map", [](MediaInfo& i) { i.color_transfer = "arib-std-b67"; }},
      {"downmix", [](MediaInfo& i) { i.audio_channels = 6; }},
  };
  return all;
}

// The rows that stand aside for another when a source would need both, as written above the
// table: the first gives way to the second.
struct StandsAside {
  std::string_view row, for_row;
};
// Tone mapping converts the colours to BT.709 itself, so the matrix conversion has nothing left to
// do after it.
constexpr StandsAside kStandsAside[] = {{"bt709", "tone_map"}};

// True in either order, so callers need not know which of the two gives way.
bool one_stands_aside(std::string_view a, std::string_view b) {
  return std::ranges::any_of(kStandsAside, [&](const StandsAside& s) {
    return (s.row == a && s.for_row == b) || (s.row == b && s.for_row == a);
  });
}

const Finding& finding_of(std::string_view id) {
  // Returned for an unknown id, so that the caller still gets a valid reference after the failure
  // is recorded.
  static const Finding none{"", [](MediaInfo&) {}};
  auto found = std::ranges::find(findings(), id, &Finding::id);
  EXPECT_NE(found, findings().end()) << id;
  return found == findings().end() ? none : *found;
}

// A source needing the row `id` and every other row that applies beside it, as written.
MediaInfo source_needing(std::string_view id, std::vector<std::string_view>& needed) {
  MediaInfo info = plain_source();
  needed = {id};
  finding_of(id).give(info);
  // The asked-for row comes first and wins; the others follow in table order, each left out if it
  // clashes with one already taken. Asking for "tone_map" therefore skips "bt709", while asking
  // for "deinterlace" takes "bt709" first and then skips "tone_map".
  for (const Finding& f : findings()) {
    if (f.id == id || std::ranges::any_of(needed, [&](std::string_view n) { return one_stands_aside(n, f.id); }))
      continue;
    f.give(info);
    needed.push_back(f.id);
  }
  return info;
}

// The id must be in the table. Its caller first checks that the findings and the table have the
// same ids.
const SourceFix& row(std::string_view id) {
  auto rows = kb::source_fixes();
  auto found = std::ranges::find(rows, id, &SourceFix::id);
  EXPECT_NE(found, rows.end()) << id;
  return *found;
}

// The line breaks keep arguments apart, so a filter text can only be found within one of them.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + "\n";
  return out;
}

// The three chains of one source, each as the text its consumer hands FFmpeg.
struct Chains {
  std::string render, preview, sampling;
  const std::string& of(FixChain chain) const {
    return chain == FixChain::render ? render : chain == FixChain::preview ? preview : sampling;
  }
};

// The renderer and the sampling get the plan made here, while the preview gets the MediaInfo
// itself. An empty FilterSupport means that no listing was read, and every filter is then assumed
// to be there. Tests that compare two results must pass the same dir, because the preview is given
// a path inside it.
Chains chains_of(const MediaInfo& info, const kb::FilterSupport& filters, const fs::path& dir) {
  const kb::FixPlan fixes = kb::plan_source_fixes(info);
  kb::RenderPlan plan;
  plan.source = "/src.mp4";
  plan.source_width = info.width;
  plan.source_height = info.height;
  plan.end = 2;
  plan.output_width = 1080;
  plan.output_height = 1080;
  plan.crop = {360, 360, {{0, 0.5, 0.5}}};
  plan.audio = {true, true, -14.0};
  plan.fixes = fixes;
  Chains chains;
  // The picture and sound filters are joined into one text, so a row that works on the sound, such
  // as the downmix, can be looked for in the same way as the others.
  chains.render = kb::render_video_filter(plan, std::nullopt, std::nullopt, filters) + "\n" +
                  kb::render_audio_filter(plan, std::nullopt, filters).value_or("");
  chains.preview = joined(kb::preview_proxy_args("/src.mp4", dir / "preview.mp4", kb::Encoder::x264, info, filters));
  // The sampling's FFmpeg records its arguments and sends no frames.
  const fs::path fake = dir / "ffmpeg";
  // The file is written anew at each run, so one folder can serve many calls and holds the
  // arguments of the last.
  kb::test::write_script(fake, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args").string() + "'\n");
  auto sampled = kb::faces::compute_crop_keyframes(fake, kb::test::test_face_detector(), "/src.mp4", 0, 2, info.width,
                                                   info.height, {9, 16}, fixes, filters);
  // Getting no frames is not an error for the sampling, so a failure here means something else
  // went wrong.
  EXPECT_TRUE(sampled) << sampled.error().display();
  chains.sampling = kb::test::read_file(dir / "args");
  return chains;
}

constexpr FixChain kChains[] = {FixChain::render, FixChain::preview, FixChain::sampling};

bool applies(const SourceFix& fix, FixChain chain) { return std::ranges::find(fix.chains, chain) != fix.chains.end(); }

TEST(SourceFixes, EveryRowFoundByTheProbeReachesTheChainsThatApplyIt) {
  std::vector<std::string_view> ids, tested;
  for (const SourceFix& fix : kb::source_fixes()) ids.push_back(fix.id);
  for (const Finding& f : findings()) tested.push_back(f.id);
  // Compares order as well as names. A row added to the table fails here until findings() says
  // what makes a source need it.
  ASSERT_EQ(ids, tested) << "every row needs its finding here";

  kb::test::TempDir dir;
  const Chains plain = chains_of(plain_source(), {}, dir.path());
  EXPECT_FALSE(kb::needs_filter_listing(kb::plan_source_fixes(plain_source())));
  for (FixChain chain : kChains) {
    const auto none = kb::fix_filters(chain, kb::plan_source_fixes(plain_source()), 640, 360, {});
    // The three texts are joined, so the result is empty only if each of them is.
    EXPECT_EQ(none.first + none.last + none.sound, "");
  }
  for (const Finding& finding : findings()) {
    SCOPED_TRACE(finding.id);
    MediaInfo info = plain_source();
    finding.give(info);
    const kb::FixPlan fixes = kb::plan_source_fixes(info);
    // One finding must turn on its own row and no other.
    for (const SourceFix& fix : kb::source_fixes()) EXPECT_EQ(fix.wanted(fixes), fix.id == finding.id) << fix.id;
    const SourceFix& fix = row(finding.id);
    // FFmpeg needs to be asked for its filters only when the row uses optional ones.
    EXPECT_EQ(kb::needs_filter_listing(fixes), !fix.needs.empty());
    const std::string text = fix.filters(fixes, info.width, info.height, kb::offered_filter(fix, {}).value());
    // An empty text is found in every string, which would make the searches below meaningless.
    ASSERT_FALSE(text.empty());
    const Chains chains = chains_of(info, {}, dir.path());
    for (FixChain chain : kChains) {
      SCOPED_TRACE(static_cast<int>(chain));
      EXPECT_EQ(chains.of(chain).find(text) != std::string::npos, applies(fix, chain)) << chains.of(chain);
      EXPECT_EQ(plain.of(chain).find(text), std::string::npos);
      if (!applies(fix, chain)) {
        // A chain that does not apply the row must stay the same to the letter, not merely lack
        // its filters.
        EXPECT_EQ(chains.of(chain), plain.of(chain));
      }
    }
  }
}

TEST(SourceFixes, AListingWithoutARowsFiltersTurnsItOffWithItsWarning) {
  // A listing of every optional filter.
  std::vector<std::string_view> every;
  for (const SourceFix& fix : kb::source_fixes())
    for (const auto& names : fix.needs) every.insert(every.end(), names.begin(), names.end());
  // Writes lines in the form of FFmpeg's own filter listing, so the names pass through the real
  // parser.
  const auto listing = [](const std::vector<std::string_view>& names) {
    std::string text;
    for (auto n : names) text += " ..C " + std::string(n) + "  V->V  A filter\n";
    return kb::filter_support_from_listing(text);
  };

  kb::test::TempDir dir;
  for (const SourceFix& fix : kb::source_fixes()) {
    // A row without optional filters cannot be turned off by a listing.
    if (fix.needs.empty()) continue;
    SCOPED_TRACE(fix.id);
    // A source that needs this fix and every one that applies beside it.
    std::vector<std::string_view> needed;
    const MediaInfo info = source_needing(fix.id, needed);
    const kb::FixPlan fixes = kb::plan_source_fixes(info);
    for (const SourceFix& other : kb::source_fixes())
      EXPECT_EQ(other.wanted(fixes), std::ranges::find(needed, other.id) != needed.end()) << other.id;
    EXPECT_TRUE(kb::missing_fix_warnings(fixes, listing(every)).empty());
    EXPECT_TRUE(kb::missing_fix_warnings(fixes, {}).empty()) << "no listing assumes every filter";
    // Each alternative loses one of its filters.
    std::vector<std::string_view> names = every;
    // needs holds alternatives, each a set of filters that must all be there. Taking the last name
    // from each leaves none complete, even where its other filters are still listed. The warning
    // expected below is this row's alone, so no other needed row may depend on the names removed.
    for (const auto& alternative : fix.needs) std::erase(names, alternative.back());
    const kb::FilterSupport lacking = listing(names);
    EXPECT_EQ(kb::offered_filter(fix, lacking), std::nullopt);
    EXPECT_EQ(kb::missing_fix_warnings(fixes, lacking), std::vector<std::string_view>{fix.warning});
    ASSERT_FALSE(fix.warning.empty());
    // No filter is offered any more, so the text to look for is made with the first name of the
    // first alternative.
    const std::string text = fix.filters(fixes, info.width, info.height, fix.needs.front().front());
    const Chains chains = chains_of(info, lacking, dir.path());
    for (FixChain chain : kChains) EXPECT_EQ(chains.of(chain).find(text), std::string::npos);
    // The other rows still apply.
    for (const SourceFix& other : kb::source_fixes()) {
      // Rows this source does not need would not be in the chain anyway.
      if (other.id == fix.id || std::ranges::find(needed, other.id) == needed.end()) continue;
      const std::string other_text =
          other.filters(fixes, info.width, info.height, kb::offered_filter(other, lacking).value());
      // Only the rendered clip is searched, so this relies on each of these rows applying there.
      EXPECT_NE(chains.render.find(other_text), std::string::npos) << other.id;
    }
  }
}

// Every two rows a source needs together: both apply, each with its filters in the chains that
// apply it, unless one stands aside for the other as written.
TEST(SourceFixes, EveryTwoRowsApplyTogetherUnlessOneStandsAsideAsWritten) {
  kb::test::TempDir dir;
  const auto rows = kb::source_fixes();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Starting at i + 1 takes each pair once: six rows make 15 pairs.
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const SourceFix &a = rows[i], &b = rows[j];
      SCOPED_TRACE(std::string(a.id) + " with " + std::string(b.id));
      MediaInfo info = plain_source();
      finding_of(a.id).give(info);
      finding_of(b.id).give(info);
      const kb::FixPlan fixes = kb::plan_source_fixes(info);
      std::vector<std::string_view> applied;
      for (const SourceFix& fix : rows)
        if (fix.wanted(fixes)) applied.push_back(fix.id);
      // i is below j, so the pair is in table order, the same order in which applied was filled;
      // the comparison depends on it.
      std::vector<std::string_view> expected{a.id, b.id};
      for (const StandsAside& s : kStandsAside)
        if ((s.row == a.id && s.for_row == b.id) || (s.row == b.id && s.for_row == a.id)) std::erase(expected, s.row);
      ASSERT_EQ(applied, expected);
      const Chains chains = chains_of(info, {}, dir.path());
      for (const SourceFix* fix : {&a, &b}) {
        // The text is made even for a row that stood aside, because its absence from every chain
        // is checked too.
        const std::string text = fix->filters(fixes, info.width, info.height, kb::offered_filter(*fix, {}).value());
        const bool on = std::ranges::find(applied, fix->id) != applied.end();
        for (FixChain chain : kChains) {
          EXPECT_EQ(chains.of(chain).find(text) != std::string::npos, on && applies(*fix, chain))
              << fix->id << " in chain " << static_cast<int>(chain) << ": " << chains.of(chain);
        }
      }
    }
  }
}

// The rows that read another's finding, as written above the table: the filters of the pair in
// the rendered clip's stages.
TEST(SourceFixes, RowsThatReadAnothersFindingMeetAsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string_view> rows;
    std::string first, scale, last;
  };
  // The conversion works in 4:4:4, where each pixel has its own chroma. The scale at the end
  // brings it back to 4:2:0 and puts the chroma at 0 and 128: level with the left sample and
  // halfway between two lines.
  const std::string bt709 =
      "format=yuv444p,colorspace=all=bt709:iall=bt601-6-525:ispace=bt470bg:irange=tv:range=tv:fast=1:"
      "format=yuv444p,scale=out_h_chr_pos=0:out_v_chr_pos=128,format=yuv420p";
  // The filters of first run before the resize, scale holds options added to the resize, and last
  // runs after it. When both squaring and siting apply, the squaring reads and writes the chroma
  // at 0 and 128, so the resize after it can use the same input position. With the BT.709
  // conversion the resize writes 0 and 0 instead, because its output is 4:4:4.
  const Case cases[] = {
      {"deinterlaced before the pixels are squared",
       {"deinterlace", "square_pixels"},
       "bwdif=mode=send_frame,scale=640:360,setsar=1",
       "",
       ""},
      {"the squaring keeps the chroma where the source sits it",
       {"square_pixels", "chroma_siting"},
       "scale=640:360:in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=128,setsar=1",
       "in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=128",
       ""},
      {"the siting alone ends in 4:2:0",
       {"chroma_siting"},
       "",
       "in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=128",
       ""},
      {"converted to BT.709, the resize ends in 4:4:4",
       {"chroma_siting", "bt709"},
       "",
       "in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=0",
       bt709},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo info = plain_source();
    for (std::string_view id : c.rows) finding_of(id).give(info);
    // No listing is given, so the deinterlacer is the preferred bwdif.
    const auto filters = kb::fix_filters(FixChain::render, kb::plan_source_fixes(info), 640, 360, {});
    EXPECT_EQ(filters.first, c.first);
    EXPECT_EQ(filters.scale, c.scale);
    EXPECT_EQ(filters.last, c.last);
  }
}

TEST(SourceFixes, ThePictureIsConvertedFromTheMatrixItsTagOrItsSizeNames) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::string color_space, transfer;
    std::string matrix;  // converted from; empty for none
  };
  // A known tag decides whatever the size: 1280x720 tagged bt470bg is still converted. Without
  // one, or with "unknown", the size decides, and the picture may stand on its side: 1024x576 and
  // 480x720 count as BT.601, while 960x600 does not, having more than PAL's 576 lines. Without a
  // size nothing is assumed. An HDR transfer leaves the matrix empty even for bt2020nc, so the
  // picture is not converted twice.
  const Case cases[] = {
      {"tagged BT.709", 720, 480, "bt709", "", ""},
      {"tagged NTSC", 720, 480, "smpte170m", "", "bt601"},
      {"the JPEG matrix at HD size", 1280, 720, "bt470bg", "", "bt601"},
      {"FCC", 720, 480, "fcc", "", "fcc"},
      {"untagged NTSC", 720, 480, "", "", "bt601"},
      {"untagged anamorphic PAL on display", 1024, 576, "unknown", "", "bt601"},
      {"untagged SD on its side", 480, 720, "", "", "bt601"},
      {"untagged 720p", 1280, 720, "", "", ""},
      {"untagged 1080 portrait", 1080, 1920, "", "", ""},
      {"untagged, more lines than PAL", 960, 600, "", "", ""},
      {"no size known", 0, 0, "", "", ""},
      {"HDR: the tone mapping converts it", 720, 480, "bt2020nc", "arib-std-b67", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo info = plain_source();
    info.width = c.width;
    info.height = c.height;
    info.color_space = c.color_space;
    info.color_transfer = c.transfer;
    EXPECT_EQ(kb::plan_source_fixes(info).matrix, c.matrix);
  }
}

TEST(SourceFixes, TheChromaIsReadWhereTheSourceSitsIt) {
  struct Case {
    const char* name;
    std::string pix_fmt, location, codec;
    bool turned;
    int x, y;  // -1: left to the resize
  };
  // Positions count in 256ths of the step from one sample to the next: 0 is on a sample, 128
  // halfway and 256 on the following one. So "left" gives 0 across and 128 down, and "bottom"
  // gives 128 across and 256 down. In 4:2:2 each line has its own chroma, so "left" gives 0 down.
  // Both an empty location and "unspecified" count as not reported, and the pixel layout then
  // matters: yuvj420p gives 128 across where yuv420p10le gives 0.
  const Case cases[] = {
      {"H.264 4:2:0, reported left", "yuv420p", "left", "h264", false, 0, 128},
      {"HEVC 10-bit, unreported: beside the left sample", "yuv420p10le", "unspecified", "hevc", false, 0, 128},
      {"JPEG's full-range layout, unreported: between the samples", "yuvj420p", "", "mjpeg", false, 128, 128},
      {"reported top left", "yuv420p", "topleft", "h264", false, 0, 0},
      {"reported bottom", "yuv420p", "bottom", "h264", false, 128, 256},
      {"4:2:2: every line has its chroma", "yuv422p10le", "left", "prores", false, 0, 0},
      {"4:4:4: nothing to site", "yuv444p", "left", "h264", false, -1, -1},
      {"layout not reported", "", "left", "h264", false, -1, -1},
      {"shown on its side: turned before the resize", "yuv420p", "left", "h264", true, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo info = plain_source();
    info.pix_fmt = c.pix_fmt;
    info.chroma_location = c.location;
    info.video_codec = c.codec;
    // Set by hand, as no report is read here. The turn happens before the resize, so a position
    // given for the stored picture would no longer fit.
    info.quarter_turned = c.turned;
    const kb::FixPlan plan = kb::plan_source_fixes(info);
    EXPECT_EQ(plan.chroma_x, c.x);
    EXPECT_EQ(plan.chroma_y, c.y);
  }
}

}  // namespace
