#include "object.hpp"
#include "raw.hpp"

#include <cstdarg>
#include <stdexcept>

namespace core {

Error Error::fetch() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != nullptr) {
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    if (value == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return fetch();
    }
    return Error(Raw::steal(value));
}

// Hands the held reference back to the interpreter, so this `Error` is empty afterwards.
// `PyErr_Restore` steals all three references: the type needs its own increment, while
// `PyException_GetTraceback` already returns a new one.
void Error::restore() && noexcept {
    PyObject* value = value_.release();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Compares by identity with the pending exception. The error has to be taken out to be seen and is
// put back at once, so the caller finds the error state unchanged.
bool is_raised(Handle exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
    const bool same = value == exc.ptr();
    PyErr_SetRaisedException(value);
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    const bool same = value == exc.ptr();
    PyErr_Restore(type, value, traceback);
#endif
    return same;
}

// Checks the handler before matching, as an `except` clause does: `(ValueError, 3)` raises
// TypeError even when the exception is a ValueError. Every item of a tuple must be an exception
// class; a nested tuple is refused.
bool Error::caught_by(Handle handler) const {
    bool valid = PyExceptionClass_Check(handler.ptr());
    if (PyTuple_Check(handler.ptr())) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(handler.ptr()); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(handler.ptr(), i));
        }
    }
    if (!valid) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return matches(handler);
}

// An empty result means that the error is still pending in the interpreter; this is where it turns
// into a C++ exception.
Object Result::value() && {
    if (!value_) throw Error::fetch();
    return std::move(value_);
}

namespace {

// As the interpreter's raise does, the object keeps the traceback it already carries.
void set_raised(Handle exc) noexcept { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr()); }

}  // namespace

Result raised(Handle exc) noexcept {
    set_raised(exc);
    return Raw::failure();
}

Result raised(Handle type, const char* format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type.ptr(), format, vargs);
    va_end(vargs);
    return Raw::failure();
}

// Goes through the interpreter's error state rather than throwing `exc` directly, because
// `PyErr_SetObject` also links the exception being handled as `__context__`.
void raise(Handle exc) {
    set_raised(exc);
    throw Error::fetch();
}

void raise(Handle type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type.ptr(), format, vargs);
    va_end(vargs);
    throw Error::fetch();
}

#if PY_VERSION_HEX >= 0x030B0000
Handling::Handling(const Error& error) noexcept : previous_(Raw::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(error.value().ptr());
}
Handling::~Handling() {
    if (!holds_interpreter()) {  // a thread being ended: its state is no concern
        previous_.abandon();
        return;
    }
    PyErr_SetHandledException(previous_.ptr());
}
#else
Handling::Handling(const Error& error) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_GetExcInfo(&type, &value, &traceback);
    type_ = Raw::steal(type);
    value_ = Raw::steal(value);
    traceback_ = Raw::steal(traceback);
    PyObject* exc = error.value().ptr();
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_SetExcInfo(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
}
Handling::~Handling() {
    if (!holds_interpreter()) {  // a thread being ended: its state is no concern, and 3.10 would set another's
        type_.abandon();
        value_.abandon();
        traceback_.abandon();
        return;
    }
    PyErr_SetExcInfo(type_.release(), value_.release(), traceback_.release());
}
#endif

Object Handle::attr(const char* name) const { return require(PyObject_GetAttr(p_, interned(name).ptr())); }

Object Handle::attr_or(const char* name, Handle fallback) const {
    PyObject* value = PyObject_GetAttr(p_, interned(name).ptr());
    if (value != nullptr) return Raw::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error::fetch();
    PyErr_Clear();
    return Object::borrow(fallback);
}

Object Handle::call_except(Handle arg, Handle caught) const {
    PyObject* value = PyObject_CallOneArg(p_, arg.ptr());
    if (value != nullptr) return Raw::steal(value);
    if (!PyErr_ExceptionMatches(caught.ptr())) throw Error::fetch();
    PyErr_Clear();
    return Object();
}

void Handle::set_attr(const char* name, Handle value) const {
    require_ok(PyObject_SetAttr(p_, interned(name).ptr(), value.ptr()));
}

Object Handle::item(Handle key) const { return require(PyObject_GetItem(p_, key.ptr())); }

// Uses the sequence protocol, so a dict is refused here where `item` would look up a key. A
// negative index counts from the end when the object has a length.
Object Handle::at(Py_ssize_t index) const { return require(PySequence_GetItem(p_, index)); }

Object Handle::slice(Py_ssize_t start, Py_ssize_t stop) const { return require(PySequence_GetSlice(p_, start, stop)); }

void Handle::set_item(Handle key, Handle value) const { require_ok(PyObject_SetItem(p_, key.ptr(), value.ptr())); }

void Handle::set_item(const char* key, Handle value) const { set_item(interned(key), value); }

void Handle::set_at(Py_ssize_t index, Handle value) const { require_ok(PySequence_SetItem(p_, index, value.ptr())); }

void Handle::del_item(Handle key) const { require_ok(PyObject_DelItem(p_, key.ptr())); }

bool Handle::contains(Handle key) const {
    // The answer is 1, 0 or, when a comparison raised, -1; the failure has to be sorted out before
    // the value is read as a bool.
    const int found = PySequence_Contains(p_, key.ptr());
    require_ok(found);
    return found != 0;
}

bool Handle::truth_of(PyObject* p) {
    const int truth = PyObject_IsTrue(p);
    require_ok(truth);
    return truth != 0;
}

Object vector_call(Handle callable, PyObject* const* args, size_t nargsf, Handle kwnames) {
    return require(PyObject_Vectorcall(callable.ptr(), args, nargsf, kwnames.ptr()));
}

namespace {

// Lays out positional then keyword values behind one free slot, as vectorcall wants them: on the stack, for
// the few arguments our calls pass.
Object call_with(Handle callable, Handle self, std::initializer_list<Handle> args, std::initializer_list<Kw> kwargs,
                 const char* method) {
    constexpr std::size_t capacity = 16;
    // Counts the free slot too, so at most 15 values fit, `self` included. The check must precede
    // the filling of `argv`, whose writes are not bounded.
    const std::size_t count = 1 + (self ? 1 : 0) + args.size() + kwargs.size();
    if (count > capacity) throw std::length_error("too many arguments for one call");
    PyObject* argv[capacity];
    std::size_t n = 0;
    argv[n++] = nullptr;
    if (self) argv[n++] = self.ptr();
    for (Handle a : args) argv[n++] = a.ptr();
    // Vectorcall counts `self` and the positional values, but neither the free slot nor the
    // keywords. With `self`, two arguments and one keyword, `n` is 4 here and `nargs` 3; the
    // keyword's value then goes into `argv[4]`.
    const std::size_t nargs = n - 1;
    Object kwnames;
    if (kwargs.size() != 0) {
        kwnames = require(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t i = 0;
        for (const Kw& kw : kwargs) {
            // Names and values are added in the same loop because the callee pairs them by
            // position. The tuple takes over the name's reference, while `argv` only borrows the
            // values.
            PyTuple_SET_ITEM(kwnames.ptr(), i++, interned(kw.name).release());
            argv[n++] = kw.value.ptr();
        }
    }
    if (method != nullptr) {
        // The offset flag tells the callee that it may overwrite the slot just before the
        // arguments for the length of the call, which saves a copy when a bound method puts its
        // own `self` in front.
        return require(PyObject_VectorcallMethod(interned(method).ptr(), argv + 1,
                                                 nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
    }
    return vector_call(callable, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

}  // namespace

Object Handle::call(std::initializer_list<Handle> args, std::initializer_list<Kw> kwargs) const {
    return call_with(*this, Handle(), args, kwargs, nullptr);
}

// `obj.name(*args)`, the most common call: nothing but positional values to lay out, behind the free slot.
Object Handle::method(const char* name, std::initializer_list<Handle> args) const {
    return attempt_method(name, args).value();
}

Result Handle::attempt_method(const char* name, std::initializer_list<Handle> args) const {
    constexpr std::size_t capacity = 16;
    if (args.size() + 2 > capacity) throw std::length_error("too many arguments for one call");
    PyObject* argv[capacity];
    std::size_t n = 1;
    argv[n++] = p_;
    for (Handle a : args) argv[n++] = a.ptr();
    return Raw::result(
        PyObject_VectorcallMethod(interned(name).ptr(), argv + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Object Handle::method(const char* name, std::initializer_list<Handle> args, std::initializer_list<Kw> kwargs) const {
    return call_with(Handle(), *this, args, kwargs, name);
}

Object str(const char* utf8) { return require(PyUnicode_FromString(utf8)); }

// A name whose home slot is taken goes to the next free one, so that two names in use together never keep
// evicting each other; only a full table gives a name's home slot up.
PyObject* NameCache::probe(const char* text) noexcept {
    // Slots are matched by address, not by content, so `text` must keep its address and characters
    // for as long as the cache holds it, as a string literal does. The returned reference is
    // borrowed from the slot.
    const std::size_t start = home(text);
    std::size_t i = start;
    // Walks from the home slot, wrapping at the end, to the name itself or the first empty slot.
    // After a full round `i` is back at `start`, so the home slot is the one replaced.
    while (slots_[i].key != nullptr && slots_[i].key != text) {
        i = (i + 1) % size;
        if (i == start) break;
    }
    Slot& slot = slots_[i];
    if (slot.key == text) return slot.name;
    // Made before the slot is touched, so that a failure leaves the old entry whole and its key
    // still matching its name.
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) return nullptr;
    Py_XSETREF(slot.name, made);
    slot.key = text;
    return made;
}

// Resets the keys with the names, since a key left behind would make `probe` return a null name as
// if it were found. Clearing twice does no harm, which matters as `module_free` runs
// `module_clear` again.
void NameCache::clear() noexcept {
    for (Slot& slot : slots_) {
        Py_CLEAR(slot.name);
        slot.key = nullptr;
    }
}

Object intern_uncached(const char* utf8) { return require(PyUnicode_InternFromString(utf8)); }

Object integer(long long value) { return require(PyLong_FromLongLong(value)); }

Object floating(double value) { return require(PyFloat_FromDouble(value)); }

double to_double(Handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    // -1.0 is both the error mark and a possible value, so only a pending error tells them apart.
    // No error may be pending on entry, or a true -1.0 would be taken for a failure.
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw Error::fetch();
    return value;
}

Object tuple(std::initializer_list<Handle> items) {
    Object t = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // `PyTuple_SET_ITEM` steals a reference, so each borrowed handle is first given one of its
    // own.
    for (Handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, Object::borrow(h).release());
    return t;
}

Object list(std::initializer_list<Handle> items) {
    Object l = require(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Handle h : items) PyList_SET_ITEM(l.ptr(), i++, Object::borrow(h).release());
    return l;
}

Object dict() { return require(PyDict_New()); }

// Follows `==` and then takes the truth of whatever it returned. There is no identity shortcut, so
// a NaN is unequal to itself, unlike in a container's membership test.
bool equals(Handle a, Handle b) { return require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)).truthy(); }

// Returns the comparison's own result, which need not be a bool, as the expression `a != b` does.
Object not_equal(Handle a, Handle b) { return require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)); }

bool is_instance(Handle obj, Handle cls) {
    const int found = PyObject_IsInstance(obj.ptr(), cls.ptr());
    require_ok(found);
    return found != 0;
}

Object add(Handle a, Handle b) { return require(PyNumber_Add(a.ptr(), b.ptr())); }

Object bit_or(Handle a, Handle b) { return require(PyNumber_Or(a.ptr(), b.ptr())); }
Object bit_and(Handle a, Handle b) { return require(PyNumber_And(a.ptr(), b.ptr())); }

Object true_divide(Handle a, Handle b) { return require(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

Object apply(Handle callable, Handle args) { return require(PyObject_Call(callable.ptr(), args.ptr(), nullptr)); }

namespace {

// The statement's own words where a value offers no iteration at all; an __iter__ that raises keeps its error.
[[noreturn]] void cannot_unpack(Handle value) {
    // Runs with the error of `PyObject_GetIter` still pending. The message is replaced only for a
    // TypeError from a type with neither `__iter__` nor sequence access; an `__iter__` that raises
    // TypeError itself keeps its words.
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && PySequence_Check(value.ptr()) == 0) {
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    }
    throw Error::fetch();
}

[[noreturn]] void too_many_values([[maybe_unused]] Handle value) {
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 the statement also counts the values of a list, tuple or dict.
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr())) {
        const Py_ssize_t size = PyObject_Size(value.ptr());
        // For `(1, 2, 3)` the message ends in "got 3". A container whose size is no longer above 2
        // gets the plain message below.
        if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
    }
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

}  // namespace

std::pair<Object, Object> unpack_pair(Handle value) {
    Object it = Raw::steal(PyObject_GetIter(value.ptr()));
    if (!it) cannot_unpack(value);
    Object items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        items[i] = Raw::steal(PyIter_Next(it.ptr()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw Error::fetch();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", i);
        }
    }
    Object extra = Raw::steal(PyIter_Next(it.ptr()));
    if (extra) too_many_values(value);
    if (PyErr_Occurred()) throw Error::fetch();
    return {std::move(items[0]), std::move(items[1])};
}

Object to_str(Handle obj) { return require(PyObject_Str(obj.ptr())); }

// None is named "None" rather than "NoneType". For types defined in C, `tp_name` may include the
// module.
Object type_name(Handle obj) { return str(obj.is_none() ? "None" : Py_TYPE(obj.ptr())->tp_name); }

Object repr(Handle obj) { return require(PyObject_Repr(obj.ptr())); }

// Converts as `int(x)` does: 2.7 is cut to 2, and a string of digits is parsed.
Object to_int(Handle number) { return require(PyNumber_Long(number.ptr())); }

// Takes only an int; one too large for `Py_ssize_t` raises OverflowError rather than wrapping. -1
// is also a proper value, hence the look at the pending error.
Py_ssize_t to_ssize(Handle integer) {
    const Py_ssize_t value = PyLong_AsSsize_t(integer.ptr());
    if (value == -1 && PyErr_Occurred() != nullptr) throw Error::fetch();
    return value;
}

Py_ssize_t object_size(Handle obj) {
    const Py_ssize_t size = PyObject_Size(obj.ptr());
    if (size < 0) throw Error::fetch();
    return size;
}

Object memoryview(Handle obj) { return require(PyMemoryView_FromObject(obj.ptr())); }

// Formats each part through its `__format__` with no format spec, as a bare `{x}` in an f-string
// does, then joins the pieces in order. Literal text is passed as a str among the parts.
Object f_string(std::initializer_list<Handle> parts) {
    Object formatted = list({});
    for (Handle part : parts)
        require_ok(PyList_Append(formatted.ptr(), require(PyObject_Format(part.ptr(), nullptr)).ptr()));
    return require(PyUnicode_Join(interned("").ptr(), formatted.ptr()));
}

Py_UCS4 char_at(Handle text, Py_ssize_t index) {
    const Py_UCS4 ch = PyUnicode_ReadChar(text.ptr(), index);
    if (ch == static_cast<Py_UCS4>(-1)) throw Error::fetch();  // no character has that code
    return ch;
}

bool contains_char(Handle text, Py_UCS4 ch) {
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GetLength(text.ptr()), 1);
    // -1 means not found, while -2 means that the search itself failed.
    if (at == -2) throw Error::fetch();
    return at >= 0;
}

bool equals_ascii(Handle text, const char* ascii) { return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0; }

bool startswith(Handle text, const char* ascii) {
    const Py_ssize_t length = len(text);
    for (Py_ssize_t i = 0; ascii[i] != '\0'; ++i) {
        // The length test comes first, because reading past the end would throw IndexError instead
        // of answering. For the text "ab" and the prefix "abc", `i` reaches 2, equal to the
        // length, and the answer is false.
        if (i == length || char_at(text, i) != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

namespace {

// The `__import__` that an import statement in the running code would call.
Object builtin_import() {
    // Looked up at each import, so a host's replacement of `builtins.__import__` takes effect. The
    // dict lends its reference, and the return below takes one for the caller.
    PyObject* found = PyDict_GetItemWithError(PyEval_GetBuiltins(), interned("__import__").ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw Error::fetch();
    }
    return Object::borrow(found);
}

}  // namespace

Object import(const char* dotted) {
    // The local variable hides the function of the same name, hence the qualified call.
    Object builtin_import = core::builtin_import();
    // Level 0 makes the import absolute. With no fromlist, the standard `__import__` returns the
    // top package: "a.b" gives `a`, as `import a.b` binds it.
    return builtin_import(str(dotted), none(), none(), none(), integer(0));
}

Object import_for(const char* module, std::initializer_list<const char*> names) {
    Object builtin_import = core::builtin_import();
    Object fromlist = require(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, str(name).release());
    // With a non-empty fromlist the standard `__import__` returns the named module itself, `a.b`
    // and not `a`, and tries to import listed names that are submodules not yet loaded.
    return builtin_import(str(module), none(), none(), fromlist, integer(0));
}

Object imported_name(Handle imported, const char* module, const char* name) {
    Object value = imported.attr_or(name, Handle());
    if (value) return value;
    // A submodule that the import left in sys.modules without binding it, as the statement allows.
    Object full = require(PyUnicode_FromFormat("%s.%s", module, name));
    PyObject* submodule = PyImport_GetModule(full.ptr());
    if (submodule != nullptr) return Raw::steal(submodule);
    if (PyErr_Occurred()) throw Error::fetch();
    Object file = Raw::steal(PyObject_GetAttrString(imported.ptr(), "__file__"));
    if (!file) PyErr_Clear();
    Object message =
        require(file ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file.ptr())
                     : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module));
    PyErr_SetImportError(message.ptr(), str(module).ptr(), file ? file.ptr() : nullptr);
    throw Error::fetch();
}

Object import_from(const char* module, const char* name) {
    return imported_name(import_for(module, {name}), module, name);
}

}  // namespace core
