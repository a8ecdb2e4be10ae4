# SPDX-License-Identifier: BSD-3-Clause
"""The class model benchmark's peer: DD-SIMCA with numpy and scipy.

Trains one PCA model per class of a dataset (.qvi/.qvd) with the
data-driven parameters by moments, and judges the spectra of another
dataset by every class, as `chemtk simca` does; prints the seconds of each.
Usage: simca_numpy.py TRAIN.qvi NEW.qvi COMPONENTS
"""
import json
import sys
import time

import numpy as np
from scipy.stats import chi2


def load(path):
    with open(path) as f:
        meta = json.load(f)
    n, d = meta["samples"], meta["wavelengths"]
    data = np.fromfile(path[:-1] + "d", dtype="<f4", count=(n + 1) * d)[d:].reshape(n, d)
    return data, [row.get("class", "") for row in meta["data"]]


def moments(values):
    m = values.mean()
    return m, max(1.0, round(2 * m * m / values.var(ddof=1)))


def main():
    start = time.perf_counter()
    train, classes = load(sys.argv[1])
    new, _ = load(sys.argv[2])
    a = int(sys.argv[3])
    loaded = time.perf_counter()
    labels = np.array(classes)
    models = []
    for name in sorted(set(classes)):
        x = train[labels == name].astype(np.float64)
        n = len(x)
        mean = x.mean(axis=0)
        xc = x - mean
        eigenvalues, vectors = np.linalg.eigh(xc.T @ xc / n)
        order = np.argsort(eigenvalues)[::-1][:a]
        p = vectors[:, order]
        variances = eigenvalues[order] * n / (n - 1)
        t = xc @ p
        h = (t * t / variances).sum(axis=1) / (n - 1)
        q = ((xc - t @ p.T) ** 2).sum(axis=1)
        h0, nh = moments(h)
        q0, nq = moments(q)
        models.append((name, mean, p, variances, n, h0, nh, q0, nq, chi2.ppf(0.95, nh + nq),
                       chi2.ppf(0.99 ** (1 / n), nh + nq)))
    trained = time.perf_counter()
    accepted = np.zeros(len(new), dtype=np.int64)
    x = new.astype(np.float64)
    for name, mean, p, variances, n, h0, nh, q0, nq, extreme, outlier in models:
        xc = x - mean
        t = xc @ p
        h = (t * t / variances).sum(axis=1) / (n - 1)
        q = ((xc - t @ p.T) ** 2).sum(axis=1)
        f = nh * h / h0 + nq * q / q0
        accepted += f <= extreme
    judged = time.perf_counter()
    print(f"numpy: read {loaded - start:.2f} s, train {trained - loaded:.2f} s, "
          f"classify {judged - trained:.2f} s; {int((accepted > 0).sum())} of {len(new)} accepted by some class")


main()
