#include "classes.hpp"

#include <stdexcept>
#include <string>

namespace core {

Object make_class(Handle module, const ClassDef& cls, std::initializer_list<Member> body) {
    Object ns = dict();
    ns.set_item("__module__", module.attr("__name__"));
    ns.set_item("__qualname__", str(cls.name));
    ns.set_item("__doc__", cls.doc != nullptr ? str(cls.doc) : Object::borrow(none()));
    for (const Member& member : body) {
        if (member.def == nullptr) {
            ns.set_item(member.name, member.value);
            continue;
        }
        // Its qualified name would say another class (or none): the entry stands in the wrong body.
        if (member.def->owner != &cls) {
            throw std::logic_error(std::string(member.def->qualname()) + " in the body of class " + cls.name);
        }
        Object made = function(module, *member.def);
        if (member.is_property) made = Handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(made);
        ns.set_item(member.name, made);
    }
    Object bases = tuple({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    return Handle(reinterpret_cast<PyObject*>(&PyType_Type))(str(cls.name), bases, ns);
}

void set_global(Handle module, const char* name, Handle value) { module.set_attr(name, value); }

void import_into(Handle module, const char* source, std::initializer_list<const char*> names) {
    Object imported = import_for(source, names);
    for (const char* name : names) set_global(module, name, imported_name(imported, source, name));
}

namespace {

int exec_module(PyObject* module) noexcept {
    return boundary_status([&] {
        // Our definitions start with the PyModuleDef, so the module's def leads back to its definition.
        auto* definition = reinterpret_cast<ModuleDefinition*>(PyModule_GetDef(module));
        NameScope names(&static_cast<ModuleState*>(PyModule_GetState(module))->names);
        // Must come before `exec`: `function()` reads this type from the module state for each
        // function it makes.
        add_function_type(module, definition->function_type);
        definition->exec(module);
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

}  // namespace

ModuleDefinition module_definition(const char* name, const char* doc, const char* function_type,
                                   void (*exec)(Handle module)) {
    // The interpreter keeps a pointer to the embedded def, and `exec_module` reads the definition
    // back through it, so the caller must store the result where it outlives the module.
    return {{PyModuleDef_HEAD_INIT, name, doc, sizeof(ModuleState), nullptr, module_slots, module_traverse,
             module_clear, module_free},
            function_type,
            exec};
}

}  // namespace core
