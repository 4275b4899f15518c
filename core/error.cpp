/*
 * Turns a CoreError into the text shown to the user and tells whether it stands for a full disk.
 */
#include "core/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb {

CoreError CoreError::io_errno(int error_number) { return io(text::os_error(error_number)); }

bool CoreError::disk_full() const {
  // An Io error keeps only its text, so a full disk or a used-up quota is recognised by the same
  // os_error wording that io_errno stores; changing one side alone would break the match.
  return no_space || (kind == Kind::Io && (text == text::os_error(ENOSPC) || text == text::os_error(EDQUOT)));
}

std::string CoreError::display() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return fmt::format("{} was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR", text);
    case Kind::ToolFailed:
      return fmt::format("{} failed ({}): {}", text,
                         code ? fmt::format("exit code {}", *code) : std::string("stopped by a signal"), stderr_tail);
    case Kind::InputNotFound:
      return fmt::format("input file not found: {}", text::visible(path.native()));
    case Kind::NoVideoStream:
      return "no video stream in input";
    case Kind::NoAudioStream:
      return "no audio stream in input";
    case Kind::Download:
      return fmt::format("download failed: {}", text);
    case Kind::Message:
      return text;
    case Kind::Transcription:
      return fmt::format("transcription failed: {}", text);
    case Kind::Invalid:
      return fmt::format("invalid argument: {}", text);
    case Kind::Cancelled:
      return "render cancelled";
    case Kind::Io:
      return text;
    case Kind::Json:
      return text;
  }
  // Reached only by a kind outside the enumeration, since each case above returns.
  return text;
}

}  // namespace kb
