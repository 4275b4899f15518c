/*
 * Turns a caption track into the text of an ASS script. subtitle_text drives the work: it writes
 * the header, has style_line turn the style's fractions of the frame into pixels, has line_events
 * expand the caption lines into timed events, then writes those in track order. Words go through
 * ass_word_text before the events are built, so braces and backslashes in a dialogue text come
 * only from the tags line_events adds.
 */
#include "core/captions/subtitles.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/util/unicode.hpp"

namespace kb {

namespace {

// R(x), never below 0; NaN counts as 0 (converting NaN to an integer is undefined).
std::int64_t rounded_non_negative(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r <= 0) return 0;
  if (r >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  return static_cast<std::int64_t>(r);
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up fail the test; as a signed char they
// would be negative and count as control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Font names reach the style line: a comma would shift every field after it.
std::string style_font_name(std::string_view font) {
  std::string out(font);
  for (auto& c : out) {
    if (c == ',' || is_control(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

std::string_view alignment(CaptionPosition p) {
  switch (p) {
    case CaptionPosition::top:
      return "8";
    case CaptionPosition::middle:
      return "5";
    case CaptionPosition::bottom:
      break;
  }
  return "2";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper_hex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// Sizes are fractions of the frame height, except the side margins, 8% of the width: size 0.05 on
// a height of 1920 gives 96.
std::string style_line(const CaptionStyle& s, std::uint32_t w, std::uint32_t h) {
  const double H = h, W = w;
  const std::string primary = ass_colour(s.color, 0);
  const std::string secondary = s.highlight ? ass_colour(*s.highlight, 0) : primary;
  // With BorderStyle 3 the box is drawn in the outline colour, so box_color takes that field. ASS
  // alpha counts transparency: 0 is opaque, 0x40 about a quarter see-through.
  const std::string outline_colour = s.boxed ? ass_colour(s.box_color, 0x40) : ass_colour(s.outline_color, 0);
  const double outline = s.boxed ? 0.008 : s.outline;
  const std::int64_t margin_lr = rounded_non_negative(0.08 * W);
  const std::int64_t margin_v = s.position == CaptionPosition::middle ? 0 : rounded_non_negative(s.margin * H);
  // The 23 values must keep the order of the Format line in subtitle_text; -1 means true for Bold.
  return fmt::format("Style: Default,{},{},{},{},{},{},{},0,0,0,100,100,0,0,{},{},{},{},{},{},{},1",
                     style_font_name(s.font), rounded_non_negative(s.size * H), primary, secondary, outline_colour,
                     ass_colour("#000000", 0x80), s.bold ? "-1" : "0", s.boxed ? "3" : "1",
                     rounded_non_negative(outline * H), rounded_non_negative(s.shadow * H), alignment(s.position),
                     margin_lr, margin_lr, margin_v);
}

struct Event {
  double start;
  double end;
  std::string text;
};

void line_events(const CaptionTrack& track, const CaptionLine& line, std::vector<Event>& out) {
  const auto& style = track.style;
  std::vector<std::string> words;
  words.reserve(line.words.size());
  for (const auto& w : line.words) words.push_back(ass_word_text(w.text, style.uppercase));
  if (!style.highlight) {
    out.push_back({line.start, line.end, join_with_spaces(words)});
    return;
  }
  const std::string hl = ass_colour(*style.highlight, 0);
  const std::string base = ass_colour(style.color, 0);
  const std::string pop = style.pop > 100 ? fmt::format("\\fscx{}\\fscy{}", style.pop, style.pop) : "";
  for (std::size_t i = 0; i < line.words.size(); ++i) {
    // An event runs to the next word's start, not to its own word's end, so the caption stays up
    // through pauses: word starts 1.0, 1.4 and 2.0 in a line from 1.0 to 2.5 give 1.0-1.4, 1.4-2.0
    // and 2.0-2.5.
    double start = i == 0 ? line.start : line.words[i].start;
    double end = i + 1 < line.words.size() ? line.words[i + 1].start : line.end;
    // A next word that starts earlier gives a zero length, and subtitle_text drops that event.
    end = std::max(end, start);
    std::vector<std::string> parts = words;
    // Override tags last until changed, so colour and scale are set back after the word; 100
    // matches ScaleX and ScaleY in the style line.
    parts[i] = "{\\1c" + hl + pop + "}" + words[i] + "{\\1c" + base + "\\fscx100\\fscy100}";
    out.push_back({start, end, join_with_spaces(parts)});
  }
}

}  // namespace

std::string ass_colour(std::string_view colour, std::uint8_t alpha) {
  while (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  std::string out = fmt::format("&H{:02X}", alpha);
  bool valid = colour.size() == 6;
  for (char c : colour) valid = valid && is_hex(c);
  if (!valid) return out + "FFFFFF";
  // ASS wants blue, green, red: "#1a2B3c" with alpha 0 becomes "&H003C2B1A".
  for (std::size_t pair : {4, 2, 0}) {
    out += upper_hex(colour[pair]);
    out += upper_hex(colour[pair + 1]);
  }
  return out;
}

std::string ass_time(double seconds) {
  std::uint64_t cs = 0;
  if (!std::isnan(seconds)) {
    // Rounding to whole centiseconds before the split lets carries through: 59.996 becomes 6000,
    // written 0:01:00.00.
    double x = std::round(std::max(seconds, 0.0) * 100.0);
    if (x >= 18446744073709551615.0) cs = std::numeric_limits<std::uint64_t>::max();
    else cs = static_cast<std::uint64_t>(x);
  }
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
}

std::string join_with_spaces(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out;
}

std::string ass_word_text(std::string_view text, bool uppercase) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += '/';
        break;
      case '{':
        out += '(';
        break;
      case '}':
        out += ')';
        break;
      default:
        out += is_control(static_cast<unsigned char>(c)) ? ' ' : c;
    }
  }
  return uppercase ? unicode::to_upper(out) : out;
}

std::string subtitle_text(const CaptionTrack& track, std::uint32_t width, std::uint32_t height) {
  std::string out;
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  // The script's resolution equals the output frame, so the pixel sizes from style_line apply
  // unscaled.
  out += fmt::format("PlayResX: {}\n", width);
  out += fmt::format("PlayResY: {}\n", height);
  out += "WrapStyle: 0\n";
  out += "ScaledBorderAndShadow: yes\n";
  out += "YCbCr Matrix: TV.709\n";
  out += "\n";
  out += "[V4+ Styles]\n";
  out +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n";
  out += style_line(track.style, width, height);
  out += "\n\n";
  out += "[Events]\n";
  // Text is the last field, so commas in caption words stay part of it.
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  std::vector<Event> events;
  for (const auto& line : track.lines) line_events(track, line, events);
  for (const auto& e : events) {
    // NaN lengths fail this test too, so such an event is dropped.
    if (!(e.end - e.start >= 0.01)) continue;
    out += "Dialogue: 0," + ass_time(e.start) + "," + ass_time(e.end) + ",Default,,0,0,0,," + e.text + "\n";
  }
  return out;
}

}  // namespace kb
