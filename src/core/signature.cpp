#include "signature.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace core {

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

Signature::Signature(std::vector<Param> params, const char* returns) : params_(std::move(params)), returns_(returns) {
    if (params_.size() > max_params) throw std::length_error("too many parameters for a native function");
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i].kind == Kind::positional_or_keyword) ++positional_;
        if (params_[i].kind == Kind::var_positional) star_ = i;
    }
}

namespace {

Py_ssize_t size_of(Handle tuple) { return tuple ? PyTuple_GET_SIZE(tuple.ptr()) : 0; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
[[noreturn]] void missing_arguments(Handle qualname, const char* kind, const std::vector<Handle>& names) {
    Object reprs = require(PyList_New(0));
    for (Handle name : names) require_ok(PyList_Append(reprs.ptr(), require(PyObject_Repr(name.ptr())).ptr()));
    const Py_ssize_t len = PyList_GET_SIZE(reprs.ptr());
    Object listed;
    if (len == 1) {
        listed = reprs.at(0);
    } else if (len == 2) {
        listed = require(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(reprs.ptr(), 0), PyList_GET_ITEM(reprs.ptr(), 1)));
    } else {
        Object tail = require(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(reprs.ptr(), len - 2),
                                                   PyList_GET_ITEM(reprs.ptr(), len - 1)));
        require_ok(PyList_SetSlice(reprs.ptr(), len - 2, len, nullptr));
        Object head = require(PyUnicode_Join(str(", ").ptr(), reprs.ptr()));
        listed = require(PyUnicode_Concat(head.ptr(), tail.ptr()));
    }
    raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.ptr(), len, kind,
          len == 1 ? "" : "s", listed.ptr());
}

[[noreturn]] void too_many_positional(Handle qualname, std::size_t positional, Py_ssize_t defcount, std::size_t given,
                                      std::size_t kwonly_given) {
    Object takes;
    bool plural;
    if (defcount != 0) {
        plural = true;
        takes = require(PyUnicode_FromFormat("from %zd to %zd", static_cast<Py_ssize_t>(positional) - defcount,
                                             static_cast<Py_ssize_t>(positional)));
    } else {
        plural = positional != 1;
        takes = require(PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(positional)));
    }
    Object kwonly_note =
        kwonly_given != 0 ? require(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                         given != 1 ? "s" : "", static_cast<Py_ssize_t>(kwonly_given),
                                                         kwonly_given != 1 ? "s" : ""))
                          : str("");
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname.ptr(), takes.ptr(),
          plural ? "s" : "", static_cast<Py_ssize_t>(given), kwonly_note.ptr(),
          given == 1 && kwonly_given == 0 ? "was" : "were");
}

// The parameter a keyword names: identity first (names and keywords are usually both interned), then equality.
std::size_t find_keyword(const Signature& sig, Handle names, Handle keyword) {
    const auto& params = sig.params();
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind != Kind::var_positional && PyTuple_GET_ITEM(names.ptr(), i) == keyword.ptr()) return i;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind == Kind::var_positional) continue;
        const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(names.ptr(), i), keyword.ptr(), Py_EQ);
        require_ok(eq);
        if (eq != 0) return i;
    }
    return Signature::npos;
}

// From 3.13 the interpreter names the closest parameter, if one is close enough, as its builtin _suggestions
// module finds it; where that fails, the message goes without a suggestion.
[[noreturn]] void unexpected_keyword([[maybe_unused]] const Signature& sig, [[maybe_unused]] Handle names,
                                     Handle qualname, Handle keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    Object suggestion;
    try {
        Object candidates = require(PyList_New(0));
        for (std::size_t i = 0; i < sig.params().size(); ++i) {
            if (sig.params()[i].kind == Kind::var_positional) continue;
            require_ok(PyList_Append(candidates.ptr(), PyTuple_GET_ITEM(names.ptr(), i)));
        }
        suggestion = import("_suggestions").method("_generate_suggestions", {candidates, keyword});
    } catch (const Error&) {
        // no suggestion then
    }
    if (suggestion && !suggestion.is_none()) {
        raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", qualname.ptr(),
              keyword.ptr(), suggestion.ptr());
    }
#endif
    raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), keyword.ptr());
}

}  // namespace

void bind(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults, Handle qualname,
          PyObject* const* args, std::size_t nargs, Handle kwnames, BoundArguments& out) {
    const auto& params = sig.params();
    const std::size_t positional = sig.positional_count();
    const std::size_t taken = std::min(nargs, positional);
    for (std::size_t i = 0; i < taken; ++i) out.values[i] = Object::borrow(args[i]);
    if (sig.has_star_args()) {
        Object rest = require(PyTuple_New(static_cast<Py_ssize_t>(nargs - taken)));
        for (std::size_t i = taken; i < nargs; ++i) {
            PyTuple_SET_ITEM(rest.ptr(), static_cast<Py_ssize_t>(i - taken), Object::borrow(args[i]).release());
        }
        out.values[sig.star_index()] = std::move(rest);
    }

    const Py_ssize_t nkw = size_of(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        Handle keyword = PyTuple_GET_ITEM(kwnames.ptr(), j);
        if (!PyUnicode_Check(keyword.ptr())) raise(PyExc_TypeError, "%U() keywords must be strings", qualname.ptr());
        const std::size_t i = find_keyword(sig, names, keyword);
        if (i == Signature::npos) unexpected_keyword(sig, names, qualname, keyword);
        if (out.values[i]) {
            raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.ptr(), keyword.ptr());
        }
        out.values[i] = Object::borrow(args[nargs + static_cast<std::size_t>(j)]);
    }

    const Py_ssize_t defcount = size_of(defaults);
    if (nargs > positional && !sig.has_star_args()) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].kind == Kind::keyword_only && out.values[i]) ++kwonly_given;
        }
        too_many_positional(qualname, positional, defcount, nargs, kwonly_given);
    }

    // Positional parameters come first in every parameter list we declare.
    if (nargs < positional) {
        const Py_ssize_t first_default = static_cast<Py_ssize_t>(positional) - defcount;
        std::vector<Handle> missing;
        for (Py_ssize_t i = static_cast<Py_ssize_t>(nargs); i < first_default; ++i) {
            if (!out.values[i]) missing.emplace_back(PyTuple_GET_ITEM(names.ptr(), i));
        }
        if (!missing.empty()) missing_arguments(qualname, "positional", missing);
        for (Py_ssize_t i = std::max<Py_ssize_t>(first_default, 0); i < static_cast<Py_ssize_t>(positional); ++i) {
            if (!out.values[i]) out.values[i] = Object::borrow(PyTuple_GET_ITEM(defaults.ptr(), i - first_default));
        }
    }

    std::vector<Handle> missing;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind != Kind::keyword_only || out.values[i]) continue;
        if (kwdefaults) {
            PyObject* found = PyDict_GetItemWithError(kwdefaults.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
            if (found != nullptr) {
                out.values[i] = Object::borrow(found);
                continue;
            }
            if (PyErr_Occurred()) throw Error::fetch();
        }
        missing.emplace_back(PyTuple_GET_ITEM(names.ptr(), i));
    }
    if (!missing.empty()) missing_arguments(qualname, "keyword-only", missing);
}

Object inspect_signature(const Signature& sig, Handle defaults, Handle kwdefaults, Handle annotations) {
    Object inspect = require(PyImport_ImportModule("inspect"));
    Object parameter = inspect.attr("Parameter");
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
    return inspect.attr("Signature")
        .call({list}, {{"return_annotation", annotation_of("return")}, {"__validate_parameters__", Py_False}});
}

}  // namespace core
