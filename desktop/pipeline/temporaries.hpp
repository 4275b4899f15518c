// Clean-up of what killed or failed jobs left in a project folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace kb {

// True for the names of our temporaries: hidden render and preview partials
// (".<name>.<pid>-<n>.partial.mp4"), filter scripts (".vf.txt"), thumbnails (".tmp.jpg") and
// extracted sound (".tmp.wav"), the "audio.tmp.wav" and "preview.partial.mp4" of earlier
// versions and any "….tmp".
bool is_temporary_name(std::string_view name);

// Removes the temporaries in the project folder and its "exports" and "reframe" folders. One
// named with the id of a process still running (this one included) is its work in progress and
// stays. Finished files are never touched. Call only when no other job of the project is at
// work in any process (as `ProjectJobs::begin` does).
void remove_stale_temporaries(const std::filesystem::path& project_dir);

}  // namespace kb
