// The speech models the application offers, and their download from the public model hub into
// the models folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"
#include "desktop/foundation/events.hpp"

namespace kb {

struct WhisperModel {
  std::string_view id;
  std::string_view name;
  std::string_view file;
  std::uint32_t size_mb = 0;
  bool english_only = false;
};

inline constexpr std::array<WhisperModel, 5> kWhisperModels{{
    {"base.en", "Base (English, fast)", "ggml-base.en.bin", 148, true},
    {"small.en", "Small (English, better)", "ggml-small.en.bin", 488, true},
    {"base", "Base (multilingual)", "ggml-base.bin", 148, false},
    {"small", "Small (multilingual)", "ggml-small.bin", 488, false},
    {"large-v3-turbo", "Large v3 Turbo (best, multilingual)", "ggml-large-v3-turbo.bin", 1624, false},
}};

// `size_mb` is rounded to whole megabytes: the download may be this much larger before it is
// refused.
inline constexpr std::uint64_t kModelSizeMarginPercent = 10;
// The most bytes a model's download may hold: `size_mb` megabytes and the margin.
std::uint64_t model_download_limit(const WhisperModel& model);

// Exact, case-sensitive lookup. Error: "unknown model {id}".
std::expected<WhisperModel, std::string> whisper_model_by_id(std::string_view id);

// The `list_models` answer: each catalogue row with `installed` (its file is a regular file in
// the data folder `data`'s models folder that passes the speech-model check). Error: the models
// folder's text.
std::expected<json::Json, std::string> list_models(const std::filesystem::path& data);

inline constexpr std::string_view kModelProgressEvent = "model://progress";

struct ModelProgress {
  std::string id;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// Where the models are fetched from: "{origin}/{owner}/whisper.cpp/resolve/main".
struct ModelHub {
  std::string origin;
  std::string owner;
};

inline constexpr const char* kModelHubOriginVariable = "KETTLEBRIM_MODEL_HUB_ORIGIN";
inline constexpr const char* kModelHubOwnerVariable = "KETTLEBRIM_MODEL_HUB_OWNER";

// The built-in hub, or for tests the one named by the environment when its origin is an http(s)
// address on a loopback host.
ModelHub model_hub();
ModelHub model_hub_from(const char* origin_override, const char* owner_override);
std::string model_download_base(const ModelHub& hub);

// Streams the model into a partial file of its own (".{file}.{pid}-{n}.part") in the data folder
// `data`'s models folder, emitting "model://progress" to `events`, checks that the result is a
// sound speech model file, and renames it into place. An installed, sound model answers at
// once; a damaged one is downloaded again. One download of a model runs at a time across
// processes (a lock on "{file}.lock" in the models folder while it runs): another waits for it,
// after an event with no bytes, and answers at once when it installed the model. The body may hold at most
// `model_download_limit` bytes, and a failure leaves no partial file behind.
std::expected<void, std::string> download_model(EventSink& events, const std::filesystem::path& data,
                                                std::string_view id, const ModelHub& hub = model_hub());

}  // namespace kb

template <>
struct kb::json::Record<kb::ModelProgress> {
  static constexpr std::string_view name = "ModelProgress";
  static constexpr auto fields =
      std::make_tuple(field("id", &ModelProgress::id), field("downloaded", &ModelProgress::downloaded),
                      field("total", &ModelProgress::total));
};
