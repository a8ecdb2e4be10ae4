#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes examples/raman.csv: Raman-like spectra (200 to 1800 cm-1) of
mixtures of two compounds in a matrix, on fluorescence backgrounds that
differ from sample to sample far more than the bands do ("compound_a" is the
first compound's share), for the README's baseline example.
Deterministic: the same file on every run.  Usage: make_raman_example.py OUT"""
import math
import random
import sys

SHIFTS = [200 + 4 * i for i in range(401)]
MATRIX = [(480, 12, 0.5), (1000, 6, 0.9), (1450, 14, 0.4)]
A = [(620, 8, 1.0), (1230, 9, 0.7), (1600, 7, 0.8)]
B = [(760, 7, 0.9), (1330, 10, 0.8), (1580, 8, 0.5)]


def bands(s, peaks):
    return sum(h * math.exp(-0.5 * ((s - c) / w) ** 2) for c, w, h in peaks)


def main():
    rng = random.Random(2015)
    lines = ["sample,compound_a," + ",".join(str(s) for s in SHIFTS)]
    for i in range(60):
        a = rng.uniform(0.0, 0.4)
        b = 0.4 - a
        height = rng.uniform(2.0, 8.0)          # fluorescence, several times the bands
        centre = rng.uniform(900, 1600)
        width = rng.uniform(500, 900)
        tilt = rng.uniform(-0.5, 0.5)
        values = []
        for s in SHIFTS:
            background = height * math.exp(-0.5 * ((s - centre) / width) ** 2) + tilt * (s - 1000) / 800
            v = bands(s, MATRIX) + a * bands(s, A) + b * bands(s, B) + background + 0.01 * rng.gauss(0, 1)
            values.append(v)
        lines.append("raman-%02d,%.4f," % (i + 1, a) + ",".join("%.5f" % v for v in values))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
