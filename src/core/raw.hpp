// The raw ownership operations: taking over a bare reference that a C API call returned. Misused, each counts a
// reference once too often or too rarely, and the fault shows later and elsewhere (or, for an immortal object,
// never), so they are the core's alone: a module's code holds references through Object, Handle and Result, and
// this header does not compile in it.
#pragma once

#ifndef TARVIK_CORE
#error "core/raw.hpp is for the core's own sources: module code takes its references from the core's calls"
#endif

#include "object.hpp"

namespace core {

struct Raw {
    // Takes over the reference `p` owns (a new reference, or NULL).
    static Object steal(PyObject* p) noexcept { return Object::steal(p); }
    // The result of a C API call that returns a new reference, or NULL with the exception set.
    static Result result(PyObject* p) noexcept { return Result::of(p); }
    // For a failure whose exception the caller has just set.
    static Result failure() noexcept { return Result::failure(); }
};

// A NULL result means the interpreter raised: carry that on as a C++ exception.
inline Object require(PyObject* p) {
    if (p == nullptr) throw Error::fetch();
    return Raw::steal(p);
}
inline void require_ok(int status) {
    if (status < 0) throw Error::fetch();
}

}  // namespace core
