"""Walkthrough of the skills linker: one skill in a central store, linked into two tools.

Run it as `python examples/demo_linker.py`; it works in a temporary directory and removes it afterwards.
"""

import tempfile
from pathlib import Path

from tarvik.skills.link.linker import SkillsLinker


def show_tree(root: Path) -> None:
    print(f"  {root.name}/")
    for path in sorted(root.rglob("*")):
        print(f"    {path.relative_to(root)}{'/' if path.is_dir() else ''}")


def make_skill(root: Path) -> Path:
    (root / "data").mkdir(parents=True)
    (root / "data" / "VERSION.json").write_text('{"version": "1.2.0"}\n')
    (root / "SKILL.md").write_text(f"# {root.name}\n\nExtracts text and tables from PDF files.\n")
    (root / "scripts").mkdir()
    (root / "scripts" / "extract.py").write_text("print('extracting')\n")
    return root


def check(linker: SkillsLinker, tools: dict, skill: Path) -> None:
    for name, skills_dir in tools.items():
        healthy = linker.is_link_valid(skills_dir / skill.name, skill)
        print(f"  {name}: {'healthy' if healthy else 'BROKEN'}")


def run(workdir: Path) -> None:
    linker = SkillsLinker()
    skill = make_skill(workdir / "store" / "pdf-tools")
    elsewhere = workdir / "store" / "scratch"
    elsewhere.mkdir()
    tools = {name: workdir / "tools" / name / "skills" for name in ("alpha", "beta")}

    print("1. The central store holds the skill once")
    show_tree(skill)

    print("\n2. Link it into both tools' skills directories (created as needed)")
    for name, skills_dir in tools.items():
        result = linker.link("pdf-tools", skill, skills_dir)
        print(f"  {name}: {result.method} {result.link_path.relative_to(workdir)} -> "
              f"{result.target_path.relative_to(workdir)} (replaced: {result.replaced})")

    print("\n3. Health check")
    check(linker, tools, skill)

    print("\n4. Linking again without force is refused")
    try:
        linker.link("pdf-tools", skill, tools["alpha"])
    except ValueError as e:
        print(f"  ValueError: {e}")

    print("\n5. Break alpha's link: it now points at another directory")
    linker.unlink(tools["alpha"] / "pdf-tools")
    linker.link("pdf-tools", elsewhere, tools["alpha"])
    check(linker, tools, skill)

    print("\n6. Relink alpha with force")
    result = linker.link("pdf-tools", skill, tools["alpha"], force=True)
    print(f"  alpha: {result.method} (replaced: {result.replaced})")
    check(linker, tools, skill)

    print("\n7. Unlink from both tools")
    for name, skills_dir in tools.items():
        print(f"  {name}: removed {linker.unlink(skills_dir / 'pdf-tools')}, "
              f"again {linker.unlink(skills_dir / 'pdf-tools')}")

    print("\n8. The central store is intact")
    show_tree(skill)
    print(f"  VERSION.json: {(skill / 'data' / 'VERSION.json').read_text().strip()}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="tarvik-linker-demo-") as tmp:
        run(Path(tmp))
