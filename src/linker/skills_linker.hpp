#pragma once

#include "core/classes.hpp"

namespace linker {

// The class SkillsLinker, made for `module`.
core::Object skills_linker_class(core::Handle module);

}  // namespace linker
