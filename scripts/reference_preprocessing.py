#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Reference values for the preprocessing tests (tests/preprocessing/
preprocessingchaintest.cpp), computed independently with numpy and scipy on
the test's fixture: 6 spectra of 25 wavelengths (1000 to 1048 in steps of 2),
made in single precision by the same formula as in the test. Run by hand;
the printed rows are copied into the test.
"""
import numpy as np
from scipy.signal import savgol_filter

n, d = 6, 25
calibration = 1000.0 + 2.0 * np.arange(d)
X = np.empty((n, d), dtype=np.float32)
for r in range(n):
    for i in range(d):
        X[r, i] = np.float32((1 + 0.1 * r) * np.exp(-((i - 10 - r) / 4.0) ** 2) + 0.02 * i * (r % 3)
                             + 0.1 * r + 0.01 * np.sin(i * r))
X = X.astype(np.float64)


def snv(A):
    return (A - A.mean(axis=1, keepdims=True)) / A.std(axis=1, ddof=1, keepdims=True)


def msc(A, reference):
    out = np.empty_like(A)
    for k, x in enumerate(A):
        slope, intercept = np.polyfit(reference, x, 1)
        out[k] = (x - intercept) / slope
    return out


def detrend(A, order):
    out = np.empty_like(A)
    for k, x in enumerate(A):
        out[k] = x - np.polyval(np.polyfit(calibration, x, order), calibration)
    return out


def autoscale(A):
    return (A - A.mean(axis=0)) / A.std(axis=0, ddof=1)


def pareto(A):
    return (A - A.mean(axis=0)) / np.sqrt(A.std(axis=0, ddof=1))


def sg(A, w, p, deriv):
    return savgol_filter(A, w, p, deriv=deriv, delta=2.0, axis=1, mode="interp")


cases = {
    "sg:5:2:0": sg(X, 5, 2, 0),
    "sg:11:3:1": sg(X, 11, 3, 1),
    "sg:15:2:2": sg(X, 15, 2, 2),
    "snv": snv(X),
    "msc": msc(X, X.mean(axis=0)),
    "detrend:2": detrend(X, 2),
    "autoscale": autoscale(X),
    "pareto": pareto(X),
}
step = msc(X, X.mean(axis=0))
step = sg(step, 5, 2, 1)
cases["msc,sg:5:2:1,autoscale"] = autoscale(step)

for name, result in cases.items():
    for row in (1, 4):
        print(f'{{"{name}", {row}, {{' + ", ".join(repr(float(v)) for v in result[row]) + "}},")
