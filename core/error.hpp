// CoreError: the one error of the media engine and the project library, with the exact text
// each kind shows to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kb {

struct CoreError {
  enum class Kind {
    ToolNotFound,
    ToolFailed,
    InputNotFound,
    NoVideoStream,
    NoAudioStream,
    Download,
    Message,
    Transcription,
    Invalid,
    Cancelled,
    Io,
    Json,
  };

  Kind kind;
  std::string text;                  // tool name, message, or the inner error's own text
  std::optional<std::int32_t> code;  // ToolFailed: exit code, none when a signal ended it
  std::string stderr_tail;           // ToolFailed
  std::filesystem::path path;        // InputNotFound
  bool no_space = false;             // the disk was full: a tool found it so whatever its exit status, or the library

  static CoreError tool_not_found(std::string tool) { return {Kind::ToolNotFound, std::move(tool), {}, {}, {}}; }
  static CoreError tool_failed(std::string tool, std::optional<std::int32_t> code, std::string stderr_tail) {
    return {Kind::ToolFailed, std::move(tool), code, std::move(stderr_tail), {}};
  }
  static CoreError input_not_found(std::filesystem::path p) { return {Kind::InputNotFound, {}, {}, {}, std::move(p)}; }
  static CoreError no_video_stream() { return {Kind::NoVideoStream, {}, {}, {}, {}}; }
  static CoreError no_audio_stream() { return {Kind::NoAudioStream, {}, {}, {}, {}}; }
  static CoreError download(std::string t) { return {Kind::Download, std::move(t), {}, {}, {}}; }
  static CoreError message(std::string t) { return {Kind::Message, std::move(t), {}, {}, {}}; }
  static CoreError transcription(std::string t) { return {Kind::Transcription, std::move(t), {}, {}, {}}; }
  static CoreError invalid(std::string t) { return {Kind::Invalid, std::move(t), {}, {}, {}}; }
  static CoreError cancelled() { return {Kind::Cancelled, {}, {}, {}, {}}; }
  // An operating-system error by number: "{description} (os error {n})".
  static CoreError io_errno(int error_number);
  // Any other input/output failure, given by its own text.
  static CoreError io(std::string t) { return {Kind::Io, std::move(t), {}, {}, {}}; }
  // A JSON reading or writing error, already carrying its position when it has one.
  static CoreError json(std::string t) { return {Kind::Json, std::move(t), {}, {}, {}}; }

  std::string display() const;
  // The disk (or the user's share of it) was full: a tool said so, or a write failed with that
  // operating-system error. Callers word it in their own terms.
  bool disk_full() const;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace kb
