#pragma once

#include "core/function.hpp"

namespace linker {

// ValueError, naming both paths, where the link `link_path` (`tool_skills_dir` joined with `skill_name`) would be
// the central skill, lie inside it, or hold it: before anything is tested or touched on disk.
void refuse_overlap(const core::Call& call, core::Handle skill_name, core::Handle central_skill_dir,
                    core::Handle tool_skills_dir, core::Handle link_path);

}  // namespace linker
