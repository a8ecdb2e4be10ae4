# SPDX-License-Identifier: BSD-3-Clause
"""The PLS benchmark's peer: scikit-learn's PLSRegression (NIPALS, scale=False)
with 10-fold cross_val_predict of 20 components and one fit, on a dataset
(.qvi/.qvd) with a response column "y". Prints the seconds.
Usage: pls_sklearn.py DATA.qvi
"""
import json
import sys
import time

import numpy as np
from sklearn.cross_decomposition import PLSRegression
from sklearn.model_selection import KFold, cross_val_predict

path = sys.argv[1]
start = time.perf_counter()
with open(path) as f:
    meta = json.load(f)
n, d = meta["samples"], meta["wavelengths"]
X = np.fromfile(path[:-1] + "d", dtype="<f4", count=(n + 1) * d)[d:].reshape(n, d).astype(np.float64)
y = np.array([row["y"] for row in meta["data"]])
loaded = time.perf_counter()
cv = cross_val_predict(PLSRegression(n_components=20, scale=False), X, y, cv=KFold(10))
validated = time.perf_counter()
PLSRegression(n_components=20, scale=False).fit(X, y)
fitted = time.perf_counter()
rmsecv = float(np.sqrt(np.mean((cv.ravel() - y) ** 2)))
print(f"scikit-learn: read {loaded - start:.2f} s, cross_val_predict {validated - loaded:.2f} s, "
      f"fit {fitted - validated:.2f} s; RMSECV(20) {rmsecv:.4g}")
