"""The module's namespace, LinkResult as a data class, and SkillsLinker as Python code would show it."""

import dataclasses
import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tarvik.skills.link.linker as linker_module
from tarvik.skills.link.linker import LinkResult, SkillsLinker

MODULE = "tarvik.skills.link.linker"


def test_import_binds_the_names_in_order():
    names = [name for name in vars(linker_module) if not name.startswith("__")]
    assert names == ["os", "shutil", "sys", "_winapi", "dataclass", "Path", "LinkResult", "SkillsLinker"]
    assert (linker_module.os, linker_module.shutil, linker_module.sys) == (os, shutil, sys)
    # Windows' junction maker, where the interpreter has it; no import is tried elsewhere.
    assert linker_module._winapi is (sys.modules["_winapi"] if sys.platform == "win32" else None)
    assert linker_module.dataclass is dataclasses.dataclass
    assert linker_module.Path is Path
    assert linker_module.__doc__.splitlines()[0] == "Skill 链接管理器。"


@pytest.mark.parametrize("blocked", ["shutil", "dataclasses", "pathlib"])
def test_a_failed_import_fails_the_module_import(blocked):
    code = (
        f"import sys; sys.modules[{blocked!r}] = None\n"
        "try:\n"
        f"    import {MODULE}\n"
        "except ImportError as e:\n"
        f"    print(type(e).__name__, e, {MODULE!r} in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout == f"ModuleNotFoundError import of {blocked} halted; None in sys.modules False\n"


# What a `@dataclass` class body with these annotations gives in Python.
@dataclasses.dataclass
class PythonLinkResult:
    skill_name: "str"
    link_path: "Path"
    target_path: "Path"
    method: "str"
    replaced: "bool"


VALUES = ("pdf-tools", Path("/t/skills/pdf-tools"), Path("/store/pdf-tools"), "symlink", False)


def test_link_result_is_a_data_class_like_a_python_one():
    def described(cls):
        return [(f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.compare, f.hash)
                for f in dataclasses.fields(cls)]

    assert described(LinkResult) == described(PythonLinkResult)
    assert str(inspect.signature(LinkResult)) == str(inspect.signature(PythonLinkResult))
    assert repr(LinkResult.__dataclass_params__) == repr(PythonLinkResult.__dataclass_params__)
    assert LinkResult.__match_args__ == PythonLinkResult.__match_args__
    assert LinkResult.__annotations__ == {"skill_name": "str", "link_path": "Path", "target_path": "Path",
                                          "method": "str", "replaced": "bool"}
    assert LinkResult.__bases__ == (object,)
    assert (LinkResult.__module__, LinkResult.__qualname__) == (MODULE, "LinkResult")
    assert LinkResult.__doc__ == "单次链接操作的结果。"


def test_link_result_records_behave_like_data_class_records():
    record = LinkResult(*VALUES)
    assert repr(record) == repr(PythonLinkResult(*VALUES)).replace("PythonLinkResult", "LinkResult", 1)
    assert dataclasses.asdict(record) == dict(zip(LinkResult.__match_args__, VALUES))
    assert record == LinkResult(**dict(zip(LinkResult.__match_args__, VALUES)))
    assert record != LinkResult(*VALUES[:4], True)
    assert record != PythonLinkResult(*VALUES)
    assert record != VALUES
    with pytest.raises(TypeError, match="unhashable type: 'LinkResult'"):
        hash(record)
    with pytest.raises(TypeError):
        record < LinkResult(*VALUES)  # noqa: B015
    record.method = "junction"
    assert record.method == "junction"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'replaced'"):
        LinkResult(*VALUES[:4])


# A Python class with the same method headers, for what introspection and argument binding should show.
class PythonSkillsLinker:
    def link(self, skill_name: "str", central_skill_dir: "Path", tool_skills_dir: "Path", *,
             force: "bool" = False) -> "LinkResult": ...

    def unlink(self, link_path: "Path") -> "bool": ...

    def is_link_valid(self, link_path: "Path", expected_target: "Path") -> "bool": ...

    def _create_link(self, target: "Path", link: "Path") -> "str": ...

    def _create_windows_link(self, target: "Path", link: "Path") -> "str": ...

    def _safe_remove(self, path: "Path") -> "None": ...


METHODS = ["link", "unlink", "is_link_valid", "_create_link", "_create_windows_link", "_safe_remove"]


def test_the_class_defines_its_methods_in_body_order():
    assert [name for name in vars(SkillsLinker) if not name.startswith("__")] == METHODS
    assert SkillsLinker.__bases__ == (object,)
    assert (SkillsLinker.__module__, SkillsLinker.__qualname__) == (MODULE, "SkillsLinker")
    assert SkillsLinker.__doc__ == "Skill 链接器，在 AI 工具的 skills 目录下创建指向中央存储的链接。"


@pytest.mark.parametrize("name", METHODS)
def test_methods_introspect_like_python_functions(name):
    ours, theirs = getattr(SkillsLinker, name), getattr(PythonSkillsLinker, name)
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    assert str(inspect.signature(getattr(SkillsLinker(), name))) == str(inspect.signature(getattr(
        PythonSkillsLinker(), name)))
    assert ours.__annotations__ == theirs.__annotations__
    assert (ours.__defaults__, ours.__kwdefaults__) == (theirs.__defaults__, theirs.__kwdefaults__)
    assert (ours.__name__, ours.__qualname__, ours.__module__) == (name, f"SkillsLinker.{name}", MODULE)


@pytest.mark.parametrize("name, lines", [
    ("link", ["在 tool_skills_dir 下创建指向 central_skill_dir 的链接。", "central_skill_dir: 中央存储中该 Skill 的目录",
              "force: 是否覆盖已有内容", "LinkResult，记录链接路径、目标、方式和是否替换"]),
    ("unlink", ["移除链接（不影响中央存储内容）。", "link_path: 工具 skills 目录下的链接路径",
                "True 表示成功移除，False 表示路径本不存在"]),
    ("is_link_valid", ["检查链接是否存在且指向预期的中央目录。", "link_path: 工具 skills 目录下的链接路径",
                       "expected_target: 预期的中央存储路径", "True 表示链接健康，False 表示缺失或指向错误"]),
    ("_create_link", ["创建链接并返回实际使用的方式。"]),
    ("_create_windows_link", ["Windows 下优先创建 Directory Junction，失败时降级复制。"]),
    ("_safe_remove", ["安全删除链接或目录，避免误删 Junction 指向的中央存储内容。"]),
])
def test_method_docstrings(name, lines):
    doc = inspect.getdoc(getattr(SkillsLinker, name)).splitlines()
    assert doc[0] == lines[0]
    assert set(lines[1:]) <= {line.strip() for line in doc}
    if name in ("link", "unlink", "is_link_valid"):
        assert "Args:" in doc and "Returns:" in doc


P = Path("x")


@pytest.mark.parametrize("make_call", [
    lambda c: c().link("pdf-tools", P, P, True),
    lambda c: c().link("pdf-tools", P),
    lambda c: c().link("pdf-tools", P, P, overwrite=True),
    lambda c: c().link("pdf-tools", P, P, skill_name="x"),
    lambda c: c().unlink(),
    lambda c: c().unlink(P, P),
    lambda c: c().is_link_valid(link_path=P),
    lambda c: c()._create_link(P, P, P),
    lambda c: c()._safe_remove(path=P, force=True),
    lambda c: c(1),
], ids=["force-positional", "missing", "unknown-keyword", "twice", "unlink-missing", "unlink-surplus",
        "valid-missing", "create-surplus", "remove-keyword", "class-args"])
def test_argument_binding_fails_as_python_would(make_call):
    with pytest.raises(TypeError) as python:
        make_call(PythonSkillsLinker)
    with pytest.raises(TypeError) as ours:
        make_call(SkillsLinker)
    assert str(ours.value) == str(python.value).replace("PythonSkillsLinker", "SkillsLinker")
