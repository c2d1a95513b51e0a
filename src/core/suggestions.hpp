// "Did you mean ...?": the name the interpreter would suggest for a misspelt one, chosen as it chooses.
#pragma once

#include "core/object.hpp"

namespace core {

// The closest of `candidates` (a sequence of str) to `name`, if one is close enough; an empty Object if none
// is. The interpreter's own rule (an edit distance in which a case flip costs half a change), computed here
// because not every build of the interpreter ships the module that exposes it.
Object closest_name(Handle candidates, Handle name);

}  // namespace core
