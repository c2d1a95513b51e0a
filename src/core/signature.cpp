#include "signature.hpp"
#include "raw.hpp"

#include "suggestions.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace core {

// An empty Handle stands for "no default", which keeps a required parameter distinct from one
// whose default is None. The objects returned are borrowed singletons, so there is nothing to
// release.
Handle default_object(Default d) noexcept {
    switch (d) {
        case Default::none:
            return Py_None;
        case Default::false_:
            return Py_False;
        case Default::required:
            break;
    }
    return Handle();
}

// Argument errors are the common way a call fails, and a C++ throw costs more than the whole call: binding
// and checking report them as the interpreter does, by setting its error and returning false.
namespace {

// An empty Handle counts as an empty tuple, so a function without defaults and a call without
// keywords need no test of their own; the macro would dereference NULL.
Py_ssize_t size_of(Handle tuple) { return tuple ? PyTuple_GET_SIZE(tuple.ptr()) : 0; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
[[nodiscard]] bool missing_arguments(Handle qualname, const char* kind, const std::vector<Handle>& names) {
    Object reprs = Raw::steal(PyList_New(0));
    if (!reprs) return false;
    for (Handle name : names) {
        Object repr = Raw::steal(PyObject_Repr(name.ptr()));
        if (!repr || PyList_Append(reprs.ptr(), repr.ptr()) < 0) return false;
    }
    const Py_ssize_t len = PyList_GET_SIZE(reprs.ptr());
    PyObject* const* items = &PyList_GET_ITEM(reprs.ptr(), 0);
    Object listed;
    if (len == 1) {
        listed = Object::borrow(items[0]);
    } else if (len == 2) {
        listed = Raw::steal(PyUnicode_FromFormat("%U and %U", items[0], items[1]));
    } else {
        Object tail = Raw::steal(PyUnicode_FromFormat(", %U, and %U", items[len - 2], items[len - 1]));
        Object separator = Raw::steal(PyUnicode_FromString(", "));
        if (!tail || !separator || PyList_SetSlice(reprs.ptr(), len - 2, len, nullptr) < 0) return false;
        Object head = Raw::steal(PyUnicode_Join(separator.ptr(), reprs.ptr()));
        if (!head) return false;
        listed = Raw::steal(PyUnicode_Concat(head.ptr(), tail.ptr()));
    }
    if (!listed) return false;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.ptr(), len, kind,
                 len == 1 ? "" : "s", listed.ptr());
    return false;
}

[[nodiscard]] bool too_many_positional(Handle qualname, std::size_t positional, Py_ssize_t defcount, std::size_t given,
                                       std::size_t kwonly_given) {
    const auto count = static_cast<Py_ssize_t>(positional);
    Object takes = Raw::steal(defcount != 0 ? PyUnicode_FromFormat("from %zd to %zd", count - defcount, count)
                                            : PyUnicode_FromFormat("%zd", count));
    const bool plural = defcount != 0 || positional != 1;
    Object kwonly_note = Raw::steal(
        kwonly_given != 0
            ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
                                   static_cast<Py_ssize_t>(kwonly_given), kwonly_given != 1 ? "s" : "")
            : PyUnicode_FromString(""));
    if (!takes || !kwonly_note) return false;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname.ptr(), takes.ptr(),
                 plural ? "s" : "", static_cast<Py_ssize_t>(given), kwonly_note.ptr(),
                 given == 1 && kwonly_given == 0 ? "was" : "were");
    return false;
}

// The parameter a keyword names: identity first (names and keywords are usually both interned), then equality.
// npos when there is none; error_index when the comparison itself failed.
constexpr std::size_t error_index = Signature::npos - 1;

// The identity pass covers all parameters before any comparison starts, so an interned keyword for
// the last parameter costs pointer tests only. The star parameter is skipped in both passes: its
// name cannot be used as a keyword, and such a keyword ends as npos.
std::size_t find_keyword(const Signature& sig, Handle names, Handle keyword) {
    const auto& params = sig.params();
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind != Kind::var_positional && PyTuple_GET_ITEM(names.ptr(), i) == keyword.ptr()) return i;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind == Kind::var_positional) continue;
        const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(names.ptr(), i), keyword.ptr(), Py_EQ);
        if (eq < 0) return error_index;
        if (eq != 0) return i;
    }
    return Signature::npos;
}

// From 3.13 the interpreter names the closest parameter, if one is close enough; where finding it fails, the
// message goes without a suggestion.
[[nodiscard]] bool unexpected_keyword([[maybe_unused]] const Signature& sig, [[maybe_unused]] Handle names,
                                      Handle qualname, Handle keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    // Stays empty both when no name is close enough and when the search fails. Error::fetch has
    // then taken the exception from the interpreter, so dropping it leaves the way free for the
    // TypeError below.
    Object suggestion;
    try {
        Object candidates = require(PyList_New(0));
        for (std::size_t i = 0; i < sig.params().size(); ++i) {
            if (sig.params()[i].kind == Kind::var_positional) continue;
            require_ok(PyList_Append(candidates.ptr(), PyTuple_GET_ITEM(names.ptr(), i)));
        }
        suggestion = closest_name(candidates, keyword);
    } catch (Error&) {
        // No suggestion, then: the message itself is what matters.
    }
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     qualname.ptr(), keyword.ptr(), suggestion.ptr());
        return false;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), keyword.ptr());
    return false;
}

// "Q.f() argument 'x' must be str, not " is made on a parameter's first failure and kept in `prefixes` (one
// slot per parameter): formatting it costs more than all the rest of a failing call.
[[nodiscard]] bool wrong_type(Handle qualname, PyObject*& prefixes, std::size_t i, const Param& param,
                              const char* expected, Handle value) {
    if (prefixes == nullptr && (prefixes = PyList_New(static_cast<Py_ssize_t>(Signature::max_params))) == nullptr) {
        return false;
    }
    const auto slot = static_cast<Py_ssize_t>(i);
    PyObject* prefix = PyList_GET_ITEM(prefixes, slot);
    if (prefix == nullptr) {
        prefix = PyUnicode_FromFormat("%U() argument '%s' must be %s, not ", qualname.ptr(), param.name, expected);
        if (prefix == nullptr) return false;
        PyList_SET_ITEM(prefixes, slot, prefix);
    }
    Object type = Raw::steal(PyUnicode_FromString(value.is_none() ? "None" : Py_TYPE(value.ptr())->tp_name));
    Object message = Raw::steal(type ? PyUnicode_Concat(prefix, type.ptr()) : nullptr);
    if (message) PyErr_SetObject(PyExc_TypeError, message.ptr());
    return false;
}

}  // namespace

// `nargs` is the plain count, without the vectorcall offset flag, because it is compared and used
// as an index. Keywords are bound before the positional count is judged: the message for too many
// arguments counts the keyword-only ones given, and an unexpected or repeated keyword is reported
// ahead of a wrong count.
bool bind_matching(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults, Handle qualname,
                   PyObject* const* args, std::size_t nargs, Handle kwnames, BoundArguments& out) {
    const auto& params = sig.params();
    const std::size_t positional = sig.positional_count();
    const std::size_t taken = std::min(nargs, positional);
    for (std::size_t i = 0; i < taken; ++i) out.borrow(i, args[i]);
    // Whatever exceeds the positional parameters goes into the star tuple. With two positional
    // parameters and five arguments, `taken` is 2 and the tuple gets three; with no surplus it is
    // made from zero items.
    if (sig.has_star_args() && !out.keep_tuple(sig.star_index(), args + taken, nargs - taken)) return false;

    const Py_ssize_t nkw = size_of(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        Handle keyword = PyTuple_GET_ITEM(kwnames.ptr(), j);
        if (!PyUnicode_Check(keyword.ptr())) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname.ptr());
            return false;
        }
        const std::size_t i = find_keyword(sig, names, keyword);
        if (i == error_index) return false;
        if (i == Signature::npos) return unexpected_keyword(sig, names, qualname, keyword);
        // True when a positional argument already filled the parameter, as in f(1, a=2), or an
        // earlier keyword did.
        if (out.has(i)) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.ptr(), keyword.ptr());
            return false;
        }
        // Keyword values follow the positional ones in the same array: after two positional
        // arguments, the first keyword's value is args[2].
        out.borrow(i, args[nargs + static_cast<std::size_t>(j)]);
    }

    const Py_ssize_t defcount = size_of(defaults);
    if (nargs > positional && !sig.has_star_args()) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].kind == Kind::keyword_only && out.has(i)) ++kwonly_given;
        }
        return too_many_positional(qualname, positional, defcount, nargs, kwonly_given);
    }

    // Positional parameters come first in every parameter list we declare.
    if (nargs < positional) {
        // Defaults belong to the last positional parameters. With three parameters and two
        // defaults this is 1: parameter 0 is required, and parameter 2 takes defaults[1].
        const Py_ssize_t first_default = static_cast<Py_ssize_t>(positional) - defcount;
        std::vector<Handle> missing;
        for (Py_ssize_t i = static_cast<Py_ssize_t>(nargs); i < first_default; ++i) {
            if (!out.has(static_cast<std::size_t>(i))) missing.emplace_back(PyTuple_GET_ITEM(names.ptr(), i));
        }
        if (!missing.empty()) return missing_arguments(qualname, "positional", missing);
        // With more defaults than parameters first_default is negative, and the surplus at the
        // front is ignored: two parameters and three defaults give -1, so parameter 0 takes
        // defaults[1]. Slots filled by position or keyword are left alone.
        for (Py_ssize_t i = std::max<Py_ssize_t>(first_default, 0); i < static_cast<Py_ssize_t>(positional); ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (!out.has(at)) out.keep(at, Object::borrow(PyTuple_GET_ITEM(defaults.ptr(), i - first_default)));
        }
    }

    return bind_keyword_defaults(sig, names, kwdefaults, qualname, out);
}

// Collects all missing keyword-only parameters before reporting, so that one message names them
// all. `kwdefaults` may be empty; each unfilled keyword-only parameter is then missing.
bool bind_keyword_defaults(const Signature& sig, Handle names, Handle kwdefaults, Handle qualname,
                           BoundArguments& out) {
    const auto& params = sig.params();
    std::vector<Handle> missing;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind != Kind::keyword_only || out.has(i)) continue;
        if (kwdefaults) {
            // Returns a borrowed reference, and NULL both for an absent key and for a failed
            // look-up. Only the error indicator tells these apart, so no exception may be pending
            // on entry.
            PyObject* found = PyDict_GetItemWithError(kwdefaults.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
            if (found != nullptr) {
                out.keep(i, Object::borrow(found));
                continue;
            }
            if (PyErr_Occurred()) return false;
        }
        missing.emplace_back(PyTuple_GET_ITEM(names.ptr(), i));
    }
    if (!missing.empty()) return missing_arguments(qualname, "keyword-only", missing);
    return true;
}

bool check_annotated(const Signature& sig, Handle qualname, PyObject*& prefixes, BoundArguments& args) {
    const auto& params = sig.params();
    for (std::size_t i : sig.conversions()) {
        Handle value = args[i];
        if (params[i].check == Check::to_int && !PyLong_CheckExact(value.ptr())) {
            if (!PyNumber_Check(value.ptr())) return wrong_type(qualname, prefixes, i, params[i], "int", value);
            Object converted = Raw::steal(PyNumber_Long(value.ptr()));
            if (!converted) return false;
            args.keep(i, std::move(converted));
        } else if (params[i].check == Check::truth && !PyBool_Check(value.ptr())) {  // a bool is its own truth
            const int truth = PyObject_IsTrue(value.ptr());
            if (truth < 0) return false;
            args.borrow(i, boolean(truth != 0).ptr());  // True and False live as long as the interpreter
        }
    }
    for (std::size_t i : sig.type_tests()) {
        Handle value = args[i];
        PyTypeObject* type = Py_TYPE(value.ptr());
        switch (params[i].check) {
            case Check::exact_str:
                if (type != &PyUnicode_Type) return wrong_type(qualname, prefixes, i, params[i], "str", value);
                break;
            case Check::str_or_none:
                if (type != &PyUnicode_Type && !value.is_none()) {
                    return wrong_type(qualname, prefixes, i, params[i], "str or None", value);
                }
                break;
            default:  // exact_dict
                if (type != &PyDict_Type) return wrong_type(qualname, prefixes, i, params[i], "dict", value);
                break;
        }
    }
    return true;
}

// Takes the same defaults and keyword defaults as binding, so the description shows the values a
// call would use. `annotations` must be a dict; its look-ups are not guarded against an empty
// Handle.
Object inspect_signature(const Signature& sig, Handle defaults, Handle kwdefaults, Handle annotations) {
    Object inspect = require(PyImport_ImportModule("inspect"));
    Object parameter = inspect.attr("Parameter");
    // inspect's own marker for "absent", used for a missing default as well as a missing
    // annotation, since None would be a real value for either.
    Object empty = parameter.attr("empty");
    auto annotation_of = [&](const char* name) {
        PyObject* found = PyDict_GetItemString(annotations.ptr(), name);
        return found != nullptr ? Object::borrow(found) : empty;
    };

    const auto& params = sig.params();
    const Py_ssize_t first_default = static_cast<Py_ssize_t>(sig.positional_count()) - size_of(defaults);
    Object list = require(PyList_New(0));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        Object value = empty;
        const char* kind = "POSITIONAL_OR_KEYWORD";
        // A required positional parameter matches no branch and keeps the initial `empty` and
        // POSITIONAL_OR_KEYWORD. The index into the defaults is right only because positional
        // parameters come first in the list.
        if (p.kind == Kind::positional_or_keyword && static_cast<Py_ssize_t>(i) >= first_default) {
            value = Object::borrow(PyTuple_GET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i) - first_default));
        } else if (p.kind == Kind::var_positional) {
            kind = "VAR_POSITIONAL";
        } else if (p.kind == Kind::keyword_only) {
            kind = "KEYWORD_ONLY";
            PyObject* found = kwdefaults ? PyDict_GetItemString(kwdefaults.ptr(), p.name) : nullptr;
            if (found != nullptr) value = Object::borrow(found);
        }
        Object made = parameter.call({str(p.name), parameter.attr(kind)},
                                     {{"default", value}, {"annotation", annotation_of(p.name)}});
        require_ok(PyList_Append(list.ptr(), made.ptr()));
    }
    // Turning validation off skips inspect's checks on the order and names of the parameters, so
    // the list has to be in a valid order already. The return annotation is found under the key
    // "return", as in a function's __annotations__.
    return inspect.attr("Signature")
        .call({list}, {{"return_annotation", annotation_of("return")}, {"__validate_parameters__", Py_False}});
}

}  // namespace core
