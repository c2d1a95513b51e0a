// Directories made as pathlib makes them, with a mode of the caller's for every level.
#pragma once

#include "object.hpp"

#include <utility>
#include <vector>

namespace core {

// `directory.mkdir(mode, parents=True, exist_ok=True)`, but every missing level gets `mode` from its own mkdir
// (pathlib gives the parents the default mode, 0o777 less the umask): the levels made, the outermost first. With
// nothing missing the mkdir still runs, and refuses an entry in the way that is no directory, as pathlib's does.
inline std::vector<Object> make_directories(Handle directory, Handle mode) {
    std::vector<Object> missing;  // the outermost last
    for (Object at = Object::borrow(directory); !at.method("exists").truthy();) {
        Object parent = at.attr("parent");
        const bool top = equals(parent, at);
        missing.push_back(std::move(at));
        if (top) break;
        at = std::move(parent);
    }
    if (missing.empty()) directory.method("mkdir", {mode}, {{"exist_ok", py_true()}});
    std::vector<Object> made(missing.rbegin(), missing.rend());
    for (const Object& level : made) level.method("mkdir", {mode}, {{"exist_ok", py_true()}});
    return made;
}

}  // namespace core
