"""Files the library writes outside the database replace the old file whole.

A writer writes a temporary file beside the target (same directory, so the same file system), which is flushed to
disk and then renamed over the target, and the directory is flushed so the rename itself survives a power cut. A
process killed at any moment leaves the old file whole or the new file whole, never a file cut short; at worst a
hidden temporary file (".<stem>.<pid>.<random>.part<extension>") is left beside it, which the next write of that
file removes once the process that made it has ended.
"""
import contextlib
import glob
import os
import secrets


def sync_directory(directory):
    """Flush a directory's entries to disk; a file system that cannot sync a directory is left as it is."""
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def sync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def temporary_beside(path, tag="part"):
    """A new empty file beside `path` that no one else created, with the permissions a plain open would give."""
    directory, name = os.path.split(os.path.abspath(path))
    # The name keeps the target's extension: some writers choose their format by it.
    stem, extension = os.path.splitext(name)
    while True:
        candidate = os.path.join(directory, "." + stem + "." + str(os.getpid()) + "." + secrets.token_hex(4) + "."
                                 + tag + extension)
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return candidate
        except FileExistsError:
            continue


def _process_ended(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False  # alive, under another user
    return False


def remove_left_behind(path, tag="part"):
    """Remove the temporary files that writers of `path` in processes since ended (a crash) left beside it."""
    directory, name = os.path.split(os.path.abspath(path))
    stem, extension = os.path.splitext(name)
    prefix = os.path.join(directory, "." + stem + ".")
    for candidate in glob.glob(glob.escape(prefix) + "*." + tag + glob.escape(extension)):
        pid = candidate[len(prefix):].split(".", 1)[0]
        if pid.isdigit() and int(pid) != os.getpid() and _process_ended(int(pid)):
            with contextlib.suppress(OSError):
                os.unlink(candidate)


def put_in_place(temporary, path):
    """Flush `temporary` to disk and rename it over `path`, then flush the directory."""
    sync_file(temporary)
    os.replace(temporary, path)
    sync_directory(os.path.dirname(os.path.abspath(path)))


@contextlib.contextmanager
def replacing(path):
    """A temporary path beside `path` for a writer that takes a path. When the block ends without an error the file
    written there replaces `path` whole; when it raises (or is interrupted) the temporary file is removed and `path`
    is as it was."""
    remove_left_behind(path)
    temporary = temporary_beside(path)
    try:
        yield temporary
        put_in_place(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def write_bytes(path, chunks):
    """Write the byte strings of `chunks` as the whole new content of `path`, replacing it whole."""
    with replacing(path) as temporary:
        with open(temporary, "wb") as out:
            for chunk in chunks:
                out.write(chunk)
