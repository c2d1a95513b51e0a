"""A user whose name is Chinese has a home directory of that name, and with it the store's directory, the central
skill store and every tool's skills directory: both modules on such paths, with the platform's own calls (on
Windows as an account without the right to make symbolic links, as most accounts are)."""

import os
import sys

import pytest
from platform_support import RefusedSymbolicLinks

import tarvik.skills.link.linker as linker_module
from tarvik.auth.storage.lockbox import CredentialStore
from tarvik.skills.link.linker import SkillsLinker


@pytest.fixture
def home(tmp_path):
    return tmp_path / "用户" / "张伟"


def test_the_store_keeps_a_login_under_a_chinese_path(home):
    store = CredentialStore(home / ".config" / "塔维克")
    store.save_session("会话-1", "张伟@例子.中国", "2026-12-31T00:00:00+00:00")
    store.save_token("账单", "eyJ.载荷.签名", expires_in=3600)

    loaded = CredentialStore(home / ".config" / "塔维克").load()
    assert (loaded["session_id"], loaded["email"]) == ("会话-1", "张伟@例子.中国")
    assert loaded["tokens"]["账单"]["jwt"] == "eyJ.载荷.签名"
    assert sorted(os.listdir(store.base_dir)) == [".key", "credentials.bin"]
    store.clear()
    assert store.load() is None


def test_a_skill_is_linked_under_a_chinese_path(home, monkeypatch):
    if sys.platform == "win32":
        monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
    skill = home / ".tarvik" / "技能" / "表格工具"
    (skill / "data").mkdir(parents=True)
    (skill / "data" / "VERSION.json").write_text('{"version": "1.0"}', encoding="utf-8")
    (skill / "说明.md").write_text("# 表格工具\n", encoding="utf-8")
    tool_dir = home / "工具" / "skills"
    linker = SkillsLinker()

    result = linker.link("表格工具", skill, tool_dir)

    link = tool_dir / "表格工具"
    assert result.link_path == link and result.method in ("symlink", "junction", "copy_fallback")
    assert (link / "说明.md").read_text(encoding="utf-8") == "# 表格工具\n"
    assert linker.is_link_valid(link, skill) is True
    assert linker.unlink(link) is True
    assert not os.path.lexists(link)
    assert (skill / "说明.md").read_text(encoding="utf-8") == "# 表格工具\n"
