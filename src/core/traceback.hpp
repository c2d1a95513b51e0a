// Traceback entries for our functions: when an exception leaves one of them, or is caught in its body, the
// exception's traceback gains an entry for it, as the interpreter adds one for each Python frame the
// exception passes. The entry names the function by its qualified name and points into our C++ source.
#pragma once

#include "object.hpp"

#include <cstddef>

namespace core {

// Where a function is defined: __FILE__ and __LINE__ where its FunctionDef, our `def` statement, begins.
struct SourceLine {
    const char* file;
    int line;
};

// The code objects that name our functions in tracebacks, one per function definition, made when first
// needed. It lives in the module's state, so each interpreter has its own; zeroed memory is an empty cache.
// A code object refers to nothing but its names, so the collector need not visit them.
class CodeCache {
public:
    // The code object for the definition `key`; a new one each time when the cache is full.
    Object code(const void* key, SourceLine where, const char* qualname);
    void clear() noexcept;

private:
    struct Slot {
        const void* key;
        PyObject* code;
    };
    static constexpr std::size_t size = 32;
    Slot slots_[size];
};

// Adds the entry of the function defined by `key` (running with `globals`) to the traceback of the exception
// being raised: the very exception object, its traceback one entry longer. Should the entry fail to be made
// (no memory), the exception goes on as it was.
void add_traceback_entry(CodeCache& codes, const void* key, SourceLine where, const char* qualname,
                         Handle globals) noexcept;

}  // namespace core
