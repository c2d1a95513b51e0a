// CredentialStore: the login session and one JWT per back-end system, kept as one record in the keyring,
// or in an encrypted file when the keyring is missing, switched off, fails or does not answer in time.
// Arguments reach the methods already checked as their annotations say: exactly str or dict, `int` converted,
// before any work.
#include "credential_store.hpp"

#include "core/paths.hpp"
#include "core/undo.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>
#include <vector>

namespace lockbox {
namespace {

using namespace core;

constexpr ClassDef credential_store{"CredentialStore",
                                    "凭证存储管理器，负责 session 和 JWT 的持久化读写。\n"
                                    "\n"
                                    "    存储策略：Keychain 优先，AES-256-GCM 加密文件兜底。\n"
                                    "    测试环境通过传入 base_dir 参数跳过 Keychain（铁律8）。\n"
                                    "    "};

void debug(const Call& call, const char* message, Handle arg) {
    call.global("_logger").method("debug", {interned(message), arg});
}

Object owner_only(const Call& call, const char* extra_bit) {
    Object stat = call.global("stat");
    Object mode = bit_or(stat.attr("S_IRUSR"), stat.attr("S_IWUSR"));
    return extra_bit != nullptr ? bit_or(mode, stat.attr(extra_bit)) : mode;
}

// `except keyring.errors.NoKeyringError:`, the expression evaluated only now that an exception arrived.
bool is_no_keyring(const Call& call, const Error& e) {
    return e.caught_by(call.global("keyring").attr("errors").attr("NoKeyringError"));
}

// What load accepts as a record: a JSON object, or null for "nothing stored".
Object record_or_none(Object data) {
    if (is_dict(data) || data.is_none()) return data;
    raise(PyExc_TypeError, "credential record must be a JSON object or null, not %U", type_name(data).ptr());
}

// `raise TimeoutError(f"Keychain 在 {bound}{rest}")`, `rest` the seconds and what they mean, made as Python
// would make it: the C API's format strings take ASCII text alone.
[[noreturn]] void unanswered(Handle bound, const char* what_it_means) {
    raise(Handle(PyExc_TimeoutError)(f_string({interned("Keychain 在 "), bound, interned(what_it_means)})));
}

// Windows refuses to open, replace or remove a file while another process holds it open without sharing
// delete access, as the interpreter's own open() holds it, and as the system's scanner holds a fresh file: the
// refusal lasts as long as that process's read. There a PermissionError is retried after short growing waits,
// about a second in all, and then reported as it came; elsewhere it is a real refusal, reported at once. The
// waits stop growing at 4 ms: against a process that loads in a loop, which holds the file most of the time,
// what wins is the number of attempts, and a second of 50 ms waits makes too few.
constexpr double first_wait = 0.001;
constexpr double longest_wait = 0.004;
constexpr double patience = 1.0;

template <class Step>
Object while_shared(const Call& call, Step&& step) {
    double wait = first_wait;
    double deadline = 0;
    for (bool first = true;; first = false) {
        try {
            return step();
        } catch (Error& e) {
            if (!e.matches(PyExc_PermissionError)) throw;
            call.add_traceback_entry(e);
            Handling handling(e);
            if (!on_windows(call)) throw;
            Object time = call.global("time");
            const double now = to_double(time.method("monotonic"));
            if (first) deadline = now + patience;
            if (now + wait > deadline) throw;
            time.method("sleep", {floating(wait)});
            wait = std::min(wait * 2, longest_wait);
        }
    }
}

// On POSIX a new name, a rename or a removal is durable only once its directory is synced: fsync of the file
// keeps its data, not its name. Without it a power loss after a save brings the previous credential file back,
// undoes a removal, or loses a new directory with everything in it. So the directory that holds `entry` is
// synced. Windows is left as it is: Python cannot open a directory there, and NTFS journals its metadata.
void sync_entry(const Call& call, Handle entry) {
    if (on_windows(call)) return;
    Object os = call.global("os");
    Object fd = os.attr("open")(entry.attr("parent"), os.attr("O_RDONLY"));
    undo_on_error([&] { call.global("os").attr("fsync")(fd); }, [&] { call.global("os").attr("close")(fd); });
    call.global("os").attr("close")(fd);
}

// `directory.mkdir(parents=True, exist_ok=True)`. On POSIX each missing level is made by a mkdir of its own with
// mode 0o700, so that no directory of the store is ever open to others, not even for a moment (a chmod after the
// mkdir comes too late), and each is synced into its parent, so that the first save has a directory to land in.
// An existing directory costs one test and one mkdir.
void make_directory(const Call& call, Handle directory) {
    if (on_windows(call)) {
        directory.method("mkdir", {}, {{"parents", py_true()}, {"exist_ok", py_true()}});
        return;
    }
    for (const Object& made : make_directories(directory, call.global("stat").attr("S_IRWXU"))) {
        sync_entry(call, made);
    }
}

// The storage directory is the user's alone: on POSIX one that another user owns is refused before anything in it
// is read or written (its owner could replace the key, the record or the keyring's configuration beside it), and
// the user's own loses the write permission of group and others. A directory given to the store is set to 0o700
// in any case (on Windows that only clears its read-only attribute; there the profile's ACLs keep others out).
void claim_directory(const Call& call, Handle directory, bool given) {
    Object status;
    if (!on_windows(call)) {
        Object os = call.global("os");
        status = os.attr("stat")(directory);
        if (!equals(status.attr("st_uid"), os.attr("geteuid")())) {
            raise(Handle(PyExc_PermissionError)(integer(EACCES), interned("存储目录属于其他用户，拒绝使用"),
                                                to_str(directory)));
        }
    }
    if (given) {
        directory.method("chmod", {owner_only(call, "S_IXUSR")});
    } else if (status) {
        Object stat = call.global("stat");
        const Py_ssize_t mode = to_ssize(stat.attr("S_IMODE")(status.attr("st_mode")));
        const Py_ssize_t open_to_others = to_ssize(bit_or(stat.attr("S_IWGRP"), stat.attr("S_IWOTH")));
        if ((mode & open_to_others) != 0) directory.method("chmod", {integer(mode & ~open_to_others)});
    }
}

Result init(const Call& call);

constexpr FunctionDef init_def{{__FILE__, __LINE__},
                               credential_store,
                               "__init__",
                               "初始化凭证存储。\n"
                               "\n"
                               "        Args:\n"
                               "            base_dir: 存储目录；传入时跳过 Keychain（测试用）。\n"
                               "                      默认使用 CONFIG_DIR（~/.config/tarvik/）。\n"
                               "        ",
                               {param("self"), param("base_dir", "Path | None", Default::none)},
                               nullptr,
                               init};

Result init(const Call& call) {
    Handle self = call.arg<init_def.index("self")>();
    Handle base_dir = call.arg<init_def.index("base_dir")>();
    Object available = call.global("_KEYRING_AVAILABLE");
    self.set_attr("_use_keyring", available.truthy() ? boolean(base_dir.is_none()) : Handle(available));
    Object config_dir = import_from("tarvik.config", "CONFIG_DIR");
    self.set_attr("_dir", call.global("Path")(base_dir.truthy() ? base_dir : Handle(config_dir)));
    make_directory(call, self.attr("_dir"));
    claim_directory(call, self.attr("_dir"), !base_dir.is_none());
    self.set_attr("_path", true_divide(self.attr("_dir"), interned("credentials.bin")));
    self.set_attr("_crypto", call.global("Crypto")(true_divide(self.attr("_dir"), interned(".key"))));
    return none();
}

Result base_dir(const Call& call);

constexpr FunctionDef base_dir_def{
    {__FILE__, __LINE__}, credential_store, "base_dir", "返回存储目录路径，供 TokenManager 构建文件锁路径。",
    {param("self")},      "Path",           base_dir};

Result base_dir(const Call& call) { return call.arg<base_dir_def.index("self")>().attr("_dir"); }

// The update that reads the record on this thread: its store (an identity, never used as an object), and
// whether it keeps what it does not set (save_token and remove_token keep the login; save_session replaces it).
// A file that cannot be read now holds a record all the same: load keeps it and answers None, but an update
// that took that None for "nothing stored" would replace the whole login with the one member it sets. Asked by
// its own store's update, load raises what kept it from reading instead, and the update writes nothing. A
// keyring that failed or did not answer may hold the login just as well, when the file gives no record; a new
// login replaces it anyway, and must succeed while a locked keyring refuses reads and writes alike.
struct Update {
    const void* store;
    bool keeps_the_rest;
};

thread_local Update update_in_progress{nullptr, false};

class Updating {
public:
    Updating(Handle store, bool keeps_the_rest) noexcept
        : previous_(std::exchange(update_in_progress, Update{store.ptr(), keeps_the_rest})) {}
    ~Updating() { update_in_progress = previous_; }
    Updating(const Updating&) = delete;
    Updating& operator=(const Updating&) = delete;

private:
    Update previous_;
};

bool updating(Handle store) noexcept { return update_in_progress.store == store.ptr(); }

bool updating_in_place(Handle store) noexcept { return updating(store) && update_in_progress.keeps_the_rest; }

// The record in the credential file, or None; a file that no longer reads back as a record is removed.
Object file_record(const Call& call, Handle self) {
    Object path = self.attr("_path");
    if (!while_shared(call, [&] { return path.method("exists"); }).truthy()) return none();
    // A file that cannot be read now may read fine later: keep it. Only its content condemns it.
    Object blob;
    try {
        blob = while_shared(call, [&] { return path.method("read_bytes"); });
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception) || updating(self)) throw;
        return none();
    }
    try {
        Object text = self.attr("_crypto").method("decrypt", {blob});
        return record_or_none(call.global("json").method("loads", {text}));
    } catch (Error& e) {
        // The cipher reads its key file on first use: an I/O error there (EIO, too many open files, a key file
        // that another program holds on Windows) says nothing of the record, and the file stays as for a
        // failed read.
        if (e.matches(PyExc_OSError)) {
            if (updating(self)) throw;
            return none();
        }
        call.add_traceback_entry(e);
        Handling handling(e);
        if (!e.caught_by(call.global("InvalidTag")) && !e.matches(PyExc_Exception)) throw;
        path.method("unlink", {}, {{"missing_ok", py_true()}});
        return none();
    }
}

// Keyring first, the encrypted file second.
Result load(const Call& call);

constexpr FunctionDef load_def{{__FILE__, __LINE__},
                               credential_store,
                               "load",
                               "加载凭证数据，返回完整凭证字典或 None（无凭证时）。\n"
                               "\n"
                               "        读取优先级：系统 Keychain > AES-256-GCM 加密文件。\n"
                               "        加密文件解密失败（密钥不匹配）时自动清除损坏文件。\n"
                               "        ",
                               {param("self")},
                               "dict | None",
                               load};

Result load(const Call& call) {
    Handle self = call.arg<load_def.index("self")>();
    // Why the keyring gave no answer, when it could not be read: its own error, or the bound it outlasted.
    // Text that does not decode is an answer (no login), and so is a missing back-end (no keyring at all).
    Object unread_error, unread_within;
    if (self.attr("_use_keyring").truthy()) {
        bool answered = false;
        try {
            auto [raw, status] = unpack_pair(call.global("_keyring_call")(call.global("keyring").attr("get_password"),
                                                                          call.global("_KEYRING_SERVICE"),
                                                                          call.global("_KEYRING_ACCOUNT")));
            if (equals(status, interned("timeout"))) {
                unread_within = call.global("_KEYRING_TIMEOUT");
                debug(call, "Keychain 读取超时（%ds），降级到文件存储", unread_within);
            } else {
                answered = true;
                if (raw.truthy()) return record_or_none(call.global("json").method("loads", {raw}));
            }
        } catch (Error& e) {
            call.add_traceback_entry(e);
            Handling handling(e);
            if (!is_no_keyring(call, e)) {
                if (!e.matches(PyExc_Exception)) throw;
                debug(call, "Keychain 读取失败，降级到文件存储: %s", e.value());
                if (!answered) unread_error = Object::borrow(e.value());
            }
        }
    }
    Object record = file_record(call, self);
    if (record.is_none() && updating_in_place(self)) {
        if (unread_error) raise(unread_error);
        if (unread_within) unanswered(unread_within, " 秒内未响应，未写入任何数据");
    }
    return record;
}

// Tries at a fresh temporary name before giving up, as tempfile bounds its own: with 64 random bits, a
// second clash means that something else is making these names, not chance.
constexpr int temporary_name_tries = 100;

// The random part of a temporary name: this many bytes, as twice as many lowercase hexadecimal digits.
constexpr int random_bytes = 8;
constexpr Py_ssize_t random_digits = Py_ssize_t{random_bytes} * 2;

// A hidden name beside the credential file, `.credentials.bin.<random>.tmp`: a crash part-way leaves nothing
// that looks like a credential file.
Object temporary_path(const Call& call, Handle path) {
    Object random = call.global("os").attr("urandom")(integer(random_bytes)).method("hex");
    return path.method("with_name",
                       {f_string({interned("."), path.attr("name"), interned("."), random, interned(".tmp")})});
}

struct Temporary {
    Object fd;
    Object path;
};

// `os.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT, mode)` under a name nobody has taken:
// the file is ours alone, and private from its first moment.
Temporary create_temporary(const Call& call, Handle path, Handle mode) {
    for (int tries = 1;; ++tries) {
        Object tmp = temporary_path(call, path);
        Object os = call.global("os");
        Object none_set = integer(0);  // O_BINARY and O_NOINHERIT exist on Windows only
        Object flags = bit_or(bit_or(bit_or(os.attr("O_WRONLY"), os.attr("O_CREAT")), os.attr("O_EXCL")),
                              bit_or(os.attr_or("O_BINARY", none_set), os.attr_or("O_NOINHERIT", none_set)));
        try {
            return {os.attr("open")(tmp, flags, mode), std::move(tmp)};
        } catch (Error& e) {
            if (tries == temporary_name_tries || !e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

// An `os.write` loop: a write may take fewer bytes than it was given.
void write_all(const Call& call, Handle fd, Handle blob) {
    const Py_ssize_t size = len(blob);
    Object rest = Object::borrow(blob);
    Object view;
    for (Py_ssize_t done = 0; done < size;) {
        done += to_ssize(call.global("os").attr("write")(fd, rest));
        if (done < size) {
            if (!view) view = memoryview(blob);
            rest = view.slice(done, size);
        }
    }
}

// Writes the credential file privately and atomically: a new owner-only file beside it, on disk before it is
// renamed over the old one, so that neither a failed write nor a concurrent reader ever meets a partial
// record; then the rename made durable. The descriptor is closed and the new file removed on every failure
// before the rename.
void write_credential_file(const Call& call, Handle path, Handle blob) {
    Object mode = owner_only(call, nullptr);
    const Temporary made = create_temporary(call, path, mode);
    Handle fd = made.fd, tmp = made.path;
    // The umask can only narrow 0o600, but narrowed it matters: without the owner-write bit the file is
    // read-only, which on Windows makes the next os.replace over it fail for good. So the mode is set again
    // whatever the umask: on POSIX through the descriptor, never by name, since once closed the name may be
    // another file; on Windows by name, where it only clears the read-only attribute (and where the
    // interpreter has no fchmod before 3.13).
    Object fchmod = on_windows(call) ? Object() : call.global("os").attr_or("fchmod", Handle());
    undo_on_error(
        [&] {
            undo_on_error(
                [&] {
                    write_all(call, fd, blob);
                    if (fchmod) fchmod(fd, mode);
                    call.global("os").attr("fsync")(fd);
                },
                [&] { call.global("os").attr("close")(fd); });
            call.global("os").attr("close")(fd);
            if (!fchmod) call.global("os").attr("chmod")(tmp, mode);
            while_shared(call, [&] { return call.global("os").attr("replace")(tmp, path); });
        },
        [&] { call.global("os").attr("unlink")(tmp); });
    sync_entry(call, path);
}

// `_keyring_call(keyring.delete_password, service, _KEYRING_ACCOUNT)`, whatever it meets passed over: the
// store's removals from the keyring are best effort, and bounded like every keyring call.
void drop_from_keyring(const Call& call, Handle service) {
    try {
        call.global("_keyring_call")(call.global("keyring").attr("delete_password"), service,
                                     call.global("_KEYRING_ACCOUNT"));
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Once the keyring holds the record, a credential file from an earlier fallback is older than it, and load
// reads that file whenever the keyring does not answer or has lost its entry: remove it, durably. The save has
// succeeded all the same, so a removal or a sync that fails is only logged.
void drop_older_file(const Call& call, Handle path) {
    try {
        try {
            while_shared(call, [&] { return path.method("unlink"); });
        } catch (Error& e) {
            if (e.matches(PyExc_FileNotFoundError)) return;  // nothing to remove, nothing to sync
            throw;
        }
        sync_entry(call, path);
    } catch (Error& e) {
        call.add_traceback_entry(e);
        Handling handling(e);
        if (!e.matches(PyExc_Exception)) throw;
        debug(call, "删除旧的加密凭证文件失败: %s", e.value());
    }
}

// keyring's Windows back-end copies the password it replaces to "<account>@<service>" and serves that copy
// whenever the service's own entry is missing: the older record would come back once a user removes the
// entry. Asked for by that name, the back-end removes the copy and nothing of any other account.
Object set_aside_copy(const Call& call) {
    return f_string({call.global("_KEYRING_ACCOUNT"), interned("@"), call.global("_KEYRING_SERVICE")});
}

// Whether the back-end in force accepts every write and keeps nothing: keyring's null back-end, which is how a
// user switches keyring off, or a chain with no back-end in it. Asked after a write, which has set the back-end
// up already; a chain looks for its back-ends again, each saying whether it can serve (the Secret Service's asks
// the D-Bus bus, not the keyring daemon). A back-end module that is not loaded cannot be the one in force, so
// nothing is imported here; a host's stand-in for keyring without get_keyring is taken at its word.
bool keeps_nothing(const Call& call) {
    Object keyring = call.global("keyring");
    Object get_keyring = keyring.attr_or("get_keyring", Handle());
    if (!get_keyring) return false;
    Object backend = get_keyring();
    Object backends = keyring.attr_or("backends", Handle());
    if (!backends) return false;
    Object null = backends.attr_or("null", Handle());
    if (null && is_instance(backend, null.attr("Keyring"))) return true;
    Object chainer = backends.attr_or("chainer", Handle());
    return chainer && is_instance(backend, chainer.attr("ChainerBackend")) && !backend.attr("backends").truthy();
}

Result save(const Call& call);

constexpr FunctionDef save_def{{__FILE__, __LINE__},
                               credential_store,
                               "_save",
                               "持久化凭证数据，写入 Keychain 或加密文件。",
                               {param("self"), param("data", "dict")},
                               nullptr,
                               save};

Result save(const Call& call) {
    Handle self = call.arg<save_def.index("self")>();
    Object raw = call.global("json").method("dumps", {call.arg<save_def.index("data")>()});
    bool stored = false;
    bool refused = false;
    if (self.attr("_use_keyring").truthy()) {
        try {
            auto [result, status] = unpack_pair(
                call.global("_keyring_call")(call.global("keyring").attr("set_password"),
                                             call.global("_KEYRING_SERVICE"), call.global("_KEYRING_ACCOUNT"), raw));
            if (equals(status, interned("timeout"))) {
                debug(call, "Keychain 写入超时（%ds），降级到文件存储", call.global("_KEYRING_TIMEOUT"));
            } else {
                // A write that kept nothing goes on as one with no back-end at all: to the file, in silence.
                stored = !keeps_nothing(call);
            }
        } catch (Error& e) {
            call.add_traceback_entry(e);
            Handling handling(e);
            if (!is_no_keyring(call, e)) {
                if (!e.matches(PyExc_Exception)) throw;
                debug(call, "Keychain 写入失败，降级到文件存储: %s", e.value());
                refused = true;
            }
        }
    }
    if (stored) {
        drop_older_file(call, self.attr("_path"));
        if (on_windows(call)) drop_from_keyring(call, set_aside_copy(call));
        return none();
    }
    Object blob = self.attr("_crypto").method("encrypt", {raw});
    write_credential_file(call, self.attr("_path"), blob);
    // After a refused write the file holds the newer record, but load asks the keyring first and would serve its
    // older entry: remove it. A timed-out write keeps the entry, since the abandoned write may still land.
    if (refused) drop_from_keyring(call, call.global("_KEYRING_SERVICE"));
    return none();
}

// `self.load() or {}`, where a record that cannot be read now is no empty record (see Update).
Object loaded_record(Handle self, bool keeps_the_rest) {
    Updating updating(self, keeps_the_rest);
    Object data = self.method("load");
    return data.truthy() ? data : dict();
}

Result save_session(const Call& call);

constexpr FunctionDef save_session_def{{__FILE__, __LINE__},
                                       credential_store,
                                       "save_session",
                                       "保存登录 session 信息。\n"
                                       "\n"
                                       "        登录态切换（换账号重新登录，或产生新的 session）时必须清空旧的 JWT，\n"
                                       "        避免后续请求继续复用上一个用户缓存的 token。\n"
                                       "        ",
                                       {param("self"), param("session_id", "str"), param("email", "str"),
                                        param("expires_at", "str"), param("device_code", "str | None", Default::none)},
                                       nullptr,
                                       save_session};

Result save_session(const Call& call) {
    Handle self = call.arg<save_session_def.index("self")>();
    Handle session_id = call.arg<save_session_def.index("session_id")>();
    Handle email = call.arg<save_session_def.index("email")>();
    Handle expires_at = call.arg<save_session_def.index("expires_at")>();
    Handle device_code = call.arg<save_session_def.index("device_code")>();

    Object data = loaded_record(self, false);
    auto differs = [&](const char* key, Handle value) {
        Object stored = data.method("get", {interned(key)});
        return stored.truthy() && not_equal(stored, value).truthy();
    };
    const bool session_changed = differs("session_id", session_id) || differs("email", email);

    data.set_item("session_id", session_id);
    data.set_item("email", email);
    data.set_item("session_expires_at", expires_at);
    data.set_item("tokens", session_changed ? dict() : data.method("get", {interned("tokens"), dict()}));
    if (!device_code.is_none()) data.set_item("device_code", device_code);
    self.method("_save", {data});
    return none();
}

Result save_token(const Call& call);

constexpr FunctionDef save_token_def{
    {__FILE__, __LINE__},
    credential_store,
    "save_token",
    "保存指定系统的 JWT，将 expires_in（秒）转换为 ISO 格式的 expires_at。",
    {param("self"), param("system_key", "str"), param("jwt", "str"), param("expires_in", "int")},
    nullptr,
    save_token};

Result save_token(const Call& call) {
    Handle self = call.arg<save_token_def.index("self")>();
    Handle system_key = call.arg<save_token_def.index("system_key")>();
    Handle jwt = call.arg<save_token_def.index("jwt")>();
    Handle expires_in = call.arg<save_token_def.index("expires_in")>();

    Object data = loaded_record(self, true);
    if (!data.contains(interned("tokens"))) data.set_item("tokens", dict());
    Object now = call.global("datetime").method("now", {call.global("timezone").attr("utc")});
    Object lifetime = call.global("timedelta").call({}, {{"seconds", expires_in}});
    Object entry = dict();
    entry.set_item("jwt", jwt);
    entry.set_item("expires_at", add(now, lifetime).method("isoformat"));
    entry.set_item("saved_at", to_int(call.global("time").method("time")));
    data.item(interned("tokens")).set_item(system_key, entry);
    self.method("_save", {data});
    return none();
}

Result remove_token(const Call& call);

constexpr FunctionDef remove_token_def{{__FILE__, __LINE__},
                                       credential_store,
                                       "remove_token",
                                       "移除指定系统的 JWT 缓存。\n"
                                       "\n"
                                       "        Args:\n"
                                       "            system_key: 系统唯一标识\n"
                                       "\n"
                                       "        Returns:\n"
                                       "            是否移除成功（token 存在并已删除）\n"
                                       "        ",
                                       {param("self"), param("system_key", "str")},
                                       "bool",
                                       remove_token};

Result remove_token(const Call& call) {
    Handle self = call.arg<remove_token_def.index("self")>();
    Handle system_key = call.arg<remove_token_def.index("system_key")>();
    Object data = loaded_record(self, true);
    Object tokens = data.method("get", {interned("tokens"), dict()});
    if (!tokens.contains(system_key)) return py_false();
    tokens.del_item(system_key);
    data.set_item("tokens", tokens);
    self.method("_save", {data});
    return py_true();
}

// Whether `name` is one that temporary_path gives beside a file of this name: `.<name>.<random>.tmp`.
bool is_temporary_name(Handle name, Handle prefix) {
    const Py_ssize_t start = len(prefix), end = start + random_digits;
    if (len(name) != end + 4 || !equals(name.slice(0, start), prefix) ||
        !equals_ascii(name.slice(end, end + 4), ".tmp")) {
        return false;
    }
    for (Py_ssize_t i = start; i < end; ++i) {
        const Py_UCS4 ch = char_at(name, i);
        if ((ch < U'0' || ch > U'9') && (ch < U'a' || ch > U'f')) return false;
    }
    return true;
}

// The temporary files beside the credential file: a save killed between writing one and renaming it leaves the
// record there, encrypted, which the key beside it decrypts. A missing directory holds none.
std::vector<Object> leftover_temporaries(const Call& call, Handle path) {
    Object directory = path.attr("parent");
    Object names;
    try {
        names = call.global("os").attr("listdir")(directory);
    } catch (Error& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return {};
        throw;
    }
    Object prefix = f_string({interned("."), path.attr("name"), interned(".")});
    std::vector<Object> found;
    for (Py_ssize_t i = 0, count = len(names); i < count; ++i) {
        Object name = names.at(i);
        if (is_temporary_name(name, prefix)) found.push_back(true_divide(directory, name));
    }
    return found;
}

// The keyring's entry first, bounded like every keyring call; then, whatever the keyring did, every file that
// holds the record: the credential file and a killed save's temporary files. A deletion that did not answer
// within the bound is reported once the files are gone, since the entry may still be there.
Result clear(const Call& call);

constexpr FunctionDef clear_def{{__FILE__, __LINE__}, credential_store, "clear", nullptr,
                                {param("self")},      nullptr,          clear};

Result clear(const Call& call) {
    Handle self = call.arg<clear_def.index("self")>();
    Object unanswered_within;
    if (self.attr("_use_keyring").truthy()) {
        try {
            auto [result, status] = unpack_pair(
                call.global("_keyring_call")(call.global("keyring").attr("delete_password"),
                                             call.global("_KEYRING_SERVICE"), call.global("_KEYRING_ACCOUNT")));
            if (equals(status, interned("timeout"))) unanswered_within = call.global("_KEYRING_TIMEOUT");
        } catch (Error& e) {
            call.add_traceback_entry(e);
            Handling handling(e);
            if (!e.matches(PyExc_Exception)) throw;
            debug(call, "Keychain 清除失败（可能无存储记录）: %s", e.value());
        }
    }
    Object path = self.attr("_path");
    std::vector<Object> doomed = leftover_temporaries(call, path);
    if (path.method("exists").truthy()) doomed.insert(doomed.begin(), path);
    for (const Object& file : doomed) while_shared(call, [&] { return file.method("unlink"); });
    if (!doomed.empty()) sync_entry(call, path);
    if (unanswered_within) {
        unanswered(unanswered_within, " 秒内未响应：凭证文件已删除，但 Keychain 中可能仍保留凭证记录");
    }
    return none();
}

}  // namespace

Object credential_store_class(Handle module) {
    return make_class(module, credential_store,
                      {init_def, property(base_dir_def), load_def, save_def, save_session_def, save_token_def,
                       remove_token_def, clear_def});
}

}  // namespace lockbox
