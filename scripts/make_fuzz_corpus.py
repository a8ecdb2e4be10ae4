#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the seed corpora of the fuzz targets: small valid dataset pairs and
CSV files in the styles the importer reads. Standard library only.

Usage: make_fuzz_corpus.py OUTDIR   (writes OUTDIR/datafile and OUTDIR/csv)
"""
import json
import os
import struct
import sys


def dataset(samples, wavelengths, columns=(), extra=None, shape=True):
    header = {"samples": samples, "wavelengths": wavelengths,
              "data": [{c: "%s%d" % (c, i) for c in columns} for i in range(samples)]}
    if columns:
        header["columns"] = list(columns)
    if shape:
        header["shape"] = [samples, wavelengths]
    header.update(extra or {})
    qvi = json.dumps(header, indent=4).encode()
    values = [400.0 + 2 * i for i in range(wavelengths)]
    values += [float(r * wavelengths + c) / 7 for r in range(samples) for c in range(wavelengths)]
    qvd = struct.pack("<%df" % len(values), *values)
    # The fuzz target reads two bytes of metadata length, then both files.
    return struct.pack("<H", len(qvi)) + qvi + qvd


def raw(document, floats=4):
    """A pair whose metadata is the given text, for structures json.dumps
    would not write (or would write too slowly)."""
    qvi = document.encode()
    qvd = struct.pack("<%df" % floats, *[float(i) for i in range(floats)])
    return struct.pack("<H", len(qvi)) + qvi + qvd


def nested(levels, opening, closing, inner="1"):
    return opening * levels + inner + closing * levels


def main():
    out = sys.argv[1]
    datasets = {
        "worked-example": dataset(2, 3, ("name",), shape=False),
        "one-by-one": dataset(1, 1),
        "empty": dataset(0, 0),
        "header-members": dataset(3, 4, ("a", "b"), {"cached": {"op": "x", "sources": []}, "unit": "nm"}),
        "wide": dataset(2, 40, ("sample",)),
        "with-data-file-record": dataset(2, 3, ("name",), {"data_file": {"size": 36, "fingerprint": "0123456789abcdef"}}),
        # Structure: nesting at and beyond the bound (arrays, objects, and a
        # repeated key that sends the document to Qt's parser), long strings,
        # many members, deep values inside the rows.
        "deep-arrays-at-bound": raw('{"samples": 1, "wavelengths": 1, "x": %s}' % nested(511, "[", "]")),
        "deep-arrays-beyond": raw('{"samples": 1, "wavelengths": 1, "x": %s}' % nested(1200, "[", "]")),
        "deep-objects-beyond": raw('{"samples": 1, "wavelengths": 1, "x": %s}' % nested(600, '{"k":', "}")),
        "deep-with-repeated-key": raw('{"samples": 1, "samples": 1, "wavelengths": 1, "x": %s}'
                                      % nested(700, "[", "]")),
        "deep-in-a-row": raw('{"samples": 1, "wavelengths": 1, "data": [{"c": %s}]}' % nested(600, "[", "]")),
        "long-string": raw('{"samples": 1, "wavelengths": 1, "note": "%s"}' % ("x" * 6000)),
        "escaped-long-string": raw('{"samples": 1, "wavelengths": 1, "note": "%s"}' % ("\\u00e9\\n" * 1000)),
        "many-members": raw("{" + ", ".join('"m%d": %d' % (i, i) for i in range(1500))
                            + ', "samples": 1, "wavelengths": 1}'),
        "many-rows": raw('{"samples": 2000, "wavelengths": 1, "data": [%s]}' % ", ".join(["{}"] * 2000), 2001),
    }
    csvs = {
        "plain": "sample,group,900,902,904\ns1,A,0.1,0.2,0.3\ns2,B,1e-3,2.5,-4\n",
        "semicolons-decimal-commas": "name;900,5;901\na;1,25;2\nb;3;4,5\n",
        "tabs": "name\t900\t901\na\t1\t2\n",
        "quotes": 'name,"note, with comma",900\n"x ""y""","multi\nline",1\n',
        "crlf-bom": "\ufeffname,900,901\r\na,1,2\r\n\r\nb,3,4\r\n",
        "cr-only": "name,900,901\ra,1,2\rb,3,4\r",
        "year-header": "name,2021,900\na,1,2\n",
        "ragged": "n,1,2\na,1\n",
        "no-wavelengths": "a,b\n1,2\n",
        "huge-value": "n,1,2\na,1,1e39\n",
    }
    for kind, items, mode in (("datafile", datasets, "wb"), ("csv", csvs, "w")):
        folder = os.path.join(out, kind)
        os.makedirs(folder, exist_ok=True)
        for name, content in items.items():
            with open(os.path.join(folder, name), mode, **({} if "b" in mode else {"encoding": "utf-8", "newline": ""})) as f:
                f.write(content)


if __name__ == "__main__":
    main()
