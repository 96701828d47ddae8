#!/usr/bin/python3
"""Prints the name of the CPU backend that ggml would load on this machine, from a folder of ggml's CPU backend
variants (libggml-cpu-<name>.so): each one scores the machine's CPU itself, as ggml asks it at start, and the
highest score wins. Exits 1 when none can run here.

    best-cpu-backend.py FOLDER
"""

import ctypes
import pathlib
import sys

best_name, best_score = None, 0
for library in sorted(pathlib.Path(sys.argv[1]).glob("libggml-cpu-*.so")):
    try:
        score_function = ctypes.CDLL(str(library)).ggml_backend_score
    except (OSError, AttributeError):
        continue
    score_function.restype = ctypes.c_int
    score = score_function()
    if score > best_score:
        best_name, best_score = library.stem[len("libggml-cpu-"):], score
if best_name is None:
    sys.exit(1)
print(best_name)
