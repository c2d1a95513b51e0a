# A Debian root for a check that runs as an unprivileged user with no network (tools/check-i386,
# tools/check-current): made once with debootstrap from this machine's own apt mirror and reused, the
# sources copied in, and a command run inside. Sourced, not run, by a script running as root that has set
# `repo` (the repository), `root` (where the root lives) and `user` (the user inside). Sourcing it sets the
# traps that leave nothing mounted below the root, whatever fails.

# Every mount below a directory, innermost first.
root_unmount_all() {
    for target in $(awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r); do
        umount "$target" 2>/dev/null || umount -l "$target"
    done
}
trap 'root_unmount_all "$root"; root_unmount_all "$root.partial"' EXIT
trap 'exit 130' INT TERM

# The first apt source of this machine that serves its own release: one-line ("deb [options] URI suite ...")
# and deb822 ("URIs:" and "Suites:" in one stanza) forms. $1 names the setting that overrides it.
root_mirror() {
    python3 - "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$1" /etc/apt/sources.list \
        /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources <<'PY'
import re, sys
suite, setting, found = sys.argv[1], sys.argv[2], []
for name in sys.argv[3:]:
    try:
        text = open(name).read()
    except OSError:
        continue
    if name.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict(re.findall(r"^([\w-]+):[ \t]*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and suite in fields.get("Suites", "").split():
                if fields.get("Enabled", "yes") != "no":
                    found += fields.get("URIs", "").split()
    else:
        for line in text.splitlines():
            words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
            if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                found.append(words[1])
if not found:
    sys.exit(f"no apt source for {suite} found; set {setting}")
print(found[0])
PY
}

# root_make ARCH SUITE PACKAGES MIRROR SETTING NAME: the root, made with debootstrap (the packages given with
# commas; the mirror, when empty, from root_mirror; SETTING names the variables that choose the root and the
# mirror, for the messages) and kept while it was made for the same packages, with the user in it.
# debootstrap's log goes to build/NAME-debootstrap.log.
root_make() {
    arch=$1 suite=$2 packages=$3 url=$4 setting=$5 name=$6
    [ "$(cat "$root/.tarvik-packages" 2>/dev/null)" != "$packages" ] || return 0
    if [ -n "$(ls -A "$root" 2>/dev/null)" ] && [ ! -e "$root/.tarvik-packages" ]; then
        echo "$root is not a root this script made: remove it yourself or set ${setting}_ROOT" >&2
        exit 1
    fi
    command -v debootstrap >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
    [ -n "$url" ] || url=$(root_mirror "${setting}_MIRROR")
    echo "== debootstrap $suite $arch from $url into $root"
    root_unmount_all "$root.partial"
    rm -rf "$root.partial"
    root_unmount_all "$root"
    rm -rf "$root"
    mkdir -p "$(dirname "$root")" "$repo/build"
    log=build/$name-debootstrap.log
    debootstrap --arch="$arch" --variant=minbase --include="$packages" "$suite" "$root.partial" "$url" \
        >"$repo/$log" 2>&1 || {
        tail -n 30 "$repo/$log" >&2
        echo "debootstrap failed; its log: $log" >&2
        exit 1
    }
    chroot "$root.partial" useradd --create-home --shell /bin/sh "$user"
    chroot "$root.partial" apt-get clean
    printf '%s' "$packages" >"$root.partial/.tarvik-packages"
    mv "$root.partial" "$root"
}

# The sources as they stand in this tree (tracked and new files, nothing ignored) in the user's src/, owned by
# the user, and the file systems a build and a test run need mounted.
root_enter() {
    rm -rf "$root/home/$user/src" "$root/home/$user/dist"
    mkdir -p "$root/home/$user/src"
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh | tar --null -T - -cf -) |
        tar -xf - -C "$root/home/$user/src"
    chroot "$root" chown -R "$user:$user" "/home/$user"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
}

# root_run [NAME=VALUE]... COMMAND...: runs as the user in the root, in a clean environment, in a network
# namespace of its own: nothing in there can reach the network, so nothing can come to need it.
root_run() {
    unshare --net chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" USER="$user" LANG=C.UTF-8 \
        PATH=/usr/local/bin:/usr/bin:/bin "$@"
}
