// SkillsLinker: places a link to a skill of the central store in an AI tool's skills directory, removes it
// again without touching the store, and tells whether it is healthy. Methods in the order the class body
// defines them. `force` arrives as its truth value and `skill_name` as an exact str, in that order, before any
// work (the annotations say so).
#include "skills_linker.hpp"

#include "overlap.hpp"
#include "ownership.hpp"

#include "core/paths.hpp"
#include "core/undo.hpp"

#include <cerrno>

namespace linker {
namespace {

using namespace core;

constexpr ClassDef skills_linker{"SkillsLinker", "Skill 链接器，在 AI 工具的 skills 目录下创建指向中央存储的链接。"};

// What the copy fallback leaves out, at every depth: build products, never part of a skill.
const char* const copy_ignore_patterns[] = {"__pycache__", "*.pyc", "*.pyo"};

constexpr long long tool_directory_mode = 0755;

// Windows' own directory link, which every account may make: pathlib takes a junction for a directory
// (is_symlink is False) and a dangling one for nothing at all (exists is False). The reparse tag that lstat
// reports tells it, as ntpath.isjunction does from 3.12.
constexpr long long io_reparse_tag_mount_point = 0xA0000003;

bool is_junction(const Call& call, Handle path) {
    if (!on_windows(call)) return false;
    Object status;
    try {
        status = call.global("os").attr("lstat")(path);
    } catch (Error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return equals(status.attr_or("st_reparse_tag", none()), integer(io_reparse_tag_mount_point));
}

// `path.exists() or path.is_symlink()`, or a junction: a dangling link occupies its path as well.
bool occupied(const Call& call, Handle path) {
    return path.method("exists").truthy() || path.method("is_symlink").truthy() || is_junction(call, path);
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT with one digit (superscripts ¹ ² ³ too): Windows keeps
// these for its devices in every directory. `stem` is upper case.
bool is_device_name(Handle stem) {
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equals_ascii(stem, device)) return true;
    }
    if (len(stem) != 4 || (!startswith(stem, "COM") && !startswith(stem, "LPT"))) return false;
    const Py_UCS4 digit = char_at(stem, 3);
    return (digit >= U'0' && digit <= U'9') || digit == U'\u00b9' || digit == U'\u00b2' || digit == U'\u00b3';
}

// Windows drops a name's trailing dots and spaces ("pdf-tools." is the entry "pdf-tools", "..." and ". " the
// directory itself) and takes a device name, with an extension or not ("nul.txt", "aux .x"), for the device:
// such a name reaches beyond its own entry. ':' makes "C:x" a drive-relative path and "x:y" a data stream of
// the entry "x"; the other characters here are not allowed in a name at all.
bool windows_rewrites(Handle name) {
    const Py_ssize_t length = len(name);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = char_at(name, i);
        if (ch < 32) return true;
        for (Py_UCS4 reserved : {U':', U'<', U'>', U'"', U'|', U'?', U'*'}) {
            if (ch == reserved) return true;
        }
    }
    const Py_UCS4 last = char_at(name, length - 1);
    if (last == U'.' || last == U' ') return true;
    Object stem = name.method("partition", {interned(".")}).at(0);
    return is_device_name(stem.method("rstrip", {interned(" ")}).method("upper"));
}

// The name becomes one entry of tool_skills_dir, and a forced link clears whatever stands there: "..",
// "a/b", "/abs" (or on Windows "C:x", "pdf-tools.", "nul") would put the link, and the removal, somewhere else.
bool is_plain_entry_name(const Call& call, Handle name) {
    if (len(name) == 0 || equals(name, interned(".")) || equals(name, interned(".."))) return false;
    for (Py_UCS4 separator : {U'/', U'\\', U'\0'}) {
        if (contains_char(name, separator)) return false;
    }
    return !on_windows(call) || !windows_rewrites(name);
}

// `tool_skills_dir.mkdir(parents=True, exist_ok=True)`. On POSIX each missing level is made with mode 0o755 by
// its own mkdir: under umask 0 the default mode would make a directory that others may write, in which a later
// removal is refused.
void make_tool_directory(const Call& call, Handle directory) {
    if (on_windows(call)) {
        directory.method("mkdir", {}, {{"parents", py_true()}, {"exist_ok", py_true()}});
        return;
    }
    make_directories(directory, integer(tool_directory_mode));
}

Result value_error(const char* prefix, Handle detail) {
    return raised(Handle(PyExc_ValueError)(add(interned(prefix), detail)));
}

Result link(const Call& call);

constexpr FunctionDef link_def{{__FILE__, __LINE__},
                               skills_linker,
                               "link",
                               "在 tool_skills_dir 下创建指向 central_skill_dir 的链接。\n"
                               "\n"
                               "        Args:\n"
                               "            skill_name: Skill 名称，单个目录名（如 \"pdf-tools\"）\n"
                               "            central_skill_dir: 中央存储中该 Skill 的目录\n"
                               "            tool_skills_dir: 工具的 skills 目录（如 ~/.mytool/skills）\n"
                               "            force: 是否覆盖已有内容\n"
                               "\n"
                               "        Returns:\n"
                               "            LinkResult，记录链接路径、目标、方式和是否替换\n"
                               "        ",
                               {param("self"), param("skill_name", "str"), param("central_skill_dir", "Path"),
                                param("tool_skills_dir", "Path"), keyword_only("force", "bool", Default::false_)},
                               "LinkResult",
                               link};

Result link(const Call& call) {
    const bool force = call.arg<link_def.index("force")>().is(py_true());
    Handle self = call.arg<link_def.index("self")>();
    Handle skill_name = call.arg<link_def.index("skill_name")>();
    Handle central_skill_dir = call.arg<link_def.index("central_skill_dir")>();
    Handle tool_skills_dir = call.arg<link_def.index("tool_skills_dir")>();
    if (!is_plain_entry_name(call, skill_name)) {
        return value_error("无效的 Skill 名称（须为单个目录名）: ", repr(skill_name));
    }

    Object link_path = true_divide(tool_skills_dir, skill_name);
    refuse_overlap(call, skill_name, central_skill_dir, tool_skills_dir, link_path);
    bool replaced = false;
    if (occupied(call, link_path)) {
        if (!force) return value_error("目标已存在（使用 --force 覆盖）: ", to_str(link_path));
        refuse_foreign_directories(call, link_path);
        self.method("_safe_remove", {link_path});
        replaced = true;
    }
    make_tool_directory(call, tool_skills_dir);
    // A refused link comes back as a failure (see create_link) and goes on to our caller as it came.
    return self.attempt_method("_create_link", {central_skill_dir, link_path}).then([&](Handle method) {
        return call.global("LinkResult")
            .call({}, {{"skill_name", skill_name},
                       {"link_path", link_path},
                       {"target_path", central_skill_dir},
                       {"method", method},
                       {"replaced", boolean(replaced)}});
    });
}

// A directory itself, neither a symbolic link nor a junction. Outside Windows the linker makes only symbolic
// links, so such a directory is never the linker's (it is a user's, or the central skill reached through a linked
// tool directory). On Windows it may be a copy the linker made, unless it is reached through a link.
bool is_real_directory(const Call& call, Handle path) {
    return !path.method("is_symlink").truthy() && !is_junction(call, path) && path.method("is_dir").truthy();
}

// Windows marks every kind of link (symbolic link, junction, ...) as a name surrogate in its reparse tag.
constexpr long long io_reparse_tag_name_surrogate = 0x20000000;

// Whether `os.lstat`'s result is that of a link of any kind on Windows (elsewhere there is no reparse tag).
bool is_name_surrogate(Handle status) {
    Object tag = status.attr_or("st_reparse_tag", none());
    return !tag.is_none() && bit_and(tag, integer(io_reparse_tag_name_surrogate)).truthy();
}

// Whether a directory above `path` is a link of any kind: what lies below it may be the central store.
bool reached_through_link(const Call& call, Handle path) {
    Object os = call.global("os");
    Object dirname = os.attr("path").attr("dirname");
    Object at = os.attr("path").attr("abspath")(path);
    for (;;) {
        Object parent = dirname(at);
        if (equals(parent, at)) return false;  // the root
        if (is_name_surrogate(os.attr("lstat")(parent))) return true;
        at = parent;
    }
}

Result unlink(const Call& call);

constexpr FunctionDef unlink_def{{__FILE__, __LINE__},
                                 skills_linker,
                                 "unlink",
                                 "移除链接（不影响中央存储内容）。\n"
                                 "\n"
                                 "        Args:\n"
                                 "            link_path: 工具 skills 目录下的链接路径\n"
                                 "\n"
                                 "        Returns:\n"
                                 "            True 表示成功移除，False 表示路径本不存在\n"
                                 "        ",
                                 {param("self"), param("link_path", "Path")},
                                 "bool",
                                 unlink};

Result unlink(const Call& call) {
    Handle self = call.arg<unlink_def.index("self")>();
    Handle link_path = call.arg<unlink_def.index("link_path")>();
    if (!occupied(call, link_path)) return py_false();
    if (is_real_directory(call, link_path) && (!on_windows(call) || reached_through_link(call, link_path))) {
        return value_error("不是链接而是真实目录，未移除: ", to_str(link_path));
    }
    refuse_foreign_directories(call, link_path);
    self.method("_safe_remove", {link_path});
    return py_true();
}

// A link (symbolic or junction) is healthy when it leads where expected; anything else standing there (a
// copy) when it holds the version marker.
Result is_link_valid(const Call& call);

constexpr FunctionDef is_link_valid_def{{__FILE__, __LINE__},
                                        skills_linker,
                                        "is_link_valid",
                                        "检查链接是否存在且指向预期的中央目录。\n"
                                        "\n"
                                        "        Args:\n"
                                        "            link_path: 工具 skills 目录下的链接路径\n"
                                        "            expected_target: 预期的中央存储路径\n"
                                        "\n"
                                        "        Returns:\n"
                                        "            True 表示链接健康，False 表示缺失或指向错误\n"
                                        "        ",
                                        {param("self"), param("link_path", "Path"), param("expected_target", "Path")},
                                        "bool",
                                        is_link_valid};

Result is_link_valid(const Call& call) {
    Handle link_path = call.arg<is_link_valid_def.index("link_path")>();
    Handle expected_target = call.arg<is_link_valid_def.index("expected_target")>();
    if (!occupied(call, link_path)) return py_false();
    if (link_path.method("is_symlink").truthy() || is_junction(call, link_path)) {
        try {
            Object resolved = link_path.method("resolve");
            return boolean(equals(resolved, expected_target.method("resolve")));
        } catch (Error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return py_false();
        }
    }
    Object version_marker = true_divide(true_divide(link_path, interned("data")), interned("VERSION.json"));
    return boolean(version_marker.method("exists").truthy());
}

Result create_link(const Call& call);

constexpr FunctionDef create_link_def{{__FILE__, __LINE__},
                                      skills_linker,
                                      "_create_link",
                                      "创建链接并返回实际使用的方式。",
                                      {param("self"), param("target", "Path"), param("link", "Path")},
                                      "str",
                                      create_link};

Result create_link(const Call& call) {
    Handle self = call.arg<create_link_def.index("self")>();
    Handle target = call.arg<create_link_def.index("target")>();
    Handle link = call.arg<create_link_def.index("link")>();
    if (on_windows(call)) {
        Object method = self.method("_create_windows_link", {target, link});
        // The result is declared str: a subclass's str or None passes, anything else is refused.
        if (!is_exact_str(method) && !method.is_none()) {
            raise(PyExc_TypeError, "Expected str, got %U", type_name(method).ptr());
        }
        return method;
    }
    // Refused (no right to make symbolic links, a file system without them), the link is this method's
    // expected failure: its OSError goes back to the caller as a failure rather than by unwinding.
    return call.global("os").attr("symlink").attempt(target, link).then([](Handle) { return interned("symlink"); });
}

// `_winapi.CreateJunction(os.path.abspath(target), str(link))`, where Windows has it and nothing stands at
// `link`; false where no junction was made. The request makes the link's directory first and then turns it
// into a junction: a file system without reparse points (FAT32, some network shares) refuses the second step
// and leaves the empty directory, which is removed so as not to stand in the copy's way. A request that found
// the path taken made nothing, and what stood there before the call is never removed (a request may fail
// before it looks, on a missing target).
bool create_junction(const Call& call, Handle target, Handle link) {
    Object winapi = call.global("_winapi");
    if (winapi.is_none()) return false;
    Object os = call.global("os");
    if (os.attr("path").attr("lexists")(link).truthy()) return false;
    try {
        // Absolute from the working directory, where the copy would read a relative target.
        winapi.attr("CreateJunction")(os.attr("path").attr("abspath")(target), to_str(link));
        return true;
    } catch (Error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!e.matches(PyExc_FileExistsError)) {
            Handling handling(e);
            try {
                os.attr("rmdir")(to_str(link));
            } catch (Error& not_removed) {
                if (!not_removed.matches(PyExc_OSError)) throw;  // there may have been nothing to remove
            }
        }
        return false;
    }
}

// `link.with_name(f".{link.name}.{os.urandom(8).hex()}.tmp")`: a hidden entry of the same directory, of a name
// nobody else picks, where a copy is made whole or a removal done out of sight.
Object hidden_beside(const Call& call, Handle link) {
    Object random = call.global("os").attr("urandom")(integer(8)).method("hex");
    return link.method("with_name",
                       {f_string({interned("."), link.attr("name"), interned("."), random, interned(".tmp")})});
}

void remove_tree(const Call& call, Handle path);

// The copy is made under a hidden name beside the link path and renamed onto it once `copytree` has returned:
// a copy that fails, is interrupted or killed half way never leaves part of a skill at the link path, where the
// marker test would call it healthy. What it leaves is removed on every error; a kill leaves at most the hidden
// entry. An entry already at the link path is refused before anything is copied, as copytree refuses it.
void copy_whole(const Call& call, Handle target, Handle link) {
    Object os = call.global("os");
    if (os.attr("path").attr("lexists")(link).truthy()) {
        raise(Handle(PyExc_FileExistsError)(integer(EEXIST), os.attr("strerror")(integer(EEXIST)), link));
    }
    Object ignore = call.global("shutil").attr("ignore_patterns")(
        interned(copy_ignore_patterns[0]), interned(copy_ignore_patterns[1]), interned(copy_ignore_patterns[2]));
    Object staged = hidden_beside(call, link);
    undo_on_error(
        [&] {
            call.global("shutil").attr("copytree").call({target, staged}, {{"ignore", ignore}});
            call.global("os").attr("rename")(staged, link);
        },
        [&] {
            if (call.global("os").attr("path").attr("lexists")(staged).truthy()) remove_tree(call, staged);
        });
}

Result create_windows_link(const Call& call);

constexpr FunctionDef create_windows_link_def{
    {__FILE__, __LINE__},
    skills_linker,
    "_create_windows_link",
    "Windows 下优先创建 Directory Junction，失败时降级复制。\n"
    "\n"
    "        以 target_is_directory=True 请求目录符号链接（开发者模式下无需管理员权限），\n"
    "        成功返回 \"junction\"；被拒绝（OSError）时改用 _winapi.CreateJunction 创建\n"
    "        Directory Junction（任何账户均可），成功同样返回 \"junction\"；\n"
    "        两者都不成时复制整个目录，跳过 __pycache__、*.pyc、*.pyo，返回 \"copy_fallback\"。\n"
    "        ",
    {param("self"), param("target", "Path"), param("link", "Path")},
    "str",
    create_windows_link};

Result create_windows_link(const Call& call) {
    Handle target = call.arg<create_windows_link_def.index("target")>();
    Handle link = call.arg<create_windows_link_def.index("link")>();
    try {
        call.global("os").attr("symlink").call({target, link}, {{"target_is_directory", py_true()}});
        return interned("junction");
    } catch (Error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // As inside `except OSError:`: a failed junction or copy carries the refused link request as its
        // context, which has passed this function.
        call.add_traceback_entry(e);
        Handling handling(e);
        // Symbolic links need a right that most accounts lack (or developer mode); a junction needs none.
        if (!e.matches(PyExc_FileExistsError) && create_junction(call, target, link)) return interned("junction");
        copy_whole(call, target, link);
        return interned("copy_fallback");
    }
}

// Windows refuses to remove an entry whose read-only attribute is set, and a copy keeps the attribute of what it
// copied (every git checkout has such files): the recursive removal clears it and removes the entry again, as
// shutil's documentation shows. Any other error goes on as it came. The keyword and its error argument changed
// with the interpreter: onerror(function, path, excinfo) until 3.11, onexc(function, path, exc) from 3.12.
#if PY_VERSION_HEX >= 0x030C0000
constexpr const char* removal_handler_keyword = "onexc";
constexpr const char* removal_error_parameter = "exc";
#else
constexpr const char* removal_handler_keyword = "onerror";
constexpr const char* removal_error_parameter = "excinfo";
#endif

constexpr long long file_attribute_readonly = 0x1;
constexpr long long stat_s_iwrite = 0200;

// Never recurses through a link: a link goes as an entry of its own, so the central store behind it stays.
Result safe_remove(const Call& call);
Result clear_read_only(const Call& call);

constexpr FunctionDef safe_remove_def{{__FILE__, __LINE__},
                                      skills_linker,
                                      "_safe_remove",
                                      "安全删除链接或目录，避免误删 Junction 指向的中央存储内容。\n"
                                      "\n"
                                      "        - 符号链接：只删除链接本身\n"
                                      "        - Windows Junction / 空目录：os.rmdir 只移除链接，不进入目标\n"
                                      "        - 普通目录：os.rmdir 失败时回退到 shutil.rmtree 递归删除\n"
                                      "        ",
                                      {param("self"), param("path", "Path")},
                                      "None",
                                      safe_remove};

constexpr FunctionDef clear_read_only_def{{__FILE__, __LINE__},
                                          safe_remove_def,
                                          "clear_read_only",
                                          nullptr,
                                          {param("function"), param("path"), param(removal_error_parameter)},
                                          nullptr,
                                          clear_read_only};

bool is_read_only(Handle os, Handle path) {
    Object status = os.attr("lstat").call_except(path, PyExc_OSError);
    if (!status) return false;
    return bit_and(status.attr_or("st_file_attributes", integer(0)), integer(file_attribute_readonly)).truthy();
}

Result clear_read_only(const Call& call) {
    Handle function = call.arg<clear_read_only_def.index("function")>();
    Handle path = call.arg<clear_read_only_def.index("path")>();
    Handle reported = call.arg<clear_read_only_def.index(removal_error_parameter)>();
#if PY_VERSION_HEX >= 0x030C0000
    Object error = Object::borrow(reported);
#else
    Object error = reported.at(1);
#endif
    if (!is_instance(error, PyExc_PermissionError)) return raised(error);
    Object os = call.global("os");
    bool removal = false;
    for (const char* name : {"unlink", "rmdir", "remove"}) removal = removal || function.is(os.attr_or(name, none()));
    if (!removal || !is_read_only(os, path)) return raised(error);
    os.attr("chmod")(path, integer(stat_s_iwrite));
    function(path);
    return none();
}

// `shutil.rmtree(path)`; on Windows with the read-only handler.
void remove_tree(const Call& call, Handle path) {
    Object rmtree = call.global("shutil").attr("rmtree");
    if (!on_windows(call)) {
        rmtree(path);
        return;
    }
    rmtree.call({path}, {{removal_handler_keyword, call.closure(clear_read_only_def, tuple({}))}});
}

constexpr Py_ssize_t mode_type_bits = 0170000, mode_directory = 0040000, mode_link = 0120000;

// What the recursive removal is given. Only a directory or a link: rmtree opens what it is given, and a FIFO
// there blocks it for good; a file, a socket or a device stays as it is, with the error rmtree gives a file. A real
// directory (not a link, not a junction) is first renamed to a hidden name beside it and removed there, so that a
// removal killed half way leaves nothing at the path that looks like a skill; where the rename is refused (a file
// held open inside it on Windows) it is removed in place. A path that cannot be examined goes on as it is, for
// the recursive removal to report.
Object to_be_removed(const Call& call, Handle path) {
    Object os = call.global("os");
    Object status = os.attr("lstat").call_except(path, PyExc_OSError);
    if (!status) return Object::borrow(path);
    const Py_ssize_t type = to_ssize(status.attr("st_mode")) & mode_type_bits;
    if (type != mode_directory && type != mode_link) {
        raise(Handle(PyExc_NotADirectoryError)(integer(ENOTDIR), os.attr("strerror")(integer(ENOTDIR)), path));
    }
    if (type == mode_link || is_name_surrogate(status)) return Object::borrow(path);
    Object hidden = hidden_beside(call, path);
    try {
        call.global("os").attr("rename")(path, hidden);
    } catch (Error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return Object::borrow(path);
    }
    return hidden;
}

Result safe_remove(const Call& call) {
    Handle path = call.arg<safe_remove_def.index("path")>();
    if (!on_windows(call) && path.method("is_symlink").truthy()) {
        path.method("unlink");
        return none();
    }
    if (on_windows(call)) {
        try {
            call.global("os").attr("rmdir")(to_str(path));
            return none();
        } catch (Error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            // Not empty, not a directory, not there: the recursive removal decides, with its own error.
        }
    }
    remove_tree(call, to_be_removed(call, path));
    return none();
}

}  // namespace

Object skills_linker_class(Handle module) {
    return make_class(
        module, skills_linker,
        {link_def, unlink_def, is_link_valid_def, create_link_def, create_windows_link_def, safe_remove_def});
}

}  // namespace linker
