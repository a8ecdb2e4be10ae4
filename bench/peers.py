# SPDX-License-Identifier: BSD-3-Clause
"""The peers of chemtk in bench/endtoend.sh, each a whole process timed from
outside: pandas reading a CSV, scikit-learn's full PCA, the numpy floor of a
PCA (covariance, eigen-decomposition, projection), and a prediction with
numpy (load, X @ L.T minus the means, np.savetxt of the scores). The floor
decomposes the d x d covariance (all of it: the limits need every
eigenvalue), or the n x n Gram matrix when n < d, projects on the asked
components (default 5) and writes what chemtk pca writes: their scores and
loadings, as CSV and as binary. scikit-learn's "auto" solver is asked for
those components too.

Usage:
  peers.py read_csv FILE.csv
  peers.py sklearn DATA.qvd N D
  peers.py sklearn_auto DATA.qvd N D [COMPONENTS]
  peers.py floor DATA.qvd|DATA.csv N D OUT_DIR [COMPONENTS]
  peers.py predict DATA.qvd N D LOADINGS.qvd COMPONENTS OUT.csv
"""
import sys


def load(path, n, d):
    import numpy as np
    if path.endswith(".csv"):
        # chemtk export's text: any metadata columns, then the d intensities
        import pandas as pd
        return pd.read_csv(path).iloc[:, -d:].to_numpy(dtype="float64")
    raw = np.fromfile(path, dtype="<f4", count=(n + 1) * d).reshape(n + 1, d)
    return raw[1:]  # the first row is the calibration


def main():
    kind = sys.argv[1]
    if kind == "read_csv":
        import pandas as pd
        frame = pd.read_csv(sys.argv[2])
        print(frame.shape)
    elif kind == "sklearn":
        from sklearn.decomposition import PCA
        n, d = int(sys.argv[3]), int(sys.argv[4])
        data = load(sys.argv[2], n, d).astype("float64")
        PCA(svd_solver="full").fit_transform(data)
    elif kind == "sklearn_auto":
        from sklearn.decomposition import PCA
        n, d = int(sys.argv[3]), int(sys.argv[4])
        components = int(sys.argv[5]) if len(sys.argv) > 5 else 5
        data = load(sys.argv[2], n, d).astype("float64")
        PCA(n_components=components, svd_solver="auto").fit_transform(data)
    elif kind == "floor":
        import os
        import numpy as np
        n, d = int(sys.argv[3]), int(sys.argv[4])
        out = sys.argv[5]
        components = int(sys.argv[6]) if len(sys.argv) > 6 else 5
        os.makedirs(out, exist_ok=True)
        data = load(sys.argv[2], n, d).astype("float64")
        data -= data.mean(axis=0)
        if n >= d:
            values, vectors = np.linalg.eigh(data.T @ data / n)
            # Largest first, as a contiguous array: a reversed view is not
            # handed to BLAS, and the product would crawl.
            vectors = np.ascontiguousarray(vectors[:, ::-1][:, :components])
            scores = data @ vectors
            loadings = vectors.T
        else:  # the smaller Gram matrix gives the scores directly
            values, vectors = np.linalg.eigh(data @ data.T / n)
            vectors = np.ascontiguousarray(vectors[:, ::-1][:, :components])
            values = np.maximum(values[::-1], 0)[:components]
            scores = vectors * np.sqrt(values * n)
            loadings = (data.T @ vectors / np.sqrt(np.where(values > 0, values * n, 1.0))).T
        np.savetxt(os.path.join(out, "scores.csv"), scores[:, :components], delimiter=",")
        np.savetxt(os.path.join(out, "loadings.csv"), loadings, delimiter=",")
        np.save(os.path.join(out, "scores.npy"), scores[:, :components].astype("float32"))
        np.save(os.path.join(out, "loadings.npy"), loadings.astype("float32"))
    elif kind == "predict":
        import numpy as np
        n, d = int(sys.argv[3]), int(sys.argv[4])
        components = int(sys.argv[6])
        data = load(sys.argv[2], n, d)
        loadings = np.fromfile(sys.argv[5], dtype="<f4")[d:d + components * d].reshape(components, d)
        scores = data @ loadings.T
        scores -= scores.mean(axis=0)
        np.savetxt(sys.argv[7], scores, delimiter=",")
    else:
        sys.exit(f"unknown peer {kind}")


main()
