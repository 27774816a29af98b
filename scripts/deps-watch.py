#!/usr/bin/env python3
"""The dependency recorder (scripts/deps_watch.py), imported so that its compiled form is kept in
the build tree (build/python-cache, never beside the sources) instead of compiled at each step's
start as a script is. The standard library's modules it uses come first, from their own compiled
forms."""
import _posixsubprocess, _signal, ctypes, select, struct, time  # noqa: F401,E401
import os
import sys

saved = sys.pycache_prefix, sys.dont_write_bytecode
sys.pycache_prefix = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                  "build", "python-cache")
sys.dont_write_bytecode = False
import deps_watch  # noqa: E402  (found beside this script: sys.path[0])
sys.pycache_prefix, sys.dont_write_bytecode = saved

sys.exit(deps_watch.main())
