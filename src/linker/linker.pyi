"""Skill 链接管理器。"""

import os as os
import shutil as shutil
import sys as sys
from dataclasses import dataclass as dataclass
from pathlib import Path as Path
from types import ModuleType

_winapi: ModuleType | None

@dataclass
class LinkResult:
    skill_name: str
    link_path: Path
    target_path: Path
    method: str
    replaced: bool

class SkillsLinker:
    def link(
        self, skill_name: str, central_skill_dir: Path, tool_skills_dir: Path, *, force: bool = False
    ) -> LinkResult: ...
    def unlink(self, link_path: Path) -> bool: ...
    def is_link_valid(self, link_path: Path, expected_target: Path) -> bool: ...
    def _create_link(self, target: Path, link: Path) -> str: ...
    def _create_windows_link(self, target: Path, link: Path) -> str: ...
    def _safe_remove(self, path: Path) -> None: ...
