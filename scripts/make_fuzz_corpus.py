#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the seed corpora of the fuzz targets: small valid dataset pairs,
CSV files in the styles the importer reads, the records models keep and
recipes. Standard library only.

Usage: make_fuzz_corpus.py OUTDIR   (writes OUTDIR/datafile, OUTDIR/csv,
OUTDIR/model, OUTDIR/recipe, OUTDIR/jcamp and OUTDIR/spc)
"""
import hashlib
import json
import os
import struct
import sys


def crc32c(data, crc=0):
    """CRC-32C (Castagnoli), bit by bit: seeds are small."""
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def data_file_record(qvd, samples, wavelengths, block_size=4096):
    """The "data_file" record chemtk writes of a data file: its size, the
    fingerprint (SHA-1 of the size and, for a small file, all its bytes), the
    CRC-32C of each block and the checksum that binds them to the counts."""
    size = len(qvd)
    fingerprint = hashlib.sha1(struct.pack("<Q", size) + qvd).hexdigest()[:16]
    blocks = "".join("%08x" % crc32c(qvd[i:i + block_size]) for i in range(0, size, block_size))
    text = "%d %d %d %s %d %s" % (samples, wavelengths, size, fingerprint, block_size, blocks)
    return {"size": size, "fingerprint": fingerprint, "block_size": block_size, "blocks": blocks,
            "checksum": "%08x" % crc32c(text.encode())}


def dataset(samples, wavelengths, columns=(), extra=None, shape=True, record=False):
    header = {"samples": samples, "wavelengths": wavelengths,
              "data": [{c: "%s%d" % (c, i) for c in columns} for i in range(samples)]}
    if columns:
        header["columns"] = list(columns)
    if shape:
        header["shape"] = [samples, wavelengths]
    header.update(extra or {})
    values = [400.0 + 2 * i for i in range(wavelengths)]
    values += [float(r * wavelengths + c) / 7 for r in range(samples) for c in range(wavelengths)]
    qvd = struct.pack("<%df" % len(values), *values)
    if record:
        header["data_file"] = data_file_record(qvd, samples, wavelengths)
    qvi = json.dumps(header, indent=4).encode()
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


# Records of models as chemtk writes them (small ones: 16 training spectra
# of 8 wavelengths), each taken whole by its reader.
MODELS = {
    "chain-msc-max": (
        "{\"chain\":\"msc,normalize:max\",\"input_wavelengths\":[1000,1002,1004,1006,1008,1010,1012,101"
        "4],\"steps\":[{\"reference\":[0.6575461,1.070051,1.361677,1.638504,1.991016,2.405568,2.80379"
        "8,3.148017],\"step\":\"msc\"},{\"step\":\"normalize:max\"}],\"unscaled\":0}"
    ),
    "chain-range-sg-detrend-area-pareto": (
        "{\"chain\":\"range:1000-1012,sg:5:2:1,detrend:1,normalize:area,pareto\",\"input_wavelengths\":"
        "[1000,1002,1004,1006,1008,1010,1012,1014],\"steps\":[{\"step\":\"range:1000-1012\"},{\"step\":\"s"
        "g:5:2:1\"},{\"step\":\"detrend:1\"},{\"step\":\"normalize:area\"},{\"deviations\":[0.6625588,0.5881"
        "252,1.00367,1.310558,1.042789,0.6123482,0.6625588],\"means\":[-0.5754035,-0.1578686,0.2596"
        "663,1.173422,-0.04194764,-0.2332721,-0.4245965],\"step\":\"pareto\"}],\"unscaled\":0}"
    ),
    "chain-snv-autoscale": (
        "{\"chain\":\"snv,autoscale\",\"input_wavelengths\":[1000,1002,1004,1006,1008,1010,1012,1014],\""
        "steps\":[{\"step\":\"snv\"},{\"deviations\":[0.8966007,0.7889308,0.7339362,0.6979625,0.7369216,"
        "0.7302508,0.8004939,0.8602974],\"means\":[-0.7846518,-0.6014561,-0.3941689,-0.1668869,0.10"
        "82317,0.3837676,0.6298533,0.8253111],\"step\":\"autoscale\"}],\"unscaled\":0}"
    ),
    "pca-classic-limits": (
        "{\"components\":2,\"levels\":[0.95,0.99],\"mean\":[0.6575461,1.070051,1.361677,1.638504,1.9910"
        "16,2.405568,2.803798,3.148017],\"method\":\"classic\",\"q_limits\":[7.370397,10.0197],\"residua"
        "l\":true,\"residual_deviations\":[0.4672891,0.6796942,0.7073372,0.6601666,0.7152146,0.71603"
        "02,0.6741771,0.5901426],\"samples\":16,\"score_variances\":[10.0019,0.9287361],\"t2_limits\":["
        "8.011911,13.96047],\"t2_limits_new\":[8.512656,14.833]}"
    ),
    "pca-data-driven-limits": (
        "{\"components\":2,\"extreme_limits\":[9.487729,13.2767],\"h0\":0.125,\"levels\":[0.95,0.99],\"mea"
        "n\":[-6.984919e-10,-4.190952e-09,-1.164153e-08,6.519258e-09,1.047738e-08,-2.793968e-09,-8"
        ".381903e-09,-4.540198e-09],\"method\":\"data-driven\",\"nh\":1,\"nq\":3,\"outlier_limit\":19.4955,"
        "\"q0\":3.821232,\"q_limits\":[9.204993,12.83182],\"residual\":true,\"residual_deviations\":[0.68"
        "46432,0.6417863,0.8548494,0.7424538,0.7183927,0.7689419,0.6601952,0.6083848],\"samples\":1"
        "6,\"score_variances\":[2.446332,1.477687],\"t2_limits\":[8.011911,13.96047],\"t2_limits_new\":"
        "[8.512656,14.833]}"
    ),
    "pls-one-response": (
        "{\"coefficients\":[[-0.1498417,0.01450987,0.1458697,0.09846976,-0.02054171,-0.05160287,-0."
        "01193862,-0.0249244]],\"coefficients_by_components\":[[[-0.005322112,-0.006667599,-0.00058"
        "43368,0.007205317,0.01075884,0.007289312,-0.001693741,-0.01098568]],[[-0.1498417,0.01450"
        "987,0.1458697,0.09846976,-0.02054171,-0.05160287,-0.01193862,-0.0249244]],[[-0.303641,0."
        "1645601,0.1561705,0.09765101,0.09481833,-0.07356278,-0.19525,0.05925377]],[[-0.3533775,0"
        ".2431298,0.1496781,0.06559363,0.07844003,-0.02492115,-0.1852955,0.02675255]],[[-0.360404"
        "6,0.2629607,0.1169158,0.1027861,0.05635372,-0.01827199,-0.1873523,0.02701254]],[[-0.3600"
        "834,0.2620663,0.1178177,0.1029877,0.05460323,-0.01574683,-0.1894045,0.02775979]]],\"compo"
        "nents\":2,\"diagnostics\":{\"components\":2,\"levels\":[0.95,0.99],\"mean\":[1.949873,2.582641,1."
        "414814,-0.05225798,-0.4433228,0.7656524,3.180825,5.677953],\"method\":\"classic\",\"q_limits\""
        ":[9.264328,14.30538],\"residual\":true,\"samples\":16,\"score_variances\":[0.06666667,0.066666"
        "67],\"t2_limits\":[8.011911,13.96047],\"t2_limits_new\":[8.512656,14.833]},\"responses\":[\"y\"]"
        ",\"samples\":16,\"scaled_y\":false,\"vip\":[1.410997,0.6213139,1.348894,1.054502,0.9945786,0.8"
        "424714,0.1770574,0.9804441],\"weights\":[[-0.003319435,-0.004158624,-0.0003644545,0.004494"
        "002,0.006710358,0.00454639,-0.001056397,-0.006851839],[-0.07491429,0.01097771,0.07591702"
        ",0.04730853,-0.01622519,-0.0305278,-0.005310614,-0.007225381]],\"x_loadings\":[[-14.6638,-"
        "26.90816,-8.462339,24.25941,43.29781,30.92593,-6.175782,-42.27308],[-3.937029,-0.2878821"
        ",5.712342,3.245792,-2.90706,-2.481663,1.468532,-0.8130322]],\"x_mean\":[1.949873,2.582641,"
        "1.414814,-0.05225798,-0.4433228,0.7656524,3.180825,5.677953],\"y_loadings\":[[1.603319],[1"
        ".929133]],\"y_mean\":[2.25],\"y_scale\":[1]}"
    ),
    "simca-two-classes": (
        "{\"alpha\":0.05,\"class_column\":\"kind\",\"classes\":[{\"diagnostics\":{\"components\":1,\"extreme_l"
        "imits\":[30.14353],\"h0\":0.125,\"levels\":[0.95],\"mean\":[0.1929861,0.5696841,0.8005176,1.054"
        "075,1.436079,1.869692,2.214076,2.471813],\"method\":\"data-driven\",\"nh\":3,\"nq\":16,\"outlier_"
        "limit\":43.10151,\"q0\":3.107054,\"q_limits\":[7.866054],\"residual\":true,\"samples\":8,\"score_v"
        "ariances\":[7.416256],\"t2_limits\":[5.591448],\"t2_limits_new\":[6.290379]},\"loadings\":[[-0."
        "2456379,0.1029732,0.1692244,0.2038938,0.3168569,0.4596845,0.526381,0.5196768]],\"name\":\"A"
        "\",\"preprocessing\":null,\"training_findings\":[],\"training_spectra\":8},{\"diagnostics\":{\"com"
        "ponents\":1,\"extreme_limits\":[46.19426],\"h0\":0.125,\"levels\":[0.95],\"mean\":[1.122106,1.570"
        "417,1.922837,2.222933,2.545954,2.941444,3.393521,3.824222],\"method\":\"data-driven\",\"nh\":2"
        ",\"nq\":30,\"outlier_limit\":61.64707,\"q0\":3.305261,\"q_limits\":[8.21571],\"residual\":true,\"sa"
        "mples\":8,\"score_variances\":[10.29075],\"t2_limits\":[5.591448],\"t2_limits_new\":[6.290379]}"
        ",\"loadings\":[[-0.2172161,0.04700491,0.1563931,0.2061634,0.2628263,0.3655106,0.508895,0.6"
        "49612]],\"name\":\"B\",\"preprocessing\":null,\"training_findings\":[],\"training_spectra\":8}],\"e"
        "stimation\":\"classic\",\"gamma\":0.01,\"wavelengths\":[1000,1002,1004,1006,1008,1010,1012,1014"
        "]}"
    ),
}

# Recipes as the window saves them (places of nodes included) and as people
# write them: every kind of input and output, parameters, spectra left out.
RECIPES = {
    "window": {
        "input": {"spectra": "spectra.csv"},
        "nodes": [{"name": "pca", "type": "PCANode", "config": {"components": 5}},
                  {"name": "limits", "type": "PCALimitsNode", "config": {"components": 5}}],
        "connections": [{"source": "spectra", "sink": "pca.input"},
                        {"source": "pca.outputLoadings", "sink": "limits.inputModel"},
                        {"source": "pca.outputData", "sink": "limits.inputData"}],
        "output": {"limits.outputData": "out/judged.csv"},
        "graphicsNodes": [{"name": "spectra", "x": 20, "y": 60}, {"name": "pca", "x": 240, "y": 40},
                          {"name": "limits", "x": 520.5, "y": -60}],
    },
    "left-out-spectra": {
        "input": {"train": {"file": "train.csv", "leave_out": [3, 12]}, "test": "test.qvi"},
        "nodes": [{"name": "prep", "type": "PreprocessNode", "config": {"chain": "snv,sg:11:2:1"}},
                  {"name": "classify", "type": "SimcaClassifyNode"}],
        "connections": [{"source": "train", "sink": "prep.input"},
                        {"source": "test", "sink": "classify.inputData"}],
        "output": {"prep.outputData": "treated.qvi", "prep.outputPreprocessing": "chain.qvi"},
        "viewers": [],
    },
    "outside-its-folder": {
        "input": {"a": "../elsewhere/a.csv", "b": "/tmp/b.csv", "c": "sub/../../c.qvi"},
        "nodes": [], "connections": [],
        "output": {"a": "../../out.csv", "b": "/dev/null.csv", "c": "sub/dir/out.qvi"},
    },
    "inputs-read-as-chemtk-reads": {
        "input": {"train": {"file": "mayonnaise.csv", "where": ["set=train", "oil>2"], "id": "sample",
                            "leave_out": [1]},
                  "raman": {"file": "raman.csv", "transpose": True, "missing": "drop-spectra",
                            "meta": ["2021"]}},
        "nodes": [{"name": "pca", "type": "PCANode"}],
        "connections": [{"source": "train", "sink": "pca.input"}],
        "output": {"pca.outputData": "out/scored.csv"},
    },
    "output-over-input": {
        "input": {"a": "a.csv"}, "nodes": [], "connections": [], "output": {"a": "a.csv"},
    },
}


def jcamp(data, first="1000", last="1009", points=10, extra=""):
    """A block of ten points in the form data is written in."""
    return ("##TITLE= seed\n##JCAMP-DX= 4.24\n##DATA TYPE= INFRARED SPECTRUM\n##XUNITS= 1/CM\n"
            "##YUNITS= ABSORBANCE\n##XFACTOR= 1\n##YFACTOR= 0.001\n##FIRSTX= %s\n##LASTX= %s\n"
            "##NPOINTS= %d\n%s##XYDATA= (X++(Y..Y))\n%s##END=\n" % (first, last, points, extra, data))


def spc(flags, points, first, last, subfiles, ys, xs=None, exponent=0x80, own_x=False, log=b""):
    """A new-form SPC file: header, optional X array, subfiles."""
    head = bytearray(512)
    struct.pack_into("<BBBbIddIBBBB", head, 0, flags, 0x4B, 4, exponent - 256 if exponent > 127 else exponent,
                     points, first, last, subfiles, 1, 2, 0, 0)
    head[88:88 + 4] = b"memo"
    body = bytearray()
    if xs is not None and not own_x:
        body += struct.pack("<%df" % len(xs), *xs)
    for z, y in enumerate(ys):
        sub = bytearray(32)
        struct.pack_into("<BbHffffI", sub, 0, 0, exponent - 256 if exponent > 127 else exponent, z, float(z), 0, 0,
                         len(y), 0)
        body += sub
        if own_x:
            body += struct.pack("<%df" % len(xs), *xs)
        if exponent == 0x80:
            body += struct.pack("<%df" % len(y), *y)
        else:
            body += struct.pack("<%di" % len(y), *[int(v * 2 ** (32 - exponent)) for v in y])
    data = bytes(head) + bytes(body)
    if log:
        offset = len(data)
        block = struct.pack("<IIII", 64 + len(log) + 1, 64 + len(log) + 1, 64, 0) + bytes(48) + log + b"\0"
        data = data[:248] + struct.pack("<I", offset) + data[252:] + block
    return data


def main():
    out = sys.argv[1]
    datasets = {
        "worked-example": dataset(2, 3, ("name",), shape=False),
        "one-by-one": dataset(1, 1),
        "empty": dataset(0, 0),
        "header-members": dataset(3, 4, ("a", "b"), {"cached": {"op": "x", "sources": []}, "unit": "nm"}),
        "wide": dataset(2, 40, ("sample",)),
        "with-data-file-record": dataset(2, 3, ("name",), {"data_file": {"size": 36, "fingerprint": "0123456789abcdef"}}),
        # Records with the blocks' sums, as chemtk writes them: one block,
        # and three (of 4096 bytes; chemtk writes blocks of 1 MiB).
        "with-block-sums": dataset(2, 3, ("name",), record=True),
        "with-three-blocks": dataset(40, 60, record=True),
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
    jcamps = {
        "affn": jcamp("1000 100 200 300 400 500\n1005 600 700 800 900 1000\n"),
        "pac": jcamp("1000+100+200+300+400+500\n1005+600+700+800+900+1000\n"),
        "sqz": jcamp("1000A00B00C00D00E00\n1005F00G00H00I00A000\n"),
        "difdup": jcamp("1000A00J00V\n1004E00J00W\n1009A000\n"),
        "descending": jcamp("1009A000j00U\n1006G00j00U\n1003D00j00T\n1001B00j00\n1000A00\n", "1009", "1000"),
        "missing": jcamp("1000 100 ? 300 400 500\n1005 600 700 800 900 1000\n"),
        "link": "##TITLE= batch\n##JCAMP-DX= 5.01\n##DATA TYPE= LINK\n##BLOCKS= 2\n" + jcamp("1000 1 2 3 4 5\n1005 6 7 8 9 10\n")
                + jcamp("1000A00J00V\n1004E00J00W\n1009A000\n") + "##END=\n",
        "peaks": "##TITLE= p\n##JCAMP-DX= 4.24\n##NPOINTS= 3\n##PEAK TABLE= (XY..XY)\n30,1; 10,2\n20,?\n##END=\n",
        "ntuples": "##TITLE= n\n##NTUPLES= NMR FID\n##END NTUPLES= NMR FID\n##END=\n",
        "comments": "##TITLE= c $$ note\n##$$ comment\n##Delta_X= 1\n##FIRSTX= 1\n##XYDATA= (X++(Y..Y))\n1 1 2 3\n##END=\n",
    }
    axis = [1000.0, 1002.0, 1004.0, 1006.0]
    spcs = {
        "single-floats": spc(0, 4, 1000, 1006, 1, [[0.5, -1.25, 3, 0.125]], log=b"a=1\r\nb=2\r\n"),
        "single-integers": spc(0, 4, 1000, 1006, 1, [[0.5, -1.25, 3, 0.125]], exponent=3),
        "multi-common-x": spc(0x84, 4, 0, 0, 2, [[1, 2, 3, 4], [4, 3, 2, 1]], xs=axis),
        "multi-own-x": spc(0xC4, 0, 0, 0, 2, [[1, 2, 3, 4], [4, 3, 2, 1]], xs=axis, own_x=True),
        "old-form": bytes([0x04, 0x4D, 4, 0]) + struct.pack("<fff", 4, 1000, 1006) + bytes(256 - 16)
                    + struct.pack("<4i", 1, 2, 3, 4),
    }
    models = {name: "".join(parts) for name, parts in MODELS.items()}
    models["nothing"] = "null"
    recipes = {name: json.dumps(recipe, indent=4) for name, recipe in RECIPES.items()}
    recipes["syntax-error"] = '{\n  "input": {"a": "a.csv"},\n  "nodes": [}\n'
    recipes["deep"] = '{"nodes": %s}' % nested(600, "[", "]")
    for kind, items, mode in (("datafile", datasets, "wb"), ("csv", csvs, "w"), ("model", models, "w"),
                              ("recipe", recipes, "w"), ("jcamp", jcamps, "w"), ("spc", spcs, "wb")):
        folder = os.path.join(out, kind)
        os.makedirs(folder, exist_ok=True)
        for name, content in items.items():
            with open(os.path.join(folder, name), mode, **({} if "b" in mode else {"encoding": "utf-8", "newline": ""})) as f:
                f.write(content)


if __name__ == "__main__":
    main()
