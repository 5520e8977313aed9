// System-call interposition for FaultyFiles. The executable's own definitions
// of these functions come first in symbol lookup, so Qt's file engine calls
// them; each forwards to the next definition (the C library, or a sanitizer's
// interceptor). No system header that declares them is included here, so the
// definitions cannot clash with inline wrappers.

#include "faultinjection.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
int open64(const char *path, int flags, ...);
int open(const char *path, int flags, ...);
int openat(int dirfd, const char *path, int flags, ...);
int openat64(int dirfd, const char *path, int flags, ...);
ssize_t read(int fd, void *buffer, size_t count);
ssize_t write(int fd, const void *buffer, size_t count);
off_t lseek(int fd, off_t offset, int whence);
off64_t lseek64(int fd, off64_t offset, int whence);
int close(int fd);
}

namespace {

// open(2) takes a mode only when it creates, but passing one along always is harmless.
typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenAtFn)(int, const char *, int, ...);
typedef ssize_t (*ReadlinkFn)(const char *, char *, size_t);
typedef ssize_t (*ReadFn)(int, void *, size_t);
typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef off_t (*SeekFn)(int, off_t, int);
typedef off64_t (*Seek64Fn)(int, off64_t, int);
typedef int (*CloseFn)(int);

template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const int kMaxFd = 4096;

struct State {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::string dir;
    FaultCounter counter;
    bool tracked[kMaxFd] = {};
};

State &state() {
    static State instance;
    return instance;
}

bool isTracked(int fd) {
    return fd >= 0 && fd < kMaxFd && state().tracked[fd];
}

// Decides under the lock whether an operation on fd fails.
bool failsOn(int fd, FaultKind kind) {
    State &s = state();
    if (!s.armed.load())
        return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!isTracked(fd))
        return false;
    return s.counter.fails(kind);
}

bool below(const char *path) {
    State &s = state();
    return path != nullptr && strncmp(path, s.dir.c_str(), s.dir.size()) == 0;
}

int openTracked(OpenFn real, const char *path, int flags, int mode) {
    State &s = state();
    if (s.armed.load() && below(path)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.counter.fails(FaultKind::Open)) {
            errno = EIO;
            return -1;
        }
        const int fd = real(path, flags, mode);
        if (fd >= 0 && fd < kMaxFd)
            s.tracked[fd] = true;
        return fd;
    }
    return real(path, flags, mode);
}

int modeArgument(int flags, va_list args) {
    // O_CREAT and O_TMPFILE carry a mode; reading one otherwise is still safe
    // for the callers here, which always pass it.
    (void)flags;
    return va_arg(args, int);
}

// The path a name relative to a directory descriptor stands for, so that
// files opened below a directory by descriptor are watched like the others.
std::string pathAt(int dirfd, const char *path) {
    if (path == nullptr || path[0] == '/' || dirfd < 0)
        return path ? std::string(path) : std::string();
    static ReadlinkFn readlinkReal = next<ReadlinkFn>("readlink");
    char dir[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t size = readlinkReal(link.c_str(), dir, sizeof dir);
    if (size <= 0 || size_t(size) >= sizeof dir)
        return std::string(path);
    return std::string(dir, size_t(size)) + "/" + path;
}

int openAtTracked(OpenAtFn real, int dirfd, const char *path, int flags, int mode) {
    State &s = state();
    if (!s.armed.load())
        return real(dirfd, path, flags, mode);
    const std::string full = pathAt(dirfd, path);
    if (below(full.c_str())) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.counter.fails(FaultKind::Open)) {
            errno = EIO;
            return -1;
        }
        const int fd = real(dirfd, path, flags, mode);
        if (fd >= 0 && fd < kMaxFd)
            s.tracked[fd] = true;
        return fd;
    }
    return real(dirfd, path, flags, mode);
}

} // namespace

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    static OpenAtFn real = next<OpenAtFn>("openat");
    va_list args;
    va_start(args, flags);
    const int mode = modeArgument(flags, args);
    va_end(args);
    return openAtTracked(real, dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...) {
    static OpenAtFn real = next<OpenAtFn>("openat64");
    va_list args;
    va_start(args, flags);
    const int mode = modeArgument(flags, args);
    va_end(args);
    return openAtTracked(real, dirfd, path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    static OpenFn real = next<OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const int mode = modeArgument(flags, args);
    va_end(args);
    return openTracked(real, path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...) {
    static OpenFn real = next<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const int mode = modeArgument(flags, args);
    va_end(args);
    return openTracked(real, path, flags, mode);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    static ReadFn real = next<ReadFn>("read");
    if (failsOn(fd, FaultKind::Read)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
    static WriteFn real = next<WriteFn>("write");
    if (failsOn(fd, FaultKind::Write)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
    static SeekFn real = next<SeekFn>("lseek");
    if (failsOn(fd, FaultKind::Seek)) {
        errno = EIO;
        return -1;
    }
    return real(fd, offset, whence);
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) {
    static Seek64Fn real = next<Seek64Fn>("lseek64");
    if (failsOn(fd, FaultKind::Seek)) {
        errno = EIO;
        return -1;
    }
    return real(fd, offset, whence);
}

extern "C" int close(int fd) {
    static CloseFn real = next<CloseFn>("close");
    const bool failing = failsOn(fd, FaultKind::Close);
    if (isTracked(fd)) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().tracked[fd] = false;
    }
    // The descriptor is released either way, as close(2) does on EIO.
    const int result = real(fd);
    if (failing) {
        errno = EIO;
        return -1;
    }
    return result;
}

namespace FaultyFiles {

void arm(const QString &dir, const FaultPlan &plan) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dir = dir.toStdString();
    s.counter.reset(plan);
    for (bool &t : s.tracked)
        t = false;
    s.armed.store(true);
}

FaultCounter disarm() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed.store(false);
    for (bool &t : s.tracked)
        t = false;
    return s.counter;
}

} // namespace FaultyFiles
