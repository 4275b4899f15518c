// Clean-up of what killed or failed jobs left in a project folder.
#pragma once

#include <string_view>

#include "core/util/files.hpp"

namespace kb {

// True for the names of our temporaries: hidden render and preview partials
// (".<name>.<pid>-<n>.partial.mp4"), filter scripts (".vf.txt"), thumbnails (".tmp.jpg") and
// extracted sound (".tmp.wav"), the "audio.tmp.wav" and "preview.partial.mp4" of earlier
// versions and any "….tmp".
bool is_temporary_name(std::string_view name);

// Removes the temporaries in the project folder and its "exports" and "reframe" folders, all
// through the folder's descriptor: a link at "exports" or "reframe" is never followed, so nothing
// in the folder it leads to goes. One named with the id of a process still running (this one
// included) is its work in progress and stays. Finished files are never touched. Call only when
// no other job of the project is at work in any process (as `ProjectJobs::begin` does).
void remove_stale_temporaries(const files::Folder& project);

}  // namespace kb
