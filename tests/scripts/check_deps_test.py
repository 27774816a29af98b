#!/usr/bin/env python3
"""make check-deps on small fixtures: strace output to paths, and the verdict on files read that
belong to packages inside and outside the closure of a package list."""
import os
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
check_deps = __import__("check-deps")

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

    def test_records_accumulate(self):
        with tempfile.TemporaryDirectory() as tmp:
            files, raw = os.path.join(tmp, "s.files"), os.path.join(tmp, "s.strace")
            for line in STRACE.splitlines(True)[:1], STRACE.splitlines(True)[7:8]:
                with open(raw, "w") as f:
                    f.writelines(line)
                check_deps.record(files, raw)
            with open(files) as f:
                self.assertEqual(f.read().split(), ["/etc/passwd", "/usr/bin/cmake"])


class CheckTest(unittest.TestCase):
    """Each case: the files read, the package list; what the check must say."""

    def run_check(self, read, packages, depfile=None):
        with tempfile.TemporaryDirectory() as tmp:
            by_hand = os.path.join(tmp, "opt")
            os.makedirs(os.path.join(by_hand, "bin"))
            with open(os.path.join(by_hand, "bin", "python3"), "w"):
                pass
            read = [p.replace("HAND", by_hand) for p in read]
            records, scan = os.path.join(tmp, "records"), os.path.join(tmp, "scan")
            os.makedirs(records)
            os.makedirs(scan)
            with open(os.path.join(records, "test.files"), "w") as f:
                f.writelines(p + "\n" for p in read)
            if depfile:
                with open(os.path.join(scan, "x.o.d"), "w") as f:
                    f.write("x.o: \\\n " + " \\\n ".join(depfile) + "\n")
            listing = os.path.join(tmp, "list.sh")
            with open(listing, "w") as f:
                f.write("echo " + " ".join(packages) + "\n")
            return subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts", "check-deps.py"), "check",
                 "--packages", listing, "--records", records, "--scan", scan, "--no-ancestors",
                 "--hand-installed", by_hand],
                capture_output=True, text=True)

    def test_cases(self):
        cstdint = "/usr/include/newlib/c++/12.2.1/cstdint"
        cases = [
            # name, files read, .d prerequisites, listed packages, passes, words in the output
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
        # The checks run side by side, each in a folder of its own.
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: self.run_check(c[1], c[3], c[2]), cases))
        for (name, read, depfile, packages, passes, words), result in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                for w in words:
                    self.assertIn(w, result.stdout)


if __name__ == "__main__":
    unittest.main()
