// Owned and borrowed references, calls and errors-as-exceptions: the layer that lets module code read like
// the Python it stands for. Ownership is in the type: a function returning a new reference returns an
// Object; a Handle borrows. Neither converts silently to PyObject*, so nothing is counted twice by mistake.
// Taking over a bare reference (steal, a Result of a C API call) is the core's alone: see raw.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>

// A variable of a type so marked that is never read is warned of (-Wunused-variable), as one of int would be:
// GCC and clang know the attribute; other compilers leave the type unmarked.
#if defined(__GNUC__) || defined(__clang__)
#define CORE_WARN_UNUSED [[gnu::warn_unused]]
#else
#define CORE_WARN_UNUSED
#endif

namespace core {

class Object;
class Result;
class BoundArguments;
struct Kw;
struct Raw;
template <class F>
int boundary_status(F&& body);

// A borrowed reference: valid while someone else holds the object.
class Handle {
public:
    constexpr Handle() noexcept = default;
    constexpr Handle(PyObject* p) noexcept : p_(p) {}  // NOLINT(google-explicit-constructor): borrowing is free

    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(Handle other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

    Object attr(const char* name) const;
    // `getattr(obj, name, fallback)`; an empty fallback gives an empty Object for a missing attribute.
    Object attr_or(const char* name, Handle fallback) const;
    void set_attr(const char* name, Handle value) const;
    Object item(Handle key) const;
    Object at(Py_ssize_t index) const;
    Object slice(Py_ssize_t start, Py_ssize_t stop) const;  // `obj[start:stop]`
    void set_item(Handle key, Handle value) const;
    void set_item(const char* key, Handle value) const;
    void set_at(Py_ssize_t index, Handle value) const;
    void del_item(Handle key) const;
    bool contains(Handle key) const;
    // The test of `if x:`. A bool, the common case, is answered inline as the interpreter's own jump answers
    // it; anything else goes through the truth protocol.
    bool truthy() const {
        if (p_ == Py_True) return true;
        if (p_ == Py_False || p_ == Py_None) return false;
        return truth_of(p_);
    }

    // obj(a, b) with positional arguments only; call() and method() also take keywords.
    template <class... A>
    Object operator()(const A&... args) const;
    Object call(std::initializer_list<Handle> args, std::initializer_list<Kw> kwargs = {}) const;
    Object method(const char* name, std::initializer_list<Handle> args = {}) const;
    Object method(const char* name, std::initializer_list<Handle> args, std::initializer_list<Kw> kwargs) const;
    // The same calls for a failure that the body passes on as it comes, without unwinding: for the failures a
    // method meets in its normal work (a refused link). Only the call's own failure comes back so; see Result.
    template <class... A>
    Result attempt(const A&... args) const;
    Result attempt_method(const char* name, std::initializer_list<Handle> args = {}) const;
    // `try: obj(arg) except caught: <empty>`: an error of the types `caught` (a class or a tuple of them) is
    // dropped and gives an empty Object, without unwinding, for a test that expects to fail (a missing path).
    Object call_except(Handle arg, Handle caught) const;

protected:
    static bool truth_of(PyObject* p);

    PyObject* p_ = nullptr;
};

// Whether this thread holds the interpreter. Our code always runs with it, except on one path: a daemon thread
// that wakes while the interpreter exits is ended there (3.10 to 3.13: pthread_exit, which unwinds the stack
// through our frames) while the exiting thread holds the interpreter. Only destructors run on that path. Once
// a process has made a subinterpreter, the interpreter no longer tells (the answer is always yes).
inline bool holds_interpreter() noexcept { return PyGILState_Check() != 0; }

// An owned (strong) reference.
class Object : public Handle {
public:
    Object() noexcept = default;
    Object(const Object& other) noexcept : Handle(other.p_) { Py_XINCREF(p_); }
    Object(Object&& other) noexcept : Handle(other.p_) { other.p_ = nullptr; }
    Object& operator=(Object other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    // Giving up the last reference deallocates, which needs the interpreter: a thread that is being ended
    // leaves the object instead, as the interpreter leaves the objects of that thread's own frames.
    ~Object() {
        if (p_ != nullptr && (Py_REFCNT(p_) != 1 || holds_interpreter())) Py_DECREF(p_);
    }

    static Object borrow(Handle h) noexcept {
        Py_XINCREF(h.ptr());
        return steal(h.ptr());
    }
    // Gives the reference away, for the one boundary that returns it to the interpreter.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Lets the reference go without giving it up: for a thread that no longer holds the interpreter.
    void abandon() noexcept { p_ = nullptr; }

private:
    friend struct Raw;
    friend class Result;
    friend class BoundArguments;
    template <class F>
    friend int boundary_status(F&& body);
    static Object steal(PyObject* p) noexcept {
        Object o;
        o.p_ = p;
        return o;
    }
};

struct Kw {
    const char* name;
    Handle value;
};

// None, True and False, which live as long as the interpreter: borrowed where passed on, a new reference where a
// body returns one (`return none();` as `return None`).
class Singleton : public Handle {
public:
    explicit constexpr Singleton(PyObject* p) noexcept : Handle(p) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a result is owned, as the interpreter's own results are
    operator Object() const noexcept { return Object::borrow(*this); }
};

inline Singleton none() noexcept { return Singleton(Py_None); }
inline Singleton py_true() noexcept { return Singleton(Py_True); }
inline Singleton py_false() noexcept { return Singleton(Py_False); }
inline Singleton boolean(bool b) noexcept { return b ? py_true() : py_false(); }

// An exception raised by Python code or the C API, travelling through C++ code. It holds the normalised
// exception object (with its traceback) and gives it back to the interpreter at the boundary.
class Error : public std::exception {
public:
    // Takes the exception the interpreter has just raised.
    static Error fetch() noexcept;
    const char* what() const noexcept override { return "Python exception"; }
    Handle value() const noexcept { return value_; }
    bool matches(Handle type) const noexcept { return PyErr_GivenExceptionMatches(value_.ptr(), type.ptr()) != 0; }
    // `except handler:` as the interpreter decides it, for a handler expression evaluated only now: it must be
    // an exception class or a tuple of them, else TypeError (whose context is the exception being handled,
    // so call this inside a Handling).
    bool caught_by(Handle handler) const;
    void restore() && noexcept;

private:
    explicit Error(Object value) noexcept : value_(std::move(value)) {}
    Object value_;
};

// Whether `exc` is the exception being raised now (one is).
bool is_raised(Handle exc) noexcept;

// `raise exc`: the very object, chained to the exception being handled as Python chains it.
[[noreturn]] void raise(Handle exc);
// `raise type(message)`, the message formatted as PyUnicode_FromFormat does.
[[noreturn]] void raise(Handle type, const char* format, ...);
// What a function's body gives back: a value, or a failure whose exception is set and which the boundary passes
// on as raised, without a C++ throw. Unwinding costs more than Python's whole raise and catch (about 1 us even
// within one frame), so the raises that callers meet in a method's normal work (an invalid name, a refused link)
// come back so. The value is reached only on success, through `then`: a failure cannot be used as a value, nor
// dropped unchecked ([[nodiscard]]), nor kept in a variable that is never read (CORE_WARN_UNUSED).
class [[nodiscard]] CORE_WARN_UNUSED Result {
public:
    Result(Object value) noexcept : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): `return x;`
    Result(Singleton value) noexcept : value_(value) {}          // NOLINT(google-explicit-constructor)

    // `next(value)` on success; a failure goes on as it came.
    template <class F>
    Result then(F&& next) && {
        if (!value_) return std::move(*this);
        return next(Handle(value_));
    }
    // The throw style: the value, or the exception thrown as an Error.
    Object value() &&;
    // Gives the reference (NULL for a failure) to the one boundary that returns it to the interpreter.
    PyObject* release() && noexcept { return value_.release(); }

private:
    friend struct Raw;
    friend class Handle;
    // The result of a C API call that returns a new reference, or NULL with the exception set.
    static Result of(PyObject* p) noexcept { return Result(Object::steal(p)); }
    // For a failure whose exception the caller has just set.
    static Result failure() noexcept { return Result(Object()); }

    Object value_;
};

// The same raise where it ends a function's body: `return raised(...)` sets the exception and gives the
// failure, for the raises callers meet (see Result); elsewhere `raise` is plainer.
Result raised(Handle exc) noexcept;
Result raised(Handle type, const char* format, ...) noexcept;

// While alive, `error` is the exception being handled, as inside an `except` block: what is raised in the
// meantime gets it as its context. The previous one is back afterwards.
class Handling {
public:
    explicit Handling(const Error& error) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
#if PY_VERSION_HEX >= 0x030B0000
    Object previous_;
#else
    Object type_, value_, traceback_;
#endif
};

// Runs an entry point's body and turns a C++ exception into the raised Python exception. Not noexcept: where
// the platform ends a thread by unwinding its stack (a daemon thread that wakes while the interpreter exits),
// that unwinding must pass through; it is no error of ours to report.
template <class F>
PyObject* boundary(F&& body) {
    try {
        return Result(body()).release();
    } catch (Error& e) {
        std::move(e).restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}
// The same for entry points that report success as 0 and failure as -1.
template <class F>
int boundary_status(F&& body) {
    Object done = Object::steal(boundary([&] {
        body();
        return Object::borrow(none());
    }));
    return done ? 0 : -1;
}

// Names that a module's code spells as C string literals (globals, attributes, methods, keywords) and its
// constant texts (messages), made into interned str once per module instead of at every use, as a Python
// function keeps its names and constants in its code object. Found by the literal's address alone: a hit costs no text
// comparison, so the text at an address must never change while the module lives. Pass string literals or text as
// lasting (a FunctionDef's names), never a buffer that is filled at run time. The cache lives in the module's state; a
// NameScope makes it the current thread's while our code runs.
class NameCache {
public:
    // A borrowed reference, held by the cache; nullptr with the error set when making it failed. A hit, the
    // common case, is inline: a few instructions, where a call would cost as much again.
    PyObject* get(const char* text) noexcept {
        const Slot& slot = slots_[home(text)];
        if (slot.key == text) return slot.name;
        return probe(text);
    }
    void clear() noexcept;

private:
    struct Slot {
        const char* key;
        PyObject* name;
    };
    // Fibonacci hashing: the top bits of the product spread neighbouring literals over the whole table.
    static std::size_t home(const char* text) noexcept {
        const std::uint64_t key = reinterpret_cast<std::uintptr_t>(text);
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15U) >> (64 - size_bits));
    }
    PyObject* probe(const char* text) noexcept;

    // 256 slots, one 4 KB page: room to spare for the names either module spells, over the whole test suite
    // or while it is imported, so probing stays rare. The module state is zeroed when the module is made, and on
    // a command line's cold start every page of it is a page fault that the import pays for.
    static constexpr int size_bits = 8;
    static constexpr std::size_t size = std::size_t{1} << size_bits;
    Slot slots_[size];
};

namespace detail {
inline thread_local NameCache* current_names = nullptr;
}  // namespace detail

class NameScope {
public:
    // The thread's slot is found once: each look-up of a thread_local in a shared library is a call.
    explicit NameScope(NameCache* cache) noexcept
        : current_(&detail::current_names), previous_(std::exchange(*current_, cache)) {}
    ~NameScope() { *current_ = previous_; }
    NameScope(const NameScope&) = delete;
    NameScope& operator=(const NameScope&) = delete;

private:
    // Volatile, so that the destructor reads the slot's address back instead of looking it up again, which
    // compilers otherwise prefer (they take a thread_local's address for a constant).
    NameCache** volatile current_;
    NameCache* previous_;
};

// Values.
Object str(const char* utf8);
Object intern_uncached(const char* utf8);
// Through the current NameCache, if any.
inline Object interned(const char* utf8) {
    NameCache* names = detail::current_names;
    if (names == nullptr) return intern_uncached(utf8);
    PyObject* name = names->get(utf8);
    if (name == nullptr) throw Error::fetch();
    return Object::borrow(name);
}
Object integer(long long value);
Object floating(double value);
Object tuple(std::initializer_list<Handle> items);
Object list(std::initializer_list<Handle> items);
Object dict();

// Python operations.
inline bool is_exact(Handle obj, PyTypeObject* type) noexcept { return Py_TYPE(obj.ptr()) == type; }
bool equals(Handle a, Handle b);  // `a == b`, by its truth
Object not_equal(Handle a, Handle b);
bool is_instance(Handle obj, Handle cls);  // `isinstance(obj, cls)`
Object add(Handle a, Handle b);
Object bit_or(Handle a, Handle b);
Object bit_and(Handle a, Handle b);
Object true_divide(Handle a, Handle b);      // the `/` that joins paths
Object apply(Handle callable, Handle args);  // callable(*args)
// `a, b = value`, with CPython's ValueError texts.
std::pair<Object, Object> unpack_pair(Handle value);
Object to_str(Handle obj);
Object repr(Handle obj);
Object to_int(Handle number);         // `int(number)`
Py_ssize_t to_ssize(Handle integer);  // an int as a C size, OverflowError beyond it
// `len(obj)`; a str's length is read at once, as the type's own slot would read it.
Py_ssize_t object_size(Handle obj);  // `len(obj)` through the type's slots
inline Py_ssize_t len(Handle obj) {
    return PyUnicode_CheckExact(obj.ptr()) ? PyUnicode_GetLength(obj.ptr()) : object_size(obj);
}
Object memoryview(Handle obj);
// `isinstance(obj, dict)` and `type(obj) is str`.
inline bool is_dict(Handle obj) noexcept { return PyDict_Check(obj.ptr()); }
inline bool is_exact_str(Handle obj) noexcept { return PyUnicode_CheckExact(obj.ptr()); }
// f"{a}{b}...": each part formatted as an f-string formats it, the results joined.
Object f_string(std::initializer_list<Handle> parts);
double to_double(Handle number);  // `float(number)` as a C double
Object type_name(Handle obj);     // what CPython's messages show for obj's type ("None" for None)

// Text: `text` is a str, and what it is compared with an ASCII literal.
Py_UCS4 char_at(Handle text, Py_ssize_t index);     // `ord(text[index])`
bool contains_char(Handle text, Py_UCS4 ch);        // `chr(ch) in text`
bool equals_ascii(Handle text, const char* ascii);  // `text == "ascii"`
bool startswith(Handle text, const char* ascii);    // `text.startswith("ascii")`

// `import dotted`: the top-level package, which the statement binds.
Object import(const char* dotted);
// `from module import name`.
Object import_from(const char* module, const char* name);
// The two steps of `from module import a, b, ...`: one import with every name in the from-list, which gives
// the module the names are looked up in, then each name's look-up, as the statement makes them.
Object import_for(const char* module, std::initializer_list<const char*> names);
Object imported_name(Handle imported, const char* module, const char* name);

Object vector_call(Handle callable, PyObject* const* args, size_t nargs, Handle kwnames = {});

template <class... A>
Object Handle::operator()(const A&... args) const {
    PyObject* argv[] = {nullptr, Handle(args).ptr()...};
    return vector_call(*this, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

template <class... A>
Result Handle::attempt(const A&... args) const {
    PyObject* argv[] = {nullptr, Handle(args).ptr()...};
    return Result::of(PyObject_Vectorcall(p_, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace core
