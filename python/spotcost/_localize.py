"""spotcost.localize: a movie of camera counts to a table of localisations."""
import math
import numbers
import sys

import numpy as np
import pandas as pd

from . import _core

METHODS = ("mse", "idiv", "fidiv")


def _number(name, value, *, positive=False, nonnegative=False, whole=False, minimum=None):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite real number")
    if positive and not value > 0:
        raise ValueError(f"{name} must be a positive number")
    if nonnegative and not value >= 0:
        raise ValueError(f"{name} must be a non-negative number")
    if whole and value != math.floor(value):
        raise ValueError(f"{name} must be a whole number")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}")
    return value


def _flag(name, value):
    if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
        raise TypeError(f"{name} must be True or False")
    return bool(value)


class _Settings:
    """The options of a localisation, checked once, in the pipeline's terms."""

    def __init__(self, sigma, dims, gain, offset, method, fit_width, threshold, min_distance,
                 residual_pass, likelihood_ratio, max_iterations, threads, chunk_frames,
                 read_noise=0.0, outlier_test=True):
        self.sigma = _number("sigma", sigma, positive=True)
        if dims not in (1, 2, 3):
            raise ValueError("dims must be 1, 2 or 3 (the axes of a frame)")
        self.dims = int(dims)
        self.width = 2.0 * self.sigma ** 2
        self.gain, self.gain_map = _camera("gain", gain, positive=True)
        self.offset, self.offset_map = _camera("offset", offset)
        self.read_noise, self.read_noise_map = _camera("read_noise", read_noise,
                                                       nonnegative=True)
        self.outlier_test = _flag("outlier_test", outlier_test)
        if method not in METHODS:
            raise ValueError("method must be 'idiv', 'fidiv' or 'mse'")
        self.method = method
        self.fit_width = _flag("fit_width", fit_width)
        self.threshold = _number("threshold", threshold)
        self.min_distance = (self.sigma if min_distance is None
                             else _number("min_distance", min_distance, nonnegative=True))
        self.residual_pass = _flag("residual_pass", residual_pass)
        self.likelihood_ratio = _number("likelihood_ratio", likelihood_ratio)
        self.max_iterations = int(_number("max_iterations", max_iterations, whole=True, minimum=1))
        self.threads = 0 if threads is None else int(
            _number("threads", threads, whole=True, minimum=1))
        self.chunk_frames = int(_number("chunk_frames", chunk_frames, whole=True, minimum=0))

    def check_maps(self, frame_shape):
        for name, m in (("gain", self.gain_map), ("offset", self.offset_map),
                        ("read_noise", self.read_noise_map)):
            if m is not None and m.shape != tuple(frame_shape):
                raise ValueError(f"{name} must be a number or a map of a frame's shape "
                                 f"{tuple(frame_shape)}, not {m.shape}")

    def engine_map(self, m):
        # the engine's pixel order: a frame's first axis fastest
        return None if m is None else np.ascontiguousarray(m.ravel(order="F"))

    def as_dict(self):
        return {"sigma": self.sigma, "width": self.width, "dims": self.dims,
                "gain": self.gain if self.gain_map is None else "map",
                "offset": self.offset if self.offset_map is None else "map",
                "read_noise": self.read_noise if self.read_noise_map is None else "map",
                "outlier_test": self.outlier_test, "method": self.method, "fit_width": self.fit_width,
                "threshold": self.threshold, "min_distance": self.min_distance,
                "residual_pass": self.residual_pass, "likelihood_ratio": self.likelihood_ratio,
                "max_iterations": self.max_iterations}


def _camera(name, value, **limits):
    """A camera setting: a number, or a map of one value per pixel of a frame."""
    if isinstance(value, np.ndarray) and value.ndim > 0:
        m = np.asarray(value, dtype=np.float64)
        if not np.all(np.isfinite(m)):
            raise ValueError(f"{name} must hold finite values only")
        if limits.get("positive") and not np.all(m > 0):
            raise ValueError(f"{name} must be positive at every pixel")
        if limits.get("nonnegative") and not np.all(m >= 0):
            raise ValueError(f"{name} must be >= 0 at every pixel")
        return (1.0 if name == "gain" else 0.0), m
    return _number(name, value, **limits), None


def _axes(dims):
    return {1: ["x"], 2: ["y", "x"], 3: ["z", "y", "x"]}[dims]


def _frames_of(movie, dims):
    """The movie as an array of frames (frames first); one frame becomes a movie of one."""
    if movie.ndim == dims:
        return movie[np.newaxis]
    if movie.ndim != dims + 1:
        raise ValueError(f"movie has {movie.ndim} axes; with dims = {dims} a frame has {dims} "
                         f"and axis 0 counts frames, so {dims} or {dims + 1} axes")
    return movie


def _table(columns, s, first_frame, pixel_size):
    axes = _axes(s.dims)
    data = {"frame": columns["frame"].astype(np.int64) + first_frame}
    for d, name in enumerate(axes):
        data[name] = columns[f"position{d}"]
    for d, name in enumerate(axes):
        data[name + "_stderr"] = columns[f"position_stderr{d}"]
    for name in ("photons", "photons_stderr", "background", "background_stderr", "amplitude",
                 "amplitude_stderr", "width"):
        data[name] = columns[name]
    if s.fit_width:
        data["width_stderr"] = columns["width_stderr"]
    for name in ("deviance", "dof", "pvalue"):
        data[name] = columns[name]
    data["exitflag"] = columns["exitflag"].astype(np.int32)
    table = pd.DataFrame(data)
    if pixel_size is not None:
        for name in axes:
            table[name + "_nm"] = table[name] * pixel_size
            table[name + "_stderr_nm"] = table[name + "_stderr"] * pixel_size
    return table


def _run(frames, s, progress, interval=0.2):
    if not isinstance(frames, np.ndarray):
        frames = np.asarray(frames)
    if frames.dtype.kind not in "biuf":
        raise TypeError("movie must hold real numbers (bool, integers or floats), not "
                        f"{frames.dtype}")
    s.check_maps(frames.shape[1:])
    return _core.localize(frames, s.dims, s.width, s.gain, s.offset, s.read_noise,
                          s.engine_map(s.gain_map), s.engine_map(s.offset_map),
                          s.engine_map(s.read_noise_map), METHODS.index(s.method),
                          s.fit_width, s.threshold, s.min_distance, s.residual_pass,
                          s.outlier_test, s.likelihood_ratio, s.max_iterations, s.threads,
                          s.chunk_frames, progress, interval)


class _Bar:
    """A progress bar on stderr (tqdm) for runs longer than a couple of seconds."""

    def __init__(self, total, enabled):
        self.bar = None
        self.base = 0
        self.base_locs = 0
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:  # no bar without tqdm
                return
            self.bar = tqdm(total=total, unit="frame", delay=2.0, file=sys.stderr,
                            dynamic_ncols=True)

    def __call__(self, done, total, localizations, seconds):
        if self.bar is not None:
            self.bar.set_postfix(localisations=self.base_locs + localizations, refresh=False)
            self.bar.update(self.base + done - self.bar.n)

    def advance(self, frames, localizations):
        self.base += frames
        self.base_locs += localizations
        self(0, 0, 0, 0)

    def finish(self, frames, localizations):
        self(frames, 0, localizations, 0)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def localize(movie, sigma, *, gain=1.0, offset=0.0, read_noise=0.0, method="idiv",
             fit_width=False, threshold=5.0, min_distance=None, residual_pass=True,
             outlier_test=True, likelihood_ratio=25.0, max_iterations=30, threads=None,
             pixel_size=None, dims=2, progress=True, chunk_frames=0, frames_per_block=512,
             progress_interval=0.2):
    """Localise the spots of every frame of a movie: a table of positions with error bars.

    movie: frames first, then a frame's axes, as numpy and tifffile give them: (frames,
        rows, columns) for dims = 2; an array of dims axes is one frame. Any real dtype;
        a uint16 movie is read as it is, frame by frame, never copied whole. Also a movie
        from read_movie (read in blocks of frames_per_block frames), or a dask array
        (computed block by block with dask's current scheduler: with a distributed Client
        active, on its workers).
    sigma: the spots' standard deviation in pixels (spotcost's WIDTH = 2 sigma^2).
    gain, offset: counts = gain * photons + offset; read_noise: counts rms. Each a number or,
        for sCMOS cameras, a map of a frame's shape (rows, columns). The other options are
        spotlocalize's (outlier_test: hot pixels and spikes give no localisation):
        method 'idiv' (default), 'fidiv' or 'mse'; fit_width; threshold (noise units, 5);
        min_distance (px, default sigma); residual_pass; likelihood_ratio (25);
        max_iterations (30); threads (default every core).
    pixel_size: nm per pixel; adds the positions and their errors in nm.
    progress: True (a bar on stderr once a run takes more than 2 s), False, or a callable
        progress(frames_done, frames, localisations, seconds), called about every
        progress_interval seconds; an exception it raises (KeyboardInterrupt among them)
        stops the work and is raised here. Ctrl-C stops the work in any case.

    Returns a pandas DataFrame, a row a localisation, by frame then brightest first:
    frame (0-based), y, x (0-based pixels: the centre of pixel [i, j] is y = i, x = j),
    y_stderr, x_stderr, photons, photons_stderr, background (photons per pixel),
    background_stderr, amplitude, amplitude_stderr, width, deviance, dof, pvalue,
    exitflag. Its attrs hold the counts of the run (candidates, added, rejected, ...)
    and the settings.
    """
    s = _Settings(sigma, dims, gain, offset, method, fit_width, threshold, min_distance,
                  residual_pass, likelihood_ratio, max_iterations, threads, chunk_frames,
                  read_noise, outlier_test)
    if pixel_size is not None:
        pixel_size = _number("pixel_size", pixel_size, positive=True)
    blocks = int(_number("frames_per_block", frames_per_block, whole=True, minimum=1))
    interval = _number("progress_interval", progress_interval, nonnegative=True)

    if _is_dask(movie):
        return _localize_dask(movie, s, pixel_size)

    from .io import Movie
    counts = {}
    if isinstance(movie, Movie):
        total = len(movie)
        bar = _Bar(total, progress is True)
        parts = []
        try:
            for first in range(0, total, blocks):
                frames = movie[first:first + blocks]
                callback = progress if callable(progress) else bar
                shift = first
                out = _run(frames, s, (lambda d, t, l, sec: callback(shift + d, total, l, sec))
                           if callable(progress) else bar, interval)
                parts.append(_table(out, s, first, pixel_size))
                _add(counts, out["counts"])
                bar.advance(len(frames), len(parts[-1]))
        finally:
            bar.close()
        table = pd.concat(parts, ignore_index=True) if parts else _table(
            _run(np.zeros((0,) + movie.shape[1:], movie.dtype), s, None), s, 0, pixel_size)
    else:
        if isinstance(movie, (list, tuple)):
            movie = np.asarray(movie)
        if not isinstance(movie, np.ndarray):
            raise TypeError("movie must be a numpy array, a dask array or a movie from "
                            "read_movie")
        frames = _frames_of(movie, s.dims)
        bar = _Bar(frames.shape[0], progress is True)
        try:
            out = _run(frames, s, progress if callable(progress) else bar, interval)
        finally:
            bar.close()
        table = _table(out, s, 0, pixel_size)
        _add(counts, out["counts"])
    table.attrs["counts"] = counts
    table.attrs["settings"] = s.as_dict()
    return table


def _add(total, counts):
    for key, value in counts.items():
        total[key] = total.get(key, 0) + int(value)


def _is_dask(movie):
    module = type(movie).__module__ or ""
    return module.startswith("dask")


def _localize_block(block, first, s, pixel_size):
    out = _run(_frames_of(np.asarray(block), s.dims), s, None)
    table = _table(out, s, first, pixel_size)
    return table, {k: int(v) for k, v in out["counts"].items()}


def _localize_dask(movie, s, pixel_size):
    import dask
    if movie.ndim == s.dims:
        movie = movie[None]
    if movie.ndim != s.dims + 1:
        raise ValueError(f"movie has {movie.ndim} axes; with dims = {s.dims} a frame has "
                         f"{s.dims} and axis 0 counts frames, so {s.dims} or {s.dims + 1} axes")
    # whole frames in every block; blocks along the frames as the array has them
    movie = movie.rechunk({i: -1 for i in range(1, movie.ndim)})
    blocks = movie.to_delayed().ravel()
    starts = np.concatenate([[0], np.cumsum(movie.chunks[0])[:-1]]).astype(int)
    import copy
    local = copy.copy(s)
    local.threads = 1 if s.threads == 0 else s.threads
    tasks = [dask.delayed(_localize_block)(block, int(first), local, pixel_size)
             for block, first in zip(blocks, starts)]
    results = dask.compute(*tasks)
    tables = [t for t, _ in results]
    counts = {}
    for _, c in results:
        _add(counts, c)
    table = pd.concat(tables, ignore_index=True)
    table.attrs["counts"] = counts
    table.attrs["settings"] = s.as_dict()
    return table
