#include "core/media/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/util/log.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// A JSON object of any values (ffprobe's `tags`); null or any other kind is a type error.
struct AnyObject {
  json::Json value = json::Json::object();
};

struct ProbeFormat {
  std::optional<std::string> format_name;
  std::optional<std::string> duration;
  std::optional<std::string> start_time;
};

struct ProbeStream {
  std::optional<std::uint32_t> index;
  std::optional<std::string> codec_type;
  std::optional<std::string> codec_name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> avg_frame_rate;
  std::optional<std::string> r_frame_rate;
  std::optional<std::string> duration;
  std::optional<std::string> start_time;
  std::optional<std::string> sample_aspect_ratio;
  std::optional<std::string> field_order;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_space;
  std::optional<std::string> pix_fmt;
  std::optional<std::string> chroma_location;
  std::optional<std::uint32_t> channels;
  std::vector<json::Json> side_data_list;
  AnyObject tags;
};

struct ProbeOutput {
  std::vector<ProbeStream> streams;
  std::optional<ProbeFormat> format;
};

}  // namespace

}  // namespace kb

template <>
struct kb::json::Codec<kb::AnyObject> {
  static Result<kb::AnyObject> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    return kb::AnyObject{v};
  }
  static Json write(const kb::AnyObject& o) { return o.value; }
};

template <>
struct kb::json::Record<kb::ProbeFormat> {
  static constexpr std::string_view name = "ProbeFormat";
  static constexpr auto fields =
      std::make_tuple(field("format_name", &ProbeFormat::format_name), field("duration", &ProbeFormat::duration),
                      field("start_time", &ProbeFormat::start_time));
};

template <>
struct kb::json::Record<kb::ProbeStream> {
  static constexpr std::string_view name = "ProbeStream";
  static constexpr auto fields = std::make_tuple(
      field("index", &ProbeStream::index), field("codec_type", &ProbeStream::codec_type),
      field("codec_name", &ProbeStream::codec_name), field("width", &ProbeStream::width),
      field("height", &ProbeStream::height), field("avg_frame_rate", &ProbeStream::avg_frame_rate),
      field("r_frame_rate", &ProbeStream::r_frame_rate), field("duration", &ProbeStream::duration),
      field("start_time", &ProbeStream::start_time), field("sample_aspect_ratio", &ProbeStream::sample_aspect_ratio),
      field("field_order", &ProbeStream::field_order), field("color_transfer", &ProbeStream::color_transfer),
      field("color_primaries", &ProbeStream::color_primaries), field("color_space", &ProbeStream::color_space),
      field("pix_fmt", &ProbeStream::pix_fmt), field("chroma_location", &ProbeStream::chroma_location),
      field("channels", &ProbeStream::channels), field("side_data_list", &ProbeStream::side_data_list),
      field("tags", &ProbeStream::tags));
};

template <>
struct kb::json::Record<kb::ProbeOutput> {
  static constexpr std::string_view name = "ProbeOutput";
  static constexpr auto fields =
      std::make_tuple(field("streams", &ProbeOutput::streams), field("format", &ProbeOutput::format));
};

namespace kb {

namespace {

// The whole text as a decimal floating-point number (an optional leading "+" allowed).
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || text[0] == ' ') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Parse with the sign so the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_rate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto num = parse_decimal(std::string_view(*text).substr(0, slash));
  auto den = parse_decimal(std::string_view(*text).substr(slash + 1));
  if (!num || !den || !(*den > 0)) return std::nullopt;
  double rate = *num / *den;
  if (!(rate > 0)) return std::nullopt;
  return rate;
}

std::int64_t rotation_of(const ProbeStream& stream) {
  for (const auto& item : stream.side_data_list) {
    auto found = json::find_field(item, "rotation");
    if (!found || !*found) continue;
    const json::Json& rotation = **found;
    if (rotation.is_number_unsigned()) {
      if (rotation.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return rotation.get<std::int64_t>();
      continue;
    }
    if (rotation.is_number_integer()) return rotation.get<std::int64_t>();
  }
  auto tag = json::find_field(stream.tags.value, "rotate");
  if (tag && *tag && (*tag)->is_string()) return parse_integer((*tag)->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The sample aspect ratio "n:d" as a factor; none for square, unknown ("0:1") or unreadable ones.
std::optional<double> pixel_aspect(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto num = parse_integer(std::string_view(*text).substr(0, colon));
  auto den = parse_integer(std::string_view(*text).substr(colon + 1));
  if (!num || !den || *num <= 0 || *den <= 0 || *num == *den) return std::nullopt;
  return static_cast<double>(*num) / static_cast<double>(*den);
}

// A stored side times the pixel aspect, made even, at least 2.
std::uint32_t display_side(std::uint32_t side, double aspect) {
  double even = 2 * std::round(static_cast<double>(side) * aspect / 2);
  return static_cast<std::uint32_t>(std::clamp(even, 2.0, 65536.0));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Containers whose seeks do not land on key frames (a timestamp search over the bytes): transport
// and program streams and bare elementary streams, as ffprobe names them.
bool without_seek_index(std::string_view format_names) {
  static constexpr std::string_view kNames[] = {"mpegts", "mpegtsraw", "mpeg", "mpegvideo", "h264", "hevc",
                                                "m4v",    "cavsvideo", "vc1",  "dirac",     "avs2"};
  for (auto name : split(format_names, ',')) {
    if (std::ranges::find(kNames, name) != std::end(kNames)) return true;
  }
  return false;
}

// Jumps of the file's timestamps taken as a restart, as FFmpeg's reader takes them: more than this
// either way, or any step back.
constexpr double kJumpSeconds = 10;
constexpr double kStepBack = 0.1;

// One stream's packets laid on one time line.
struct ScannedStream {
  std::string type;
  std::optional<double> next;  // where its next packet is due
  double last = -INFINITY;     // its last decoding time
  double first = INFINITY;     // its earliest and latest shown times
  double end = -INFINITY;
};

// Lays the packets of an ffprobe listing ("codec_type,stream_index,pts_time,dts_time,duration_time,
// flags") on the time line FFmpeg's reader makes of them, which joins pieces whose timestamps
// restart: every later decode of the file reads it so. Keeps the picture's key frames and, when
// the timestamps jump, the lengths the joined pieces have.
void apply_packet_scan(MediaInfo& info, std::string_view listing, std::optional<std::uint32_t> video_index,
                       std::optional<std::uint32_t> audio_index) {
  std::vector<std::pair<std::uint32_t, ScannedStream>> streams;
  const auto stream_of = [&](std::optional<std::uint32_t> index) {
    return std::ranges::find_if(streams, [&](const auto& s) { return index && s.first == *index; });
  };
  std::vector<double> keys;
  double offset = 0;
  bool jumped = false;
  for (auto line : split(listing, '\n')) {
    auto fields = split(line, ',');
    if (fields.size() < 6) continue;
    const auto index = parse_integer(fields[1]);
    const auto pts = parse_decimal(fields[2]);
    const auto dts = parse_decimal(fields[3]);
    if (!index || *index < 0 || (!dts && !pts) || (fields[0] != "video" && fields[0] != "audio")) continue;
    const double length = parse_decimal(fields[4]).value_or(0.0);
    auto found = std::ranges::find(streams, static_cast<std::uint32_t>(*index), [](const auto& s) { return s.first; });
    if (found == streams.end())
      found = streams.insert(streams.end(), {static_cast<std::uint32_t>(*index), {std::string(fields[0])}});
    ScannedStream& s = found->second;
    double decode = (dts ? *dts : *pts) + offset;
    if (s.next) {
      const double delta = decode - *s.next;
      if (delta < -kJumpSeconds || delta > kJumpSeconds || decode + kStepBack < s.last) {
        offset -= delta;
        decode -= delta;
        jumped = true;
      }
    }
    const double shown = pts ? *pts + offset : decode;
    s.next = decode + length;
    s.last = std::max(s.last, decode);
    s.first = std::min(s.first, shown);
    s.end = std::max(s.end, shown + length);
    if (video_index && found->first == *video_index && fields[5].find('K') != std::string_view::npos)
      keys.push_back(shown - info.time_origin);
  }
  std::ranges::sort(keys);
  info.key_frames = std::move(keys);
  if (!jumped) return;
  info.timestamp_jumps = true;
  double end = 0;
  for (const auto& [index, s] : streams) end = std::max(end, s.end - info.time_origin);
  if (end > 0) info.duration = end;
  if (auto video = stream_of(video_index); video != streams.end() && video->second.end > video->second.first)
    info.video_duration = video->second.end - video->second.first;
  if (auto audio = stream_of(audio_index); audio != streams.end() && audio->second.end > audio->second.first)
    info.audio_duration = audio->second.end - audio->second.first;
}

}  // namespace

namespace {

// A start time in seconds; 0 when missing or unreadable.
double start_of_text(const std::optional<std::string>& text) {
  auto t = text ? parse_decimal(*text) : std::nullopt;
  return t && std::isfinite(*t) ? *t : 0.0;
}

CoreResult<MediaInfo> media_info_from_output(const ProbeOutput& out) {
  const ProbeStream* video = nullptr;
  const ProbeStream* audio = nullptr;
  for (const auto& s : out.streams) {
    if (!video && s.codec_type == "video") video = &s;
    if (!audio && s.codec_type == "audio") audio = &s;
  }
  const bool has_audio = audio != nullptr;
  if (!video) return std::unexpected(CoreError::no_video_stream());

  MediaInfo info;
  info.has_audio = has_audio;
  std::optional<std::string> duration_text;
  if (out.format && out.format->duration) duration_text = out.format->duration;
  else if (video->duration) duration_text = video->duration;
  info.duration = duration_text ? parse_decimal(*duration_text).value_or(0.0) : 0.0;
  if (auto d = video->duration ? parse_decimal(*video->duration) : std::nullopt; d && std::isfinite(*d) && *d > 0) {
    info.video_duration = *d;
  }

  // Times on the file's time line count from its start, as a seek does.
  info.video_start =
      std::max(start_of_text(video->start_time) - (out.format ? start_of_text(out.format->start_time) : 0.0), 0.0);

  if (auto rate = parse_rate(video->avg_frame_rate)) info.fps = *rate;
  else if (auto r = parse_rate(video->r_frame_rate)) info.fps = *r;
  else info.fps = 30.0;

  info.width = video->width.value_or(0);
  info.height = video->height.value_or(0);
  auto rotation = rotation_of(*video);
  const bool turned = ((rotation % 180) + 180) % 180 == 90;
  // Non-square pixels stretch the stored width; after a quarter turn that side is the height.
  if (auto aspect = pixel_aspect(video->sample_aspect_ratio); aspect && info.width > 0 && info.height > 0) {
    info.width = display_side(info.width, *aspect);
    info.square_pixels = false;
  }
  if (turned) std::swap(info.width, info.height);
  info.quarter_turned = turned;
  info.video_codec = video->codec_name.value_or("");
  const std::string order = video->field_order.value_or("");
  info.interlaced = order == "tt" || order == "bb" || order == "tb" || order == "bt";
  info.color_transfer = video->color_transfer.value_or("");
  info.color_primaries = video->color_primaries.value_or("");
  info.color_space = video->color_space.value_or("");
  info.pix_fmt = video->pix_fmt.value_or("");
  info.chroma_location = video->chroma_location.value_or("");
  if (audio) {
    info.audio_channels = audio->channels.value_or(0);
    auto d = audio->duration ? parse_decimal(*audio->duration) : std::nullopt;
    if (d && std::isfinite(*d) && *d > 0) info.audio_duration = *d;
  }
  if (out.format) {
    info.time_origin = start_of_text(out.format->start_time);
    info.seek_index = !without_seek_index(out.format->format_name.value_or(""));
  }
  return info;
}

const ProbeStream* first_stream(const ProbeOutput& out, std::string_view type) {
  auto found = std::ranges::find_if(out.streams, [&](const ProbeStream& s) { return s.codec_type == type; });
  return found == out.streams.end() ? nullptr : &*found;
}

// The end of the first audio stream's last packet on the file's time line, from a read of the
// file's last seconds (more of it while none is found there); none when it has no timed packet.
std::optional<double> sound_end(const fs::path& ffprobe, const fs::path& input, const MediaInfo& info) {
  for (double window = 30;; window *= 4) {
    const double from = info.duration - window;
    std::vector<std::string> args{"-hide_banner", "-v", "error", "-select_streams", "a:0"};
    if (from > 0) args.insert(args.end(), {"-read_intervals", fmt::format("{:.3f}%", info.time_origin + from)});
    args.insert(args.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                             tool_path_argument(input).native()});
    auto ran = run_tool("ffprobe", process::Command{ffprobe, std::move(args), std::nullopt, media_tool_env()});
    if (!ran) return std::nullopt;
    std::optional<double> end;
    for (auto line : split(ran->out, '\n')) {
      auto fields = split(line, ',');
      auto pts = fields.empty() ? std::nullopt : parse_decimal(fields[0]);
      if (!pts || !std::isfinite(*pts)) continue;
      const double length = fields.size() > 1 ? parse_decimal(fields[1]).value_or(0.0) : 0.0;
      end = std::max(end.value_or(-INFINITY), *pts + length - info.time_origin);
    }
    if (end || from <= 0) return end;
  }
}

// A file as it stands: its name, size and change time, and the tool that read it.
struct FileStamp {
  std::string ffprobe, path;
  std::uintmax_t size = 0;
  fs::file_time_type changed;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> file_stamp(const fs::path& ffprobe, const fs::path& input) {
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  if (ec) return std::nullopt;
  const auto changed = fs::last_write_time(input, ec);
  if (ec) return std::nullopt;
  return FileStamp{ffprobe.native(), input.native(), size, changed};
}

// The last few packet scans' results.
constexpr std::size_t kKeptScans = 8;
std::mutex scans_lock;
std::deque<std::pair<FileStamp, MediaInfo>> scans;

std::optional<MediaInfo> known_scan(const FileStamp& stamp) {
  std::lock_guard lock(scans_lock);
  auto found = std::ranges::find(scans, stamp, [](const auto& s) { return s.first; });
  if (found == scans.end()) return std::nullopt;
  return found->second;
}

void keep_scan(const FileStamp& stamp, const MediaInfo& info) {
  std::lock_guard lock(scans_lock);
  std::erase_if(scans, [&](const auto& s) { return s.first == stamp; });
  scans.emplace_back(stamp, info);
  if (scans.size() > kKeptScans) scans.pop_front();
}

}  // namespace

CoreResult<MediaInfo> media_info_from_report(std::string_view report) {
  auto parsed = json::read_text<ProbeOutput>(report);
  if (!parsed) return std::unexpected(CoreError::json(parsed.error()));
  return media_info_from_output(*parsed);
}

CoreResult<MediaInfo> probe_video(const fs::path& ffprobe, const fs::path& input) {
  std::error_code ec;
  if (!fs::is_regular_file(input, ec)) return std::unexpected(CoreError::input_not_found(input));
  process::Command command{ffprobe,
                           {"-hide_banner", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                            tool_path_argument(input).native()},
                           std::nullopt,
                           media_tool_env()};
  auto ran = run_tool("ffprobe", command);
  if (!ran) return std::unexpected(ran.error());
  auto parsed = json::read_text<ProbeOutput>(ran->out);
  if (!parsed) return std::unexpected(CoreError::json(parsed.error()));
  auto info = media_info_from_output(*parsed);
  if (!info) return info;
  const ProbeStream* video = first_stream(*parsed, "video");
  const ProbeStream* audio = first_stream(*parsed, "audio");
  if (!info->seek_index) {
    // One read of every packet: where the key frames are, and whether the timestamps restart. It
    // reads the whole file, so it is kept for the file as it stands: a session's exports of one
    // long recording read it once.
    const auto stamp = file_stamp(ffprobe, input);
    if (auto known = stamp ? known_scan(*stamp) : std::nullopt) return *known;
    process::Command scan{ffprobe,
                          {"-hide_banner", "-v", "error", "-show_entries",
                           "packet=codec_type,stream_index,pts_time,dts_time,duration_time,flags", "-of", "csv=p=0",
                           tool_path_argument(input).native()},
                          std::nullopt,
                          media_tool_env()};
    // Without the scan every read starts at the file's start: slower, never wrong.
    auto packets = run_tool("ffprobe", scan);
    if (!packets) {
      log::app()->warn("packet scan failed error={}", packets.error().display());
      return info;
    }
    apply_packet_scan(*info, packets->out, video->index, audio ? audio->index : std::nullopt);
    if (stamp) keep_scan(*stamp, *info);
  } else if (info->has_audio && info->audio_duration == 0 && info->duration > 0) {
    // Matroska and WebM give no stream its own length: the sound's is where its last packet ends.
    const double audio_start = std::max(start_of_text(audio->start_time) - info->time_origin, 0.0);
    if (auto end = sound_end(ffprobe, input, *info); end && *end > audio_start)
      info->audio_duration = *end - audio_start;
  }
  return info;
}

json::Json write_media_info(const MediaInfo& info) { return json::write(info); }

}  // namespace kb
