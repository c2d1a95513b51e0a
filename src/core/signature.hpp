// Parameter lists as a Python `def` line declares them, argument binding with CPython's own TypeError texts,
// and the inspect.Signature that introspection shows.
#pragma once

#include "object.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

namespace core {

enum class Kind : std::uint8_t { positional_or_keyword, var_positional, keyword_only };

// The default values our functions use; they become the function's __defaults__ and __kwdefaults__.
enum class Default : std::uint8_t { required, none, false_ };

// How a parameter takes its argument, by the house rule on annotations: `str` and `dict` accept exactly that
// type (no subclass), `str | None` also None; `int` takes any number, converted as int() converts it; `bool` is
// taken by its truth; anything else (Path, no annotation) is not tested. Conversions come first, then the
// type tests, each in parameter order, all before the function's body runs.
enum class Check : std::uint8_t { none, exact_str, str_or_none, exact_dict, to_int, truth };

constexpr bool same_text(const char* a, const char* b) noexcept {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr Check check_for(const char* annotation) noexcept {
    if (annotation == nullptr) return Check::none;
    if (same_text(annotation, "str")) return Check::exact_str;
    if (same_text(annotation, "str | None")) return Check::str_or_none;
    if (same_text(annotation, "dict")) return Check::exact_dict;
    if (same_text(annotation, "int")) return Check::to_int;
    if (same_text(annotation, "bool")) return Check::truth;
    return Check::none;
}

struct Param {
    const char* name = nullptr;
    const char* annotation = nullptr;  // text, as under `from __future__ import annotations`; nullptr for none
    Kind kind = Kind::positional_or_keyword;
    Default default_value = Default::required;
    Check check = Check::none;
};

constexpr Param param(const char* name, const char* annotation = nullptr, Default d = Default::required) {
    return {name, annotation, Kind::positional_or_keyword, d, check_for(annotation)};
}
constexpr Param star_args(const char* name, const char* annotation = nullptr) {
    return {name, annotation, Kind::var_positional, Default::required, Check::none};
}
constexpr Param keyword_only(const char* name, const char* annotation = nullptr, Default d = Default::required) {
    return {name, annotation, Kind::keyword_only, d, check_for(annotation)};
}

Handle default_object(Default d) noexcept;

// A run of items that something else holds, as a range.
template <class T>
class Items {
public:
    constexpr Items(const T* items, std::size_t size) noexcept : items_(items), size_(size) {}
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + size_; }
    std::size_t size() const noexcept { return size_; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }

private:
    const T* items_;
    std::size_t size_;
};

// A parameter list, worked out by the compiler (see FunctionDef); more than max_params parameters does not
// compile.
class Signature {
public:
    constexpr Signature(std::initializer_list<Param> params, const char* returns) : returns_(returns) {
        if (params.size() > max_params) throw std::length_error("too many parameters for a native function");
        for (const Param& p : params) {
            const std::size_t i = size_++;
            params_[i] = p;
            if (p.kind == Kind::positional_or_keyword) ++positional_;
            if (p.kind == Kind::var_positional) star_ = i;
            const auto index = static_cast<std::uint8_t>(i);
            if (p.check == Check::to_int || p.check == Check::truth) conversions_[conversion_count_++] = index;
            if (p.check == Check::exact_str || p.check == Check::str_or_none || p.check == Check::exact_dict) {
                type_tests_[type_test_count_++] = index;
            }
        }
        checked_ = conversion_count_ != 0 || type_test_count_ != 0;
        as_given_ = positional_ == size_ && conversion_count_ == 0;
    }

    Items<Param> params() const noexcept { return {params_, size_}; }
    // Where the parameter `name` stands. Meant for constant expressions, where a name not in the list fails to
    // compile (a throw is no constant).
    constexpr std::size_t index(const char* name) const {
        for (std::size_t i = 0; i < size_; ++i) {
            if (same_text(params_[i].name, name)) return i;
        }
        throw std::invalid_argument("no parameter of that name");
    }
    const char* returns() const noexcept { return returns_; }
    std::size_t positional_count() const noexcept { return positional_; }
    bool has_star_args() const noexcept { return star_ != npos; }
    std::size_t star_index() const noexcept { return star_; }
    // *args is the last parameter, right after the positional ones: no keyword-only parameter follows it.
    bool star_last() const noexcept { return star_ != npos && star_ + 1 == size_; }
    // Some parameter's annotation asks for a conversion or a type test.
    bool has_checks() const noexcept { return checked_; }
    // Every parameter is positional (no *args, no keyword-only one) and keeps its value as given (no
    // conversion): a call with one positional argument for each binds them as they are.
    bool binds_as_given() const noexcept { return as_given_; }
    // The parameters whose annotation asks for a conversion (int, bool), which come before every type test,
    // and those that ask for a type test; each in parameter order.
    Items<std::uint8_t> conversions() const noexcept { return {conversions_, conversion_count_}; }
    Items<std::uint8_t> type_tests() const noexcept { return {type_tests_, type_test_count_}; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_params = 8;

private:
    Param params_[max_params] = {};
    std::size_t size_ = 0;
    const char* returns_;
    std::size_t positional_ = 0;
    std::size_t star_ = npos;
    bool checked_ = false;  // kept, though the counts imply it: every call asks, and one load is cheaper
    bool as_given_ = false;
    std::uint8_t conversions_[max_params] = {};
    std::size_t conversion_count_ = 0;
    std::uint8_t type_tests_[max_params] = {};
    std::size_t type_test_count_ = 0;
};

// The values of one call, by parameter, in the order of the parameter list; *args as a tuple. An argument is
// borrowed from the caller, which holds it for the whole call (vectorcall's rule), so the common call counts
// no references, and where the arguments are the values as they come it copies none either (view). Otherwise
// binding fills its own slots, cleared first; what it makes or looks up (a default, a converted value, the
// *args tuple) is held here.
class BoundArguments {
public:
    BoundArguments() noexcept {}  // the slots stay uninitialised: the common call never uses them
    BoundArguments(const BoundArguments&) = delete;
    BoundArguments& operator=(const BoundArguments&) = delete;

    Handle operator[](std::size_t i) const noexcept { return values_[i]; }
    // The caller's arguments, one for each parameter, are the values; only where none is converted, since a
    // conversion replaces its value in the slots.
    void view(PyObject* const* args) noexcept { values_ = args; }
    // Every parameter unset, to be bound one by one.
    void clear() noexcept {
        for (PyObject*& slot : slots_) slot = nullptr;
        values_ = slots_;
    }
    bool has(std::size_t i) const noexcept { return values_[i] != nullptr; }
    void borrow(std::size_t i, PyObject* argument) noexcept { slots_[i] = argument; }
    void keep(std::size_t i, Object value) {
        if (!owned_) owned_.emplace();
        slots_[i] = value.ptr();
        (*owned_)[i] = std::move(value);
    }
    // The *args tuple of the items, kept; false, with the error set, when it cannot be made.
    [[nodiscard]] bool keep_tuple(std::size_t i, PyObject* const* items, std::size_t count) noexcept {
        Object made = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
        if (!made) return false;
        for (std::size_t j = 0; j < count; ++j) {
            PyTuple_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(j), Object::borrow(items[j]).release());
        }
        keep(i, std::move(made));
        return true;
    }

private:
    PyObject* const* values_ = slots_;
    PyObject* slots_[Signature::max_params];
    std::optional<std::array<Object, Signature::max_params>> owned_;  // made on the first kept value
};

// Binds a vectorcall's arguments the way CPython binds them to a Python function's parameters, into `out`
// cleared.
// `names` holds the parameter names as interned str, `defaults` and `kwdefaults` the function's current
// __defaults__ and __kwdefaults__ (either may be NULL), `qualname` names the function in error messages.
// Like the interpreter, it reports a failure by setting the error and returning false.
[[nodiscard]] bool bind_matching(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults,
                                 Handle qualname, PyObject* const* args, std::size_t nargs, Handle kwnames,
                                 BoundArguments& out);

// The binding's last step: each keyword-only parameter still unset takes its value from `kwdefaults`;
// TypeError, in CPython's words, for those that have none.
[[nodiscard]] bool bind_keyword_defaults(const Signature& sig, Handle names, Handle kwdefaults, Handle qualname,
                                         BoundArguments& out);

// The same, with the common calls taken here: positional arguments only, one for each positional parameter
// (keyword-only parameters, if any, take their defaults), or as many as a *args parameter after them wants;
// there is nothing to match or count.
[[nodiscard]] inline bool bind(const Signature& sig, Handle names, Handle defaults, Handle kwdefaults, Handle qualname,
                               PyObject* const* args, std::size_t nargs, Handle kwnames, BoundArguments& out) {
    out.clear();
    const std::size_t positional = sig.positional_count();
    if (kwnames || nargs < positional || (sig.has_star_args() ? !sig.star_last() : nargs > positional)) {
        return bind_matching(sig, names, defaults, kwdefaults, qualname, args, nargs, kwnames, out);
    }
    for (std::size_t i = 0; i < positional; ++i) out.borrow(i, args[i]);
    if (sig.star_last()) return out.keep_tuple(positional, args + positional, nargs - positional);
    return positional == sig.params().size() || bind_keyword_defaults(sig, names, kwdefaults, qualname, out);
}

// Applies each parameter's Check to the bound values; false with the error set when one fails. `prefixes`
// caches the start of each parameter's message for `qualname` (a list, made on the first failure; the owner
// drops it when its qualname changes).
[[nodiscard]] bool check_annotated(const Signature& sig, Handle qualname, PyObject*& prefixes, BoundArguments& args);

[[nodiscard]] inline bool check_arguments(const Signature& sig, Handle qualname, PyObject*& prefixes,
                                          BoundArguments& args) {
    return !sig.has_checks() || check_annotated(sig, qualname, prefixes, args);
}

// inspect.Signature for these parameters, with the given (possibly rebound) defaults and annotations.
Object inspect_signature(const Signature& sig, Handle defaults, Handle kwdefaults, Handle annotations);

}  // namespace core
