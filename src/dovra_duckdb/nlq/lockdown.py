"""What the isolated child gives up before generated code runs.

After the model is rebuilt the child needs only to compute and to write one reply on a pipe it already holds. So it:
- empties its environment, and blanks the copy that the kernel shows in /proc/self/environ, so no secret of the
  caller's environment (an API key, say) is left to read;
- caps its address space and core files;
- sets no-new-privileges, so nothing it runs can gain rights;
- loads a seccomp filter (through libseccomp) on every thread that allows only the calls computing and replying need:
  memory, threads and their locks, signals to itself, clocks and timers, reading files it may open for reading only,
  and reading from and writing to the descriptors it already holds. Every other call fails with "operation not
  permitted": new processes and programs, sockets, files opened for writing or creating, changes to the file
  system's names, modes, owners or sizes, signals, limits or priorities of other processes, shared memory and
  message queues, tracing and kernel administration among them, and whatever calls kernels add later.
Where any step cannot be taken (no libseccomp, a kernel without seccomp, a refused filter) the child raises
`IsolationRefused` and runs nothing.
"""
import ctypes
import errno
import os
from ..interrupts import reraise_interrupt


class IsolationRefused(RuntimeError):
    """The child could not drop its rights, so it refuses to run generated code."""


_PR_SET_NO_NEW_PRIVS = 38
_CLONE_THREAD = 0x00010000
_O_TMPFILE_FLAG = 0o20000000
# The ioctl requests the runtime makes on descriptors it holds: whether one is a terminal, bytes waiting, close on
# exec and blocking mode.
_TCGETS, _FIONREAD, _FIONBIO, _FIONCLEX, _FIOCLEX = 0x5401, 0x541B, 0x5421, 0x5450, 0x5451
# prctl options for naming threads and memory areas.
_PR_SET_NAME, _PR_GET_NAME, _PR_SET_VMA = 15, 16, 0x53564D41

# Calls allowed whatever their arguments: nothing in them reaches another process, a file's contents or the file
# system's names beyond reading.
_ALLOWED = (
    # memory
    "brk", "mmap", "munmap", "mprotect", "madvise", "mremap", "mincore", "membarrier", "get_mempolicy",
    # threads and their locks
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "gettid", "getpid",
    "getppid", "exit", "exit_group", "sched_yield", "sched_getaffinity", "sched_getparam", "sched_getscheduler",
    "getcpu", "arch_prctl",
    # signals to itself and timers
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigpending", "sigaltstack", "restart_syscall",
    "setitimer", "getitimer", "alarm",
    # clocks
    "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep", "times", "getrusage",
    # reading files and using the descriptors it holds
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "lseek", "close", "close_range", "fstat",
    "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs", "getdents64", "getdents", "readlink",
    "readlinkat", "access", "faccessat", "faccessat2", "getcwd", "fcntl", "dup", "dup2", "dup3", "pipe", "pipe2",
    "fadvise64", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "eventfd2",
    # facts about itself and the machine
    "uname", "sysinfo", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid", "getresgid", "getpgrp",
    "getpgid", "getsid", "getrandom", "getrlimit", "setrlimit",
)
# Calls whose arguments live in memory the filter cannot read: reported as absent, so the C library falls back to
# the older call that the filter can judge (clone3 to clone, openat2 to openat).
_ABSENT = ("clone3", "openat2")
# Flags that open a file for anything but reading.
_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND | _O_TMPFILE_FLAG


def _add(rules, action, name, *args):
    """Adds one rule; a call that this architecture does not have is skipped."""
    import pyseccomp

    try:
        number = pyseccomp.resolve_syscall(pyseccomp.Arch.NATIVE, name)
    except Exception:
        reraise_interrupt()
        return
    if number < 0:
        return
    rules.add_rule(action, number, *args)


def _filter():
    import pyseccomp as sc

    rules = sc.SyscallFilter(sc.ERRNO(errno.EPERM))
    rules.set_attr(sc.Attr.CTL_NNP, 1)
    rules.set_attr(sc.Attr.CTL_TSYNC, 1)
    allow = sc.ALLOW
    for name in _ALLOWED:
        _add(rules, allow, name)
    for name in _ABSENT:
        _add(rules, sc.ERRNO(errno.ENOSYS), name)
    # A new thread shares the process; anything else that clone makes is a new process.
    _add(rules, allow, "clone", sc.Arg(0, sc.MASKED_EQ, _CLONE_THREAD, _CLONE_THREAD))
    # Files open for reading only.
    _add(rules, allow, "open", sc.Arg(1, sc.MASKED_EQ, _WRITE_FLAGS, 0))
    _add(rules, allow, "openat", sc.Arg(2, sc.MASKED_EQ, _WRITE_FLAGS, 0))
    # Signals and limits of this process only (0 names the caller).
    pid = os.getpid()
    _add(rules, allow, "kill", sc.Arg(0, sc.EQ, pid))
    _add(rules, allow, "tgkill", sc.Arg(0, sc.EQ, pid))
    for who in (0, pid):
        _add(rules, allow, "prlimit64", sc.Arg(0, sc.EQ, who))
    for request in (_TCGETS, _FIONREAD, _FIONBIO, _FIONCLEX, _FIOCLEX):
        _add(rules, allow, "ioctl", sc.Arg(1, sc.MASKED_EQ, 0xFFFFFFFF, request))
    for option in (_PR_SET_NAME, _PR_GET_NAME, _PR_SET_VMA):
        _add(rules, allow, "prctl", sc.Arg(0, sc.EQ, option))
    return rules


def _scrub_environment():
    os.environ.clear()
    try:
        with open("/proc/self/stat", "rb") as fh:
            fields = fh.read().rsplit(b")", 1)[1].split()
        start, end = int(fields[47]), int(fields[48])
    except (OSError, IndexError, ValueError):
        return
    if 0 < start < end:
        ctypes.memset(start, 0, end - start)


def _limit_resources(memory_bytes):
    import resource

    for which, value in ((resource.RLIMIT_AS, memory_bytes), (resource.RLIMIT_CORE, 0)):
        if value is None:
            continue
        soft, hard = resource.getrlimit(which)
        if hard != resource.RLIM_INFINITY:
            value = min(value, hard)
        resource.setrlimit(which, (value, hard))


def _no_new_privileges():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS) failed")


def lock_down(memory_bytes=None):
    """Drops the child's rights for good; raises IsolationRefused when any step cannot be taken."""
    try:
        import pyseccomp  # noqa: F401 - absent binding or library: refuse before changing anything
    except (ImportError, RuntimeError, OSError) as exc:
        raise IsolationRefused(
            "the system-call filter is not available (the 'pyseccomp' package and the system's libseccomp are "
            f"needed: `pip install dovra-duckdb[nlq]`): {exc}") from None
    try:
        _scrub_environment()
        _limit_resources(memory_bytes)
        _no_new_privileges()
        _filter().load()
    except Exception as exc:
        reraise_interrupt()
        raise IsolationRefused(f"the kernel refused the isolated run's restrictions ({type(exc).__name__}: {exc}); "
                               "generated code is not run without them") from None
