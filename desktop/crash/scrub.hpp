// Scrubbing of crash-report texts: keys, tokens, secrets, e-mail addresses, link paths, local
// paths, long hexadecimal runs and encoded blobs become fixed markers before a report is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kb::crash {

// Longest text handed to the patterns; longer input is cut back to white space first.
inline constexpr std::size_t kScrubInputLimit = 1 << 20;
// Stands in for a text the patterns could not finish with (a match limit was hit).
inline constexpr std::string_view kUnscrubbedMarker = "<unscrubbed text removed>";

// The scrubbed copy of valid UTF-8 text, or none when a pattern failed to run.
std::optional<std::string> try_scrub(std::string_view text);

// The scrubbed copy; the marker above when scrubbing failed. Invalid UTF-8 is replaced first;
// input past the limit is dropped together with the word the limit falls in.
std::string scrub_report_text(std::string_view text);

}  // namespace kb::crash
