// Undoing a step that failed half way, as `try: ... except BaseException: <clean up>; raise` does.
#pragma once

#include "object.hpp"

#include <exception>

namespace core {

// A clean-up step after a failure: its own Exception is passed over, so that the first error is the one
// reported; anything else (an interrupt) goes on.
template <class Step>
void clean_up(Step&& step) {
    try {
        step();
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// `try: body() except BaseException: clean_up(step); raise`, for every error of ours, the first one handled
// while the step runs. Not a catch-all: a thread that the interpreter ends at exit (pthread_exit unwinds its
// stack) passes through without the interpreter, which a clean-up step must not touch, and some C++ runtimes
// cannot rethrow that unwinding.
template <class Body, class Step>
void undo_on_error(Body&& body, Step&& step) {
    try {
        body();
    } catch (Error& e) {
        Handling handling(e);
        clean_up(step);
        throw;
    } catch (const std::exception&) {
        clean_up(step);
        throw;
    }
}

}  // namespace core
