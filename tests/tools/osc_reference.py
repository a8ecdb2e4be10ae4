#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Reference values for the osc step, by numpy alone: Fearn's direct
orthogonal signal correction (Chemometrics and Intelligent Laboratory
Systems 50 (2000) 47-52) through the singular value decomposition of
Z = X M, M = I - X'y (y'XX'y)^-1 y'X, with X and y centred:

    W = the first N right singular vectors of Z,  T = X W,
    P = X'T (T'T)^-1,  corrected = x - ((x - mean) W) P'.

Two shapes, more spectra than wavelengths and fewer, since the step takes
another road for each. Prints the C++ fixture kept in
tests/preprocessing/oscfixture.inc:

    /usr/bin/python3 tests/tools/osc_reference.py > tests/preprocessing/oscfixture.inc
"""
import numpy as np


def case(name, n, d, components, seed):
    rng = np.random.default_rng(seed)
    axis = np.linspace(0.0, 1.0, d)
    shapes = np.array([np.exp(-((axis - c) / 0.12) ** 2) for c in (0.25, 0.5, 0.75)])
    amounts = rng.normal(size=(n, 3)) * np.array([1.0, 4.0, 2.0])
    x = (amounts @ shapes + 0.05 * rng.normal(size=(n, d)) + 1.0).astype(np.float32)
    y = amounts[:, 0] + 0.1 * rng.normal(size=n)
    fresh = (np.array([0.3, -1.0, 2.5]) @ shapes + 1.0).astype(np.float32)

    X = x.astype(np.float64)
    mean = X.mean(axis=0)
    Xc = X - mean
    yc = y - y.mean()
    s = Xc.T @ yc
    M = np.eye(d) - np.outer(s, s) / (s @ s)
    Z = Xc @ M
    _, _, vt = np.linalg.svd(Z, full_matrices=False)
    W = vt[:components].T
    T = Xc @ W
    P = Xc.T @ T @ np.linalg.inv(T.T @ T)
    corrected = X - T @ P.T
    fresh_corrected = fresh - ((fresh - mean) @ W) @ P.T
    # What is taken off is orthogonal to the response.
    assert np.abs(T.T @ yc).max() < 1e-8 * np.abs(T).max() * np.abs(yc).max() * n

    def row(values):
        return "{" + ", ".join(repr(float(v)) for v in values) + "}"

    print(f"    {{\"{name}\", {n}, {d}, {components},")
    print(f"     {row(x.ravel())},")
    print(f"     {row(y)},")
    print(f"     {row(fresh)},")
    print(f"     {row(corrected.ravel())},")
    print(f"     {row(fresh_corrected)}}},")


print("// Made by tests/tools/osc_reference.py (numpy %s); do not edit." % np.__version__)
print("const std::vector<OscCase> OscCases{")
case("more spectra than wavelengths", 30, 12, 2, 1)
case("fewer spectra than wavelengths", 9, 40, 2, 2)
print("};")
