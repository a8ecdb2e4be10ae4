#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""ROBPCA written again, with numpy, from its description (Hubert,
Rousseeuw and Vanden Branden 2005, in the deterministic form chemtk
documents: directions through pairs of spectra drawn by SplitMix64 from
seed 0, univariate MCD, the h least outlying, their PCA, the reweighted MCD
of the scores from three starts). Prints the fixture that
tests/nodes/robpcatest.cpp compares with: the spectra are made by a
formula both sides share.  Usage: robpca_reference.py"""
import math

import numpy as np
from scipy.stats import chi2, norm

MASK = (1 << 64) - 1


def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def spectra(n=40, d=12):
    x = np.zeros((n, d))
    for i in range(n):
        t1, t2 = math.sin(1.3 * i + 0.5), math.cos(0.7 * i)
        for j in range(d):
            x[i, j] = 3 * t1 * math.sin(0.4 * j) + 1.5 * t2 * math.cos(0.3 * j) + 0.05 * math.sin(17.1 * i + 3.3 * j)
            if i in (5, 17, 31):
                x[i, j] += 4.0 * j / d
    return x.astype(np.float32).astype(np.float64)


def smallest(values, h):
    return np.sort(np.argsort(values, kind="stable")[:h])


def univariate(values, h):
    v = np.sort(values)
    best = (math.inf, 0.0)
    for first in range(len(v) - h + 1):
        w = v[first:first + h]
        variance = w.var()
        if variance < best[0]:
            best = (variance, w.mean())
    return best[1], math.sqrt(best[0])


def gaussian(points, rows):
    sub = points[rows]
    return sub.mean(axis=0), np.cov(sub, rowvar=False, ddof=1).reshape(points.shape[1], points.shape[1])


def mahalanobis(points, mean, cov):
    diff = points - mean
    return np.einsum("ij,ij->i", diff @ np.linalg.inv(cov), diff)


def mcd(points, h, starts):
    n, k = points.shape
    best = None
    for start in starts:
        subset = start
        for _ in range(500):
            mean, cov = gaussian(points, subset)
            nxt = smallest(mahalanobis(points, mean, cov), h)
            if np.array_equal(nxt, subset):
                break
            subset = nxt
        mean, cov = gaussian(points, subset)
        det = np.linalg.slogdet(cov)[1]
        if best is None or det < best[0]:
            best = (det, mean, cov)
    _, mean, cov = best
    d2 = mahalanobis(points, mean, cov)
    raw = np.median(d2) / chi2.ppf(0.5, k)
    cov = cov * raw
    d2 = d2 / raw
    kept = np.nonzero(d2 <= chi2.ppf(0.975, k))[0]
    mean, cov = gaussian(points, kept)
    cov = cov * np.median(mahalanobis(points, mean, cov)) / chi2.ppf(0.5, k)
    return mean, cov


def robpca(x, k, alpha=0.75, directions=250):
    n, d = x.shape
    h = min(n, max(int(math.floor(alpha * n)), (n + k + 1) // 2))
    if n * (n - 1) // 2 <= directions:
        pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    else:
        state, pairs = 0, []
        for _ in range(directions):
            state, a = splitmix(state)
            state, b = splitmix(state)
            i, j = a % n, b % (n - 1)
            if j >= i:
                j += 1
            pairs.append((i, j))
    out = np.zeros(n)
    for i, j in pairs:
        v = x[i] - x[j]
        v = v / np.linalg.norm(v)
        p = x @ v
        centre, spread = univariate(p, h)
        out = np.maximum(out, np.abs(p - centre) / spread)
    subset = smallest(out, h)
    clean = x[subset]
    m0 = clean.mean(axis=0)
    values, vectors = np.linalg.eigh(np.cov(clean, rowvar=False, ddof=0))
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    p0 = vectors[:, :k]
    scores = (x - m0) @ p0
    starts = [subset]
    centre = np.median(scores, axis=0)
    spread = np.median(np.abs(scores - centre), axis=0)
    starts.append(smallest((((scores - centre) / spread) ** 2).sum(axis=1), h))
    allmean, allcov = gaussian(scores, np.arange(n))
    starts.append(smallest(mahalanobis(scores, allmean, allcov), h))
    mean, cov = mcd(scores, h, starts)
    lam, u = np.linalg.eigh(cov)
    lam, u = lam[::-1], u[:, ::-1]
    loadings = p0 @ u
    for c in range(k):
        if loadings[np.argmax(np.abs(loadings[:, c])), c] < 0:
            loadings[:, c] = -loadings[:, c]
    centre = m0 + p0 @ mean
    t = (x - centre) @ loadings
    sd = np.sqrt((t ** 2 / lam).sum(axis=1))
    od = np.linalg.norm(x - centre - t @ loadings.T, axis=1)
    z = od ** (2 / 3)
    mad = 1.482602218505602 * np.median(np.abs(z - np.median(z)))
    odcut = (np.median(z) + norm.ppf(0.975) * mad) ** 1.5
    return h, subset, centre, loadings, lam, sd, od, math.sqrt(chi2.ppf(0.975, k)), odcut


def main():
    h, subset, centre, loadings, lam, sd, od, sdcut, odcut = robpca(spectra(), 2)
    fmt = lambda values: ", ".join("%.17g" % v for v in values)
    print("// robpca_reference.py: n = 40, d = 12, k = 2")
    print("const quint64 H = %d;" % h)
    print("const std::vector<double> Mean{%s};" % fmt(centre))
    print("const std::vector<double> Variances{%s};" % fmt(lam))
    print("const std::vector<double> FirstLoading{%s};" % fmt(loadings[:, 0]))
    print("const std::vector<double> ScoreDistances{%s};" % fmt(sd))
    print("const std::vector<double> OrthogonalDistances{%s};" % fmt(od))
    print("const double ScoreCutoff = %.17g, OrthogonalCutoff = %.17g;" % (sdcut, odcut))


if __name__ == "__main__":
    main()
