"""Runs COMMAND and adds every file that it and all its descendants open or execute to FILES,
without stopping them. It moves into a mount namespace of its own, marks each of that namespace's
mounts with fanotify and then starts COMMAND there: the kernel queues an event for each open made
through those mounts, that is by COMMAND's processes only, not by anything else running on the
machine at the same time. An ignore mark on each file once reported keeps the queue to about one
event per file. It waits for every descendant (orphans are reparented to it), reads the last
events and exits with COMMAND's status (leaving the kernel's release of the watched namespace to a
process of its own, which nobody waits for).
An event names the file opened, not the symbolic links on the way to it. For a program the name
it was started by matters (/usr/bin/c++ and /usr/bin/python3 are links of other packages than the
programs they lead to), so each exec waits for this process to read the path the exec call was
given from the caller's memory, and the interpreter a script names on its first line.
Where a mount namespace or fanotify cannot be had (no CAP_SYS_ADMIN), it runs
scripts/deps-trace.sh again with VARNEL_DEPS_TRACE=strace, or untraced when that is "no-ptrace".
  deps-watch.py NAME FILES COMMAND...
"""
import _posixsubprocess
import ctypes
import os
import select
import _signal as signal  # signal less its enums (enum, functools, collections: some 7 ms a start)
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(os.path.realpath(ROOT), "")

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 0x40000
PR_SET_CHILD_SUBREAPER = 36
FAN_CLOEXEC, FAN_NONBLOCK, FAN_CLASS_CONTENT, FAN_UNLIMITED_QUEUE, FAN_UNLIMITED_MARKS = \
    0x1, 0x2, 0x4, 0x10, 0x20
FAN_REPORT_TID = 0x100
FAN_MARK_ADD, FAN_MARK_MOUNT = 0x1, 0x10
FAN_MARK_IGNORED_MASK, FAN_MARK_IGNORED_SURV_MODIFY = 0x20, 0x40
FAN_OPEN, FAN_Q_OVERFLOW, FAN_OPEN_EXEC_PERM = 0x20, 0x4000, 0x40000
FAN_ALLOW = 0x1
AT_FDCWD = -100
# struct fanotify_event_metadata: event_len, vers, reserved, metadata_len, mask, fd, pid (a thread)
EVENT = struct.Struct("=IBBHQii")
RESPONSE = struct.Struct("=iI")
# The numbers of execve and execveat.
EXEC_CALLS = {"x86_64": (59, 322), "aarch64": (221, 281)}.get(os.uname().machine, ())
# Mounts whose files no package owns; check-deps leaves them out.
UNWATCHED = ("/proc", "/sys", "/dev", "/run")

libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                               ctypes.c_char_p]
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]


def check(result, what):
    if result < 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")
    return result


def mount_points():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # The mount point is the fifth field, with blanks and backslashes written in octal.
            point = line.split()[4].encode().decode("unicode_escape").encode("latin-1")
            if not point.decode(errors="replace").startswith(UNWATCHED):
                yield point


def watch():
    """A fanotify descriptor that reports the opens made through this process's own mounts, in a
    mount namespace of its own."""
    check(libc.unshare(CLONE_NEWNS), "unshare")
    # Mounts made here stay here, and those made outside no longer come in.
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    fan = check(libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_REPORT_TID |
                                   FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                   os.O_RDONLY | os.O_NONBLOCK | os.O_LARGEFILE | os.O_CLOEXEC),
                "fanotify_init")
    for point in mount_points():
        status = libc.fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT,
                                    FAN_OPEN | FAN_OPEN_EXEC_PERM, AT_FDCWD, point)
        if point == b"/":
            check(status, "fanotify_mark /")
        elif status < 0:
            print(f"deps-watch: {point.decode(errors='replace')} is not watched: "
                  f"{os.strerror(ctypes.get_errno())}", file=sys.stderr)
    return fan


def read_string(tid, address):
    """The NUL-terminated string at address in the memory of thread tid."""
    mem = os.open(f"/proc/{tid}/mem", os.O_RDONLY | os.O_CLOEXEC)
    try:
        got = b""
        while b"\0" not in got and len(got) < 4096:
            # Up to the end of the page: the next one may not be mapped.
            chunk = os.pread(mem, 4096 - address % 4096, address)
            if not chunk:
                break
            got += chunk
            address += len(chunk)
        return got.split(b"\0")[0]
    finally:
        os.close(mem)


def current_call(tid):
    """The system call thread tid is in and its arguments. The kernel tells only once the thread
    sleeps; one whose exec waits for this process is about to, if it is not yet."""
    for attempt in range(1000):
        with open(f"/proc/{tid}/syscall") as f:
            call = f.read().split()
        if call != ["running"]:
            return call
        time.sleep(0.0001 if attempt > 100 else 0)
    raise OSError(f"thread {tid} does not sleep")


def exec_names(tid, fd):
    """The names a program being started by thread tid was given: the path the exec call names,
    when that leads to the file fd (for a script's interpreter it leads to the script), and the
    interpreter a script names."""
    names = set()
    try:
        head = os.pread(fd, 256, 0)
        if head.startswith(b"#!"):
            words = head[2:].split(b"\n")[0].split()
            if words and words[0].startswith(b"/"):
                names.add(os.path.normpath(words[0]).decode(errors="replace"))
        call = current_call(tid)
        number, args = int(call[0]), [int(a, 16) for a in call[1:7]]
        if number not in EXEC_CALLS:
            return names
        if number == EXEC_CALLS[0]:
            at, path = AT_FDCWD, read_string(tid, args[0])
        else:
            at, path = ctypes.c_int(args[0]).value, read_string(tid, args[1])
        if not path:
            return names
        if not path.startswith(b"/"):
            base = f"/proc/{tid}/cwd" if at == AT_FDCWD else f"/proc/{tid}/fd/{at}"
            path = os.path.join(os.readlink(base).encode(), path)
        named, opened = os.stat(path), os.fstat(fd)
        if (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
            names.add(os.path.normpath(path).decode(errors="replace"))
    except (OSError, ValueError, IndexError):
        pass  # the caller is gone, or the call is not an exec the names can be read from
    return names


def read_events(fan, paths):
    """Adds the path of each queued event's file to paths, and ignores its opens from now on; a
    program being started is let go once its names are read."""
    while True:
        try:
            data = os.read(fan, 1 << 16)
        except BlockingIOError:
            return
        events, at = [], 0
        while at + EVENT.size <= len(data):
            length, _, _, _, mask, fd, tid = EVENT.unpack_from(data, at)
            at += length
            if mask & FAN_Q_OVERFLOW:
                raise OSError("deps-watch: the kernel's event queue overflowed")
            if fd >= 0:
                events.append((mask, fd, tid))
        # The programs waiting to start first, then the files opened.
        for mask, fd, tid in events:
            if mask & FAN_OPEN_EXEC_PERM:
                try:
                    paths.update(exec_names(tid, fd))
                finally:
                    os.write(fan, RESPONSE.pack(fd, FAN_ALLOW))
        for mask, fd, tid in events:
            try:
                path = os.readlink(f"/proc/self/fd/{fd}")
                if mask & FAN_OPEN:
                    libc.fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK |
                                       FAN_MARK_IGNORED_SURV_MODIFY, FAN_OPEN, fd, None)
                if mask & FAN_OPEN_EXEC_PERM and path.startswith(TREE):
                    # A program of the tree (a test program, varnel-sim) is started hundreds of
                    # times, each start held until its names are read; the check leaves the tree's
                    # files out whatever their names, so its later starts go unwatched (until the
                    # file is written again).
                    libc.fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK,
                                       FAN_OPEN | FAN_OPEN_EXEC_PERM, fd, None)
            finally:
                os.close(fd)
            if path.startswith("/") and not path.endswith(" (deleted)"):
                paths.add(path)


def loaded():
    """The files this process runs from (the interpreter and its libraries): it started them before
    the marks were set."""
    with open("/proc/self/maps") as f:
        fields = [line.split(None, 5) for line in f]
    return {f[5].rstrip("\n") for f in fields if len(f) == 6 and f[5].startswith("/")}


def start(command):
    """Starts command, found on PATH as execvp finds it, with the signals a program expects, and
    returns its pid and a pipe on which its exec's error comes if the exec fails. The child runs
    no Python between fork and exec, so that it neither imports anything nor copies this process's
    pages as it touches them (some 10 ms less a step than os.fork then os.execvp). It forks, not
    vforks: a vfork parent would sleep until the exec it has to let go is done."""
    name = os.fsencode(command[0])
    path = os.environ.get("PATH", os.defpath).split(os.pathsep)
    executables = (name,) if b"/" in name else \
        tuple(os.path.join(os.fsencode(d), name) for d in path)
    error_r, error_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        # args, executables, close_fds, fds to keep, cwd, env, the standard streams' six ends,
        # the error pipe, restore_signals (SIGPIPE and SIGXFSZ as a program expects them),
        # setsid, process group, gid, groups, uid, umask, preexec_fn, allow_vfork
        child = _posixsubprocess.fork_exec(
            command, executables, False, (error_w,), None, None, -1, -1, -1, -1, -1, -1,
            error_r, error_w, True, False, -1, None, None, None, -1, None, False)
    finally:
        os.close(error_w)
    return child, error_r


def exec_error(command, error_r):
    """The child's failed exec, said as execvp's error would be (None if the exec succeeded)."""
    try:
        said = os.read(error_r, 4096)
    except BlockingIOError:
        said = b""
    finally:
        os.close(error_r)
    if not said:
        return None
    kind, _, rest = said.partition(b":")
    number = int(rest.split(b":")[0] or b"0", 16) if kind == b"OSError" else 0
    why = os.strerror(number) if number else said.decode(errors="replace")
    return f"deps-watch: {command[0]}: {why}"


def run(fan, command, paths):
    """Runs command, reading events until it and every process it left behind have exited."""
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    # Keyboard signals reach the whole process group; this process stays to read what follows.
    # Caught, not ignored: an ignored signal would stay ignored in the command.
    for s in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(s, lambda *_: None)
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    child, error_r = start(command)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda s, _: os.kill(child, s))
    poll = select.poll()
    poll.register(fan, select.POLLIN)
    poll.register(wake_r, select.POLLIN)
    status = 1
    while True:
        read_events(fan, paths)
        try:
            while True:
                pid, how = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    break
                if pid == child:
                    status = os.waitstatus_to_exitcode(how)
        except ChildProcessError:
            break
        poll.poll()
        try:
            os.read(wake_r, 4096)
        except BlockingIOError:
            pass
    # Every open happened before its process exited, so its event is queued by now.
    read_events(fan, paths)
    error = exec_error(command, error_r)
    if error:
        print(error, file=sys.stderr)
        status = 127
    return status if status >= 0 else 128 - status


def add_paths(files, paths):
    """Adds paths to the list FILES (one a line, sorted): a build that had less to do reads less.
    A step that does all of its work each time (VARNEL_DEPS_RECORD=replace: the tests) replaces
    the list, so that what an earlier run read and this one no longer does is not held against it."""
    paths = set(paths)
    if os.path.exists(files) and os.environ.get("VARNEL_DEPS_RECORD") != "replace":
        with open(files) as f:
            paths.update(line.rstrip("\n") for line in f if line.strip())
    tmp = files + ".new"
    with open(tmp, "w") as f:
        f.writelines(p + "\n" for p in sorted(paths))
    os.replace(tmp, files)


def leave_the_release(fan):
    """Leaves the release of the watched namespace (its mounts, and the marks of the fanotify
    descriptor, one a file) to a process nobody waits for: the kernel takes some 10-40 ms for it,
    which would hold this process's end, and so the step, as long. That process holds the
    descriptor and the namespace until this one has ended, then ends itself."""
    ended_r, ended_w = os.pipe2(os.O_CLOEXEC)
    if os.fork() == 0:
        os.close(ended_w)
        for fd in range(3):
            os.close(fd)
        os.read(ended_r, 1)  # returns once this process's end has closed the other end
        os._exit(0)
    os.close(ended_r)
    os.close(fan)


def main():
    name, files, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        fan = watch()
    except OSError as e:
        mode = "0" if os.environ.get("VARNEL_DEPS_TRACE") == "no-ptrace" else "strace"
        print(f"deps-watch: {e}; {'untraced' if mode == '0' else 'tracing with strace'}",
              file=sys.stderr)
        os.environ["VARNEL_DEPS_TRACE"] = mode
        trace = os.path.join(ROOT, "scripts", "deps-trace.sh")
        os.execv(trace, [trace, name] + command)
    paths = loaded()
    status = run(fan, command, paths)
    add_paths(files, paths)
    sys.stdout.flush()
    sys.stderr.flush()
    leave_the_release(fan)
    os._exit(status)

