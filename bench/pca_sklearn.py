# SPDX-License-Identifier: BSD-3-Clause
"""Times scikit-learn's full-SVD PCA on a dataset written by pca_bench.

Usage: pca_sklearn.py DATAFILE.qvd SAMPLES WAVELENGTHS [REPEATS]
"""
import sys
import time

import numpy as np
from sklearn.decomposition import PCA

path, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
raw = np.fromfile(path, dtype="<f4", count=(n + 1) * d).reshape(n + 1, d)
data = raw[1:].astype(np.float64)  # the first row is the calibration

times = []
for _ in range(repeats):
    start = time.perf_counter()
    PCA(svd_solver="full").fit_transform(data)
    times.append(time.perf_counter() - start)
times.sort()
print(f"scikit-learn PCA(svd_solver='full') {n} x {d}: best {times[0]:.3f} s, "
      f"median {times[len(times) // 2]:.3f} s of {repeats}")
print(f"seconds={times[0]:.6f}")
