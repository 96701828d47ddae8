#include "file_processor/sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <seccomp.h>

#include "lib/os_error.hpp"

namespace zenfold::file_processor::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

Result<void> set_limit(int resource, rlim_t soft, rlim_t hard, const char* name)
{
    rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) != 0) {
        return fail(std::string("cannot set ") + name + ": " + errno_text(errno));
    }
    return {};
}

double cpu_seconds_used()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Filter
{
public:
    Filter() : context_(seccomp_init(SCMP_ACT_ALLOW)) {}
    ~Filter()
    {
        if (context_ != nullptr) {
            seccomp_release(context_);
        }
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool ok() const { return context_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }

    // Refuses the call, with `error`, whatever its arguments.
    void refuse(int call, int error = EPERM)
    {
        add(seccomp_rule_add(context_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, 0), call);
    }

    // Refuses the call when the bits `mask` of argument `index` are all set.
    void refuse_when(int call, unsigned index, std::uint64_t mask)
    {
        add(seccomp_rule_add(context_, SCMP_ACT_ERRNO(EPERM), call, 1, SCMP_CMP(index, SCMP_CMP_MASKED_EQ, mask, mask)),
            call);
    }

    Result<void> load()
    {
        if (!ok()) {
            return fail("cannot build the system-call filter: " + (error_.empty() ? "out of memory" : error_));
        }
        if (int rc = seccomp_load(context_); rc != 0) {
            return fail("cannot load the system-call filter: " + errno_text(-rc));
        }
        return {};
    }

private:
    void add(int rc, int call)
    {
        // A call this architecture does not have needs no rule.
        if (rc != 0 && rc != -EDOM && error_.empty()) {
            char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
            error_ = std::string(name != nullptr ? name : "?") + ": " + errno_text(-rc);
            std::free(name);
        }
    }

    scmp_filter_ctx context_;
    std::string error_;
};

Result<void> load_filter()
{
    Filter filter;
    // Network and every other kind of socket; sockets already held (the connection to the app) still work.
    filter.refuse(SCMP_SYS(socket));
    // Running programs.
    filter.refuse(SCMP_SYS(execve));
    filter.refuse(SCMP_SYS(execveat));
    // Opening for writing, creating or truncating. openat2 takes its flags in a structure a filter cannot read,
    // so it is reported missing and the C library falls back to openat.
    for (std::uint64_t bits :
         {std::uint64_t{O_WRONLY}, std::uint64_t{O_RDWR}, std::uint64_t{O_CREAT}, std::uint64_t{O_TRUNC}}) {
        filter.refuse_when(SCMP_SYS(open), 1, bits);
        filter.refuse_when(SCMP_SYS(openat), 2, bits);
    }
    filter.refuse(SCMP_SYS(openat2), ENOSYS);
    filter.refuse(SCMP_SYS(creat));
    filter.refuse(SCMP_SYS(open_by_handle_at));
    // Changing the file system's names, sizes, owners and modes.
    for (int call : {SCMP_SYS(rename),       SCMP_SYS(renameat),    SCMP_SYS(renameat2), SCMP_SYS(unlink),
                     SCMP_SYS(unlinkat),     SCMP_SYS(rmdir),       SCMP_SYS(mkdir),     SCMP_SYS(mkdirat),
                     SCMP_SYS(link),         SCMP_SYS(linkat),      SCMP_SYS(symlink),   SCMP_SYS(symlinkat),
                     SCMP_SYS(mknod),        SCMP_SYS(mknodat),     SCMP_SYS(truncate),  SCMP_SYS(ftruncate),
                     SCMP_SYS(fallocate),    SCMP_SYS(chmod),       SCMP_SYS(fchmod),    SCMP_SYS(fchmodat),
                     SCMP_SYS(chown),        SCMP_SYS(fchown),      SCMP_SYS(lchown),    SCMP_SYS(fchownat),
                     SCMP_SYS(utime),        SCMP_SYS(utimes),      SCMP_SYS(utimensat), SCMP_SYS(futimesat),
                     SCMP_SYS(setxattr),     SCMP_SYS(lsetxattr),   SCMP_SYS(fsetxattr), SCMP_SYS(removexattr),
                     SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr)}) {
        filter.refuse(call);
    }
    // Ways around the rules above: asynchronous rings that open and write without these calls, and other
    // processes' memory.
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register), SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)}) {
        filter.refuse(call);
    }
    return filter.load();
}

} // namespace

bool memory_limited()
{
    return !kSanitized;
}

Result<void> lock_down()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("cannot drop new privileges: " + errno_text(errno));
    }
    // A reader's memory holds documents: no core file, and no other process of the user may attach to it.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail("cannot make itself undumpable: " + errno_text(errno));
    }
    if (auto set = set_limit(RLIMIT_CORE, 0, 0, "the core-file limit"); !set) {
        return set;
    }
    if (memory_limited()) {
        if (auto set = set_limit(RLIMIT_AS, kReaderMemoryBytes, kReaderMemoryBytes, "the memory limit"); !set) {
            return set;
        }
    }
    if (auto set = set_limit(RLIMIT_CPU, kReaderCpuSecondsPerFile, kReaderCpuSecondsInAll, "the CPU limit"); !set) {
        return set;
    }
    return load_filter();
}

bool start_cpu_budget_for_file()
{
    const double used = cpu_seconds_used();
    const auto soft =
        std::min<rlim_t>(static_cast<rlim_t>(used) + 1 + kReaderCpuSecondsPerFile, kReaderCpuSecondsInAll);
    rlimit limit{soft, kReaderCpuSecondsInAll};
    ::setrlimit(RLIMIT_CPU, &limit);
    return used + 1 + 2 * static_cast<double>(kReaderCpuSecondsPerFile) > static_cast<double>(kReaderCpuSecondsInAll);
}

} // namespace zenfold::file_processor::detail
