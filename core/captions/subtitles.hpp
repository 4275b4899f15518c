// The subtitle file burned into a rendered clip: Advanced SubStation Alpha 4+, one style made
// from the caption style, one dialogue event per caption line or, with a highlight colour, one
// per spoken word.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/captions/style.hpp"

namespace kb {

struct CaptionWord {
  double start = 0;  // seconds from the clip start
  double end = 0;
  std::string text;
};

struct CaptionLine {
  double start = 0;  // seconds from the clip start
  double end = 0;
  std::vector<CaptionWord> words;
};

struct CaptionTrack {
  CaptionStyle style;
  std::vector<CaptionLine> lines;
};

// The whole file for an output frame of width x height.
std::string subtitle_text(const CaptionTrack& track, std::uint32_t width, std::uint32_t height);

// "&HAABBGGRR" from "#RRGGBB" (any number of leading "#"); white for anything else.
std::string ass_colour(std::string_view colour, std::uint8_t alpha);

// "H:MM:SS.CC"; negative and NaN times are 0, huge ones saturate.
std::string ass_time(double seconds);

std::string join_with_spaces(std::span<const std::string> texts);

// A caption word made safe for a dialogue line: no override braces, no backslash, no control
// character (a CR or LF would end the line), upper-cased when the style asks.
std::string ass_word_text(std::string_view text, bool uppercase);

}  // namespace kb
