// Plain classes as a `class` statement makes them, properties, module attributes, and the module
// definition for multi-phase initialisation.
#pragma once

#include "function.hpp"

#include <initializer_list>

namespace core {

// An entry of a class body: a method, named as its FunctionDef names it; a property (see `property`); or any
// other value, by name.
struct Member {
    // NOLINTNEXTLINE(google-explicit-constructor): a `def` in the body
    Member(const FunctionDef& method) noexcept : name(method.name), def(&method) {}
    Member(const char* name, Handle value) noexcept : name(name), value(value) {}

    const char* name;
    const FunctionDef* def = nullptr;
    bool is_property = false;
    Handle value;
};

// `@property` above the getter's `def`.
inline Member property(const FunctionDef& getter) noexcept {
    Member member(getter);
    member.is_property = true;
    return member;
}

// `class name: """doc"""; <members>`: made by type(), base object only, members in body order. A method's
// FunctionDef must name this class as its owner.
Object make_class(Handle module, const ClassDef& cls, std::initializer_list<Member> body);

// `module.name = value`.
void set_global(Handle module, const char* name, Handle value);

// `from source import a, b, ...` in the body of `module`: one import, then each name bound in turn.
void import_into(Handle module, const char* source, std::initializer_list<const char*> names);

// A module built by multi-phase initialisation: by the time `exec` fills it, the module is in sys.modules,
// as a Python module is while its body runs.
struct ModuleDefinition {
    PyModuleDef def;
    const char* function_type;  // a string literal
    void (*exec)(Handle module);
};

ModuleDefinition module_definition(const char* name, const char* doc, const char* function_type,
                                   void (*exec)(Handle module));

inline PyObject* init_module(ModuleDefinition& definition) { return PyModuleDef_Init(&definition.def); }

}  // namespace core
