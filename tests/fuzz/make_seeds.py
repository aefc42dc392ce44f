#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are small valid inputs of each reader (and a few near misses), so that the fuzzer
starts from files that get past the first checks. Run it again after changing a seed here."""
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- design matrix: two bytes (rows, columns asked for), then the file ----------------------
def rtc(predictors, rows, lines):
    text = "FileVersion:     2\nType:            DesignMatrix\n"
    text += "NrOfPredictors:  %s\nNrOfDataPoints:  %d\n\n" % (predictors, rows)
    text += "".join('"TC%d" ' % (k + 1) for k in range(int(str(predictors)[0]))) + "\n"
    return text + "".join(line + "\n" for line in lines)


put("design_matrix", "two_by_three", b"\x02\x03" + rtc(3, 2, ["1.000000 2.500000 -3.250000 ",
                                                                  "0.500000 -0.000001 9.999999 "]).encode())
put("design_matrix", "more_columns_asked", b"\x01\x06" + rtc(2, 1, ["0.500000 -1.250000 "]).encode())
put("design_matrix", "short_file", b"\x05\x02" + rtc(2, 5, ["0.100000 0.200000 "]).encode())
put("design_matrix", "two_digit_count", b"\x01\x0b" + rtc(12, 1, ["1.000000 " * 12]).encode())
put("design_matrix", "crlf", b"\x02\x02" + rtc(2, 2, ["1.000000 2.000000 \r", "3.000000 4.000000 \r"]).encode())

# ---- events and protocol texts --------------------------------------------------------------
put("events", "bids", "onset\tduration\ttrial_type\n0\t2\tfaces\n10.5\t2\thouses\n20\tn/a\tfaces\n")
put("events", "no_type", "onset\tduration\n4\t1\n8\t1\n-2\t1\n500\t1\n")
put("events", "na_rows", "trial_type\tonset\tduration\nn/a\t3\t1\nup\tn/a\t1\ndown\t1e3\t1\n")
put("events", "protocol", "# volumes\nfaces: 6, 22, 38\nhouses: 14 30 46\nfaces: 50\n")
put("events", "bad_line", "onset\tduration\n1\n")

# ---- NIfTI ----------------------------------------------------------------------------------
def nifti1(dims, datatype, bitpix, data, pixdim4=2.0, units=10, slope=0.0, inter=0.0,
           offset=352.0, magic=b"n+1\0"):
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    dim = [len(dims)] + list(dims) + [1] * (7 - len(dims))
    struct.pack_into("<8h", h, 40, *dim)
    struct.pack_into("<hh", h, 70, datatype, bitpix)
    struct.pack_into("<8f", h, 76, 1.0, 3.0, 3.0, 3.0, pixdim4, 1.0, 1.0, 1.0)
    struct.pack_into("<fff", h, 108, offset, slope, inter)
    h[123] = units  # mm and seconds
    struct.pack_into("<hh", h, 252, 1, 1)  # qform and sform codes
    struct.pack_into("<4f", h, 280, -3.0, 0.0, 0.0, 90.0)
    struct.pack_into("<4f", h, 296, 0.0, 3.0, 0.0, -126.0)
    struct.pack_into("<4f", h, 312, 0.0, 0.0, 3.0, -72.0)
    h[344:348] = magic
    # Data at a whole offset past the header starts there; any other offset leaves it at 352.
    gap = int(offset) - 352 if offset == offset and 352 < offset < 1024 else 0
    return bytes(h) + b"\0\0\0\0" + b"\0" * gap + data


def nifti2(dims, datatype, bitpix, data, offset=544):
    h = bytearray(540)
    struct.pack_into("<i", h, 0, 540)
    h[4:12] = b"n+2\0\r\n\x1a\n"
    struct.pack_into("<hh", h, 12, datatype, bitpix)
    dim = [len(dims)] + list(dims) + [1] * (7 - len(dims))
    struct.pack_into("<8q", h, 16, *dim)
    struct.pack_into("<8d", h, 104, 1.0, 2.0, 2.0, 2.0, 1.5, 1.0, 1.0, 1.0)
    struct.pack_into("<q", h, 168, offset)
    struct.pack_into("<i", h, 500, 10)
    gap = offset - 544 if 544 < offset < 1024 else 0
    return bytes(h) + b"\0\0\0\0" + b"\0" * gap + data


floats = struct.pack("<12f", *[100.0 + i for i in range(12)])
put("nifti", "float_2x2x1x3.nii", nifti1((2, 2, 1, 3), 16, 32, floats))
put("nifti", "int16_2x1x1x4.nii", nifti1((2, 1, 1, 4), 4, 16, struct.pack("<8h", 1, 2, 3, 4, 0, 0, 0, 0)))
put("nifti", "scaled_uint8.nii", nifti1((1, 2, 1, 2), 2, 8, bytes([1, 2, 3, 4]), slope=0.5, inter=1.0))
put("nifti", "mask_2x2x1.nii", nifti1((2, 2, 1), 2, 8, bytes([1, 0, 1, 1])))
put("nifti", "double_ms.nii", nifti1((1, 1, 1, 2), 64, 64, struct.pack("<2d", 1.0, 2.0), pixdim4=2000.0, units=2 | 16))
put("nifti", "nifti2_2x1x1x2.nii", nifti2((2, 1, 1, 2), 16, 32, struct.pack("<4f", 1.0, 2.0, 3.0, 4.0)))
put("nifti", "truncated.nii", nifti1((2, 2, 1, 3), 16, 32, floats[:20]))
put("nifti", "float_2x2x1x3.nii.gz", gzip.compress(nifti1((2, 2, 1, 3), 16, 32, floats), mtime=0))

# Data offsets: inside the header, not a number, past any file; and sound ones past a gap.
for name, offset in [("0", 0.0), ("100", 100.0), ("minus352", -352.0), ("nan", float("nan")),
                     ("1e30", 1e30), ("352.5", 352.5), ("368", 368.0)]:
    put("nifti", "offset_%s.nii" % name, nifti1((2, 2, 1, 3), 16, 32, floats, offset=offset))
for name, offset in [("0", 0), ("352", 352), ("minus1e18", -10**18), ("560", 560)]:
    put("nifti", "nifti2_offset_%s.nii" % name,
        nifti2((2, 1, 1, 2), 16, 32, struct.pack("<4f", 1.0, 2.0, 3.0, 4.0), offset=offset))
# Samples and mask values that are not finite, and values that scaling takes beyond float.
put("nifti", "nan_inf.nii", nifti1((2, 2, 1, 3), 16, 32,
                                   struct.pack("<12f", *([float("nan"), float("inf")] + [1.0] * 10))))
put("nifti", "inf_mask.nii", nifti1((2, 2, 1), 16, 32,
                                    struct.pack("<4f", float("inf"), float("-inf"), float("nan"), 0.0)))
put("nifti", "int16_huge_slope.nii", nifti1((2, 1, 1, 2), 4, 16, struct.pack("<4h", 1, 30000, 3, 4),
                                            slope=1e38))
put("nifti", "one_volume.nii", nifti1((2, 2, 1, 1), 16, 32, floats[:16]))

# Text as other systems write it, and numbers that only look decimal.
put("events", "bom_crlf", "\ufeffonset\tduration\ttrial_type\r\n4\t2\tfaces\r\n")
put("events", "cr_only", "onset\tduration\r10\t2\r")
put("events", "odd_numbers", "onset\tduration\n0x10\t1\ninf\t1\n1e\t1\n.5\t1e1\n")
put("events", "bom_protocol", "\ufeffup: 6 16\rdown: 9\r")


# ---- confounds: tables as the confounds reader takes them, and near misses -----------------------
put("confounds", "two_columns", "a_comp_cor_00\ttrans_x\nn/a\t0.1\n0.5\t-0.2\n1e-3\t.3\n")
put("confounds", "crlf_bom", "\ufefftrans_x\ttrans_y\r\n0.1\t0.2\r\n0.3\t0.4\r\n")
put("confounds", "cr_only", "trans_x\r1\r2\r3\r")
put("confounds", "hexadecimal", "a\tb\n0x10\t1\n")
put("confounds", "short_row", "a\tb\n1\n")

# ---- sidecar: file names to make, a NUL, then every file's content ----------------------------
put("sidecar", "beside_run", b"D/sub-01_task-x_bold.json\ndesc\0{\"RepetitionTime\": 2}")
put("sidecar", "inherited", b"task-x_bold.json\ndesc\0{\"RepetitionTime\": 2000}")
put("sidecar", "no_root", b"task-x_bold.json\nS/sub-01_task-x_bold.json\0{\"RepetitionTime\": 1.5}")
put("sidecar", "ambiguous", b"D/sub-01_bold.json\nD/task-x_bold.json\ndesc\0{}")
put("sidecar", "not_json", b"D/sub-01_task-x_bold.json\0RepetitionTime: 2")


# ---- surface runs: small CIFTI-2 and GIFTI runs made with nibabel, when it is there -----------
try:
    import numpy as np
    import nibabel as nib
    from nibabel import cifti2 as ci
except ImportError:
    np = None
if np is not None:
    import tempfile

    def saved(image, name):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, name)
            image.to_filename(path)
            with open(path, "rb") as f:
                return f.read()

    courses = (np.arange(24, dtype=np.float32).reshape(4, 6) % 5) + 1
    cortex = ci.BrainModelAxis.from_surface(np.arange(4), 8, name="CortexLeft")
    voxels = ci.BrainModelAxis.from_mask(np.ones((1, 1, 2), bool), affine=np.eye(4),
                                         name="ThalamusLeft")
    series = ci.SeriesAxis(0, 2.0, 6, unit="second")
    put("surface", "cortex.dtseries.nii",
        saved(ci.Cifti2Image(courses.T, header=(series, cortex)), "a.dtseries.nii"))
    both = np.vstack([courses, courses[:2] * 2])
    put("surface", "cortex_thalamus.dtseries.nii",
        saved(ci.Cifti2Image(both.T, header=(series, cortex + voxels)), "b.dtseries.nii"))
    for encoding in ("GIFTI_ENCODING_ASCII", "GIFTI_ENCODING_B64BIN", "GIFTI_ENCODING_B64GZ"):
        arrays = [nib.gifti.GiftiDataArray(courses[:, t], encoding=encoding) for t in range(6)]
        put("surface", encoding[15:].lower() + ".func.gii",
            saved(nib.gifti.GiftiImage(darrays=arrays), "c.func.gii"))
    two_d = nib.gifti.GiftiDataArray(courses, encoding="GIFTI_ENCODING_B64GZ")
    put("surface", "two_d.func.gii", saved(nib.gifti.GiftiImage(darrays=[two_d]), "d.func.gii"))
