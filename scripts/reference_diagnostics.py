#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Reference values for the outlier-diagnostics tests (tests/nodes/
pcadiagnosticstest.cpp), computed independently with numpy and scipy: PCA of
a small fixture by numpy's SVD, T², Q, the T² limits, the Jackson-Mudholkar
Q limit and the data-driven (DD-SIMCA, moments) parameters and limits.
Run by hand; the printed numbers are copied into the test.
"""
import numpy as np
from scipy import stats

X = np.array([
    [1.0, 2.0, 3.0, 4.0],
    [1.5, 2.1, 2.9, 4.4],
    [0.8, 1.7, 3.3, 3.9],
    [1.2, 2.6, 3.1, 4.1],
    [0.9, 2.2, 2.6, 4.6],
    [1.4, 1.9, 3.4, 3.7],
    [1.1, 2.4, 2.8, 4.3],
    [0.7, 2.0, 3.2, 4.2],
    [1.3, 2.3, 3.0, 3.8],
    [1.0, 1.8, 2.7, 4.5],
])
A, level, gamma = 2, 0.95, 0.01
n = X.shape[0]
mean = X.mean(axis=0)
Xc = X - mean
_, s, vt = np.linalg.svd(Xc, full_matrices=False)
eigenvalues = s ** 2 / n                      # covariance over n
variances = eigenvalues * n / (n - 1)         # s_a^2
T = Xc @ vt[:A].T
t2 = (T ** 2 / variances[:A]).sum(axis=1)
residual = Xc - T @ vt[:A]
q = (residual ** 2).sum(axis=1)

f = stats.f.ppf(level, A, n - A)
t2_training = A * (n - 1) / (n - A) * f
t2_new = A * (n - 1) * (n + 1) / (n * (n - A)) * f
rest = variances[A:]
th1, th2, th3 = rest.sum(), (rest ** 2).sum(), (rest ** 3).sum()
h0 = 1 - 2 * th1 * th3 / (3 * th2 ** 2)
z = stats.norm.ppf(level)
q_limit = th1 * (z * np.sqrt(2 * th2 * h0 ** 2) / th1 + 1 + th2 * h0 * (h0 - 1) / th1 ** 2) ** (1 / h0)

h = t2 / (n - 1)
hm, qm = h.mean(), q.mean()
nh = max(1, round(2 * hm ** 2 / h.var(ddof=1)))
nq = max(1, round(2 * qm ** 2 / q.var(ddof=1)))
extreme = stats.chi2.ppf(level, nh + nq)
outlier = stats.chi2.ppf((1 - gamma) ** (1 / n), nh + nq)

np.set_printoptions(precision=17)
print("eigenvalues", repr(eigenvalues))
print("t2", repr(t2))
print("q", repr(q))
print("t2 limit training", repr(t2_training), "new", repr(t2_new))
print("h0 (Jackson-Mudholkar)", repr(h0), "q limit", repr(q_limit))
print("data-driven h0", repr(hm), "q0", repr(qm), "Nh", nh, "Nq", nq)
print("extreme limit", repr(extreme), "outlier limit", repr(outlier))

# Contributions of each spectrum: the signed residual (Q) and the complete
# decomposition of T² (Westerhuis et al. 2000), x̃_j · Σ_a (t_a / s_a²) p_aj.
q_contributions = residual
t2_contributions = Xc * ((T / variances[:A]) @ vt[:A])
assert np.allclose((q_contributions ** 2).sum(axis=1), q)
assert np.allclose(t2_contributions.sum(axis=1), t2)
print("Q contributions of spectra 1 and 5", repr(q_contributions[[0, 4]]))
print("T2 contributions of spectra 1 and 5", repr(t2_contributions[[0, 4]]))

# Robust data-driven estimates (DD-SIMCA): from the median M and the
# interquartile range S of the values, N the whole number (1 ... 10000) whose
# (chi2_.75(N) - chi2_.25(N)) / chi2_.5(N) is nearest S/M, and u0 the mean of
# N M / chi2_.5(N) and N S / (chi2_.75(N) - chi2_.25(N)).
rng = np.random.default_rng(5)
u = np.round(rng.chisquare(4, size=40) * 0.25 / 4 * 1e6) / 1e6
M = np.median(u)
S = np.percentile(u, 75) - np.percentile(u, 25)
Ns = np.arange(1, 10001)
ratio = (stats.chi2.ppf(.75, Ns) - stats.chi2.ppf(.25, Ns)) / stats.chi2.ppf(.5, Ns)
N = int(Ns[np.argmin(np.abs(ratio - S / M))])
u0 = 0.5 * N * (M / stats.chi2.ppf(.5, N) + S / (stats.chi2.ppf(.75, N) - stats.chi2.ppf(.25, N)))
print("robust fixture", repr(list(u)))
print("robust N", N, "u0", repr(u0))
