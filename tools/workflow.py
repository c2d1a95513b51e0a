"""What tools/check-workflow checks in the wheels workflow beyond its schema and zizmor's audits.

Usage: workflow.py WORKFLOW

- its build matrix has one entry for each platform and architecture that pyproject.toml's [tool.cibuildwheel]
  configures, no other, each on a runner of that platform and architecture, and hands both to cibuildwheel;
  nothing in the workflow overrides the configured build selection or test step;
- it installs cibuildwheel by pip, pinned to the release that tools/check-published checks and the README
  names, on a CPython of at least 3.11;
- every action is pinned by a full commit hash, with its release in a comment; every checkout keeps no
  credentials; no shell step expands an expression (values reach a shell through env);
- the publishing job needs every build job, runs only on a published release and stores no token.
"""

import re
import sys
from pathlib import Path

import tomllib
import yaml

ROOT = Path(__file__).resolve().parent.parent
# The hosted runners' labels we may use, each with the platform and the architecture of the machine. A Windows
# runner also runs 32-bit programs natively, so it builds and tests x86 wheels as well as AMD64 ones.
RUNNERS = {
    "ubuntu-24.04": ("linux", {"x86_64"}),
    "ubuntu-22.04": ("linux", {"x86_64"}),
    "windows-2025": ("windows", {"AMD64", "x86"}),
    "windows-2022": ("windows", {"AMD64", "x86"}),
    "macos-15-intel": ("macos", {"x86_64"}),
    "macos-15": ("macos", {"arm64"}),
    "macos-14": ("macos", {"arm64"}),
}
PINNED = re.compile(r"^[\w.-]+/[\w./-]+@[0-9a-f]{40}$")
RELEASE_COMMENT = re.compile(r"#\s*v\d+(\.\d+)*\s*$")
# Settings of the workflow's environment that would replace what pyproject.toml configures for every build, or
# the architecture that the matrix hands over (a platform's own setting comes first).
OVERRIDES = re.compile(r"^CIBW_((BUILD|SKIP|TEST_\w+|ENABLE|PROJECT_REQUIRES_PYTHON)(_\w+)?|ARCHS_\w+)$")


def configured_targets():
    config = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["cibuildwheel"]
    return {(platform, arch) for platform in ("linux", "windows", "macos") for arch in config[platform]["archs"]}


def checked_release():
    script = (ROOT / "tools/check-published").read_text(encoding="utf-8")
    release = re.search(r"^cibuildwheel_version=(\S+)$", script, re.M).group(1)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    named = set(re.findall(r"cibuildwheel[ =]=?(\d+\.\d+\.\d+)", readme))
    return release, named


def steps(workflow):
    for name, job in workflow["jobs"].items():
        for step in job.get("steps", []):
            yield name, job, step


def check_matrix(workflow, faults):
    job = workflow["jobs"].get("wheels")
    if job is None:
        return faults.append("no job named wheels")
    entries = job.get("strategy", {}).get("matrix", {}).get("include", [])
    if set(job.get("strategy", {}).get("matrix", {})) != {"include"}:
        faults.append("wheels: the matrix is a list of include entries only (platform, arch, runner)")
    if job.get("runs-on") != "${{ matrix.runner }}":
        faults.append("wheels: runs-on must be ${{ matrix.runner }}")
    built = [(entry.get("platform"), entry.get("arch")) for entry in entries]
    wanted = configured_targets()
    for target in sorted(wanted - set(built)):
        faults.append(f"wheels: no matrix entry builds {target[0]} {target[1]}, which pyproject.toml configures")
    for target in sorted(set(built) - wanted):
        faults.append(f"wheels: the matrix builds {target[0]} {target[1]}, which pyproject.toml leaves out")
    for target in sorted({t for t in built if built.count(t) > 1}):
        faults.append(f"wheels: {target[0]} {target[1]} is built by more than one matrix entry")
    for entry in entries:
        platform, archs = RUNNERS.get(entry.get("runner"), (None, set()))
        if platform != entry.get("platform") or entry.get("arch") not in archs:
            faults.append(
                f"wheels: runner {entry.get('runner')} does not build and test "
                f"{entry.get('platform')} {entry.get('arch')} natively (known runners: {', '.join(RUNNERS)})"
            )
    runs = [step for step in job.get("steps", []) if "cibuildwheel" in step.get("run", "")]
    handed = next((step.get("env", {}) for step in runs if "pip" not in step["run"]), {})
    wanted_env = {"CIBW_PLATFORM": "${{ matrix.platform }}", "CIBW_ARCHS": "${{ matrix.arch }}"}
    if any(handed.get(name) != value for name, value in wanted_env.items()):
        faults.append("wheels: the cibuildwheel step must take CIBW_PLATFORM and CIBW_ARCHS from the matrix")


def check_cibuildwheel(workflow, faults):
    release, named = checked_release()
    if named != {release}:
        faults.append(f"the README names cibuildwheel {sorted(named)}, tools/check-published checks {release}")
    installs = [
        match
        for _, _, step in steps(workflow)
        for match in re.findall(r"pip install\b.*\bcibuildwheel\S*", step.get("run", ""))
    ]
    if not installs or any(not install.endswith(f"cibuildwheel=={release}") for install in installs):
        faults.append(f"cibuildwheel must be installed by pip as cibuildwheel=={release}: found {installs}")
    for name, _, step in steps(workflow):
        if step.get("uses", "").startswith("actions/setup-python@"):
            version = str(step.get("with", {}).get("python-version", ""))
            if not re.fullmatch(r"3\.(1[1-9]|[2-9]\d)", version):
                faults.append(f"{name}: setup-python must give CPython 3.11 or later, as X.Y: found {version!r}")
    scopes = [workflow.get("env", {})] + [job.get("env", {}) for job in workflow["jobs"].values()]
    scopes += [step.get("env", {}) for _, _, step in steps(workflow)]
    for variable in sorted({v for scope in scopes for v in scope if OVERRIDES.match(v)}):
        faults.append(f"{variable} is set in the workflow: pyproject.toml configures the builds and their test")


def check_safety(workflow, lines, faults):
    for number, line in enumerate(lines, 1):
        match = re.match(r"^\s*(?:-\s+)?uses:\s*(\S+)(.*)$", line)
        if match and not (PINNED.match(match.group(1)) and RELEASE_COMMENT.search(match.group(2))):
            faults.append(f"line {number}: pin by full commit hash, its release in a comment: {line.strip()}")
    for name, _, step in steps(workflow):
        if "${{" in step.get("run", ""):
            faults.append(f"{name}: a shell step expands an expression (pass it through env): {step['run'].strip()}")
        checkout = step.get("uses", "").startswith("actions/checkout@")
        if checkout and step.get("with", {}).get("persist-credentials") is not False:
            faults.append(f"{name}: checkout must set persist-credentials: false")
    if workflow.get("permissions") != {}:
        faults.append("the workflow's own permissions must be {}: each job names what it needs")
    for name, job in workflow["jobs"].items():
        if "permissions" not in job:
            faults.append(f"{name}: the job names no permissions")


def check_publish(workflow, text, faults):
    jobs = workflow["jobs"]
    job = jobs.get("publish")
    if job is None:
        return faults.append("no job named publish")
    needs = job.get("needs", [])
    if sorted([needs] if isinstance(needs, str) else needs) != sorted(name for name in jobs if name != "publish"):
        faults.append(f"publish must need every build job: it needs {needs}")
    if "github.event_name == 'release'" not in job.get("if", ""):
        faults.append("publish must run only on a release")
    triggers = workflow.get("on", workflow.get(True, {}))  # YAML 1.1 reads the key `on` as True
    if (triggers.get("release") or {}).get("types") != ["published"]:
        faults.append("the workflow must run on a published release")
    if job.get("permissions") != {"id-token": "write", "attestations": "write"}:
        faults.append(f"publish needs id-token and attestations write, nothing else: {job.get('permissions')}")
    uses = [step.get("uses", "").partition("@")[0] for step in job.get("steps", [])]
    for action in ("actions/attest-build-provenance", "pypa/gh-action-pypi-publish"):
        if action not in uses:
            faults.append(f"publish must use {action}")
    if "secrets." in text or "password:" in text:
        faults.append("the workflow must use no stored token: trusted publishing needs none")


def main(path):
    text = Path(path).read_text(encoding="utf-8")
    workflow = yaml.safe_load(text)
    faults = []
    check_matrix(workflow, faults)
    check_cibuildwheel(workflow, faults)
    check_safety(workflow, text.splitlines(), faults)
    check_publish(workflow, text, faults)
    targets = ", ".join(f"{p} {a}" for p, a in sorted(configured_targets()))
    if faults:
        print(f"{path}:", *faults, sep="\n  ", file=sys.stderr)
        return 1
    print(f"{path}: the matrix builds and tests {targets}; cibuildwheel {checked_release()[0]}; actions pinned")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
