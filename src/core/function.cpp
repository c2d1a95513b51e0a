#include "function.hpp"
#include "raw.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace core {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* vectorcall_as_given(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Laid out like CPython's function object: reference fields the collector visits, an instance dict, weak
// references, and the vectorcall entry.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    // The state of the module that made the function's type: found once here, not at every call. The type
    // holds that module, and every function holds its type, so the state outlives the function.
    ModuleState* state;
    PyObject* globals;
    PyObject* closure;  // tuple of captured values, or NULL
    PyObject* names;    // parameter names, interned
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;          // made from the definition when first read (see get_doc)
    PyObject* defaults;     // tuple, or NULL for None
    PyObject* kwdefaults;   // dict, or NULL for None
    PyObject* annotations;  // dict, made on first use
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* check_messages;  // see check_arguments; made on the first failing check
};

namespace {

FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

PyObject* or_none(PyObject* p) noexcept { return Object::borrow(p != nullptr ? p : Py_None).release(); }

void replace(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = Object::borrow(value).release();
    Py_XDECREF(old);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->names);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->check_messages);
    return 0;
}

int clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->check_messages);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    clear(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Found on a class, a function binds to the instance, exactly as a Python function does.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Object::borrow(self).release();
    return PyMethod_New(self, obj);
}

// Pickled by reference, as Python functions are.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return Object::borrow(as_function(self)->qualname).release(); }

PyObject* get_name(PyObject* self, void*) noexcept { return or_none(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return or_none(as_function(self)->qualname); }
PyObject* get_module(PyObject* self, void*) noexcept { return or_none(as_function(self)->module); }
// A docstring is made from the definition when it is first read: most never are, and decoding them all would
// be a good share of an import's cost.
PyObject* get_doc(PyObject* self, void*) noexcept {
    return boundary([&] {
        FunctionObject* f = as_function(self);
        if (f->doc == nullptr && f->def->doc != nullptr) f->doc = str(f->def->doc).release();
        return Object::borrow(f->doc != nullptr ? f->doc : Py_None);
    });
}
PyObject* get_defaults(PyObject* self, void*) noexcept { return or_none(as_function(self)->defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return or_none(as_function(self)->kwdefaults); }

Object annotations_of(FunctionObject* f) {
    if (f->annotations == nullptr) {
        Object made = dict();
        const Signature& sig = f->def->signature;
        for (const Param& p : sig.params()) {
            if (p.annotation != nullptr) made.set_item(p.name, str(p.annotation));
        }
        if (sig.returns() != nullptr) made.set_item("return", str(sig.returns()));
        f->annotations = made.release();
    }
    return Object::borrow(f->annotations);
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    return boundary([&] { return annotations_of(as_function(self)); });
}

// A __signature__ set on a Python function lives in its __dict__ and is what inspect shows (None counting as
// unset); ours does the same, and otherwise makes the signature from the parameter list.
PyObject* get_signature(PyObject* self, void*) noexcept {
    return boundary([&] {
        FunctionObject* f = as_function(self);
        if (f->dict != nullptr) {
            PyObject* set = PyDict_GetItemWithError(f->dict, interned("__signature__").ptr());
            if (set != nullptr && set != Py_None) return Object::borrow(set);
            if (PyErr_Occurred()) throw Error::fetch();
        }
        return inspect_signature(f->def->signature, f->defaults, f->kwdefaults, annotations_of(f));
    });
}

// Deleting an attribute that is not there, in the words of the running interpreter's generic deletion.
[[noreturn]] void no_attribute_to_delete([[maybe_unused]] Handle self, Handle name) {
#if PY_VERSION_HEX < 0x030B0000
    raise(Handle(PyExc_AttributeError)(name));
#else
    Object message = require(
        PyUnicode_FromFormat("'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name, name.ptr()));
#if PY_VERSION_HEX < 0x030D0000
    raise(Handle(PyExc_AttributeError)(message));
#else
    raise(Handle(PyExc_AttributeError).call({message}, {{"name", name}, {"obj", self}}));
#endif
#endif
}

int set_signature(PyObject* self, PyObject* value, void*) noexcept {
    return boundary_status([&] {
        Object dict = require(PyObject_GenericGetDict(self, nullptr));
        Object name = interned("__signature__");
        if (value != nullptr) {
            dict.set_item(name, value);
        } else if (dict.contains(name)) {
            dict.del_item(name);
        } else {
            no_attribute_to_delete(self, name);
        }
    });
}

int set_text(PyObject*& field, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    replace(field, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    Py_CLEAR(as_function(self)->check_messages);  // they name the function
    return set_text(as_function(self)->qualname, value, "__qualname__");
}
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_function(self)->module, value != nullptr ? value : Py_None);
    return 0;
}
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_function(self)->doc, value != nullptr ? value : Py_None);
    return 0;
}

// None (or deletion) clears the field; otherwise the value must be of the field's type.
int set_optional(PyObject*& field, PyObject* value, int (*check)(PyObject*), const char* message) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && check(value) == 0) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    replace(field, value);
    return 0;
}
int is_tuple(PyObject* o) { return PyTuple_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_optional(as_function(self)->defaults, value, is_tuple, "__defaults__ must be set to a tuple object");
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_optional(as_function(self)->kwdefaults, value, is_dict, "__kwdefaults__ must be set to a dict object");
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // Cleared, a Python function's annotations read as an empty dict, not as the ones its `def` declared.
    if (value == nullptr || value == Py_None) {
        return boundary_status([&] { replace(as_function(self)->annotations, dict().ptr()); });
    }
    return set_optional(as_function(self)->annotations, value, is_dict, "__annotations__ must be set to a dict object");
}

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __globals__ is a read-only member, as on a Python function, so that assigning it fails with the same words.
PyMemberDef members[] = {
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

Object make_function(PyTypeObject* type, Handle globals, const FunctionDef& def, Object closure) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Object self = require(alloc(type, 0));
    FunctionObject* f = as_function(self.ptr());
    f->vectorcall = def.signature.binds_as_given() ? vectorcall_as_given : function_vectorcall;
    f->def = &def;
    f->state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (f->state == nullptr) throw Error::fetch();
    f->globals = Object::borrow(globals).release();
    f->closure = closure.release();

    const auto& params = def.signature.params();
    Object names = require(PyTuple_New(static_cast<Py_ssize_t>(params.size())));
    Object defaults;
    Object kwdefaults;
    for (std::size_t i = 0; i < params.size(); ++i) {
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), interned(params[i].name).release());
        Handle value = default_object(params[i].default_value);
        if (!value) continue;
        if (params[i].kind == Kind::keyword_only) {
            if (!kwdefaults) kwdefaults = dict();
            kwdefaults.set_item(params[i].name, value);
        } else {
            if (!defaults) defaults = require(PyList_New(0));
            require_ok(PyList_Append(defaults.ptr(), value.ptr()));
        }
    }
    f->names = names.release();
    if (defaults) f->defaults = require(PyList_AsTuple(defaults.ptr())).release();
    f->kwdefaults = kwdefaults.release();
    f->name = interned(def.name).release();
    f->qualname = interned(def.qualname()).release();
    PyObject* module_name = PyDict_GetItemWithError(globals.ptr(), interned("__name__").ptr());
    if (module_name == nullptr && PyErr_Occurred()) throw Error::fetch();
    f->module = Object::borrow(module_name != nullptr ? module_name : Py_None).release();
    return self;
}

// The function's entry in the traceback of the exception being raised.
void add_entry_to_raised(FunctionObject* f) noexcept {
    add_traceback_entry(f->state->codes, f->def, f->def->where, f->def->qualname(), f->globals);
}

// A call counts toward the interpreter's recursion limit, as a Python function's call counts, so that endless
// recursion through our functions raises RecursionError instead of overflowing the C stack. From 3.13 the
// limit on C calls assumes smaller C frames than a call of ours takes, so there a call counts twice.
#if PY_VERSION_HEX >= 0x030D0000
constexpr int call_weight = 2;
#else
constexpr int call_weight = 1;
#endif

// False, with RecursionError raised and the count as it was, at the limit.
[[nodiscard]] bool enter_recursive_call() noexcept {
    for (int entered = 0; entered < call_weight; ++entered) {
        if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
            for (; entered > 0; --entered) Py_LeaveRecursiveCall();
            return false;
        }
    }
    return true;
}

void leave_recursive_call() noexcept {
    for (int i = 0; i < call_weight; ++i) Py_LeaveRecursiveCall();
}

}  // namespace

// One call: `bind` fills the call's arguments, or reports a failure as binding does (false, the error set);
// then the body runs. The result, or nullptr with the exception raised.
//
// Neither noexcept nor catching: a daemon thread that the interpreter ends at exit while it runs one of our
// functions (pthread_exit unwinds its stack) must pass through here as through the interpreter's own C frames.
// A catch-all that rethrew would terminate the process under libc++abi, whose `throw;` starts a new search
// for a handler instead of going on with that unwinding. So the recursion count is given back on return, as
// the interpreter's own calls give it back: the ended thread no longer holds the interpreter, and its count
// is no concern of it.
template <class Bind>
PyObject* run_call(FunctionObject* f, Bind&& bind) {
    if (!enter_recursive_call()) return nullptr;
    PyObject* result = nullptr;
    {
        NameScope names(&f->state->names);
        bool bound = true;
        Call call(f);
        result = boundary([&] {
            if (!bind(call.args_)) {
                bound = false;
                return Raw::failure();  // the error is set: no C++ throw on a call's most common failure
            }
            return f->def->impl(call);
        });
        // An exception from the body gets the function's traceback entry on its way out; binding errors get
        // none, as Python raises them before the function's frame exists.
        if (result == nullptr && bound && !(call.traced_ && is_raised(call.traced_))) add_entry_to_raised(f);
    }
    leave_recursive_call();
    return result;
}

// Any call of any function: the arguments matched to the parameters as the interpreter matches them.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    return run_call(f, [&](BoundArguments& out) {
        const Signature& sig = f->def->signature;
        return bind(sig, f->names, f->defaults, f->kwdefaults, f->qualname, args,
                    static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, out) &&
               check_arguments(sig, f->qualname, f->check_messages, out);
    });
}

// The entry of a function whose arguments bind as they are given (see Signature::binds_as_given), chosen when
// the function is made. Its common call, one positional argument for each parameter, has nothing to match or
// copy; any other goes the general way.
PyObject* vectorcall_as_given(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const Signature& sig = f->def->signature;
    if (kwnames != nullptr || static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) != sig.params().size()) {
        return function_vectorcall(self, args, nargsf, kwnames);
    }
    return run_call(f, [&](BoundArguments& out) {
        out.view(args);
        return check_arguments(sig, f->qualname, f->check_messages, out);
    });
}

Object Call::global(const char* name) const {
    Object key = interned(name);
    PyObject* value = PyDict_GetItemWithError(function_->globals, key.ptr());
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
    if (value != nullptr) return Object::borrow(value);
    if (PyErr_Occurred()) throw Error::fetch();
    // With the name attribute set, as the interpreter sets it (tracebacks use it for their suggestions).
    Object message = require(PyUnicode_FromFormat("name '%s' is not defined", name));
    raise(Handle(PyExc_NameError).call({message}, {{"name", key}}));
}

bool on_windows(const Call& call) { return equals(call.global("sys").attr("platform"), interned("win32")); }

Handle Call::captured(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(function_->closure, i); }

Object Call::closure(const FunctionDef& def, Object state) const {
    return make_function(Py_TYPE(function_), function_->globals, def, std::move(state));
}

void Call::add_traceback_entry(Error& error) const noexcept {
    std::move(error).restore();
    add_entry_to_raised(function_);
    error = Error::fetch();
    traced_ = Object::borrow(error.value());
}

Object function(Handle module, const FunctionDef& def) {
    auto* type = reinterpret_cast<PyTypeObject*>(state_of(module.ptr())->function_type);
    return make_function(type, PyModule_GetDict(module.ptr()), def, Object());
}

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (state != nullptr) Py_VISIT(state->function_type);
    return 0;
}

int module_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (state != nullptr) {
        Py_CLEAR(state->function_type);
        state->names.clear();
        state->codes.clear();
    }
    return 0;
}

void module_free(void* module) noexcept { module_clear(static_cast<PyObject*>(module)); }

void add_function_type(Handle module, const char* type_name) {
    PyType_Spec type_spec = {
        type_name,
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    Object type = require(PyType_FromModuleAndSpec(module.ptr(), &type_spec, nullptr));
    // Named as the interpreter's own function type is, so that messages naming the type ("'function' object
    // has no attribute ...") and the type's repr read as they do for a Python function.
    const char* last_dot = std::strrchr(type_name, '.');
    if (last_dot != nullptr) reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name = last_dot + 1;
    state_of(module.ptr())->function_type = type.release();
}

}  // namespace core
