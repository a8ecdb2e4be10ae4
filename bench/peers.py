"""The peers of chemtk in bench/endtoend.sh, each a whole process timed from
outside: pandas reading a CSV, scikit-learn's full PCA, the numpy floor of a
PCA (covariance, eigen-decomposition, projection), and a prediction with
numpy (load, X @ L.T minus the means, np.savetxt of the scores). The floor
decomposes the d x d covariance, or the n x n Gram matrix when n < d.

Usage:
  peers.py read_csv FILE.csv
  peers.py sklearn DATA.qvd N D
  peers.py floor DATA.qvd N D
  peers.py predict DATA.qvd N D LOADINGS.qvd COMPONENTS OUT.csv
"""
import sys


def load(path, n, d):
    import numpy as np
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
    elif kind == "floor":
        import numpy as np
        n, d = int(sys.argv[3]), int(sys.argv[4])
        data = load(sys.argv[2], n, d).astype("float64")
        data -= data.mean(axis=0)
        if n >= d:
            values, vectors = np.linalg.eigh(data.T @ data / n)
            data @ vectors[:, ::-1]
        else:  # the smaller Gram matrix gives the scores directly
            values, vectors = np.linalg.eigh(data @ data.T / n)
            vectors * np.sqrt(np.maximum(values, 0) * n)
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
