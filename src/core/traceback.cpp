#include "traceback.hpp"
#include "raw.hpp"

// PyFrame_New is declared here on every version we build for; from 3.11 the frame object is opaque, which is
// all we need: we make it and hand it to PyTraceBack_Here, never touching its fields.
#include <frameobject.h>

#include <exception>
#include <string>

namespace core {
namespace {

// __FILE__ as the compiler was given it (CMake gives absolute paths), made relative to the repository:
// "src/lockbox/credential_store.cpp" reads the same in every wheel, wherever it was built, and names the
// file a reader opens in the repository; run from a checkout, the traceback module even finds the line. An
// absolute path would name the build machine's directory. A path outside the root stays as it is.
std::string repository_path(const char* file) {
    auto forward = [](std::string path) {
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        return path;
    };
    const std::string path = forward(file);
    const std::string root = forward(TARVIK_SOURCE_ROOT "/");
    return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

}  // namespace

Object CodeCache::code(const void* key, SourceLine where, const char* qualname) {
    Slot* vacant = nullptr;
    for (Slot& slot : slots_) {
        if (slot.key == key) return Object::borrow(slot.code);
        if (slot.key == nullptr && vacant == nullptr) vacant = &slot;
    }
    // The qualified name is the code object's name (and, from 3.11, its co_qualname too), since tracebacks
    // show co_name: "CredentialStore.save_token" says which of our methods failed.
    Object made = require(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(repository_path(where.file).c_str(), qualname, where.line)));
    if (vacant != nullptr) {
        vacant->key = key;
        vacant->code = Object(made).release();
    }
    return made;
}

void CodeCache::clear() noexcept {
    for (Slot& slot : slots_) {
        Py_CLEAR(slot.code);
        slot.key = nullptr;
    }
}

namespace {

// The exception being raised, taken from the thread and given back (as often as needed).
class Raised {
public:
    Raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = Raw::steal(PyErr_GetRaisedException());
#else
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = Raw::steal(type);
        value_ = Raw::steal(value);
        traceback_ = Raw::steal(traceback);
#endif
    }

    void give_back() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(Object(exc_).release());
#else
        PyErr_Restore(Object(type_).release(), Object(value_).release(), Object(traceback_).release());
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    Object exc_;
#else
    Object type_, value_, traceback_;
#endif
};

// A frame of the function, without a previous one, for the traceback alone: its line is the code object's
// first. Empty, with no error set, when it cannot be made.
Object new_frame(CodeCache& codes, const void* key, SourceLine where, const char* qualname, Handle globals) noexcept {
    try {
        Object code = codes.code(key, where, qualname);
        return require(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals.ptr(), nullptr)));
    } catch (const std::exception&) {
        PyErr_Clear();
        return Object();
    }
}

}  // namespace

void add_traceback_entry(CodeCache& codes, const void* key, SourceLine where, const char* qualname,
                         Handle globals) noexcept {
    // The frame is made with no exception pending: 3.10's PyFrame_New would take one for a failure of its own.
    const Raised raised;
    Object frame = new_frame(codes, key, where, qualname, globals);
    raised.give_back();
    // PyTraceBack_Here extends the traceback of the exception being raised: on 3.10 and 3.11 the one the
    // thread state holds beside the exception, from 3.12 the exception's own (PyErr_GetRaisedException). When
    // it fails (no memory), the exception goes on without the entry, still the very object.
    if (frame && PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr())) < 0) {
        PyErr_Clear();
        raised.give_back();
    }
}

}  // namespace core
