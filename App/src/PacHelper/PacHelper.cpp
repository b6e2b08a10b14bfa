#include "PacHelper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <duktape.h>

namespace tervanquil::PacHelper {

namespace {

// A script may build big strings or arrays; past this the engine reports
// an out-of-memory error to the script instead of growing.
constexpr std::size_t heapLimit = 64 * 1024 * 1024;

bool isDigits(std::string_view text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One "<key> <value>" line with a value of visible characters only; the
// rest of the text after it is left in `text`.
std::optional<std::string> field(std::string_view& text, std::string_view key, std::size_t limit) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
    const std::string_view value = line.substr(key.size() + 1);
    if (value.empty() || value.size() > limit) return std::nullopt;
    for (char c : value) {
        if (c <= ' ' || c > '~') {
            if (key != "name" || c != ' ') return std::nullopt;
        }
    }
    text.remove_prefix(end + 1);
    return std::string(value);
}

// ---- the engine --------------------------------------------------------------

struct Heap {
    const Request* request = nullptr;
    std::size_t used = 0;
};

// Every block carries its size in front, so the heap can be bounded.
constexpr std::size_t blockHeader = alignof(std::max_align_t);

void* allocate(void* data, duk_size_t size) {
    auto* heap = static_cast<Heap*>(data);
    if (size == 0) return nullptr;
    if (size > heapLimit - heap->used) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + blockHeader));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    heap->used += size;
    return block + blockHeader;
}

void release(void* data, void* pointer) {
    if (!pointer) return;
    auto* heap = static_cast<Heap*>(data);
    auto* block = static_cast<unsigned char*>(pointer) - blockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    heap->used -= size;
    std::free(block);
}

void* reallocate(void* data, void* pointer, duk_size_t size) {
    if (!pointer) return allocate(data, size);
    if (size == 0) {
        release(data, pointer);
        return nullptr;
    }
    auto* heap = static_cast<Heap*>(data);
    auto* block = static_cast<unsigned char*>(pointer) - blockHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size > old && size - old > heapLimit - heap->used) return nullptr;
    auto* moved = static_cast<unsigned char*>(std::realloc(block, size + blockHeader));
    if (!moved) return nullptr;
    std::memcpy(moved, &size, sizeof size);
    heap->used = heap->used - old + size;
    return moved + blockHeader;
}

// The engine cannot go on (out of memory outside a protected call).
[[noreturn]] void fatal(void*, const char*) {
    say("error the script engine stopped\n");
    ::_exit(1);
}

const Request& requestOf(duk_context* context) {
    duk_memory_functions functions;
    duk_get_memory_functions(context, &functions);
    return *static_cast<Heap*>(functions.udata)->request;
}

// dnsResolve(host): the IPv4 address the application resolved, or null.
// A name it has not resolved yet ends this run with a request for it.
duk_ret_t dnsResolve(duk_context* context) {
    if (!duk_is_string(context, 0)) {
        duk_push_null(context);
        return 1;
    }
    duk_size_t length = 0;
    const char* text = duk_get_lstring(context, 0, &length);
    const std::string name(text, length);
    if (isIPv4(name)) {
        duk_push_string(context, name.c_str());
        return 1;
    }
    if (!isHostName(name)) {
        duk_push_null(context);
        return 1;
    }
    const auto& names = requestOf(context).names;
    const auto found = names.find(name);
    if (found == names.end()) {
        say("lookup " + name + "\n");
        ::_exit(0);
    }
    if (found->second) duk_push_string(context, found->second->c_str());
    else duk_push_null(context);
    return 1;
}

duk_ret_t myIpAddress(duk_context* context) {
    duk_push_string(context, requestOf(context).myAddress.c_str());
    return 1;
}

duk_ret_t now(duk_context* context) {
    duk_push_number(context, static_cast<double>(requestOf(context).time));
    return 1;
}

std::string errorText(duk_context* context) {
    std::string text = duk_safe_to_string(context, -1);
    for (char& c : text) {
        if (c < ' ' || c > '~') c = ' ';
    }
    if (text.size() > 200) text.resize(200);
    return text;
}

// The script's own code runs only inside protected calls, so an error in it
// is a reason, never a crash.
std::string run(duk_context* context, const Request& request) {
    duk_push_c_function(context, dnsResolve, 1);
    duk_put_global_string(context, "dnsResolve");
    duk_push_c_function(context, myIpAddress, 0);
    duk_put_global_string(context, "myIpAddress");
    duk_push_c_function(context, now, 0);
    duk_put_global_string(context, "__pacNow");
    if (duk_peval_string(context, prelude) != 0) return "error the prelude failed: " + errorText(context) + "\n";
    duk_pop(context);

    duk_push_string(context, "pac");
    if (duk_pcompile_lstring_filename(context, 0, request.script.data(), request.script.size()) != 0) {
        return "error the script does not compile: " + errorText(context) + "\n";
    }
    if (duk_pcall(context, 0) != 0) return "error the script failed: " + errorText(context) + "\n";
    duk_pop(context);

    if (!duk_get_global_string(context, "FindProxyForURL") || !duk_is_function(context, -1)) {
        return "error the script defines no FindProxyForURL\n";
    }
    duk_push_string(context, request.url.c_str());
    duk_push_string(context, request.host.c_str());
    if (duk_pcall(context, 2) != 0) return "error FindProxyForURL failed: " + errorText(context) + "\n";
    if (!duk_is_string(context, -1)) return "error FindProxyForURL did not return a text\n";
    duk_size_t length = 0;
    const char* text = duk_get_lstring(context, -1, &length);
    const std::string_view answer(text, length);
    if (answer.size() > answerLimit) return "error the answer is too long\n";
    for (char c : answer) {
        if (c < ' ' || c > '~') return "error the answer holds characters a proxy list cannot\n";
    }
    return "answer " + std::string(answer) + "\n";
}

} // namespace

void say(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > nameLimit || name.front() == '-' || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

bool isIPv4(std::string_view text) {
    if (text.size() > INET_ADDRSTRLEN) return false;
    in_addr address;
    return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

std::optional<Request> parseRequest(std::string_view text) {
    Request request;
    auto url = field(text, "url", 2048);
    auto host = field(text, "host", nameLimit + 2);
    auto myAddress = field(text, "my-address", INET_ADDRSTRLEN);
    if (!url || !host || !myAddress || !isIPv4(*myAddress)) return std::nullopt;
    auto time = field(text, "time", 18);
    if (!time || !isDigits(*time)) return std::nullopt;
    request.url = std::move(*url);
    request.host = std::move(*host);
    request.myAddress = std::move(*myAddress);
    request.time = std::stoll(*time);
    while (text.starts_with("name ")) {
        const auto line = field(text, "name", nameLimit + 1 + INET_ADDRSTRLEN);
        if (!line) return std::nullopt;
        const auto space = line->find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::string name = line->substr(0, space);
        const std::string address = line->substr(space + 1);
        if (!isHostName(name) || request.names.contains(name)) return std::nullopt;
        if (address == "-") request.names.emplace(name, std::nullopt);
        else if (isIPv4(address)) request.names.emplace(name, address);
        else return std::nullopt;
    }
    const auto size = field(text, "script", 7);
    if (!size || !isDigits(*size)) return std::nullopt;
    const auto length = std::stoull(*size);
    if (length > scriptLimit || text.size() != length) return std::nullopt;
    request.script = std::string(text);
    return request;
}

bool lockDown() {
    // Nothing the script does may leave a trace: no core, no file, no new
    // descriptor, and a CPU budget of its own should the process outlive
    // the application's time-out.
    const std::pair<int, rlim_t> limits[] = {
        {RLIMIT_CORE, 0},    {RLIMIT_FSIZE, 0}, {RLIMIT_NOFILE, 0},
        {RLIMIT_NPROC, 0},   {RLIMIT_CPU, 6},   {RLIMIT_AS, 512 * 1024 * 1024},
    };
    for (const auto& [resource, value] : limits) {
        const rlimit limit{value, value};
        if (::setrlimit(resource, &limit) != 0) return false;
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    // An empty network namespace where the kernel lets us make one: no
    // interface, not even loopback. The system-call filter below is what
    // holds everywhere; this is a second wall.
    if (::unshare(CLONE_NEWNET) != 0) ::unshare(CLONE_NEWUSER | CLONE_NEWNET);
    // The zone file is read now, while files can still be opened.
    ::tzset();

    // Only what a single-threaded engine writing to an open pipe needs;
    // everything else (socket, open, exec, fork, ...) fails.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) return false;
    const char* allowed[] = {
        "read",      "write",          "close",         "exit",   "exit_group",   "brk",          "mmap",
        "munmap",    "mremap",         "madvise",       "mprotect", "rt_sigreturn", "rt_sigprocmask", "futex",
        "getrandom", "clock_gettime",  "gettimeofday",  "time",   "fstat",        "newfstatat",   "lseek",
        "getpid",    "gettid",         "tgkill",        "restart_syscall",
    };
    bool ok = true;
    for (const char* name : allowed) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR) continue; // not on this architecture
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) != 0) ok = false;
    }
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

std::string evaluate(const Request& request) {
    Heap heap{&request};
    duk_context* context = duk_create_heap(allocate, reallocate, release, &heap, fatal);
    if (!context) return "error the script engine could not start\n";
    std::string answer = run(context, request);
    duk_destroy_heap(context);
    return answer;
}

} // namespace tervanquil::PacHelper
