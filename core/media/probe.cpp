#include "core/media/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "core/media/tools.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// A JSON object of any values (ffprobe's `tags`); null or any other kind is a type error.
struct AnyObject {
  json::Json value = json::Json::object();
};

struct ProbeFormat {
  std::optional<std::string> duration;
  std::optional<std::string> start_time;
};

struct ProbeStream {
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
      std::make_tuple(field("duration", &ProbeFormat::duration), field("start_time", &ProbeFormat::start_time));
};

template <>
struct kb::json::Record<kb::ProbeStream> {
  static constexpr std::string_view name = "ProbeStream";
  static constexpr auto fields = std::make_tuple(
      field("codec_type", &ProbeStream::codec_type), field("codec_name", &ProbeStream::codec_name),
      field("width", &ProbeStream::width), field("height", &ProbeStream::height),
      field("avg_frame_rate", &ProbeStream::avg_frame_rate), field("r_frame_rate", &ProbeStream::r_frame_rate),
      field("duration", &ProbeStream::duration), field("start_time", &ProbeStream::start_time),
      field("sample_aspect_ratio", &ProbeStream::sample_aspect_ratio), field("field_order", &ProbeStream::field_order),
      field("color_transfer", &ProbeStream::color_transfer), field("color_primaries", &ProbeStream::color_primaries),
      field("color_space", &ProbeStream::color_space), field("pix_fmt", &ProbeStream::pix_fmt),
      field("chroma_location", &ProbeStream::chroma_location), field("channels", &ProbeStream::channels),
      field("side_data_list", &ProbeStream::side_data_list), field("tags", &ProbeStream::tags));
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

}  // namespace

CoreResult<MediaInfo> media_info_from_report(std::string_view report) {
  auto parsed = json::read_text<ProbeOutput>(report);
  if (!parsed) return std::unexpected(CoreError::json(parsed.error()));
  const ProbeOutput& out = *parsed;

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
  const auto start_of = [](const std::optional<std::string>& text) {
    auto t = text ? parse_decimal(*text) : std::nullopt;
    return t && std::isfinite(*t) ? *t : 0.0;
  };
  info.video_start = std::max(start_of(video->start_time) - (out.format ? start_of(out.format->start_time) : 0.0), 0.0);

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
  return info;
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
  return media_info_from_report(ran->out);
}

json::Json write_media_info(const MediaInfo& info) { return json::write(info); }

}  // namespace kb
