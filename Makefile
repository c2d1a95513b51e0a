# make setup: .venv with the dependencies and the built modules; make demo / make test run on top of it.
PYTHON ?= $(shell tools/find-python)
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_FLAGS ?=
BENCH_ARGS ?=
# make test leaves out the cases marked slow; SLOW=1 runs them too, as CI does.
SLOW ?=
SOURCES := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
# The stubs are installed beside the modules: a changed stub is built again like a changed source.
STUBS := $(shell find src -name '*.pyi' -o -name py.typed)
# Module code reaches the interpreter only through the core: of the C API's names it may use the exception types,
# the size and character types and its init function's, so that it holds no bare pointer to make a Handle of.
MODULE_FILES := $(filter-out src/core/%,$(filter %.cpp %.hpp,$(SOURCES)))
MODULE_API := PyExc_[A-Za-z]+|Py_ssize_t|Py_UCS4|PyMODINIT_FUNC|PyInit_[a-z]+

.PHONY: setup demo test bench format check leak-check fault-check sanitize wheel-check clean

setup: $(VENV)/.built

$(PY):
	$(PYTHON) -m venv $(VENV)

# The tests' requirements are pyproject.toml's test group (pip 25.1 reads dependency groups).
$(VENV)/.deps: requirements-dev.txt pyproject.toml | $(PY)
	$(PY) -m pip install -q --upgrade "pip>=25.1"
	$(PY) -m pip install -q -r requirements-dev.txt --group test
	touch $@

# Warnings are errors in our builds (a user's build only reports them). The host's stand-in modules join ours
# through a .pth file; the wheel itself carries only our modules.
$(VENV)/.built: $(VENV)/.deps $(SOURCES) $(STUBS)
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/$(notdir $(VENV))/{wheel_tag} \
		-C cmake.define.TARVIK_WERROR=ON $(BUILD_FLAGS) .
	$(PY) -c "import pathlib, sys, sysconfig; pathlib.Path(sysconfig.get_path('purelib'), 'tarvik-host.pth').write_text(sys.argv[1] + '\n')" "$(CURDIR)/host"
	touch $@

demo: setup
	tools/with-secret-service $(PY) examples/demo.py

test: setup
	$(PY) -m pytest $(if $(SLOW),,-m "not slow") $(PYTEST_ARGS)

bench: setup
	$(PY) bench/run.py $(BENCH_ARGS)

format:
	clang-format -i $(filter src/%,$(SOURCES))

# Stubs against the built modules, the C API names in module code, then the C++ formatting and static analysis
# (clang's analyser is told to pass over GCC's link-time optimisation flags, which it does not know). clang-tidy's
# count of the warnings it was told to pass over ("N warnings generated.") is left out; a diagnostic shows and
# fails the target.
check: setup
	cd /tmp && MYPYPATH="$(CURDIR)/host" "$(CURDIR)/$(PY)" -m mypy.stubtest tarvik.auth.storage.lockbox tarvik.skills.link.linker
	@found=$$(grep -noE '\b_?Py[_A-Z][A-Za-z0-9_]*' $(MODULE_FILES) | grep -vE ':($(MODULE_API))$$'); \
		if [ -n "$$found" ]; then printf '%s\n' "$$found" "module code uses the C API only through the core"; exit 1; fi
	clang-format --dry-run --Werror $(filter src/%,$(SOURCES))
	out=$$(clang-tidy --quiet --extra-arg=-Wno-ignored-optimization-argument -p "$$(dirname build/$(notdir $(VENV))/*/compile_commands.json)" $(filter %.cpp,$(SOURCES)) 2>&1); \
		status=$$?; printf '%s\n' "$$out" | grep -Ev '^([0-9]+ warnings? generated\.)?$$'; exit $$status

leak-check: setup
	$(PY) tools/leak_check.py

fault-check: setup
	$(PY) tools/fault_check.py

wheel-check:
	tools/check-wheel

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of both modules. The
# interpreter itself is not instrumented, so the runtime (and the C++ library whose throw it intercepts) is
# preloaded, and Python's allocator bypassed so that every object allocation is checked.
sanitize:
	$(MAKE) setup VENV=.venv-asan BUILD_FLAGS="-C cmake.define.TARVIK_SANITIZE=ON"
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
		UBSAN_OPTIONS=print_stacktrace=1 TARVIK_SANITIZED=1 .venv-asan/bin/python -m pytest $(PYTEST_ARGS)

clean:
	rm -rf build $(VENV)
