// Plain classes as a `class` statement makes them, properties, module attributes, and the module
// definition for multi-phase initialisation.
#pragma once

#include "function.hpp"

#include <initializer_list>
#include <utility>

namespace core {

using Member = std::pair<const char*, Handle>;

// `class name: """doc"""; <members>`: made by type(), base object only, members in body order.
Object make_class(Handle module, const char* name, const char* doc, std::initializer_list<Member> body);

// `property(getter)`, through the builtin.
Object property(Handle getter);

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
