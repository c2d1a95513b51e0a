#pragma once

#include "core/function.hpp"

namespace linker {

// PermissionError, naming the directory, where a directory above `link_path` belongs to a user other than the
// caller and root, or may be written by others without the sticky bit: before anything there is removed. POSIX
// only; on Windows the profile's ACLs decide.
void refuse_foreign_directories(const core::Call& call, core::Handle link_path);

}  // namespace linker
