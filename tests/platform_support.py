"""What the platform makes of an operation where Windows and POSIX differ, for tests that run on both."""

import errno
import os
import stat
import sys


def shown_mode(bits, directory=False):
    """The permission bits `stat` shows for a file or directory given the mode `bits` (by os.chmod, or at its
    creation). On POSIX, the bits themselves. On Windows the interpreter keeps only the owner's write bit, as the
    read-only attribute: stat shows everything readable (a directory searchable too), and writable unless
    read-only."""
    if sys.platform != "win32":
        return bits
    shown = 0o777 if directory else 0o666
    return shown if bits & stat.S_IWRITE else shown & ~0o222


class DirectoryLinks:
    """Whether this platform, for this account, makes a directory symbolic link when asked: found by asking for
    one, then looking at what was made."""

    def __init__(self, workdir):
        target, link = workdir / "target", workdir / "link"
        target.mkdir()
        (target / "inside").write_text("")
        self.refusal = None  # the OSError that refused the request
        try:
            os.symlink(target, link, target_is_directory=True)
        except OSError as refusal:
            self.refusal = refusal
        self.made = self.refusal is None and os.path.islink(link) and (link / "inside").is_file()

    def why_not(self):
        # Windows makes a directory symbolic link for an account with the right to (or in developer mode), and
        # refuses the others with WinError 1314.
        if self.refusal is not None:
            return f"this account may not make directory links: {self.refusal}"
        # Wine reports success and makes nothing.
        return "os.symlink(..., target_is_directory=True) reported success and made no link (Wine does so)"


class RefusedSymbolicLinks:
    """The interpreter's `os` as an account without the right to make symbolic links meets it on Windows (most
    accounts: neither an administrator nor in developer mode): every symbolic-link request is refused with
    WinError 1314. Everything else is the real module."""

    def __getattr__(self, name):
        return getattr(os, name)

    def symlink(self, src, dst, target_is_directory=False):
        raise OSError(errno.EPERM, "A required privilege is not held by the client", str(dst), 1314)


class Junctions:
    """Whether this file system makes a junction when asked (Windows only): found by asking for one."""

    def __init__(self, workdir):
        import _winapi

        target, link = workdir / "target", workdir / "junction"
        target.mkdir()
        self.refusal = None  # the OSError that refused the request
        try:
            _winapi.CreateJunction(str(target), str(link))
        except OSError as refusal:
            self.refusal = refusal
        self.made = self.refusal is None and os.lstat(link).st_reparse_tag == stat.IO_REPARSE_TAG_MOUNT_POINT

    def why_not(self):
        # NTFS makes junctions for every account; FAT32 and some network shares have no reparse points, and
        # Wine answers WinError 50 (the request is not supported).
        return f"this file system makes no junction: {self.refusal}"
