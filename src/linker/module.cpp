// tarvik.skills.link.linker
#include "core/classes.hpp"

namespace linker {
namespace {

const char* const module_doc = "Skill 链接管理器。\n";

void exec(core::Handle) {}

core::ModuleDefinition definition =
    core::module_definition("linker", module_doc, "tarvik.skills.link.linker.function", exec);

}  // namespace
}  // namespace linker

PyMODINIT_FUNC PyInit_linker() { return core::init_module(linker::definition); }
