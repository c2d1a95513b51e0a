// tarvik.skills.link.linker: the import steps and LinkResult.
#include "skills_linker.hpp"

namespace linker {
namespace {

using namespace core;

const char* const module_doc =
    "Skill 链接管理器。\n"
    "\n"
    "链接策略：\n"
    "- macOS / Linux：符号链接（symlink）\n"
    "- Windows：带目录标志的符号链接；账户无权创建时改用 Directory Junction（无需特权）\n"
    "- 无法创建链接时：复制整个目录（最后手段）\n";

constexpr ClassDef link_result{"LinkResult", "单次链接操作的结果。"};

// The host's own `dataclass` makes the record, so it behaves as any data class does; the annotations stay
// text, as a class body leaves them when annotations are not evaluated.
Object link_result_class(Handle m) {
    Object annotations = dict();
    annotations.set_item("skill_name", str("str"));
    annotations.set_item("link_path", str("Path"));
    annotations.set_item("target_path", str("Path"));
    annotations.set_item("method", str("str"));  // "symlink" | "junction" | "copy_fallback"
    annotations.set_item("replaced", str("bool"));
    Object plain = make_class(m, link_result, {{"__annotations__", annotations}});
    return m.attr("dataclass")(plain);
}

void exec(Handle m) {
    for (const char* name : {"os", "shutil", "sys"}) set_global(m, name, import(name));
    // The junction maker of the interpreter's Windows build; nothing is looked for elsewhere, where no import
    // could find it.
    const bool windows = equals(m.attr("sys").attr("platform"), str("win32"));
    set_global(m, "_winapi", windows ? import("_winapi") : none());
    import_into(m, "dataclasses", {"dataclass"});
    import_into(m, "pathlib", {"Path"});
    set_global(m, "LinkResult", link_result_class(m));
    set_global(m, "SkillsLinker", skills_linker_class(m));
}

ModuleDefinition definition = module_definition("linker", module_doc, "tarvik.skills.link.linker.function", exec);

}  // namespace
}  // namespace linker

PyMODINIT_FUNC PyInit_linker() { return core::init_module(linker::definition); }
