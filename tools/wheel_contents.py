"""Checks that a wheel holds exactly our two extension modules, their stubs and py.typed.

Usage: wheel_contents.py WHEEL [--i386 | --windows=amd64 | --windows=i386] [--shared-runtime] [--debug-info].
An ELF module (Linux) exports its entry point (PyInit_lockbox, PyInit_linker) and no other symbol (readelf
--dyn-syms, from binutils), and must not need the shared C++ library (GCC's libstdc++, or clang's libc++ and
libc++abi): it is linked in, so that an import does not load it; with --shared-runtime (a build with
TARVIK_STATIC_RUNTIME off) it must need the shared libstdc++ instead. The unwinder, libgcc_s, stays shared
and is the only one (see CMakeLists.txt): LLVM's libunwind, which Debian's shared libc++abi brings, must not
come in as a second. With --debug-info each ELF module must carry its debug information (.debug_info), as a
build with -g that nothing stripped does. With --i386, both modules must also be 32-bit ELF objects for the
Intel 80386, as Debian's i386 CPython loads them. With --windows, both must be Windows DLLs for that machine
(PE32+ for amd64, PE32 for i386) that import nothing but the interpreter's DLL and the system's: a Windows
machine has no DLL of the compiler's runtime (libstdc++, libgcc, winpthread).
"""

import re
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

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
# PE: the COFF header's machine, and the optional header's magic that goes with it
PE_MACHINES = {"amd64": (0x8664, 0x20B), "i386": (0x14C, 0x10B)}
# Shared objects that our modules must not need: the C++ library, which we link in, and a second unwinder.
CXX_RUNTIME = re.compile(r"lib(stdc\+\+|c\+\+|c\+\+abi|unwind)\.so.*")
ELFCLASS64 = 2
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5
SYSTEM_DLLS = re.compile(
    r"python3\d*\.dll|kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-.*\.dll|advapi32\.dll|ntdll\.dll"
)


def elf_needed(image):
    """The DT_NEEDED entries of an ELF shared object, read from its dynamic segment."""
    if image[:4] != ELF_MAGIC:
        raise ValueError("not an ELF file")
    wide = image[4] == ELFCLASS64
    order = "<" if image[5] == 1 else ">"  # ELFDATA2LSB
    # Program headers: where, how large each, how many (e_phoff, e_phentsize, e_phnum).
    if wide:
        phoff, = struct.unpack_from(order + "Q", image, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", image, 54)
        segment, word = order + "I4xQQ8xQ", order + "qQ"
    else:
        phoff, = struct.unpack_from(order + "I", image, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", image, 42)
        segment, word = order + "III4xI", order + "iI"
    loads, dynamic = [], None
    for i in range(phnum):
        kind, offset, vaddr, filesz = struct.unpack_from(segment, image, phoff + i * phentsize)
        if kind == PT_LOAD:  # maps file offsets to addresses, which the dynamic entries use
            loads.append((vaddr, offset, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
    if dynamic is None:
        raise ValueError("no dynamic segment")
    entries = []
    for at in range(dynamic[0], dynamic[0] + dynamic[1], struct.calcsize(word)):
        tag, value = struct.unpack_from(word, image, at)
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    strtab = next((v for t, v in entries if t == DT_STRTAB), None)
    table = next((off + strtab - vaddr for vaddr, off, size in loads if vaddr <= (strtab or 0) < vaddr + size), None)
    if table is None:
        raise ValueError("no string table for the dynamic entries")
    return [image[table + v : image.index(b"\0", table + v)].decode() for t, v in entries if t == DT_NEEDED]


def readelf(image, option):
    """What binutils' readelf prints with OPTION for an ELF image."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory, "module.so")
        path.write_bytes(image)
        return subprocess.run(["readelf", "-W", option, str(path)], capture_output=True, text=True, check=True).stdout


def elf_exports(image):
    """The names of the symbols an ELF shared object defines for others to bind to (its dynamic symbol table
    less what it only refers to)."""
    exports = []
    for line in readelf(image, "--dyn-syms").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].rstrip(":").isdigit() and fields[6] != "UND" and fields[4] != "LOCAL":
            exports.append(fields[7].partition("@")[0])
    return exports


def pe_imports(image, machine):
    """The names of the DLLs a PE image imports; raises ValueError unless it is a DLL for that machine."""
    want_machine, want_magic = PE_MACHINES[machine]
    if image[:2] != b"MZ":
        raise ValueError("not a PE file")
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header : header + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    found_machine, sections, optional_size, flags = struct.unpack_from("<HH12xHH", image, header + 4)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if (found_machine, magic) != (want_machine, want_magic):
        raise ValueError(f"a PE file for machine {found_machine:#x} (magic {magic:#x}), not {machine}")
    if not flags & 0x2000:  # IMAGE_FILE_DLL
        raise ValueError("not a DLL")
    # The data directories follow the optional header's fixed part; the import table is the second.
    directories = optional + (112 if magic == 0x20B else 96)
    import_rva = struct.unpack_from("<I", image, directories + 8)[0]
    table = [
        struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8) for i in range(sections)
    ]

    def offset(rva):
        for size, address, raw_size, raw in table:
            if address <= rva < address + max(size, raw_size):
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")

    names, entry = [], offset(import_rva) if import_rva else None
    while entry is not None:
        name_rva = struct.unpack_from("<12xI", image, entry)[0]
        if not name_rva:
            break
        start = offset(name_rva)
        names.append(image[start : image.index(b"\0", start)].decode("ascii"))
        entry += 20
    return names


def main(wheel, *options):
    archive = zipfile.ZipFile(wheel)
    names = sorted(n for n in archive.namelist() if ".dist-info/" not in n)
    print(wheel.rsplit("/", 1)[-1], "holds:", *names, sep="\n  ")
    if not (len(names) == len(EXPECTED) and all(any(re.fullmatch(p, n) for n in names) for p in EXPECTED)):
        return "the wheel must hold exactly the two modules, their stubs and py.typed"
    for name in (n for n in names if n.endswith(".so")):
        try:
            needed = elf_needed(archive.read(name))
        except (ValueError, struct.error) as error:
            return f"{name}: {error}"
        runtime = [n for n in needed if CXX_RUNTIME.fullmatch(n)]
        if "--shared-runtime" in options:
            if runtime != ["libstdc++.so.6"]:
                return f"{name} needs {', '.join(runtime) or 'no C++ library'}: the shared libstdc++ alone expected"
        elif runtime:
            return f"{name} needs {', '.join(runtime)}: the C++ library must be linked in, libgcc_s the one unwinder"
        print(f"{name}: needs {', '.join(needed) or 'no shared object'}")
        image = archive.read(name)
        module = name.rsplit("/", 1)[-1].partition(".")[0]
        exports = elf_exports(image)
        if exports != [f"PyInit_{module}"]:
            return f"{name} exports {', '.join(exports) or 'nothing'}: PyInit_{module} alone expected"
        print(f"{name}: exports PyInit_{module} alone")
        if "--debug-info" in options:
            if not re.search(r"\s\.debug_info\s", readelf(image, "--section-headers")):
                return f"{name} carries no debug information (.debug_info)"
            print(f"{name}: carries its debug information")
    if "--i386" in options:
        for name in (n for n in names if n.endswith(".so")):
            head = archive.read(name)[:20]
            if head[:4] != ELF_MAGIC or head[4] != ELFCLASS32 or int.from_bytes(head[18:20], "little") != EM_386:
                return f"{name} is not a 32-bit i386 ELF object"
        print("both modules are 32-bit i386 ELF objects")
    for machine in (o.partition("=")[2] for o in options if o.startswith("--windows=")):
        modules = [n for n in names if n.endswith(".pyd")]
        if len(modules) != 2:
            return "a Windows wheel holds two .pyd modules"
        for name in modules:
            try:
                dlls = pe_imports(archive.read(name), machine)
            except (ValueError, KeyError, struct.error) as error:
                return f"{name}: {error}"
            foreign = [d for d in dlls if not SYSTEM_DLLS.fullmatch(d.lower())]
            if foreign:
                return f"{name} imports {', '.join(foreign)}, which Windows does not have: link it in"
            print(f"{name}: PE DLL for {machine}, imports {', '.join(dlls)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
