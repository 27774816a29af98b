#!/usr/bin/env python3
"""make check-deps on small fixtures: what the recorder sees a step open and execute, strace output
to paths, and the verdict on files read that belong to packages inside and outside the closure of a
package list."""
import argparse
import functools
import io
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
# The check's and the recorder's compiled forms kept where scripts/check-deps.py keeps them (the
# record command imports the recorder).
import ctypes, struct  # noqa: F401,E401,E402  (the recorder's, from their own compiled forms)
saved = sys.pycache_prefix, sys.dont_write_bytecode
sys.pycache_prefix, sys.dont_write_bytecode = os.path.join(ROOT, "build", "python-cache"), False
import check_deps, deps_watch  # noqa: F401,E401,E402
sys.pycache_prefix, sys.dont_write_bytecode = saved

STRACE = """\
101 execve("/usr/bin/cmake", ["cmake", "--build"], 0x7ffd /* 40 vars */) = 0
101 openat(AT_FDCWD</work/b>, "/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY|O_CLOEXEC) = 3</usr/lib/x86_64-linux-gnu/libc.so.6>
101 openat(AT_FDCWD</usr/include>, "stdio.h", O_RDONLY) = 4</usr/include/stdio.h>
102 openat(AT_FDCWD</w>, "/usr/lib/x86_64-linux-gnu/libelf.so", O_RDONLY <unfinished ...>
103 execve("/usr/bin/ld", ["ld"], 0x55 /* 3 vars */ <unfinished ...>
102 <... openat resumed>) = 5</usr/lib/x86_64-linux-gnu/libelf-0.188.so>
103 <... execve resumed>) = 0
104 open("/etc/passwd", O_RDONLY) = 3</etc/passwd>
105 openat(AT_FDCWD</w>, "/usr/lib/gone.so", O_RDONLY <unfinished ...>
105 <... openat resumed>) = -1 ENOENT (No such file or directory)
106 execve("./relative-program", ["x"], 0x1 /* 1 var */) = 0
"""


class RecordTest(unittest.TestCase):
    def test_paths_asked_for_and_got(self):
        paths = check_deps.parse_strace(STRACE.splitlines(True))
        self.assertEqual(paths, {
            "/usr/bin/cmake", "/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
            "/usr/include/stdio.h", "/usr/lib/x86_64-linux-gnu/libelf.so",
            "/usr/lib/x86_64-linux-gnu/libelf-0.188.so", "/usr/bin/ld", "/etc/passwd"})

    def test_records_accumulate_unless_replaced(self):
        for mode, kept in ("", ["/etc/passwd", "/usr/bin/cmake"]), ("replace", ["/etc/passwd"]):
            with self.subTest(mode or "accumulate"), tempfile.TemporaryDirectory() as tmp:
                os.environ["VARNEL_DEPS_RECORD"] = mode
                files, raw = os.path.join(tmp, "s.files"), os.path.join(tmp, "s.strace")
                try:
                    for line in STRACE.splitlines(True)[:1], STRACE.splitlines(True)[7:8]:
                        with open(raw, "w") as f:
                            f.writelines(line)
                        check_deps.record(files, raw)
                finally:
                    del os.environ["VARNEL_DEPS_RECORD"]
                with open(files) as f:
                    self.assertEqual(f.read().split(), kept)


class CommandLineTest(unittest.TestCase):
    def test_what_each_command_line_asks(self):
        build = os.path.join(ROOT, "build")
        cases = [
            # arguments, the fields expected (None: refused)
            (["check"], {"scan": [build, os.path.join(ROOT, "out")], "ignore": [],
                         "no_ancestors": False, "cache": os.path.join(build, "deps", "dpkg-cache.json")}),
            (["check", "--scan", "a", "--scan=b", "--ignore", "c", "--no-ancestors", "--packages=p",
              "--hand-installed", "h", "--scan-cache", "s"],
             {"scan": ["a", "b"], "ignore": ["c"], "no_ancestors": True, "packages": "p",
              "hand_installed": ["h"], "scan_cache": "s"}),
            (["record", "f", "s", "/usr/bin/strace"], {"files": "f", "strace": "s",
                                                       "extra": ["/usr/bin/strace"]}),
            ([], None), (["list"], None), (["check", "--scan"], None), (["check", "--scans=x"], None),
            (["check", "extra"], None), (["check", "--no-ancestors=1"], None), (["record", "f"], None),
        ]
        for argv, fields in cases:
            with self.subTest(" ".join(argv)):
                if fields is None:
                    self.assertRaises(check_deps.Usage, check_deps.parse, argv)
                    continue
                args = check_deps.parse(argv)
                self.assertEqual({k: getattr(args, k) for k in fields}, fields)


class WatchTest(unittest.TestCase):
    """scripts/deps-watch.py on a step that reads through a grandchild that outlives its parent and
    a thread, and starts a program through a link and a script whose interpreter is a link, while
    a process outside the step reads a file too."""

    def test_what_the_step_opens_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            for n in "grandchild", "thread", "outside":
                with open(os.path.join(tmp, n), "w") as f:
                    f.write(n)
            shutil.copy("/usr/bin/true", os.path.join(tmp, "program"))
            os.symlink("program", os.path.join(tmp, "link"))
            os.symlink("/bin/sh", os.path.join(tmp, "shell"))
            with open(os.path.join(tmp, "script"), "w") as f:
                f.write(f"#!{tmp}/shell\n")
            os.chmod(os.path.join(tmp, "script"), 0o755)
            files = os.path.join(tmp, "step.files")
            started_r, started_w = os.pipe()
            go_r, go_w = os.pipe()
            os.mkfifo(os.path.join(tmp, "parent"))
            step = (
                # A grandchild that reads once its parent shell has exited: it waits for the end of
                # a FIFO that only the parent holds open for writing (no process polls for it).
                f"(read x <{tmp}/parent; cat {tmp}/grandchild) & exec 9>{tmp}/parent; "
                f"/usr/bin/python3 -S -c 'import threading; t = threading.Thread(target=lambda: "
                f"open(\"{tmp}/thread\").close()); t.start(); t.join()' && "
                f"cd {tmp} && ./link && ./script && "
                f"echo started >&{started_w} && read x <&{go_r} && exit 3")
            env = dict(os.environ, VARNEL_DEPS_TRACE="no-ptrace")
            watch = subprocess.Popen(
                [sys.executable, "-S", os.path.join(ROOT, "scripts", "deps-watch.py"), "step", files,
                 "sh", "-c", step], pass_fds=(started_w, go_r), env=env, stderr=subprocess.PIPE,
                stdout=subprocess.DEVNULL, text=True)
            os.close(started_w)
            os.close(go_r)
            ready, _, _ = select.select([started_r], [], [], 60)
            self.assertTrue(ready and os.read(started_r, 100), "the step did not start")
            # The step is running and watched: this read is outside it.
            with open(os.path.join(tmp, "outside")) as f:
                f.read()
            os.write(go_w, b"go\n")
            os.close(go_w)
            os.close(started_r)
            _, said = watch.communicate(timeout=60)
            if not os.path.exists(files):  # it ran the step untraced
                self.skipTest("fanotify cannot be used here: " + said)
            self.assertEqual(watch.returncode, 3, said)
            with open(files) as f:
                recorded = {p for p in f.read().split() if p.startswith(tmp) or "/bin/" in p}
            # Of the programs, both the names they were started by and the files themselves.
            for n in "grandchild", "thread", "link", "program", "script", "shell":
                self.assertIn(os.path.join(tmp, n), recorded)
            self.assertLessEqual({"/usr/bin/cat", "/usr/bin/dash"}, recorded)
            self.assertNotIn(os.path.join(tmp, "outside"), recorded)

    def test_without_the_right_to_watch(self):
        """A user without CAP_SYS_ADMIN: the step runs under strace instead, or untraced where it
        cannot run under ptrace; either way with its exit status."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run a step as a user without it")
        with open("/proc/self/status") as f:
            if "\nTracerPid:\t0\n" not in f.read():
                self.skipTest("runs under strace itself: a second strace cannot trace the step")
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(tmp, "scripts"))
            with open(os.path.join(tmp, "read-me"), "w") as f:
                f.write("x")
            os.chmod(tmp, 0o777)
            # The two side by side, each a step of its own name.
            modes = [("1", True), ("no-ptrace", False)]
            runs = []
            for mode, _ in modes:
                record = os.path.join(tmp, "build", "deps", f"step-{mode}.files")
                runs.append((record, subprocess.Popen(
                    ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     sys.executable, "-S", os.path.join(tmp, "scripts", "deps-watch.py"),
                     f"step-{mode}", record, "sh", "-c", f"cat {tmp}/read-me && exit 3"],
                    env=dict(os.environ, VARNEL_DEPS_TRACE=mode), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)))
            for (mode, recorded), (record, run) in zip(modes, runs):
                with self.subTest(mode):
                    out, err = run.communicate(timeout=60)
                    self.assertEqual(run.returncode, 3, err)
                    self.assertEqual(out, "x")
                    self.assertIn("tracing with strace" if recorded else "untraced", err)
                    self.assertEqual(os.path.exists(record), recorded)
                    if recorded:
                        with open(record) as f:
                            self.assertIn(os.path.join(tmp, "read-me"), f.read().split())


class NinjaLog(list):
    """Prerequisites a compiler names in its dependency file, which Ninja moves into its log."""


def ninja_build(folder, prerequisites):
    """A one-object Ninja build whose "compiler" names prerequisites in its dependency file."""
    with open(os.path.join(folder, "build.ninja"), "w") as f:
        f.write("rule cc\n  command = printf 'x.o: %s\\n' \"" + " ".join(prerequisites) + "\" > x.o.d"
                " && : > x.o\n  deps = gcc\n  depfile = x.o.d\nbuild x.o: cc\n")
    subprocess.run(["ninja", "-C", folder], check=True, capture_output=True)


def ask_dpkg_at_once(paths):
    """Each look-up reads all of dpkg's file lists: all of a test's files at once (the check asks
    only about those not asked about before)."""
    check_deps.owners({n for p in paths for n in check_deps.names_of(p) if n.startswith("/")})


@functools.lru_cache(maxsize=None)
def libraries_of_true():
    """What ldd says of /usr/bin/true, and so of every copy of it."""
    return tuple(check_deps.ldd("/usr/bin/true"))


def scan_cache_case_files():
    """The files the checks of the scan cache's cases read (a program copied from true)."""
    return ["/usr/bin/gdb-multiarch", "/usr/bin/make", "/bin/sh"] + list(libraries_of_true())


class CheckTest(unittest.TestCase):
    """Each case: the files read, the package list; what the check must say."""

    @classmethod
    def setUpClass(cls):
        # Where things are installed by hand: one folder for all the cases, so that dpkg is asked
        # about its files once.
        cls.hand_dir = tempfile.TemporaryDirectory()
        cls.by_hand = os.path.join(cls.hand_dir.name, "opt")
        os.makedirs(os.path.join(cls.by_hand, "bin"))
        with open(os.path.join(cls.by_hand, "bin", "python3"), "w"):
            pass
        # The package lists' scripts, beside it: path by list.
        cls.listings, cls.listings_lock = {}, threading.Lock()

    @classmethod
    def tearDownClass(cls):
        cls.hand_dir.cleanup()

    def listing(self, packages):
        """A script whose --list gives packages: one for each list, which the check runs once."""
        with self.listings_lock:
            name = " ".join(packages)
            if name not in self.listings:
                path = os.path.join(self.hand_dir.name, f"list-{len(self.listings)}.sh")
                with open(path, "w") as f:
                    f.write(f"echo {name}\n")
                self.listings[name] = path
            return self.listings[name]

    def run_check(self, read, packages, depfile=None):
        with tempfile.TemporaryDirectory() as tmp:
            by_hand = self.by_hand
            read = [p.replace("HAND", by_hand) for p in read]
            records, scan = os.path.join(tmp, "records"), os.path.join(tmp, "scan")
            os.makedirs(records)
            os.makedirs(scan)
            with open(os.path.join(records, "test.files"), "w") as f:
                f.writelines(p + "\n" for p in read)
            if isinstance(depfile, NinjaLog):
                ninja_build(scan, depfile)
            elif depfile:
                with open(os.path.join(scan, "x.o.d"), "w") as f:
                    f.write("x.o: \\\n " + " \\\n ".join(depfile) + "\n")
            args = argparse.Namespace(packages=self.listing(packages), records=records, scan=[scan], ignore=[],
                                      hand_installed=[by_hand], no_ancestors=True)
            out = io.StringIO()
            return check_deps.check(args, out), out.getvalue()

    def test_cases(self):
        cstdint = "/usr/include/newlib/c++/12.2.1/cstdint"
        cases = [
            # name, files read, prerequisites in a .d file (or Ninja's log), listed packages, passes,
            # words in the output
            ("listed program", ["/usr/bin/gdb-multiarch"], [], ["gdb-multiarch"], True, ["ok: 1 files"]),
            ("program outside the list", ["/usr/bin/gdb-multiarch"], [], ["make"], False,
             ["package gdb-multiarch is used", "/usr/bin/gdb-multiarch, read by step test"]),
            ("a dependency of a listed package", ["/usr/lib/x86_64-linux-gnu/libunicorn.so.2"], [],
             ["libunicorn-dev"], True, ["ok"]),
            ("header in a compiler's .d file", [], [cstdint], ["gcc-arm-none-eabi"], False,
             ["package libstdc++-arm-none-eabi-dev is used", cstdint + ", read by dependency file"]),
            ("header from the cross C++ library", [], [cstdint], ["libstdc++-arm-none-eabi-picolibc"],
             True, ["ok"]),
            ("a stale .d file: its source is gone from the tree", [],
             [ROOT + "/bench/varnel-gone.cpp", cstdint], ["gcc-arm-none-eabi"], True, ["ok: 0 files"]),
            ("header in Ninja's log of the compilers' dependency files", [], NinjaLog([cstdint]),
             ["gcc-arm-none-eabi"], False,
             ["package libstdc++-arm-none-eabi-dev is used", cstdint + ", read by dependency file"]),
            ("a stale object in Ninja's log", [], NinjaLog([ROOT + "/bench/varnel-gone.cpp", cstdint]),
             ["gcc-arm-none-eabi"], True, ["ok: 0 files"]),
            ("program through alternatives links", ["/usr/bin/c++"], [], ["make"], False,
             ["package g++ is used", "(as /usr/bin/g++)"]),
            ("files of the tree, /tmp and /proc", [ROOT + "/Makefile", "/tmp", "/proc/self/maps"], [],
             ["make"], True, ["ok: 0 files"]),
            ("unowned file", ["/etc/ld.so.cache"], [], ["make"], True, ["ok: 0 files"]),
            ("program installed by hand", ["HAND/bin/python3", "/usr/bin/make"], [], ["make"], False,
             ["files installed by hand", "/opt/bin/python3, read by step test"]),
            ("a listed package that is not installed", [], [], ["varnel-absent-package"], False,
             ["lists varnel-absent-package, which is not installed here"]),
        ]
        ask_dpkg_at_once([p.replace("HAND", self.by_hand) for c in cases for p in c[1] + c[2]] +
                         scan_cache_case_files())
        check_deps.installed_packages()
        # The checks run side by side, each in a folder of its own.
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: self.run_check(c[1], c[3], c[2]), cases))
        for (name, read, depfile, packages, passes, words), (status, said) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(status == 0, passes, said)
                for w in words:
                    self.assertIn(w, said)

    def test_owners_from_dpkgs_file_lists(self):
        """The packages whose file lists have the path as a whole line: of several, of a list
        named with its architecture, not of a package dpkg does not know, and no path taken for a
        pattern or a prefix. Then this machine's: what dpkg -S says of them."""
        lists = {"a.list": ["/x", "/x/shared"], "b:amd64.list": ["/x", "/x/shared", "/x/only-b"],
                 "c.list": ["/x/[ab]", "/x/dir/file"], "gone.list": ["/x/gone"],
                 "c.md5sums": ["/x/not-a-list"]}
        cases = [("/x/shared", {"a", "b"}), ("/x/only-b", {"b"}), ("/x/[ab]", {"c"}), ("/x/a", set()),
                 ("/x/dir", set()), ("/x/sh", set()), ("/x/gone", set()), ("/x/not-a-list", set()),
                 ("/x/nowhere", set())]
        with tempfile.TemporaryDirectory() as info:
            for name, lines in lists.items():
                with open(os.path.join(info, name), "w") as f:
                    f.writelines(line + "\n" for line in lines)
            found = check_deps.listed_owners([p for p, _ in cases], {"a", "b", "c"}, info)
        for path, packages in cases:
            with self.subTest(path):
                self.assertEqual(found[path], packages)
        machine = {"/usr/bin/make": {"make"}, "/lib/x86_64-linux-gnu/libc.so.6": {"libc6"},
                   "/bin/sh": {"dash"}}  # a file named by an architecture's list, a diverted one
        self.assertEqual(check_deps.owners(machine), machine)

    def test_what_the_list_said_is_kept_only_while_its_script_is_as_it_was(self):
        """A kept answer of the package list's script, forged to list gdb-multiarch, which the
        step read: believed (the check passes) while the script is as it was, asked again (the
        check fails) once the script was written again."""
        for name, rewritten in ("as it was", False), ("written again", True):
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                records, scan = os.path.join(tmp, "records"), os.path.join(tmp, "scan")
                os.makedirs(records)
                os.makedirs(scan)
                with open(os.path.join(records, "test.files"), "w") as f:
                    f.write("/usr/bin/gdb-multiarch\n")
                listing, cache = os.path.join(tmp, "list.sh"), os.path.join(tmp, "scan-cache.json")
                with open(listing, "w") as f:
                    f.write("echo make\n")
                with open(cache, "w") as f:
                    json.dump({"format": check_deps.ScanCache.FORMAT,
                               "loader": check_deps.loader_state(),
                               "listings": {listing: [check_deps.stat_key(listing),
                                                      ["make", "gdb-multiarch"]]}}, f)
                if rewritten:
                    st = os.stat(listing)
                    os.utime(listing, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
                args = argparse.Namespace(packages=listing, records=records, scan=[scan], ignore=[],
                                          hand_installed=[], no_ancestors=True, scan_cache=cache)
                out = io.StringIO()
                self.assertEqual(check_deps.check(args, out) == 0, not rewritten, out.getvalue())
                with open(cache) as f:
                    kept = json.load(f)["listings"][listing][1]
                self.assertEqual(kept, ["make"] if rewritten else ["make", "gdb-multiarch"])

    def test_what_dpkg_said_is_kept_only_while_no_package_changes(self):
        """The cache of dpkg's answers: believed while dpkg's database is as it was, ignored once a
        package was installed or removed. A cache that wrongly says make owns gdb-multiarch (under
        each of its names) shows which one the check believed."""
        with tempfile.TemporaryDirectory() as tmp:
            records, scan = os.path.join(tmp, "records"), os.path.join(tmp, "scan")
            os.makedirs(records)
            os.makedirs(scan)
            with open(os.path.join(records, "test.files"), "w") as f:
                f.write("/usr/bin/gdb-multiarch\n")
            listing = os.path.join(tmp, "list.sh")
            with open(listing, "w") as f:
                f.write("echo make\n")
            now = check_deps.dpkg_state()
            before = [now[0][:1] + [0, 0, 0]] + now[1:]
            cases = [("unchanged", now, True), ("a package changed", before, False)]
            # The checks run side by side, each with caches of its own.
            runs = []
            for i, (_, state, _) in enumerate(cases):
                cache = os.path.join(tmp, f"cache-{i}.json")
                with open(cache, "w") as f:
                    json.dump({"dpkg": state, "installed": check_deps.dpkg_installed(),
                               "owners": {n: ["make"] for n in
                                          check_deps.names_of("/usr/bin/gdb-multiarch")}}, f)
                runs.append((cache, subprocess.Popen(
                    [sys.executable, "-S", os.path.join(ROOT, "scripts", "check-deps.py"), "check",
                     "--packages", listing, "--records", records, "--scan", scan, "--cache", cache,
                     "--scan-cache", os.path.join(tmp, f"scan-cache-{i}.json"), "--no-ancestors"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
            for (name, _, passes), (cache, run) in zip(cases, runs):
                with self.subTest(name):
                    said, _ = run.communicate(timeout=60)
                    self.assertEqual(run.returncode == 0, passes, said)
                    with open(cache) as f:
                        kept = json.load(f)
                    self.assertEqual(kept["dpkg"], now)
                    self.assertEqual(kept["owners"]["/usr/bin/gdb-multiarch"],
                                     ["make"] if passes else ["gdb-multiarch"])

    def test_what_ldd_and_ninja_said_is_kept_only_while_nothing_it_rests_on_changes(self):
        """The cache of ldd's and Ninja's answers: each forged to name gdb-multiarch (a package not
        listed), so that the check fails exactly when it believes one. Believed while everything is
        as it was; asked again once the program, a library it loads, the loader's environment or
        Ninja's log changed."""
        def rewrite(path):
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))

        cases = [
            # name, what is forged, the change made after forging, passes
            ("ldd: as it was", "ldd", None, False),
            ("ldd: the program written again", "ldd", lambda scan: rewrite(os.path.join(scan, "prog")),
             True),
            ("ldd: a library it loads changed", "ldd", "library", True),
            ("ldd: the loader's environment changed", "ldd", "environment", True),
            ("ninja: as it was", "ninja", None, False),
            ("ninja: its log written again", "ninja",
             lambda scan: ninja_build(scan, ["/usr/bin/make", "/bin/sh"]), True),
        ]
        forged = "/usr/bin/gdb-multiarch"
        ask_dpkg_at_once(scan_cache_case_files())
        for name, what, change, passes in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                records, scan = os.path.join(tmp, "records"), os.path.join(tmp, "scan")
                os.makedirs(records)
                os.makedirs(scan)
                listing, cache = self.listing(["make"]), os.path.join(tmp, "scan-cache.json")
                entry = {}
                if what == "ldd":
                    prog = os.path.join(scan, "prog")
                    shutil.copy("/usr/bin/true", prog)
                    # Beside it one the cache does not know: asked while the other is taken as kept.
                    shutil.copy("/usr/bin/true", os.path.join(scan, "other"))
                    libs = [forged] + list(libraries_of_true())
                    entry["ldd"] = {prog: [check_deps.stat_key(prog), libs,
                                           [[p, check_deps.stat_key(p)] for p in libs]]}
                    if change == "library":
                        entry["ldd"][prog][2][0][1][3] += 1  # the forged library's time
                else:
                    ninja_build(scan, ["/usr/bin/make"])
                    log = os.path.join(scan, ".ninja_deps")
                    entry["ninja"] = {log: [check_deps.stat_key(log), [], [forged]]}
                with open(cache, "w") as f:
                    json.dump(dict(entry, format=check_deps.ScanCache.FORMAT,
                                   loader=check_deps.loader_state()), f)
                if callable(change):
                    change(scan)
                args = argparse.Namespace(packages=listing, records=records, scan=[scan], ignore=[],
                                          hand_installed=[], no_ancestors=True, scan_cache=cache)
                env = {"LD_LIBRARY_PATH": tmp} if change == "environment" else {}
                saved = {k: os.environ.get(k) for k in env}
                os.environ.update(env)
                try:
                    out = io.StringIO()
                    status = check_deps.check(args, out)
                finally:
                    for k, v in saved.items():
                        if v is None:
                            del os.environ[k]
                        else:
                            os.environ[k] = v
                self.assertEqual(status == 0, passes, out.getvalue())
                if not passes:
                    self.assertIn("package gdb-multiarch is used", out.getvalue())
                    if what == "ldd":  # the kept answer belongs to its own program
                        self.assertRegex(out.getvalue(), r"gdb-multiarch, read by program \S*/scan/prog\n")
                with open(cache) as f:
                    kept = json.load(f)
                # What was asked again is kept for the next check.
                kept_names = json.dumps(kept.get(what))
                self.assertEqual(forged in kept_names, not passes, kept_names[:400])


if __name__ == "__main__":
    unittest.main()
