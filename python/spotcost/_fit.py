"""spotcost.find and spotcost.fit: the engine of spotfind and spotfit from numpy.

Parameters are spotfit's P = [offset, width, amplitude, centre..., amplitude, centre...],
centres counted from the middle of each axis (index floor(size / 2) + c), axes in the
array's order: a 2-D frame's centre is (row, column). The engine sees each frame as MATLAB
and Octave hold it (first axis fastest), so the numbers are the MEX files' for the same
frame.
"""
import math

import numpy as np
import pandas as pd

from . import _core
from ._localize import METHODS, _number


def _column_major(frames, dims):
    """frames (K, axes...) as the engine's back-to-back column-major frames (each frame's
    first axis fastest, as MATLAB and Octave hold an array), float64."""
    order = (0,) + tuple(range(dims, 0, -1))
    return np.ascontiguousarray(np.transpose(frames, order), dtype=np.float64)


def find(image, sigma, *, threshold=5.0, min_distance=None, max_spots=None, variance=None,
         dims=None):
    """Candidate spots in photon counts, spotfind's detection: a DataFrame of frame,
    positions (0-based pixels: y, x for 2-D), amplitude, score and noise, brightest first
    within a frame, and attrs background and scatter (per frame).

    image: one frame of dims axes (default image.ndim, at most 3) or frames first with
    dims given."""
    image = np.asarray(image)
    if image.dtype.kind not in "biuf":
        raise TypeError("DATA must be a real numeric array")
    if dims is None:
        dims = image.ndim
    if dims not in (1, 2, 3):
        raise ValueError("D must be 1, 2 or 3")
    if image.ndim == dims:
        image = image[np.newaxis]
    if image.ndim != dims + 1:
        raise ValueError(f"DATA has {image.ndim} axes; with D = {dims} at most {dims + 1}")
    sigma = _number("sigma", sigma, positive=True)
    width = 2 * sigma ** 2
    threshold = _number("threshold", threshold)
    min_distance = sigma if min_distance is None else _number("min_distance", min_distance,
                                                              nonnegative=True)
    max_spots = -1 if max_spots is None else int(_number("max_spots", max_spots, whole=True,
                                                         minimum=0))
    frames = _column_major(image, dims)
    var = None
    if variance is not None:
        var = np.asarray(variance, dtype=np.float64)
        if var.size != 1:
            if var.shape not in (image.shape, image.shape[1:]):
                raise ValueError("option Variance must be a finite scalar or an array of "
                                 "DATA's size")
            var = _column_major(np.broadcast_to(var, image.shape), dims)
    sizes = list(image.shape[1:])
    out = _core.find(frames, dims, image.shape[0], sizes, width, threshold, min_distance,
                     max_spots, var)
    axes = {1: ["x"], 2: ["y", "x"], 3: ["z", "y", "x"]}[dims]
    centre = out["centre"]
    table = pd.DataFrame({"frame": out["frame"].astype(np.int64)})
    for d, name in enumerate(axes):
        table[name] = centre[:, d]
    table["amplitude"] = out["amplitude"]
    table["score"] = out["score"]
    table["noise"] = out["noise"]
    table.attrs["background"] = out["background"]
    table.attrs["scatter"] = out["scatter"]
    return table


def fit(data, method, P0, *, dims=None, fixed=None, lower=None, upper=None,
        max_iterations=100, function_tolerance=1e-9, step_tolerance=1e-8, threads=None,
        covariance=True, batch=None):
    """Fits the Gaussian-sum model to a frame (P0 a vector) or to a batch of regions of one
    shape (data: regions first, P0: regions by parameters), spotfit's engine.

    Returns (P, info): P as P0 is laid out, info a dict of stderr, cov (free parameters),
    iterations, evaluations, exitflag, err, deviance, dof, pvalue, variance; per region
    for a batch."""
    if method not in METHODS:
        raise ValueError("METHOD must be 'mse', 'idiv' or 'fidiv'")
    data = np.asarray(data)
    if data.dtype.kind not in "biuf":
        raise TypeError("DATA must be a real numeric array")
    P0 = np.asarray(P0, dtype=np.float64)
    if batch is None:
        batch = P0.ndim == 2
    if batch:
        if P0.ndim != 2:
            raise ValueError("a batch takes P0 as regions by parameters")
        regions = data
        K, n = P0.shape
        if regions.shape[0] != K:
            raise ValueError(f"{K} starts for {regions.shape[0]} regions")
    else:
        P0 = P0.reshape(-1)
        regions = data[np.newaxis]
        K, n = 1, P0.size
    grid_axes = regions.ndim - 1
    if dims is None:
        dims = min(grid_axes, 3)
    if dims not in (0, 1, 2, 3) or dims > grid_axes:
        raise ValueError("D must be an integer 0-3, at most the data's axes")
    if grid_axes > 3:
        raise ValueError("the data may have at most 3 axes a region")
    if n < 2 or (n - 2) % (dims + 1) != 0:
        raise ValueError(f"P0 must hold 2 + N*(D+1) values (offset, width, then amplitude "
                         f"and {dims} centre coordinates per spot)")
    columns = np.ascontiguousarray(P0.reshape(K, n).T)

    def per_parameter(values, name, kind):
        if values is None:
            return None
        a = np.asarray(values, dtype=kind)
        if a.size == n:
            return a.reshape(n)
        if a.shape == (K, n):
            return np.asfortranarray(a.T)
        raise ValueError(f"{name} must hold one value per parameter, or one row per region")

    fixed_a = per_parameter(fixed, "Fixed", np.uint8)
    lower_a = per_parameter(lower, "Lower", np.float64)
    upper_a = per_parameter(upper, "Upper", np.float64)
    grid = list(regions.shape[1:])
    flat = _column_major(regions, grid_axes).reshape(K, -1).T
    max_iterations = int(_number("max_iterations", max_iterations, whole=True, minimum=0))
    thread_count = 0 if threads is None else int(_number("threads", threads, whole=True,
                                                         minimum=1))
    out = _core.fit(np.asfortranarray(flat), grid, METHODS.index(method), dims,
                    np.asfortranarray(columns), fixed_a, lower_a, upper_a, max_iterations,
                    float(function_tolerance), float(step_tolerance), thread_count,
                    bool(covariance))
    P = out["P"].T
    stderr = out["stderr"].T
    info = {k: out[k] for k in ("iterations", "evaluations", "exitflag", "err", "deviance",
                                "dof", "pvalue", "variance")}
    info["stderr"] = stderr
    info["cov"] = np.moveaxis(out["cov"], 2, 0)
    if not batch:
        P = P[0]
        info = {k: (v[0] if k != "stderr" else v[0]) for k, v in info.items()}
    return P, info
