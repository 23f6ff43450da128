"""What the isolated child gives up before generated code runs.

After the model is rebuilt the child needs only to compute and to write one reply on a pipe it already holds. So it:
- empties its environment, and blanks the copy that the kernel shows in /proc/self/environ, so no secret of the
  caller's environment (an API key, say) is left to read;
- caps its address space and core files;
- sets no-new-privileges, so nothing it runs can gain rights;
- loads a seccomp filter (through libseccomp) on every thread: no new processes and no program execution (threads
  stay possible), no sockets, no opening of files for writing or creating and no change to the file system's names,
  modes or owners, no signals to other processes, no tracing of other processes, no kernel administration, no
  keystrokes pushed into a terminal. A refused call fails with "operation not permitted".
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
_TIOCSTI = 0x5412
_TIOCLINUX = 0x541C
_O_TMPFILE_FLAG = 0o20000000

# Calls the child never needs once its model is built.
_DENIED = (
    # processes and programs
    "fork", "vfork", "execve", "execveat",
    # network and local sockets
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    # names, modes and owners in the file system
    "creat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat",
    "symlink", "symlinkat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown",
    "fchownat", "truncate", "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr", "fsetxattr",
    "removexattr", "lremovexattr", "fremovexattr", "chroot", "name_to_handle_at", "open_by_handle_at",
    # other processes, the kernel and its administration
    "ptrace", "process_vm_readv", "process_vm_writev", "tkill", "pidfd_open", "pidfd_send_signal", "pidfd_getfd",
    "mount", "umount2", "pivot_root", "setns", "unshare", "bpf", "perf_event_open", "keyctl", "add_key",
    "request_key", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot",
    "swapon", "swapoff", "acct", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register",
    "fanotify_init", "quotactl", "sethostname", "setdomainname", "settimeofday", "clock_settime", "adjtimex",
)
# Calls whose arguments live in memory the filter cannot read: reported as absent, so the C library falls back to
# the older call that the filter can judge (clone3 to clone, openat2 to openat).
_ABSENT = ("clone3", "openat2")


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

    rules = sc.SyscallFilter(sc.ALLOW)
    rules.set_attr(sc.Attr.CTL_NNP, 1)
    rules.set_attr(sc.Attr.CTL_TSYNC, 1)
    deny = sc.ERRNO(errno.EPERM)
    for name in _DENIED:
        _add(rules, deny, name)
    for name in _ABSENT:
        _add(rules, sc.ERRNO(errno.ENOSYS), name)
    # A new thread shares the process; anything else that clone makes is a new process.
    _add(rules, deny, "clone", sc.Arg(0, sc.MASKED_EQ, _CLONE_THREAD, 0))
    # Files open for reading only.
    for flag in (os.O_WRONLY, os.O_RDWR, os.O_CREAT, os.O_TRUNC, os.O_APPEND, _O_TMPFILE_FLAG):
        _add(rules, deny, "open", sc.Arg(1, sc.MASKED_EQ, flag, flag))
        _add(rules, deny, "openat", sc.Arg(2, sc.MASKED_EQ, flag, flag))
    # Signals only to this process itself.
    pid = os.getpid()
    _add(rules, deny, "kill", sc.Arg(0, sc.NE, pid))
    _add(rules, deny, "tgkill", sc.Arg(0, sc.NE, pid))
    _add(rules, deny, "rt_sigqueueinfo", sc.Arg(0, sc.NE, pid))
    _add(rules, deny, "rt_tgsigqueueinfo", sc.Arg(0, sc.NE, pid))
    for request in (_TIOCSTI, _TIOCLINUX):
        _add(rules, deny, "ioctl", sc.Arg(1, sc.MASKED_EQ, 0xFFFFFFFF, request))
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
