// The native function type: to Python it looks like a `def` function (name, qualified name, module,
// docstring, text annotations, defaults, __dict__, signature, binding as a method) and is called through
// vectorcall. A function reads its module's globals at every use, like Python code does.
#pragma once

#include "object.hpp"
#include "signature.hpp"
#include "traceback.hpp"

#include <cstddef>
#include <initializer_list>
#include <stdexcept>

namespace core {

class Call;
using Impl = Result (*)(const Call&);

// What a `class` statement names: the class and its docstring. Its methods' FunctionDefs name it and take their
// qualified names from it, as Python prefixes a method's name with its class's.
struct ClassDef {
    const char* name;
    const char* doc;  // nullptr: __doc__ is None
};

// A qualified name put together by the compiler ("CredentialStore.load", "_keyring_call.<locals>._run"), kept
// in the definition so that it lasts as long as the module does.
class QualifiedName {
public:
    constexpr QualifiedName(const char* outer, const char* infix, const char* name) {
        append(outer);
        append(infix);
        append(name);
    }
    constexpr const char* text() const noexcept { return text_; }

private:
    // A name too long for the buffer does not compile (a throw is no constant).
    constexpr void append(const char* part) {
        for (; *part != '\0'; ++part) {
            if (size_ + 1 == max_size) throw std::length_error("qualified name too long for a native function");
            text_[size_++] = *part;
        }
    }

    static constexpr std::size_t max_size = 64;
    char text_[max_size] = {};
    std::size_t size_ = 0;
};

// What a `def` statement says about a function. Defined constexpr, it is data in the module's image, made by
// the compiler: loading the module builds and allocates nothing for it, and functions point at it. `where` is
// {__FILE__, __LINE__} at the definition: tracebacks point there. The qualified name follows from where the
// `def` stands: in the module, in a class's body (`owner`), or in another function's body (`enclosing`).
struct FunctionDef {
    constexpr FunctionDef(SourceLine where, const char* name, const char* doc, std::initializer_list<Param> params,
                          const char* returns, Impl impl)
        : where(where), name(name), doc(doc), signature(params, returns), impl(impl), qualified_("", "", name) {}
    constexpr FunctionDef(SourceLine where, const ClassDef& owner, const char* name, const char* doc,
                          std::initializer_list<Param> params, const char* returns, Impl impl)
        : where(where),
          owner(&owner),
          name(name),
          doc(doc),
          signature(params, returns),
          impl(impl),
          qualified_(owner.name, ".", name) {}
    constexpr FunctionDef(SourceLine where, const FunctionDef& enclosing, const char* name, const char* doc,
                          std::initializer_list<Param> params, const char* returns, Impl impl)
        : where(where),
          name(name),
          doc(doc),
          signature(params, returns),
          impl(impl),
          qualified_(enclosing.qualname(), ".<locals>.", name) {}

    // The position of the parameter `name` in the list, for Call::arg: a name the list does not hold does not
    // compile there.
    constexpr std::size_t index(const char* parameter) const { return signature.index(parameter); }
    constexpr const char* qualname() const noexcept { return qualified_.text(); }

    SourceLine where;
    const ClassDef* owner = nullptr;  // the class whose body holds the `def`, if any
    const char* name;
    const char* doc;  // nullptr: __doc__ is None
    Signature signature;
    Impl impl;

private:
    QualifiedName qualified_;
};

struct FunctionObject;

// One call of a native function, as its body sees it: the bound parameters, the module's globals and the
// state captured by a closure.
class Call {
public:
    explicit Call(FunctionObject* function) noexcept : function_(function) {}

    // The value of a parameter, already checked and converted as its annotation says (see Check), read by its
    // name: `call.arg<link_def.index("force")>()`. The index is worked out by the compiler, so a parameter
    // renamed in the FunctionDef and not in the body does not compile, and one moved is still found.
    template <std::size_t Index>
    Handle arg() const noexcept {
        return args_[Index];
    }
    // A module global, or else a builtin, read now; NameError as Python raises it.
    Object global(const char* name) const;
    // The i-th value a closure captured.
    Handle captured(Py_ssize_t i) const noexcept;
    // A nested function that captures `state`, as a `def` inside this function's body makes one.
    Object closure(const FunctionDef& def, Object state) const;
    // For an exception caught in the body: adds this function's traceback entry, which a Python function's
    // caught exception carries by the time its handler runs. An exception that leaves the function gets the
    // entry on its way out, except this one raised again (a bare `raise` adds no second entry).
    void add_traceback_entry(Error& error) const noexcept;

private:
    template <class Bind>
    friend PyObject* run_call(FunctionObject*, Bind&&);
    FunctionObject* function_;
    BoundArguments args_;
    mutable Object traced_;  // the caught exception that has this call's entry already
};

// `sys.platform == "win32"`, the function's module-global `sys` read at each call (a host may substitute it
// or change its platform): only that value counts as Windows.
bool on_windows(const Call& call);

// A new function object bound to `module`'s globals.
Object function(Handle module, const FunctionDef& def);

// Module state shared by our modules: the function type, made per module so that every interpreter that
// imports a module gets its own.
struct ModuleState {
    PyObject* function_type;
    NameCache names;
    CodeCache codes;
};
int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept;
int module_clear(PyObject* module) noexcept;
void module_free(void* module) noexcept;
// `type_name` must be a string literal: the type keeps pointing at it.
void add_function_type(Handle module, const char* type_name);

}  // namespace core
