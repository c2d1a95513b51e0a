"""What the stubs declare, in the terms the modules' own functions show: every function's parameters (name, kind,
default, annotation text) and return annotation, and every class's members in order.

A stub spells some types as only a type checker needs them; STUB_SPELLINGS and STUB_ONLY below are the whole
list of what a stub may write otherwise than the module's annotation text. Anything else differs.
"""

import ast
import dataclasses
import inspect
import re
from pathlib import Path

# A stub's spelling of a type, by the module's: what the module's function takes, in typeshed's terms.
STUB_SPELLINGS = {
    "SupportsInt | SupportsIndex": "int",  # an int parameter converts its argument, as int() does
    "str | os.PathLike[str]": "Path",  # a Path parameter is given to Path(), which takes any path
}
# A generic class the module's annotation names bare (`dict`), and the stub with its parameters (`dict[str, Any]`).
GENERIC = re.compile(r"\b(dict|list|tuple|set|frozenset|type)\[[^\[\]]*(\[[^\[\]]*\][^\[\]]*)*\]")
# Where the module's `def` gives no annotation and the stub gives one, by function path: the stub's text.
STUB_ONLY = {
    "_keyring_call": {"fn": "Callable[..., _T]", "args": "Any", "return": "tuple[_T | None, str]"},
}
NONE = "(none)"  # no annotation, or no default


def shown(value):
    return NONE if value is inspect.Parameter.empty else repr(value)


def described(function):
    """A function's signature: (parameters as (name, kind, default by repr, annotation text), return
    annotation). Defaults by repr, so that False and 0 differ."""
    signature = inspect.signature(function)
    parameters = [
        (p.name, p.kind.description, shown(p.default), shown(p.annotation)) for p in signature.parameters.values()
    ]
    return parameters, shown(signature.return_annotation)


def module_spelling(annotation):
    """The module's text for a stub's annotation."""
    text = ast.unparse(annotation)
    for stub, ours in STUB_SPELLINGS.items():
        text = text.replace(stub, ours)
    return GENERIC.sub(r"\1", text)


def _described_def(path, node):
    stub_only = STUB_ONLY.get(path, {})

    def annotation(name, node):
        if node is None:
            return NONE
        text = ast.unparse(node)
        return NONE if stub_only.get(name) == text else repr(module_spelling(node))

    arguments = node.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    kinds = [("positional-only", a, d) for a, d in zip(arguments.posonlyargs, defaults)]
    kinds += [("positional or keyword", a, d) for a, d in zip(arguments.args, defaults[len(kinds) :])]
    if arguments.vararg:
        kinds.append(("variadic positional", arguments.vararg, None))
    kinds += [("keyword-only", a, d) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    if arguments.kwarg:
        kinds.append(("variadic keyword", arguments.kwarg, None))
    parameters = [
        (a.arg, kind, NONE if d is None else repr(ast.literal_eval(d)), annotation(a.arg, a.annotation))
        for kind, a, d in kinds
    ]
    return parameters, annotation("return", node.returns)


def as_stubbed(path, described):
    """What the stub must say of our function at `path`, so described: a `def` without a return annotation
    returns None, which its stub writes (unless STUB_ONLY gives the stub's text)."""
    parameters, returns = described
    if returns == NONE and "return" not in STUB_ONLY.get(path, {}):
        returns = repr("None")
    return parameters, returns


def _decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


class Stub:
    """A module's stub, read from beside the module as installed: `functions` by path (`CredentialStore.load`,
    `CredentialStore.base_dir.fget`), each described as `described` describes ours; `fields` of its data classes,
    by class, as (name, annotation text)."""

    def __init__(self, module):
        self.path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
        self.functions = {}
        self.fields = {}
        for node in ast.parse(self.path.read_text(encoding="utf-8")).body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = _described_def(node.name, node)
            elif isinstance(node, ast.ClassDef):
                if "dataclass" in _decorators(node):
                    fields = [n for n in node.body if isinstance(n, ast.AnnAssign)]
                    self.fields[node.name] = [(n.target.id, repr(module_spelling(n.annotation))) for n in fields]
                for member in node.body:
                    if isinstance(member, ast.FunctionDef):
                        path = f"{node.name}.{member.name}"
                        if "property" in _decorators(member):
                            path += ".fget"
                        self.functions[path] = _described_def(path, member)


def fields_of(cls):
    """A data class's fields as a stub declares them: (name, annotation text)."""
    return [(f.name, repr(f.type)) for f in dataclasses.fields(cls)]


def functions_of(module):
    """The paths of the functions the module defines, in the order it defines them: its own, its classes' and
    their properties' accessors."""
    paths = []
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue  # imported
        if inspect.isroutine(value):
            paths.append(name)
        elif isinstance(value, type):
            for attr, member in vars(value).items():
                if isinstance(member, property):
                    paths += [f"{name}.{attr}.{a}" for a in ("fget", "fset", "fdel") if getattr(member, a)]
                elif isinstance(member, (staticmethod, classmethod)):
                    paths.append(f"{name}.{attr}.__func__")
                elif inspect.isroutine(member):
                    paths.append(f"{name}.{attr}")
    return paths


def written_by_us(module, path):
    """Not one of the methods dataclass writes: those follow the fields."""
    owner = vars(module).get(path.partition(".")[0])
    return not (isinstance(owner, type) and dataclasses.is_dataclass(owner))


def missing_members(module):
    """The functions the stub declares and the module does not define: a class-member entry forgotten, or a
    stub that declares what is not there."""
    ours = set(functions_of(module))
    return [path for path in Stub(module).functions if path not in ours]
