# SPDX-License-Identifier: BSD-3-Clause
"""Times numpy's X @ L.T on the data and model written by multiplication_bench.

Usage: multiplication_numpy.py DIRECTORY SAMPLES WAVELENGTHS COMPONENTS [REPEATS]
"""
import sys
import time

import numpy as np

directory, n, d, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
repeats = int(sys.argv[5]) if len(sys.argv) > 5 else 3


def load(name, rows):
    raw = np.fromfile(f"{directory}/{name}.qvd", dtype="<f4", count=(rows + 1) * d)
    return np.ascontiguousarray(raw.reshape(rows + 1, d)[1:])  # the first row is the calibration


X = load("data", n)
L = load("model", k)
times = []
for _ in range(repeats):
    start = time.perf_counter()
    X @ L.T
    times.append(time.perf_counter() - start)
times.sort()
print(f"numpy X @ L.T {n} x {d} onto {k}: best {times[0]:.3f} s, median {times[len(times) // 2]:.3f} s of {repeats}")
print(f"seconds={times[0]:.6f}")
