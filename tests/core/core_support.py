"""Python twins of our native functions and classes, and a thread stand-in that lets a test watch a call.

A twin is what a Python module with the same signatures would hold: the same names, text annotations,
defaults and qualified names, made in a copy of the module's namespace so that its __module__ and the names
its annotations refer to are those of ours. Seen from Python, ours must look like the twin.
"""

import re
import types

LOCKBOX_TWIN = '''
def _keyring_call(fn, *args):
    def _run():
        pass
    return _run

class CredentialStore:
    def __init__(self, base_dir: "Path | None" = None): ...
    @property
    def base_dir(self) -> "Path": ...
    def load(self) -> "dict | None": ...
    def _save(self, data: "dict"): ...
    def save_session(self, session_id: "str", email: "str", expires_at: "str",
                     device_code: "str | None" = None): ...
    def save_token(self, system_key: "str", jwt: "str", expires_in: "int"): ...
    def remove_token(self, system_key: "str") -> "bool": ...
    def clear(self): ...
'''

LINKER_TWIN = '''
class SkillsLinker:
    def link(self, skill_name: "str", central_skill_dir: "Path", tool_skills_dir: "Path", *,
             force: "bool" = False) -> "LinkResult": ...
    def unlink(self, link_path: "Path") -> "bool": ...
    def is_link_valid(self, link_path: "Path", expected_target: "Path") -> "bool": ...
    def _create_link(self, target: "Path", link: "Path") -> "str": ...
    def _create_windows_link(self, target: "Path", link: "Path") -> "str": ...
    def _safe_remove(self, path: "Path") -> "None": ...
'''

# lockbox's functions by their path in the module, and which of them a `def` gives no docstring.
LOCKBOX_FUNCTIONS = [
    "_keyring_call",
    "CredentialStore.__init__",
    "CredentialStore.base_dir.fget",
    "CredentialStore.load",
    "CredentialStore._save",
    "CredentialStore.save_session",
    "CredentialStore.save_token",
    "CredentialStore.remove_token",
    "CredentialStore.clear",
]
UNDOCUMENTED = {"CredentialStore.clear"}
# The linker's (LinkResult's are those dataclass writes).
LINKER_FUNCTIONS = [
    "SkillsLinker.link",
    "SkillsLinker.unlink",
    "SkillsLinker.is_link_valid",
    "SkillsLinker._create_link",
    "SkillsLinker._create_windows_link",
    "SkillsLinker._safe_remove",
]


def make_twin(module, source):
    """The twin's namespace, with the docstrings of ours copied over, so that only the rest can differ."""
    namespace = dict(vars(module))
    exec(compile(source, f"<twin of {module.__name__}>", "exec"), namespace)
    for name, twin in namespace.items():
        ours = vars(module).get(name)
        if ours is None or ours is twin:
            continue
        twin.__doc__ = ours.__doc__
        if isinstance(twin, type):
            for attr, member in vars(twin).items():
                if attr not in vars(ours):
                    continue  # a member ours lacks, which test_signatures reports
                if isinstance(member, property):
                    member.fget.__doc__ = member.__doc__ = vars(ours)[attr].__doc__
                elif isinstance(member, types.FunctionType):
                    member.__doc__ = vars(ours)[attr].__doc__
    return types.SimpleNamespace(**namespace)


def resolve(namespace, path):
    """`CredentialStore.load` as the class body holds it (not bound, not through a descriptor)."""
    obj = namespace
    for part in path.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


def without_addresses(text):
    return re.sub(r"0x[0-9a-fA-F]+", "0x…", text)


def address(obj):
    """The object's address as the interpreter writes it in a repr: 0x7f1c2a3b4c50 on Linux, 0x0000000003E86020
    on Windows."""
    found = re.fullmatch(r"<.* at (0x[0-9a-fA-F]+)>", object.__repr__(obj)).group(1)
    assert int(found, 16) == id(obj)
    return found


def outcome(action, *args, **kwargs):
    """What a call did, comparable between ours and a twin: its exception's type and text, or its value."""
    try:
        return ("returned", action(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return (type(e), str(e))


class FakeThread:
    """Runs its target at start(), on the caller's thread; keeps what it was given. `made` lists them."""

    made = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.join_timeouts = []
        type(self).made.append(self)

    def start(self):
        self.kwargs["target"]()

    def join(self, timeout=None):
        self.join_timeouts.append(timeout)

    def is_alive(self):
        return False
