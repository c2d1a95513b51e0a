"""Checks that a wheel holds exactly our two extension modules, their stubs and py.typed.

Usage: wheel_contents.py WHEEL [--i386]. With --i386, both modules must also be 32-bit ELF objects for the
Intel 80386, as Debian's i386 CPython loads them.
"""

import re
import sys
import zipfile

EXPECTED = [
    r"tarvik/auth/storage/lockbox\..*(so|pyd)",
    r"tarvik/auth/storage/lockbox\.pyi",
    r"tarvik/auth/storage/py\.typed",
    r"tarvik/skills/link/linker\..*(so|pyd)",
    r"tarvik/skills/link/linker\.pyi",
    r"tarvik/skills/link/py\.typed",
]
ELF_MAGIC = b"\x7fELF"
ELFCLASS32 = 1  # the header's class byte, after the magic
EM_386 = 3  # e_machine, a little-endian half-word at offset 18


def main(wheel, *options):
    archive = zipfile.ZipFile(wheel)
    names = sorted(n for n in archive.namelist() if ".dist-info/" not in n)
    print(wheel.rsplit("/", 1)[-1], "holds:", *names, sep="\n  ")
    if not (len(names) == len(EXPECTED) and all(any(re.fullmatch(p, n) for n in names) for p in EXPECTED)):
        return "the wheel must hold exactly the two modules, their stubs and py.typed"
    if "--i386" in options:
        for name in (n for n in names if n.endswith(".so")):
            head = archive.read(name)[:20]
            if head[:4] != ELF_MAGIC or head[4] != ELFCLASS32 or int.from_bytes(head[18:20], "little") != EM_386:
                return f"{name} is not a 32-bit i386 ELF object"
        print("both modules are 32-bit i386 ELF objects")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
