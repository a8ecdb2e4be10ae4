#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes examples/oils.csv: NIR-like spectra of six edible oils whose fatty
acid profiles overlap (as in the classic mayonnaise data), 30 training and
12 test spectra per oil ("set"), for the README's PLS-DA and SIMCA examples.
Deterministic: the same file on every run.  Usage: make_oils_example.py OUT"""
import math
import random
import sys

# Mean fractions of saturated, oleic, linoleic and linolenic acids.
OILS = {
    "soybean": (0.15, 0.23, 0.54, 0.08),
    "sunflower": (0.11, 0.26, 0.62, 0.01),
    "canola": (0.07, 0.62, 0.21, 0.10),
    "olive": (0.15, 0.73, 0.10, 0.01),
    "corn": (0.18, 0.30, 0.51, 0.01),
    "grapeseed": (0.09, 0.16, 0.71, 0.04),
}
# Bands (centre nm, width nm, height) of each kind of chain.
BANDS = [
    [(1210, 18, 0.30), (1730, 16, 0.55), (1765, 14, 0.45), (2310, 22, 0.70)],  # saturated CH2
    [(1690, 20, 0.20), (2140, 18, 0.25), (1730, 16, 0.45), (2310, 22, 0.60)],  # one C=C
    [(1660, 16, 0.25), (2145, 16, 0.40), (1720, 18, 0.40), (2300, 22, 0.50)],  # two C=C
    [(1655, 14, 0.35), (2150, 14, 0.55), (1715, 18, 0.35), (2290, 22, 0.45)],  # three C=C
]
WAVELENGTHS = [1100 + 8 * i for i in range(151)]


def spectrum(fractions, rng):
    gain = 1 + 0.08 * rng.gauss(0, 1)
    offset = 0.03 * rng.gauss(0, 1)
    slope = 0.02 * rng.gauss(0, 1)
    out = []
    for w in WAVELENGTHS:
        value = 0.05
        for kind, fraction in enumerate(fractions):
            for centre, width, height in BANDS[kind]:
                value += fraction * height * math.exp(-0.5 * ((w - centre) / width) ** 2)
        out.append(gain * value + offset + slope * (w - 1700) / 600 + 0.002 * rng.gauss(0, 1))
    return out


def main():
    rng = random.Random(20091)
    lines = ["sample,oil,set," + ",".join(str(w) for w in WAVELENGTHS)]
    for name, mean in OILS.items():
        for i in range(42):
            # Each batch's profile varies about the oil's: a few per cent.
            raw = [max(0.001, m + 0.02 * rng.gauss(0, 1) * (0.3 + m)) for m in mean]
            total = sum(raw)
            fractions = [r / total for r in raw]
            values = spectrum(fractions, rng)
            kind = "train" if i < 30 else "test"
            lines.append("%s-%02d,%s,%s," % (name, i + 1, name, kind) + ",".join("%.5f" % v for v in values))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
