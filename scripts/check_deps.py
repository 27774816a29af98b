"""Checks that everything the build and the tests read comes from a Debian package that
scripts/install-deps.sh installs, or from one of those packages' dependencies.

What was read is taken from what really ran:
  build/deps/*.files  files opened and programs started by traced steps (scripts/deps-trace.sh)
  build/**/*.d        the compilers' and linkers' dependency files (Ninja's .ninja_deps log for
                      the compilers'), and the compilers, ninja and pkg-config named in each
                      CMakeCache.txt, for steps an incremental build skipped or that ran untraced
  ldd                 the shared libraries of every program built under build/ and out/
  /proc               the programs that run this check (make, python3) and what they loaded
Each file is mapped to its packages as dpkg -S maps it, from dpkg's file lists; the allowed
packages are the listed ones, the packages every Debian system has (Essential or Priority
required), and all their dependencies.
Files that no package owns (the tree, /tmp, generated caches) are not errors, except where things
installed by hand live (/usr/local, /opt, ~/.pyenv and the like).

  check-deps.py record FILES STRACE [PATH]...
      add the paths in strace output STRACE, and the paths given (the tracer), to the list FILES
  check-deps.py check [OPTION]...
      --packages FILE       script whose --list gives the packages (scripts/install-deps.sh)
      --records DIR         the traced steps' lists (build/deps)
      --scan DIR            folder searched for dependency files and programs, again for more
                            (build and out)
      --ignore DIR          folder whose files are not looked up, again for more
      --hand-installed DIR  one more folder where things installed by hand live, again for more
      --cache FILE          where what dpkg said is kept for the next check, until a package is
                            installed or removed (build/deps/dpkg-cache.json)
      --scan-cache FILE     where what ldd and Ninja's logs said is kept for the next check, each
                            answer until what it was asked about changes
                            (build/deps/scan-cache.json)
      --no-ancestors        leave out the programs that started this check
"""
import functools
import json
import os
import re
import stat
import subprocess
import sys
import threading
from collections import defaultdict
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOT_PACKAGED = ("/proc/", "/sys/", "/dev/", "/run/", "/tmp/", "/var/tmp/")
# Where things installed by hand live; a file read from there that no package owns fails the check.
HAND_INSTALLED = ("/usr/local/", "/opt/")
HAND_INSTALLED_IN_HOME = ("/.pyenv/", "/.nvm/", "/.local/bin/", "/.local/lib/", "/.cargo/", "/.rustup/")
# Files read only when some package happens to have put them there; nothing fails without them.
READ_WHEN_PRESENT = (
    "/etc/ld.so.conf.d/",           # ldconfig and apt read every snippet in their folders
    "/etc/apt/apt.conf.d/",
    "/lib/x86_64-linux-gnu/libnss_",  # name-service modules the machine's nsswitch.conf names
    "/usr/lib/x86_64-linux-gnu/libnss_",
    "/etc/locale.alias",            # the C library's locale aliases and message catalogues
    "/usr/share/locale/",
    "/usr/lib/x86_64-linux-gnu/cmake/GTest/GMockTargets",  # GTestConfig.cmake: include(... OPTIONAL)
    "/usr/share/fonts/",            # fontconfig (Chromium) scans every font installed; fontconfig
                                    # itself depends on a font package
)
READ_WHEN_PRESENT_SUFFIXES = (".pth",)  # Python's start-up reads every .pth file in its site folders


def read_when_present(path):
    return path.startswith(READ_WHEN_PRESENT) or path.endswith(READ_WHEN_PRESENT_SUFFIXES)


# --- record: strace output to a list of paths -------------------------------------------------

CALL = re.compile(r'^(\d+) +(execve|execveat|open|openat|openat2)\((.*)$')
RESUMED = re.compile(r'^(\d+) +<\.\.\. (\w+) resumed>(.*)$')
DIRFD = re.compile(r'^(?:AT_FDCWD|\d+)<([^>]*)>, ')
STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"')
RESULT_FD = re.compile(r'\) += (\d+)<(.*)>$')
RESULT_OK = re.compile(r'\) += 0$')


def unescape(s):
    return s.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode(
        "utf-8", "replace")


def paths_of_call(syscall, args, rest):
    """The paths a successful call names: the path asked for and, for an open, the file it got."""
    found = []
    dirpath = None
    m = DIRFD.match(args)
    if m and syscall != "execve":
        dirpath = m.group(1)
        args = args[m.end():]
    m = STRING.match(args)
    if m:
        path = unescape(m.group(1))
        if not path.startswith("/") and dirpath:
            path = os.path.join(dirpath, path)
        if path.startswith("/"):
            found.append(os.path.normpath(path))
    m = RESULT_FD.search(rest)
    if m and m.group(2).startswith("/"):
        found.append(m.group(2))
    return found


def parse_strace(lines):
    paths = set()
    pending = {}
    for line in lines:
        line = line.rstrip("\n")
        m = CALL.match(line)
        if m:
            pid, syscall, args = m.groups()
            if args.endswith("<unfinished ...>"):
                pending[pid] = (syscall, args)
                continue
            if RESULT_FD.search(args) or RESULT_OK.search(args):
                paths.update(paths_of_call(syscall, args, args))
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            syscall, args = pending.pop(m.group(1))
            rest = m.group(3)
            if RESULT_FD.search(rest) or RESULT_OK.search(rest):
                paths.update(paths_of_call(syscall, args, rest))
    return paths


def record(files, strace, extra=()):
    with open(strace, errors="replace") as f:
        paths = parse_strace(f)
    __import__("deps_watch").add_paths(files, paths | {os.path.abspath(p) for p in extra})


# --- what was read ------------------------------------------------------------------------------

# The same files come up many times (a header in each object's dependencies, a library in each
# program's): each is looked at once.
exists = functools.lru_cache(maxsize=None)(os.path.exists)
_realpath_of_folder = functools.lru_cache(maxsize=None)(os.path.realpath)


@functools.lru_cache(maxsize=None)
def lmode(path):
    """The file's type and mode, not following a link (None if there is nothing there)."""
    try:
        return os.lstat(path).st_mode
    except OSError:
        return None


def is_link(path):
    mode = lmode(path)
    return mode is not None and stat.S_ISLNK(mode)


def is_file(path):
    """os.path.isfile, with one look at a file that is no link."""
    mode = lmode(path)
    return mode is not None and (stat.S_ISREG(mode) or stat.S_ISLNK(mode) and os.path.isfile(path))


@functools.lru_cache(maxsize=None)
def realpath(path):
    """os.path.realpath, with the folders on the way resolved once for all the files in them."""
    folder, name = os.path.split(path)
    if not path.startswith("/") or name in ("", ".", "..") or "/../" in path or is_link(path):
        return os.path.realpath(path)
    return os.path.join(_realpath_of_folder(folder), name)
normpath = functools.lru_cache(maxsize=None)(os.path.normpath)


def stale(prerequisites):
    """Left by an object whose source is gone (a file removed from the tree): a build that is up to
    date never reads what it names, so neither does this check."""
    return any(p.startswith(ROOT + "/") and not exists(p) for p in prerequisites)


def read_depfile(path):
    """The prerequisites of a make-style dependency file (gcc -MD, ld --dependency-file), none for
    a stale one."""
    with open(path, errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        _, sep, deps = line.partition(": ")
        if not sep:
            continue
        for word in re.split(r"(?<!\\) +", deps.strip()):
            word = word.replace("\\ ", " ")
            if word.startswith("/"):
                found.append(os.path.normpath(word))
    return [] if stale(found) else found


def ninja_deps_by_target(build_dir):
    """The prerequisites Ninja recorded from the compilers' dependency files (it keeps them in its
    .ninja_deps log and deletes the files), a list for each object."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True,
                         text=True).stdout
    targets, target = [], []
    for line in out.splitlines() + [""]:
        if line.startswith(" "):
            target.append(normpath(os.path.join(build_dir, line.strip())))
            continue
        if target:
            targets.append(target)
        target = []
    return targets


def read_ninja_deps(build_dir):
    """The prerequisites in Ninja's log, leaving out those of stale objects."""
    return [p for target in ninja_deps_by_target(build_dir) if not stale(target) for p in target]


def cmake_programs(cache):
    """The programs every build of a CMake tree runs: its compilers, its build tool and pkg-config."""
    with open(cache, errors="replace") as f:
        return [m.group(1) for m in re.finditer(
            r"^(?:CMAKE_[A-Z]+_COMPILER|CMAKE_MAKE_PROGRAM|PKG_CONFIG_EXECUTABLE):FILEPATH=(/.+)$",
            f.read(), re.M)]


def is_dynamic_elf(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    # ELF, 64-bit, little-endian, x86-64 (e_machine 62): host programs, not the firmware image.
    return head[:4] == b"\x7fELF" and head[18:20] == b"\x3e\x00"


def ldd(path):
    """The shared libraries a program loads, as ldd lists them (from the x86-64 loader, which ldd
    runs for it)."""
    out = subprocess.run(["/lib64/ld-linux-x86-64.so.2", "--list", path], capture_output=True,
                         text=True).stdout
    return [m.group(1) for m in re.finditer(r"(/\S+) \(0x", out)]


def stat_key(path):
    """What changes when a file is written or replaced (None for a file that is not there)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns]


# What else the loader's answer for a program depends on: its cache and settings, the environment,
# the packages installed.
LOADER_FILES = ("/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/ld.so.conf")
LOADER_ENV = ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT")


def loader_state():
    return [[p, stat_key(p)] for p in LOADER_FILES] + [[v, os.environ.get(v)] for v in LOADER_ENV] + \
        dpkg_state()


class ScanCache:
    """What ldd, Ninja's log and the package list's script said at the last check, each kept while
    the file it was asked about (and, for ldd, the loader's state and every library it named) is
    as it was then: asking again costs a process each."""

    FORMAT = 1  # of the file: another one is not read

    def __init__(self, path):
        self.path, self.changed = path, False
        self.ldd, self.ninja, self.listings = {}, {}, {}
        self.loader = loader_state()
        try:
            with open(path) as f:
                kept = json.load(f)
            if kept.get("format") != self.FORMAT:
                return
            if kept.get("loader") == self.loader:
                self.ldd = kept.get("ldd", {})
            self.ninja = kept.get("ninja", {})
            self.listings = kept.get("listings", {})
        except (OSError, ValueError, AttributeError):
            pass

    def kept_libraries(self, program):
        """What ldd said of `program`, if nothing it rests on changed since; else None."""
        kept = self.ldd.get(program)
        if kept and kept[0] == stat_key(program) and all(stat_key(p) == k for p, k in kept[2]):
            return kept[1]
        return None

    def libraries(self, program):
        kept = self.kept_libraries(program)
        if kept is not None:
            return kept
        key, found = stat_key(program), ldd(program)
        self.ldd[program] = [key, found, [[p, stat_key(p)] for p in found]]
        self.changed = True
        return found

    def kept_ninja_deps(self, build_dir):
        """Kept: the log's prerequisites, once each, and those of them in the tree. While all of
        those are there no object is stale; else None, and the log is read again."""
        log = os.path.join(build_dir, ".ninja_deps")
        kept = self.ninja.get(log)
        if kept and kept[0] == stat_key(log) and all(exists(p) for p in kept[1]):
            return kept[2]
        return None

    def ninja_deps(self, build_dir):
        kept = self.kept_ninja_deps(build_dir)
        if kept is not None:
            return kept
        log = os.path.join(build_dir, ".ninja_deps")
        key, targets = stat_key(log), ninja_deps_by_target(build_dir)
        found = list(dict.fromkeys(p for target in targets if not stale(target) for p in target))
        self.ninja[log] = [key, [p for p in found if p.startswith(ROOT + "/")], found]
        self.changed = True
        return found

    def listing(self, script):
        """What the script's --list said, while the script is as it was."""
        kept, key = self.listings.get(script), stat_key(script)
        if kept and kept[0] == key:
            return list(kept[1])
        found = listed_packages(script)
        self.listings[script] = [key, found]
        self.changed = True
        return found

    def save(self):
        if not (self.path and self.changed):
            return
        tmp = f"{self.path}.{os.getpid()}.new"
        try:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(tmp, "w") as f:
                json.dump({"format": self.FORMAT, "loader": self.loader, "ldd": self.ldd,
                           "ninja": self.ninja, "listings": self.listings}, f)
            os.replace(tmp, self.path)
        except OSError:
            pass  # only slower next time


class NoScanCache:
    """Every program, log and script asked about afresh."""
    libraries = staticmethod(lambda program: ldd(program))
    ninja_deps = staticmethod(lambda build_dir: read_ninja_deps(build_dir))
    kept_libraries = kept_ninja_deps = staticmethod(lambda _: None)
    listing = staticmethod(lambda script: listed_packages(script))
    save = staticmethod(lambda: None)


def collect(records_dir, scan_dirs, ancestors, cache=NoScanCache):
    """Maps each absolute path read to the names of the steps that read it."""
    readers = defaultdict(set)
    if os.path.isdir(records_dir):
        for name in sorted(os.listdir(records_dir)):
            if name.endswith(".files"):
                with open(os.path.join(records_dir, name)) as f:
                    for line in f:
                        if line.strip():
                            readers[line.rstrip("\n")].add(name[:-len(".files")])
    programs, ninja_trees = [], []
    for top in scan_dirs:
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "deps")]
            for name in filenames:
                full = os.path.join(dirpath, name)
                if name == "CMakeCache.txt":
                    reader = "dep " + os.path.relpath(full, ROOT)
                    for p in cmake_programs(full):
                        readers[p].add(reader)
                elif name.endswith(".d"):
                    reader = "dep " + os.path.relpath(full, ROOT)
                    for p in read_depfile(full):
                        readers[p].add(reader)
                elif name == ".ninja_deps":
                    ninja_trees.append(full)
                elif os.access(full, os.X_OK) and "CMakeFiles" not in dirpath and is_dynamic_elf(full):
                    programs.append(full)
    # Ninja's logs and the programs' libraries: what the cache still holds as it is, the rest all
    # at once (each call mostly waits for a program); no threads when nothing is left to ask.
    asks = [("dep", log, cache.kept_ninja_deps, cache.ninja_deps, os.path.dirname(log)) for log in ninja_trees] + \
        [("ldd", full, cache.kept_libraries, cache.libraries, full) for full in programs]
    answers = [kept(arg) for _, _, kept, _, arg in asks]
    left = [i for i, a in enumerate(answers) if a is None]
    if left:
        from concurrent.futures import ThreadPoolExecutor  # some 10 ms of imports, only when needed
        with ThreadPoolExecutor() as pool:
            for i, a in zip(left, pool.map(lambda i: asks[i][3](asks[i][4]), left)):
                answers[i] = a
    for (kind, full, _, _, _), paths in zip(asks, answers):
        reader = kind + " " + os.path.relpath(full, ROOT)
        for p in paths:
            readers[p].add(reader)
    # This check's own process and the ones that started it (python3, make, a shell).
    pid = os.getpid() if ancestors else 1
    while pid > 1:
        try:
            with open(f"/proc/{pid}/maps") as f:
                for line in f:
                    fields = line.split(None, 5)
                    if len(fields) == 6 and fields[5].startswith("/"):
                        readers[fields[5].rstrip("\n")].add("make")
            readers[os.readlink(f"/proc/{pid}/exe")].add("make")
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return readers


# --- packages -----------------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def merged_into_usr():
    """The top folders that are links into /usr on this machine."""
    return [top for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
            if os.path.islink(top)]


@functools.lru_cache(maxsize=None)
def merged_prefixes():
    """The folders a file under a merged /usr is reached by: the top ones and those under /usr."""
    tops = merged_into_usr()
    return tuple(top + "/" for top in tops), tuple("/usr" + top + "/" for top in tops)


def usrmerge_aliases(path):
    """The other name of a file under a merged /usr (/lib/x <-> /usr/lib/x); dpkg knows one."""
    top, under_usr = merged_prefixes()
    if path.startswith(top):
        return ["/usr" + path]
    if path.startswith(under_usr):
        return [path[len("/usr"):]]
    return []


def names_of(path):
    """Every name a file is reached by: the path, each symbolic link on the way, the real file."""
    names = [path]
    p = path
    for _ in range(40):
        if not is_link(p):
            break
        p = os.path.normpath(os.path.join(os.path.dirname(p), os.readlink(p)))
        names.append(p)
    names.append(realpath(path))
    for n in list(names):
        names.extend(usrmerge_aliases(n))
    return list(dict.fromkeys(names))


_owned = {}  # what dpkg -S said of each path so far in this process
_owned_lock = threading.Lock()


def dpkg_state():
    """What changes whenever a package is installed, removed or diverted: dpkg's status file, its
    diversions and its folder of file lists."""
    state = []
    for p in ("/var/lib/dpkg/status", "/var/lib/dpkg/diversions", "/var/lib/dpkg/info"):
        try:
            st = os.stat(p)
            state.append([p, st.st_ino, st.st_size, st.st_mtime_ns])
        except OSError:
            state.append([p])
    return state


def load_cache(path):
    """What an earlier check asked dpkg, if the package database has not changed since; else {}."""
    try:
        with open(path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        return {}
    return cache if isinstance(cache, dict) and cache.get("dpkg") == dpkg_state() else {}


def save_cache(path, installed):
    """Keeps what dpkg said (the installed packages and the owners of each path asked about) for
    the next check."""
    tmp = f"{path}.{os.getpid()}.new"
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(tmp, "w") as f:
            json.dump({"dpkg": dpkg_state(), "installed": installed,
                       "owners": {p: sorted(o) for p, o in _owned.items()}}, f)
        os.replace(tmp, path)
    except OSError:
        pass  # only slower next time


DPKG_INFO = "/var/lib/dpkg/info"


def known_packages(out):
    """The packages whose file lists dpkg reads, from dpkg_installed()'s lines: all it has a status
    for, except those not installed."""
    return {line.split("\t", 2)[1] for line in out.splitlines() if line[1:2] not in ("", "n")}


def listed_owners(paths, known, info=DPKG_INFO):
    """What dpkg -S says of paths: path -> the packages whose file lists (info/PACKAGE[:ARCH].list)
    have it as a line, of those known. One grep over the lists: dpkg-query builds its whole
    database in memory at each call (some 0.25 s and 10 000 page faults here), grep only reads the
    lists (some 0.04 s)."""
    found = {p: set() for p in paths}
    ask = [p for p in found if p and "\n" not in p]
    lists = sorted(n for n in os.listdir(info)
                   if n.endswith(".list") and n[:-len(".list")].split(":")[0] in known)
    if not ask or not lists:
        return found
    # -F -x: each path a whole line, as it is (dpkg -S would take * ? [ for a pattern's).
    run = subprocess.run(["grep", "-F", "-x", "-H", "-f", "-", "--"] + lists, cwd=info,
                         input="\n".join(ask) + "\n", capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C"))
    if run.returncode > 1:  # 1: no path found; more: a list could not be read
        raise OSError(f"grep in {info}: {run.stderr.strip()}")
    for line in run.stdout.splitlines():
        listing, sep, path = line.partition(".list:")
        if sep and path in found:
            found[path].add(listing.split(":")[0])
    return found


def owners(paths, known=None):
    """dpkg -S on all paths at once: path -> set of package names (empty for a file no package
    owns), among the packages known (by default all dpkg has a status for). A path is asked about
    once a process."""
    with _owned_lock:
        ask = sorted(set(paths) - _owned.keys())
        if ask:
            _owned.update(listed_owners(
                ask, known_packages(dpkg_installed()) if known is None else known))
        return {p: _owned[p] for p in paths}


@functools.lru_cache(maxsize=None)
def dpkg_installed():
    """dpkg-query's line for each package: status, name, priority, what it provides and needs."""
    fields = "${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t" \
             "${Pre-Depends}\t${Depends}\n"
    return subprocess.run(["dpkg-query", "-W", "-f", fields], capture_output=True, text=True,
                          check=True).stdout


@functools.lru_cache(maxsize=None)  # read once a process: the tests run many checks
def installed_packages(out=None):
    out = dpkg_installed() if out is None else out
    deps, base, provided_by = {}, set(), defaultdict(set)
    for line in out.splitlines():
        status, name, essential, priority, provides, predepends, depends = line.split("\t")
        if not status.startswith("ii"):
            continue
        deps.setdefault(name, []).extend(
            d for d in (predepends + ", " + depends).split(",") if d.strip())
        if essential == "yes" or priority == "required":
            base.add(name)
        for p in provides.split(","):
            if p.strip():
                provided_by[p.split("(")[0].strip()].add(name)
    return deps, base, provided_by


def closure(roots, deps, provided_by):
    """The packages installed for roots: each one, what provides it, and their dependencies; of
    alternatives ("a | b") the first one installed here."""
    def resolve(name):
        name = name.split(":")[0]
        if name in deps:
            return {name}
        return set(provided_by.get(name, ()))

    seen, todo = set(), list(roots)
    while todo:
        for pkg in resolve(todo.pop()):
            if pkg in seen:
                continue
            seen.add(pkg)
            for group in deps[pkg]:
                for alt in group.split("|"):
                    alt = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip()
                    if resolve(alt):
                        todo.append(alt)
                        break
    return seen


def resolve_all(name, deps, provided_by):
    name = name.split(":")[0]
    return {name} if name in deps else set(provided_by.get(name, ()))


# What each listing script said, while it is as it was: the tests run many checks in one process.
_listed = {}
_listed_lock = threading.Lock()


def listed_packages(path):
    key = (path, str(stat_key(path)))
    with _listed_lock:
        if key not in _listed:
            out = subprocess.run(["bash", path, "--list"], capture_output=True, text=True, check=True)
            _listed[key] = out.stdout.split()
        return list(_listed[key])


def describe(readers):
    """Who read a file, shortly: the traced steps, one dependency file and how many more, ldd."""
    steps = sorted(r for r in readers if " " not in r)
    depfiles = sorted(r[4:] for r in readers if r.startswith("dep "))
    linked = sorted(r[4:] for r in readers if r.startswith("ldd "))
    said = [f"step {', '.join(steps)}"] if steps else []
    if depfiles:
        more = f" and {len(depfiles) - 1} more" if len(depfiles) > 1 else ""
        said.append(f"dependency file {depfiles[0]}{more}")
    if linked:
        more = f" and {len(linked) - 1} more" if len(linked) > 1 else ""
        said.append(f"program {linked[0]}{more}")
    return "; ".join(said)


# --- check ----------------------------------------------------------------------------------------

def check(args, out=None):
    say = functools.partial(print, file=out or sys.stdout)
    scan_cache = ScanCache(args.scan_cache) if getattr(args, "scan_cache", None) else NoScanCache
    listed = scan_cache.listing(args.packages)
    cache_file = getattr(args, "cache", None)
    cache = load_cache(cache_file) if cache_file else {}
    with _owned_lock:
        for p, o in cache.get("owners", {}).items():
            _owned.setdefault(p, set(o))
    installed = cache.get("installed") or dpkg_installed()
    deps, base, provided_by = installed_packages(installed)
    unknown = [p for p in listed if not (p.split(":")[0] in deps or p in provided_by)]
    allowed = closure(listed + sorted(base), deps, provided_by)

    readers = collect(args.records, args.scan, not args.no_ancestors, scan_cache)
    scan_cache.save()
    skip = tuple(os.path.join(d, "") for d in [ROOT] + args.ignore) + NOT_PACKAGED
    hand_installed = HAND_INSTALLED + tuple(os.path.join(d, "") for d in args.hand_installed)

    @functools.lru_cache(maxsize=None)
    def by_hand(path):
        real = realpath(path)
        return real.startswith(hand_installed) or any(h in real for h in HAND_INSTALLED_IN_HOME)

    files = {}
    for path in readers:
        if not is_file(path) or read_when_present(path):
            continue
        if by_hand(path):
            files[path] = names_of(path)
            continue
        if path.startswith(skip) or "/node_modules/" in path:
            continue
        names = [n for n in names_of(path) if not read_when_present(n)]
        if names:
            files[path] = names
    owned = owners({n for names in files.values() for n in names}, known_packages(installed))
    if cache_file and (not cache or len(_owned) > len(cache["owners"])):
        save_cache(cache_file, installed)

    used, packaged, problems = set(), 0, defaultdict(list)
    for path, names in sorted(files.items()):
        packaged += any(owned.get(n) for n in names)
        if not any(owned.get(n) for n in names) and by_hand(path):
            problems["(none: installed by hand)"].append((path, realpath(path)))
        for name in names:
            pkgs = owned.get(name)
            if not pkgs:
                continue
            if pkgs & allowed:
                used |= pkgs & allowed
            else:
                problems[", ".join(sorted(pkgs))].append((path, name))

    script = os.path.relpath(args.packages, ROOT) if args.packages.startswith(ROOT) else args.packages
    for p in unknown:
        say(f"check-deps: {script} lists {p}, which is not installed here")
    for pkgs, hits in sorted(problems.items()):
        if pkgs.startswith("(none"):
            say("check-deps: files installed by hand, outside any Debian package, are used "
                  f"(use a Debian package's instead and add it to {script}):")
        else:
            say(f"check-deps: package {pkgs} is used but not installed by {script} "
                  "(add it to the list there):")
        for path, name in hits[:5]:
            via = f" (as {name})" if name != path else ""
            say(f"  {path}{via}, read by {describe(readers[path])}")
        if len(hits) > 5:
            say(f"  and {len(hits) - 5} more files of it")
    if problems or unknown:
        return 1
    steps = sorted({r for rs in readers.values() for r in rs if " " not in r} - {"make"})
    say(f"check-deps  ok: {packaged} files read by the build and the tests come from "
          f"{len(used)} Debian packages, all installed by {script} "
          f"(traced steps: {', '.join(steps) or 'none'})")
    # Listed packages that nothing read from, directly or as a dependency of what was read.
    needed = closure(sorted(used), deps, provided_by)
    idle = [p for p in listed if not resolve_all(p, deps, provided_by) & needed]
    if idle:
        say("check-deps  listed, but neither read from nor needed by what was read (after an "
              f"incremental build, fewer steps ran): {' '.join(idle)}")
    return 0


class Usage(Exception):
    """A command line this check does not take."""


def parse(argv):
    """The command line, as the module's description says (argparse would take some 20 ms a
    check, most of it to import shutil, bz2, lzma and gettext for its help)."""
    if not argv or argv[0] not in ("record", "check"):
        raise Usage("a command is needed: record or check")
    if argv[0] == "record":
        if len(argv) < 3 or any(a.startswith("-") for a in argv[1:]):
            raise Usage("record FILES STRACE [PATH]...")
        return SimpleNamespace(command="record", files=argv[1], strace=argv[2], extra=argv[3:])
    deps = os.path.join(ROOT, "build", "deps")
    args = SimpleNamespace(command="check",
                           packages=os.path.join(ROOT, "scripts", "install-deps.sh"), records=deps, scan=[], ignore=[], hand_installed=[],
                           cache=os.path.join(deps, "dpkg-cache.json"),
                           scan_cache=os.path.join(deps, "scan-cache.json"), no_ancestors=False)
    words = iter(argv[1:])
    for word in words:
        option, given, value = word.partition("=")
        key = option[2:].replace("-", "_")
        if option == "--no-ancestors" and not given:
            args.no_ancestors = True
        elif option.startswith("--") and key in ("packages", "records", "cache", "scan_cache",
                                                 "scan", "ignore", "hand_installed"):
            if not given:
                value = next(words, None)
                if value is None:
                    raise Usage(f"{option} needs a value")
            if isinstance(getattr(args, key), list):
                getattr(args, key).append(value)
            else:
                setattr(args, key, value)
        else:
            raise Usage(f"unknown option {word}")
    args.scan = args.scan or [os.path.join(ROOT, "build"), os.path.join(ROOT, "out")]
    return args


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__, end="")
        return 0
    try:
        args = parse(argv)
    except Usage as e:
        print(f"check-deps.py: {e} (--help tells more)", file=sys.stderr)
        return 2
    if args.command == "record":
        record(args.files, args.strace, args.extra)
        return 0
    return check(args)
