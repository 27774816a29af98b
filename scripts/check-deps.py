#!/usr/bin/env python3
"""make check-deps (scripts/check_deps.py). A script is compiled at each start, a module that is
imported only when its source changed: the check is that module, its compiled form kept in the
build tree (build/python-cache, never beside the sources), whatever PYTHONDONTWRITEBYTECODE says.
The standard library's modules it uses come first, from their own compiled forms."""
import collections, functools, json, re, stat, subprocess, threading, types  # noqa: F401,E401
import os
import sys

saved = sys.pycache_prefix, sys.dont_write_bytecode
sys.pycache_prefix = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                  "build", "python-cache")
sys.dont_write_bytecode = False
import check_deps  # noqa: E402  (found beside this script: sys.path[0])
sys.pycache_prefix, sys.dont_write_bytecode = saved

sys.exit(check_deps.main())
