# SPDX-License-Identifier: BSD-3-Clause
"""Writes the bundled example datasets: synthetic near-infrared-like spectra,
mixtures of three smooth bands plus a baseline and noise, with the mixture
amounts as metadata.

Usage: python3 scripts/make_examples.py [DIRECTORY]   (default: examples)
"""
import math
import random
import sys
from pathlib import Path

directory = Path(sys.argv[1] if len(sys.argv) > 1 else "examples")
directory.mkdir(parents=True, exist_ok=True)
wavelengths = [1100 + 4 * i for i in range(150)]  # 1100 to 1696 nm
bands = [(1210, 35), (1450, 60), (1580, 45)]


def spectrum(rng, amounts):
    baseline = 0.05 + 0.04 * rng.random()
    slope = 0.00004 * rng.uniform(-1, 1)
    values = []
    for w in wavelengths:
        value = baseline + slope * (w - 1100)
        for amount, (centre, width) in zip(amounts, bands):
            value += amount * math.exp(-0.5 * ((w - centre) / width) ** 2)
        values.append(value + rng.gauss(0, 0.004))
    return values


def write(name, count, seed, groups):
    rng = random.Random(seed)
    lines = ["sample,group," + ",".join(str(w) for w in wavelengths)]
    for i in range(count):
        group = groups[i % len(groups)]
        base = {"A": (0.8, 0.3, 0.2), "B": (0.3, 0.9, 0.3), "C": (0.2, 0.4, 0.8)}[group]
        amounts = [max(0.0, a + rng.gauss(0, 0.12)) for a in base]
        values = spectrum(rng, amounts)
        lines.append(f"{name}-{i + 1:03d},{group}," + ",".join(f"{v:.6f}" for v in values))
    (directory / f"{name}.csv").write_text("\n".join(lines) + "\n")


write("spectra", 300, 1, ["A", "B", "C"])
write("new_spectra", 60, 2, ["A", "B", "C"])


def write_calibration(name, count, seed):
    """Spectra of mixtures with a measured property: "moisture", proportional
    to the amount of the second band, with the reference method's error."""
    rng = random.Random(seed)
    lines = ["sample,moisture," + ",".join(str(w) for w in wavelengths)]
    for i in range(count):
        amounts = [rng.uniform(0.1, 0.9) for _ in bands]
        values = spectrum(rng, amounts)
        moisture = 4.0 + 12.0 * amounts[1] + rng.gauss(0, 0.08)
        lines.append(f"{name}-{i + 1:03d},{moisture:.2f}," + ",".join(f"{v:.6f}" for v in values))
    (directory / f"{name}.csv").write_text("\n".join(lines) + "\n")


write_calibration("calibration", 200, 3)
write_calibration("calibration_test", 60, 4)
