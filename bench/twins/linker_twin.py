# The Python twin of our module: the module as a Python developer would write it, whole, with the same steps, calls
# and checks, each in the idiom Python offers. The one twin of both benchmarks: bench/startup.py measures our import
# against its import, bench/run.py and bench/instructions.py our calls against its calls. None of it is slowed down
# on purpose.
"""Skill 链接管理器。

链接策略：
- macOS / Linux：符号链接（symlink）
- Windows：带目录标志的符号链接；账户无权创建时改用 Directory Junction（无需特权）
- 无法创建链接时：复制整个目录（最后手段）
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import sys

if sys.platform == "win32":
    import _winapi
else:
    _winapi = None

from dataclasses import dataclass
from pathlib import Path

_IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003
_IO_REPARSE_TAG_NAME_SURROGATE = 0x20000000


def _is_junction(path) -> bool:
    if sys.platform != "win32":
        return False
    try:
        status = os.lstat(path)
    except (OSError, ValueError):
        return False
    return getattr(status, "st_reparse_tag", None) == _IO_REPARSE_TAG_MOUNT_POINT


_WINDOWS_DEVICES = frozenset(
    {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
    | {f"{port}{digit}" for port in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"}
)


def _windows_rewrites(name: str) -> bool:
    if any(ch < " " or ch in ':<>"|?*' for ch in name) or name[-1] in ". ":
        return True
    return name.partition(".")[0].rstrip(" ").upper() in _WINDOWS_DEVICES


def _lies_within(inner: str, outer: str) -> bool:
    return inner == outer or inner.startswith(outer if outer.endswith(os.path.sep) else outer + os.path.sep)


def _overlap(link, target):
    return ValueError(f"链接路径与中央 Skill 目录重叠（相同或一方在另一方之内）: {link} <-> {target}")


def _identity(path, stat_call):
    try:
        status = stat_call(path)
    except (OSError, ValueError):
        return None
    return status if status.st_ino else None


def _met_on_the_way_up(start, wanted) -> bool:
    at = start
    while True:
        status = _identity(at, os.stat)
        if status is not None and os.path.samestat(status, wanted):
            return True
        parent = os.path.dirname(at)
        if parent == at:
            return False
        at = parent


def _refuse_overlap(skill_name: str, central_skill_dir: Path, tool_skills_dir: Path, link_path: Path) -> None:
    tool_found, tool_given = os.path.realpath(tool_skills_dir), os.path.abspath(tool_skills_dir)
    links = [os.path.join(tool_found, skill_name), os.path.join(tool_given, skill_name)]
    targets = [os.path.realpath(central_skill_dir), os.path.abspath(central_skill_dir)]
    if not os.path.isabs(central_skill_dir):
        targets += [os.path.realpath(os.path.join(tool_found, central_skill_dir)),
                    os.path.abspath(os.path.join(tool_given, central_skill_dir))]
    skills = [os.path.normcase(target) for target in targets]
    for link in links:
        at = os.path.normcase(link)
        for target, skill in zip(targets, skills):
            if _lies_within(at, skill) or _lies_within(skill, at):
                raise _overlap(link, target)
    distinct = list(dict.fromkeys(targets))
    tools = [tool_found] if tool_found == tool_given else [tool_found, tool_given]
    walked = []
    for target in distinct:
        skill = _identity(target, os.stat)
        if skill is None or any(os.path.samestat(skill, other) for other in walked):
            continue
        for tool, link in zip(tools, links):
            if _met_on_the_way_up(tool, skill):
                raise _overlap(link, target)
        walked.append(skill)
    entry = _identity(link_path, os.lstat)
    if entry is None:
        return
    for target in distinct:
        own = _identity(target, os.lstat)
        if own is not None and os.path.samestat(own, entry):
            raise _overlap(links[1], target)
    if not stat.S_ISDIR(entry.st_mode) or getattr(entry, "st_reparse_tag", 0) & _IO_REPARSE_TAG_NAME_SURROGATE:
        return
    for target in distinct:
        if _met_on_the_way_up(target, entry):
            raise _overlap(links[1], target)


def _examine_upwards(directory, me):
    at = directory
    while True:
        status = os.stat(at)
        if status.st_uid not in (me, 0):
            raise PermissionError(errno.EACCES, "上级目录属于其他用户，拒绝在其下删除", at)
        if status.st_mode & (stat.S_IWOTH | stat.S_ISVTX) == stat.S_IWOTH:
            raise PermissionError(errno.EACCES, "上级目录可被其他用户写入，拒绝在其下删除", at)
        parent = os.path.dirname(at)
        if parent == at:
            return
        at = parent


def _refuse_foreign_directories(link_path):
    if sys.platform == "win32":
        return
    me = os.geteuid()
    given = os.path.dirname(os.path.abspath(link_path))
    _examine_upwards(given, me)
    found = os.path.realpath(given)
    if found != given:
        _examine_upwards(found, me)


def _make_tool_directory(directory):
    if sys.platform == "win32":
        directory.mkdir(parents=True, exist_ok=True)
        return
    missing = []
    at = directory
    while not at.exists():
        missing.append(at)
        if at.parent == at:
            break
        at = at.parent
    if not missing:
        directory.mkdir(0o755, exist_ok=True)
    for made in reversed(missing):
        made.mkdir(0o755, exist_ok=True)


def _hidden_beside(link):
    return link.with_name(f".{link.name}.{os.urandom(8).hex()}.tmp")


def _clear_read_only(function, path, error):
    if sys.version_info < (3, 12):
        error = error[1]
    if (isinstance(error, PermissionError) and function in (os.unlink, os.rmdir, os.remove)
            and _is_read_only(path)):
        os.chmod(path, stat.S_IWRITE)
        function(path)
    else:
        raise error


def _remove_tree(path):
    if sys.platform != "win32":
        shutil.rmtree(path)
        return
    shutil.rmtree(path, **{"onexc" if sys.version_info >= (3, 12) else "onerror": _clear_read_only})


def _copy_whole(target, link):
    if os.path.lexists(link):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), link)
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc", "*.pyo")
    staged = _hidden_beside(link)
    try:
        shutil.copytree(target, staged, ignore=ignore)
        os.rename(staged, link)
    except BaseException:
        try:
            if os.path.lexists(staged):
                _remove_tree(staged)
        except Exception:
            pass
        raise


def _to_be_removed(path):
    try:
        status = os.lstat(path)
    except OSError:
        return path
    if not (stat.S_ISDIR(status.st_mode) or stat.S_ISLNK(status.st_mode)):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)
    if stat.S_ISLNK(status.st_mode) or getattr(status, "st_reparse_tag", 0) & _IO_REPARSE_TAG_NAME_SURROGATE:
        return path
    hidden = _hidden_beside(path)
    try:
        os.rename(path, hidden)
    except OSError:
        return path
    return hidden


def _reached_through_link(path) -> bool:
    at = os.path.abspath(path)
    while (parent := os.path.dirname(at)) != at:
        if getattr(os.lstat(parent), "st_reparse_tag", 0) & _IO_REPARSE_TAG_NAME_SURROGATE:
            return True
        at = parent
    return False


def _is_read_only(path) -> bool:
    try:
        return bool(getattr(os.lstat(path), "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_READONLY)
    except OSError:
        return False


@dataclass
class LinkResult:
    """单次链接操作的结果。"""

    skill_name: str
    link_path: Path
    target_path: Path
    method: str  # "symlink" | "junction" | "copy_fallback"
    replaced: bool


class SkillsLinker:
    """Skill 链接器，在 AI 工具的 skills 目录下创建指向中央存储的链接。"""

    def link(self, skill_name: str, central_skill_dir: Path, tool_skills_dir: Path, *, force: bool = False) -> LinkResult:
        """在 tool_skills_dir 下创建指向 central_skill_dir 的链接。

        Args:
            skill_name: Skill 名称，单个目录名（如 "pdf-tools"）
            central_skill_dir: 中央存储中该 Skill 的目录
            tool_skills_dir: 工具的 skills 目录（如 ~/.mytool/skills）
            force: 是否覆盖已有内容

        Returns:
            LinkResult，记录链接路径、目标、方式和是否替换
        """
        force = bool(force)
        if type(skill_name) is not str:
            raise TypeError(
                f"SkillsLinker.link() argument 'skill_name' must be str, not {type(skill_name).__name__}"
            )
        if (
            not skill_name
            or skill_name in (".", "..")
            or "/" in skill_name
            or "\\" in skill_name
            or "\0" in skill_name
            or (sys.platform == "win32" and _windows_rewrites(skill_name))
        ):
            raise ValueError(f"无效的 Skill 名称（须为单个目录名）: {skill_name!r}")
        link_path = tool_skills_dir / skill_name
        _refuse_overlap(skill_name, central_skill_dir, tool_skills_dir, link_path)
        replaced = False
        if link_path.exists() or link_path.is_symlink() or _is_junction(link_path):
            if not force:
                raise ValueError(f"目标已存在（使用 --force 覆盖）: {link_path}")
            _refuse_foreign_directories(link_path)
            self._safe_remove(link_path)
            replaced = True
        _make_tool_directory(tool_skills_dir)
        method = self._create_link(central_skill_dir, link_path)
        return LinkResult(
            skill_name=skill_name, link_path=link_path, target_path=central_skill_dir, method=method, replaced=replaced
        )

    def unlink(self, link_path: Path) -> bool:
        """移除链接（不影响中央存储内容）。

        Args:
            link_path: 工具 skills 目录下的链接路径

        Returns:
            True 表示成功移除，False 表示路径本不存在
        """
        if not (link_path.exists() or link_path.is_symlink() or _is_junction(link_path)):
            return False
        if (
            not link_path.is_symlink()
            and not _is_junction(link_path)
            and link_path.is_dir()
            and (sys.platform != "win32" or _reached_through_link(link_path))
        ):
            raise ValueError(f"不是链接而是真实目录，未移除: {link_path}")
        _refuse_foreign_directories(link_path)
        self._safe_remove(link_path)
        return True

    def is_link_valid(self, link_path: Path, expected_target: Path) -> bool:
        """检查链接是否存在且指向预期的中央目录。

        Args:
            link_path: 工具 skills 目录下的链接路径
            expected_target: 预期的中央存储路径

        Returns:
            True 表示链接健康，False 表示缺失或指向错误
        """
        if not (link_path.exists() or link_path.is_symlink() or _is_junction(link_path)):
            return False
        if link_path.is_symlink() or _is_junction(link_path):
            try:
                return link_path.resolve() == expected_target.resolve()
            except OSError:
                return False
        return (link_path / "data" / "VERSION.json").exists()

    def _create_link(self, target: Path, link: Path) -> str:
        """创建链接并返回实际使用的方式。"""
        if sys.platform == "win32":
            return self._create_windows_link(target, link)
        os.symlink(target, link)
        return "symlink"

    def _create_windows_link(self, target: Path, link: Path) -> str:
        """Windows 下优先创建 Directory Junction，失败时降级复制。

        以 target_is_directory=True 请求目录符号链接（开发者模式下无需管理员权限），
        成功返回 "junction"；被拒绝（OSError）时改用 _winapi.CreateJunction 创建
        Directory Junction（任何账户均可），成功同样返回 "junction"；
        两者都不成时复制整个目录，跳过 __pycache__、*.pyc、*.pyo，返回 "copy_fallback"。
        """
        try:
            os.symlink(target, link, target_is_directory=True)
            return "junction"
        except OSError as refusal:
            if not isinstance(refusal, FileExistsError) and _winapi is not None and not os.path.lexists(link):
                try:
                    _winapi.CreateJunction(os.path.abspath(target), str(link))
                    return "junction"
                except OSError as junction_refusal:
                    if not isinstance(junction_refusal, FileExistsError):
                        try:
                            os.rmdir(str(link))
                        except OSError:
                            pass
            _copy_whole(target, link)
            return "copy_fallback"

    def _safe_remove(self, path: Path) -> None:
        """安全删除链接或目录，避免误删 Junction 指向的中央存储内容。

        - 符号链接：只删除链接本身
        - Windows Junction / 空目录：os.rmdir 只移除链接，不进入目标
        - 普通目录：os.rmdir 失败时回退到 shutil.rmtree 递归删除
        """
        if sys.platform != "win32" and path.is_symlink():
            path.unlink()
            return
        if sys.platform == "win32":
            try:
                os.rmdir(str(path))
                return
            except OSError:
                pass
        _remove_tree(_to_be_removed(path))
