// The overlap refusal of `link`: the link must stand neither on, in nor around the central skill it leads to.
#include "overlap.hpp"

#include <cstddef>
#include <vector>

namespace linker {
namespace {

using namespace core;

// `inner` is `outer` or lies below it, component by component. Both are absolute and normalised, in the
// platform's case (normcase): below means the text goes on from the other's with a separator, which a root
// ends with already.
bool lies_within(Handle inner, Handle outer, Handle sep) {
    if (equals(inner, outer)) return true;
    Object below = outer.method("endswith", {sep}).truthy() ? Object::borrow(outer) : add(outer, sep);
    return inner.method("startswith", {below}).truthy();
}

[[noreturn]] void refuse_overlap_of(Handle link, Handle target) {
    raise(Handle(PyExc_ValueError)(add(interned("链接路径与中央 Skill 目录重叠（相同或一方在另一方之内）: "),
                                       add(add(link, interned(" <-> ")), target))));
}

// What the file system takes a path for: `os.stat(path)`, links followed (or `os.lstat`, the entry itself), or
// empty where there is nothing to compare: a path that does not exist (or cannot be examined), or a file system
// that reports no identity (st_ino 0, as some network shares do), where two directories are not thereby the same.
Object identity_of(Handle stat, Handle path, Handle caught) {
    Object status = stat.call_except(path, caught);
    if (status && !status.attr("st_ino").truthy()) return Object();
    return status;
}

// `os.path.samestat(a, b)`.
bool same_file(Handle a, Handle b) {
    return equals(a.attr("st_ino"), b.attr("st_ino")) && equals(a.attr("st_dev"), b.attr("st_dev"));
}

// Whether `start` (absolute), or an existing directory above it, is `wanted`.
bool met_on_the_way_up(Handle dirname, Handle stat, Handle start, Handle wanted, Handle caught) {
    Object at = Object::borrow(start);
    for (;;) {
        Object status = identity_of(stat, at, caught);
        if (status && same_file(status, wanted)) return true;
        Object parent = dirname(at);
        if (equals(parent, at)) return false;  // the root
        at = std::move(parent);
    }
}

// Windows marks every kind of link (symbolic link, junction, ...) as a name surrogate in its reparse tag.
constexpr long long io_reparse_tag_name_surrogate = 0x20000000;
constexpr Py_ssize_t mode_type_bits = 0170000, mode_directory = 0040000;

}  // namespace

// The link must be neither the central skill nor inside or above it: a forced removal there takes the skill (or
// the whole store), and a link or copy inside it holds itself. Each side is taken as the platform finds it, links
// followed, and as given, made absolute: a tool directory that links to the store shows the first way; a central
// skill that is itself a link (an entry of the store), or is given through one, the second. Of the link path
// only its directory is followed, so that a skill is re-linked over its own link. A relative central path is
// also taken from the tool directory, where the symbolic link reads it.
//
// Text tells only one spelling of a directory: Windows has many more (\\?\ and \\.\ forms, another drive
// letter, case, short names), and a bind mount shows a directory at a second place on any system. What exists is
// therefore also compared by what the file system takes it for.

void refuse_overlap(const Call& call, Handle skill_name, Handle central_skill_dir, Handle tool_skills_dir,
                    Handle link_path) {
    Object os = call.global("os");
    Object os_path = os.attr("path");
    Object realpath = os_path.attr("realpath"), abspath = os_path.attr("abspath"), join = os_path.attr("join");
    const Object tool_found = realpath(tool_skills_dir), tool_given = abspath(tool_skills_dir);
    const Object links[] = {join(tool_found, skill_name), join(tool_given, skill_name)};
    std::vector<Object> targets = {realpath(central_skill_dir), abspath(central_skill_dir)};
    if (!os_path.attr("isabs")(central_skill_dir).truthy()) {
        targets.push_back(realpath(join(tool_found, central_skill_dir)));
        targets.push_back(abspath(join(tool_given, central_skill_dir)));
    }
    Object normcase = os_path.attr("normcase"), sep = os_path.attr("sep");
    std::vector<Object> skills;
    skills.reserve(targets.size());
    for (const Object& target : targets) skills.push_back(normcase(target));
    for (const Object& link : links) {
        Object at = normcase(link);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (lies_within(at, skills[i], sep) || lies_within(skills[i], at, sep)) refuse_overlap_of(link, targets[i]);
        }
    }

    // Each spelling once: most often the found and the given one are the same text.
    std::vector<Handle> distinct;
    for (const Object& target : targets) {
        bool seen = false;
        for (Handle other : distinct) seen = seen || equals(other, target);
        if (!seen) distinct.push_back(target);
    }
    const Handle tools[] = {tool_found, tool_given};
    const std::size_t tool_count = equals(tool_found, tool_given) ? 1 : 2;
    Object dirname = os_path.attr("dirname"), stat = os.attr("stat");
    const Object caught = tuple({PyExc_OSError, PyExc_ValueError});
    // The link inside the skill: the tool directory, or one above it, is the central skill. The spellings of one
    // existing skill share its identity (stat follows links): the way up is walked once for each identity.
    std::vector<Object> walked;
    for (Handle target : distinct) {
        Object skill = identity_of(stat, target, caught);
        if (!skill) continue;
        bool seen = false;
        for (const Object& other : walked) seen = seen || same_file(other, skill);
        if (seen) continue;
        for (std::size_t i = 0; i < tool_count; ++i) {
            if (met_on_the_way_up(dirname, stat, tools[i], skill, caught)) refuse_overlap_of(links[i], target);
        }
        walked.push_back(std::move(skill));
    }
    Object lstat = os.attr("lstat");
    Object entry = identity_of(lstat, link_path, caught);
    if (!entry) return;
    // The entry at the link path is the central skill's own entry, a link kept in the store: a forced removal
    // takes it out of the store.
    for (Handle target : distinct) {
        Object own = identity_of(lstat, target, caught);
        if (own && same_file(own, entry)) refuse_overlap_of(links[1], target);
    }
    // A forced removal of the skill: the real directory at the link path is the central skill or one above it.
    // A link there (symbolic or junction) goes alone, so a skill is still re-linked over its own link.
    if ((to_ssize(entry.attr("st_mode")) & mode_type_bits) != mode_directory) return;
    Object tag = entry.attr_or("st_reparse_tag", none());
    if (!tag.is_none() && bit_and(tag, integer(io_reparse_tag_name_surrogate)).truthy()) return;
    for (Handle target : distinct) {
        if (met_on_the_way_up(dirname, stat, target, entry, caught)) refuse_overlap_of(links[1], target);
    }
}

}  // namespace linker
