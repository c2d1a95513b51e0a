// tarvik.auth.storage.lockbox: the import steps, the module constants and the bounded keyring call.
#include "credential_store.hpp"

namespace lockbox {
namespace {

using namespace core;

const char* const module_doc =
    "凭证存储模块。\n"
    "\n"
    "两层存储：\n"
    "- 系统 Keychain 优先（macOS 钥匙串 / Linux Secret Service），经 keyring 访问，每次调用限时 3 秒；\n"
    "- Keychain 不可用、失败或超时时，降级到 AES-256-GCM 加密文件 credentials.bin。\n"
    "\n"
    "凭证记录（一个 JSON 对象）：\n"
    "{\n"
    "    \"session_id\": \"...\",\n"
    "    \"device_code\": \"...\",\n"
    "    \"email\": \"...\",\n"
    "    \"session_expires_at\": \"ISO 8601\",\n"
    "    \"tokens\": {\n"
    "        \"<system_key>\": {\"jwt\": \"...\", \"expires_at\": \"ISO 8601\", \"saved_at\": <epoch 秒>}\n"
    "    }\n"
    "}\n";

constexpr const char* keyring_call_doc =
    "在 daemon 线程中执行 keyring 操作，超时后放弃并返回 None。\n"
    "\n"
    "    macOS Keychain 弹出授权提示无人响应、或系统服务挂起时，\n"
    "    keyring.get_password / set_password 会无限期阻塞。\n"
    "    放在 daemon 线程中执行：超时后调用线程继续运行，\n"
    "    被放弃的线程也不会阻止进程退出。\n"
    "    ";

Result keyring_call(const Call& call);

constexpr FunctionDef keyring_call_def{
    {__FILE__, __LINE__}, "_keyring_call", keyring_call_doc, {param("fn"), star_args("args")}, nullptr, keyring_call};

// The worker: runs fn(*args) and leaves the outcome in the slots it shares with its caller. An exception
// that is not an Exception (SystemExit, KeyboardInterrupt) ends the thread as it would in Python.
Result run(const Call& call);

constexpr FunctionDef run_def{{__FILE__, __LINE__}, keyring_call_def, "_run", nullptr, {}, nullptr, run};

Result run(const Call& call) {
    Handle fn = call.captured(0), args = call.captured(1), result = call.captured(2), exc = call.captured(3);
    try {
        result.set_at(0, apply(fn, args));
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        call.add_traceback_entry(e);
        exc.set_at(0, e.value());
    }
    return none();
}

Result keyring_call(const Call& call) {
    Handle fn = call.arg<keyring_call_def.index("fn")>();
    Handle args = call.arg<keyring_call_def.index("args")>();
    Object result = list({none()});
    Object exc = list({none()});
    Object worker = call.closure(run_def, tuple({fn, args, result, exc}));
    Object t = call.global("threading").attr("Thread").call({}, {{"target", worker}, {"daemon", py_true()}});
    t.method("start");
    t.method("join", {}, {{"timeout", call.global("_KEYRING_TIMEOUT")}});
    // Still running counts as a timeout, whatever the worker may have stored already.
    if (t.method("is_alive").truthy()) return tuple({none(), interned("timeout")});
    if (!exc.at(0).is_none()) raise(exc.at(0));
    return tuple({result.at(0), interned("ok")});
}

// The keyring package is optional: any Exception while importing it leaves the store on its file.
void probe_keyring(Handle m) {
    try {
        set_global(m, "keyring", import("keyring"));
        set_global(m, "keyring", import("keyring.errors"));
        set_global(m, "_KEYRING_AVAILABLE", py_true());
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        set_global(m, "_KEYRING_AVAILABLE", py_false());
    }
}

void exec(Handle m) {
    for (const char* name : {"json", "logging", "threading", "time", "stat", "os", "sys"}) {
        set_global(m, name, import(name));
    }
    import_into(m, "datetime", {"datetime", "timezone", "timedelta"});
    import_into(m, "pathlib", {"Path"});
    import_into(m, "cryptography.exceptions", {"InvalidTag"});
    import_into(m, "tarvik.auth.storage.crypto", {"Crypto"});
    set_global(m, "_KEYRING_TIMEOUT", integer(3));
    set_global(m, "_keyring_call", function(m, keyring_call_def));
    set_global(m, "_logger", m.attr("logging").method("getLogger", {str("tarvik.auth.storage")}));
    probe_keyring(m);
    set_global(m, "_KEYRING_SERVICE", str("tarvik-auth"));
    set_global(m, "_KEYRING_ACCOUNT", str("credentials"));
    set_global(m, "CredentialStore", credential_store_class(m));
}

ModuleDefinition definition = module_definition("lockbox", module_doc, "tarvik.auth.storage.lockbox.function", exec);

}  // namespace
}  // namespace lockbox

PyMODINIT_FUNC PyInit_lockbox() { return core::init_module(lockbox::definition); }
