// Parameter lists as a Python `def` line declares them, argument binding with CPython's own TypeError texts,
// and the inspect.Signature that introspection shows.
#pragma once

#include "object.hpp"

#include <cstddef>
#include <vector>

namespace core {

enum class Kind { positional_or_keyword, var_positional, keyword_only };

// The default values our functions use; they become the function's __defaults__ and __kwdefaults__.
enum class Default { required, none, false_ };

// How a parameter takes its argument, by the house rule on annotations: `str` and `dict` accept exactly that
// type (no subclass), `str | None` also None; `int` takes any number, converted as int() converts it; `bool` is
// taken by its truth; anything else (Path, no annotation) is not tested. Conversions come first, then the
// type tests, each in parameter order, all before the function's body runs.
enum class Check { none, exact_str, str_or_none, exact_dict, to_int, truth };

Check check_for(const char* annotation) noexcept;

struct Param {
    const char* name;
    const char* annotation;  // text, as under `from __future__ import annotations`; nullptr for none
    Kind kind;
    Default default_value;
    Check check;
};

inline Param param(const char* name, const char* annotation = nullptr, Default d = Default::required) {
    return {name, annotation, Kind::positional_or_keyword, d, check_for(annotation)};
}
inline Param star_args(const char* name, const char* annotation = nullptr) {
    return {name, annotation, Kind::var_positional, Default::required, Check::none};
}
inline Param keyword_only(const char* name, const char* annotation = nullptr, Default d = Default::required) {
    return {name, annotation, Kind::keyword_only, d, check_for(annotation)};
}

Handle default_object(Default d) noexcept;

class Signature {
public:
    Signature(std::vector<Param> params, const char* returns);

    const std::vector<Param>& params() const noexcept { return params_; }
    const char* returns() const noexcept { return returns_; }
    std::size_t positional_count() const noexcept { return positional_; }
    bool has_star_args() const noexcept { return star_ != npos; }
    std::size_t star_index() const noexcept { return star_; }
    // Every parameter takes a positional argument (no *args, no keyword-only ones).
    bool positional_only_list() const noexcept { return positional_ == params_.size(); }
    // Some parameter's annotation asks for a conversion or a type test.
    bool has_checks() const noexcept { return checked_; }
    // Some parameter's annotation asks for a conversion (int, bool), which comes before every type test.
    bool has_conversions() const noexcept { return converted_; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_params = 8;

private:
    std::vector<Param> params_;
    const char* returns_;
    std::size_t positional_ = 0;
    std::size_t star_ = npos;
    bool checked_ = false;
    bool converted_ = false;
};

// The values of one call, by parameter, in the order of the parameter list; *args as a tuple.
struct BoundArguments {
    Object values[Signature::max_params];
};

// Binds a vectorcall's arguments the way CPython binds them to a Python function's parameters.
// `names` holds the parameter names as interned str, `defaults` and `kwdefaults` the function's current
// __defaults__ and __kwdefaults__ (either may be NULL), `qualname` names the function in error messages.
// Like the interpreter, it reports a failure by setting the error and returning false.
bool bind_matching(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults, Handle qualname,
                   PyObject* const* args, std::size_t nargs, Handle kwnames, BoundArguments& out);

// The same, with the common call taken here: positional arguments only, one for each parameter, so that there
// is nothing to match, count or fill in.
inline bool bind(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults, Handle qualname,
                 PyObject* const* args, std::size_t nargs, Handle kwnames, BoundArguments& out) {
    if (!kwnames && nargs == sig.positional_count() && sig.positional_only_list()) {
        for (std::size_t i = 0; i < nargs; ++i) out.values[i] = Object::borrow(args[i]);
        return true;
    }
    return bind_matching(sig, names, defaults, kwdefaults, qualname, args, nargs, kwnames, out);
}

// Applies each parameter's Check to the bound values; false with the error set when one fails. `prefixes`
// caches the start of each parameter's message for `qualname` (a list, made on the first failure; the owner
// drops it when its qualname changes).
bool check_annotated(const Signature& sig, Handle qualname, PyObject*& prefixes, BoundArguments& args);

inline bool check_arguments(const Signature& sig, Handle qualname, PyObject*& prefixes, BoundArguments& args) {
    return !sig.has_checks() || check_annotated(sig, qualname, prefixes, args);
}

// inspect.Signature for these parameters, with the given (possibly rebound) defaults and annotations.
Object inspect_signature(const Signature& sig, Handle defaults, Handle kwdefaults, Handle annotations);

}  // namespace core
