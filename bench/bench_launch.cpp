// Runs one command and reports its wall time and peak RSS on stderr's last
// line as "bench_launch: SECONDS MAXRSS_BYTES EXIT".
//
// A child's peak RSS includes the memory of the process it was forked from,
// since that is its memory until exec. Forked from the driver (a Python
// process of many megabytes) every case would seem to need that much; forked
// from this small program, the floor is this program's own few pages.

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_launch PROGRAM [ARGS...]\n");
        return 2;
    }
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t child = fork();
    if (child < 0) {
        perror("bench_launch: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror("bench_launch: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("bench_launch: wait4");
        return 2;
    }
    timespec ended;
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const double seconds =
        double(ended.tv_sec - started.tv_sec) + double(ended.tv_nsec - started.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(stderr, "\nbench_launch: %.6f %ld %d\n", seconds, long(usage.ru_maxrss) * 1024L, code);
    return code;
}
