// No removal through a directory that another user controls. Every test of `link` and `unlink` judges a path, and
// the removal then walks that path again: whoever may rename an entry of a directory on the way can swap it, in
// between, for a link to the central store, and the removal follows the link. The owner of a directory, root,
// and anyone who may write it can do so; the sticky bit (`/tmp`) keeps others from renaming what is not theirs.
// Group write is left alone: private user groups make it common.
#include "ownership.hpp"

#include <cerrno>

namespace linker {
namespace {

using namespace core;

constexpr Py_ssize_t others_write = 0002, sticky = 01000;

// `directory` and each directory above it, refused at the first that someone else could change below.
void examine_upwards(Handle os, Handle dirname, Handle me, Handle directory) {
    Object at = Object::borrow(directory);
    for (;;) {
        Object status = os.attr("stat")(at);
        Object owner = status.attr("st_uid");
        const char* refusal = nullptr;
        if (!equals(owner, me) && !equals(owner, integer(0))) {
            refusal = "上级目录属于其他用户，拒绝在其下删除";
        } else if ((to_ssize(status.attr("st_mode")) & (others_write | sticky)) == others_write) {
            refusal = "上级目录可被其他用户写入，拒绝在其下删除";
        }
        if (refusal != nullptr) raise(Handle(PyExc_PermissionError)(integer(EACCES), interned(refusal), at));
        Object parent = dirname(at);
        if (equals(parent, at)) return;  // the root
        at = std::move(parent);
    }
}

}  // namespace

// The directories above the link path as given (made absolute), and as the system finds them (links followed):
// a link on the way leads to directories of their own.
void refuse_foreign_directories(const Call& call, Handle link_path) {
    if (on_windows(call)) return;
    Object os = call.global("os");
    Object os_path = os.attr("path");
    Object dirname = os_path.attr("dirname");
    Object me = os.attr("geteuid")();
    Object given = dirname(os_path.attr("abspath")(link_path));
    examine_upwards(os, dirname, me, given);
    Object found = os_path.attr("realpath")(given);
    if (!equals(found, given)) examine_upwards(os, dirname, me, found);
}

}  // namespace linker
