#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes examples/masked.csv: 120 NIR-like spectra of a three-component
blend and 24 of a contaminated batch (a solvent band and a shifted blend),
the contaminated ones a tight cluster that turns a classical PCA toward it
("batch" says which is which), for the README's robust PCA example.
Deterministic: the same file on every run.  Usage: make_masked_example.py OUT"""
import math
import random
import sys

WAVELENGTHS = [1100 + 6 * i for i in range(134)]
COMPONENTS = [
    [(1210, 25, 0.6), (1730, 20, 0.9), (2310, 30, 1.0)],
    [(1450, 40, 1.0), (1940, 45, 1.2)],
    [(1690, 22, 0.7), (2140, 25, 0.8), (2270, 30, 0.5)],
]
SOLVENT = [(1360, 18, 0.5), (1790, 16, 0.6)]


def band(w, bands):
    return sum(h * math.exp(-0.5 * ((w - c) / s) ** 2) for c, s, h in bands)


def main():
    rng = random.Random(2005)
    lines = ["sample,batch," + ",".join(str(w) for w in WAVELENGTHS)]
    for i in range(144):
        contaminated = i >= 120
        amounts = [0.5 + 0.15 * rng.gauss(0, 1), 0.3 + 0.08 * rng.gauss(0, 1), 0.2 + 0.06 * rng.gauss(0, 1)]
        solvent = 0.25 + 0.01 * rng.gauss(0, 1) if contaminated else 0.0
        offset = 0.01 * rng.gauss(0, 1)
        values = []
        for w in WAVELENGTHS:
            v = 0.1 + offset + sum(a * band(w, c) for a, c in zip(amounts, COMPONENTS))
            v += solvent * band(w, SOLVENT) + 0.002 * rng.gauss(0, 1)
            values.append(v)
        name = "lot-%03d" % (i + 1)
        lines.append("%s,%s," % (name, "contaminated" if contaminated else "regular")
                     + ",".join("%.5f" % v for v in values))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
