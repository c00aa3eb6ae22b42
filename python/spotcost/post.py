"""After localisation, from DataFrames: the picture, the stage's drift, one molecule over many
frames. The Python twins of spotrender, spotdrift and spotlink, over the same compiled core
(the same doubles for the same table). Tables are spotcost.localize's: frame 0-based, y and x
0-based pixels; the core counts 1-based, as the Octave tables do, so 1 is added on the way in
and taken off on the way out."""
import math

import numpy as np
import pandas as pd

from . import _core
from ._localize import _number


def _axes(table):
    if "z" in table:
        return ["z", "y", "x"]
    if "y" in table:
        return ["y", "x"]
    if "x" in table:
        return ["x"]
    raise ValueError("the table must have the columns frame and y, x (as localize gives them)")


def _check(table):
    if not isinstance(table, pd.DataFrame) or "frame" not in table:
        raise TypeError("the table must be a pandas DataFrame with frame, y and x, as "
                        "spotcost.localize gives it")
    return _axes(table)


def render(table, frame_size=None, *, method="gaussian", zoom=10, roi=None):
    """The super-resolution picture of a table: localisations per output pixel, zoom output
    pixels per camera pixel, rows by columns as in the camera frame.

    method 'gaussian' (default): each localisation a Gaussian of its own standard errors
    (y_stderr, x_stderr) integrated over each output pixel, holding exactly 1; 'histogram':
    1 in the pixel holding it. frame_size: (rows, columns) of the camera frame (default: the
    table's largest y and x, rounded to the pixel). roi: (first row, last row, first column,
    last column) in 0-based camera pixels, inclusive (default: the frame). Write it with
    write_png."""
    axes = _check(table)
    if axes[-2:] != ["y", "x"]:
        raise ValueError("render needs the columns y and x")
    if method not in ("gaussian", "histogram"):
        raise ValueError("method must be 'gaussian' or 'histogram'")
    zoom = _number("zoom", zoom, positive=True)
    rows = table["y"].to_numpy(np.float64) + 1.0
    columns = table["x"].to_numpy(np.float64) + 1.0
    if frame_size is None:
        finite = np.isfinite(rows) & np.isfinite(columns)
        frame_size = (max(1, math.floor(rows[finite].max() + 0.5)) if finite.any() else 1,
                      max(1, math.floor(columns[finite].max() + 0.5)) if finite.any() else 1)
    if roi is None:
        roi = (0, frame_size[0] - 1, 0, frame_size[1] - 1)
    r0, r1, c0, c1 = (float(v) + 1.0 for v in roi)
    if not (r1 >= r0 and c1 >= c0):
        raise ValueError("roi must be (first row, last row, first column, last column)")
    origin = [r0 - 0.5, c0 - 0.5]
    size = [max(1, math.ceil((r1 - r0 + 1) * zoom - 1e-9)),
            max(1, math.ceil((c1 - c0 + 1) * zoom - 1e-9))]
    if size[0] * size[1] > 2 ** 31 - 1:
        raise ValueError(f"the picture would have {size[0]} x {size[1]} pixels; lower zoom "
                         "or take a smaller roi")
    sigmas = (None, None)
    if method == "gaussian":
        if "y_stderr" not in table or "x_stderr" not in table:
            raise ValueError("the Gaussian rendering needs y_stderr and x_stderr; use "
                             "method='histogram' without them")
        sigmas = (table["y_stderr"].to_numpy(np.float64), table["x_stderr"].to_numpy(np.float64))
    return np.ascontiguousarray(_core.render(rows, columns, sigmas[0], sigmas[1], origin,
                                             1.0 / zoom, size))


def drift(table, *, segments=None, zoom=2, max_drift=10, max_error=0.2, frames=None,
          frame_size=None):
    """The stage's drift by redundant cross-correlation of time segments, and the table
    corrected: returns (corrected table, drift, info). drift is frames by axes (y, x) in
    pixels: row f the displacement of frame f (0-based) from frame 0, subtracted in the
    corrected table. Options as spotdrift's: segments (default one per 200 localisations,
    2 to 20), zoom (image bins per pixel), max_drift and max_error (px), frames (default
    the last frame + 1), frame_size (default from the table)."""
    axes = _check(table)
    if len(axes) < 2:
        raise ValueError("drift needs 2-D or 3-D positions")
    frame = table["frame"].to_numpy(np.float64) + 1.0
    position = np.asfortranarray(table[axes].to_numpy(np.float64) + 1.0)
    finite = np.all(np.isfinite(position), axis=1)
    if frame_size is None:
        frame_size = (np.maximum(np.floor(position[finite].max(axis=0) + 0.5), 1)
                      if finite.any() else np.ones(len(axes)))
    num_frames = int(frames) if frames is not None else int(max(frame.max(), 1)) if len(frame) else 1
    if segments is None:
        segments = max(2, min(20, num_frames, len(frame) // 200))
    segments = int(_number("segments", segments, whole=True, minimum=2))
    if segments > num_frames:
        raise ValueError(f"segments ({segments}) must be at most the frames ({num_frames})")
    out = _core.drift(frame, position, num_frames, [float(v) for v in frame_size], segments,
                      1.0 / _number("zoom", zoom, positive=True),
                      _number("max_drift", max_drift, positive=True),
                      _number("max_error", max_error, positive=True))
    if out["status"] == 1:
        raise ValueError(f"fewer than two of the {segments} segments hold localisations; use "
                         "fewer segments")
    if out["status"] == 2:
        raise ValueError(f"too few pairs of segments have a correlation peak within max_drift "
                         f"({max_drift:g} px) to join every segment; raise max_drift or use "
                         "fewer segments")
    if out["status"] == 3:
        raise ValueError("the segment images would be too large; lower zoom or max_drift")
    shift = np.ascontiguousarray(out["drift"])
    corrected = table.copy()
    if len(table):
        at = table["frame"].to_numpy().astype(np.int64)
        for d, name in enumerate(axes):
            corrected[name] = (position[:, d] - shift[at, d]) - 1.0
    info = {"segment_frame": out["segment_frame"] - 1.0, "segment_drift": out["segment_drift"],
            "pairs": out["pairs"], "rejected_pairs": out["rejected"], "segments": segments}
    return corrected, shift, info


def link(table, *, max_distance=None, max_dark=1):
    """One molecule over consecutive frames (up to max_dark dark ones between): a row per
    molecule, by first frame, with its precision-weighted position and standard error, the
    photons summed, deviance and dof summed (pvalue of the sums), exitflag the smallest,
    the other columns averaged (their _stderr the standard error of the mean), and length
    (frames spanned) and count (localisations joined). Also returns each localisation's
    molecule (0-based). max_distance: px (default from the standard errors, as spotlink)."""
    axes = _check(table)
    frame = table["frame"].to_numpy(np.float64) + 1.0
    position = np.asfortranarray(table[axes].to_numpy(np.float64) + 1.0)
    stderr = np.asfortranarray(table[[a + "_stderr" for a in axes]].to_numpy(np.float64))
    photons = table["photons"].to_numpy(np.float64) if "photons" in table else None
    photons_stderr = (table["photons_stderr"].to_numpy(np.float64)
                      if "photons_stderr" in table else None)
    distance = math.nan if max_distance is None else _number("max_distance", max_distance,
                                                             positive=True)
    dark = int(_number("max_dark", max_dark, whole=True, minimum=0))
    out = _core.link(frame, position, stderr, photons, photons_stderr, distance, dark)
    molecule = out["molecule"]
    count = out["count"]
    columns = {}
    for name in table.columns:
        values = table[name].to_numpy()
        if name == "frame":
            columns[name] = out["frame"].astype(np.int64) - 1
        elif name in axes:
            columns[name] = out["position"][:, axes.index(name)] - 1.0
        elif name in [a + "_stderr" for a in axes]:
            columns[name] = out["position_stderr"][:, axes.index(name[:-7])]
        elif name == "photons" and photons is not None:
            columns[name] = out["photons"]
        elif name == "photons_stderr" and photons_stderr is not None:
            columns[name] = out["photons_stderr"]
        elif values.dtype.kind not in "biuf":
            continue
        elif name in ("deviance", "dof"):
            columns[name] = np.bincount(molecule, values.astype(float), len(count))
        elif name == "exitflag":
            least = np.full(len(count), np.inf)
            np.minimum.at(least, molecule, values.astype(float))
            columns[name] = least
        elif name.endswith("_stderr") and name[:-7] in table:
            columns[name] = np.sqrt(np.bincount(molecule, values.astype(float) ** 2,
                                                len(count))) / count
        else:
            columns[name] = np.bincount(molecule, values.astype(float), len(count)) / count
    merged = pd.DataFrame(columns)
    if {"pvalue", "deviance", "dof"} <= set(merged.columns) and len(merged):
        merged["pvalue"] = _chi2_upper(merged["deviance"].to_numpy(), merged["dof"].to_numpy())
    merged["length"] = out["length"].astype(np.int64)
    merged["count"] = count.astype(np.int64)
    return merged, molecule


def _chi2_upper(x, k):
    """The chi-square upper tail of x on k degrees of freedom (scipy's regularised gamma)."""
    from scipy.special import gammaincc
    return gammaincc(k / 2.0, x / 2.0)
