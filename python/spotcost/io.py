"""Camera files in, tables out: TIFF movies read block by block, CSV and HDF5 tables
written."""
import glob
import os

import numpy as np


class Movie:
    """Frames of one or more TIFF files, read on demand: movie[a:b] reads frames a..b-1.

    Frames stored contiguously (uncompressed TIFF, BigTIFF, OME-TIFF) are read straight
    from their place in the file; the others page by page. So a movie larger than the
    machine's memory is never loaded whole, and spotcost.localize takes it block by block.
    shape is (frames, rows, columns).
    """

    def __init__(self, paths):
        import tifffile
        self.paths = list(paths)
        self._parts = []   # per file: (first frame, frame count, reader)
        frames = 0
        shape = None
        dtype = None
        for path in self.paths:
            reader = _FileFrames(tifffile, path)
            if shape is None:
                shape, dtype = reader.frame_shape, reader.dtype
            elif reader.frame_shape != shape or reader.dtype != dtype:
                raise ValueError(f"{path}: frames of {reader.frame_shape} {reader.dtype}, "
                                 f"unlike the first file's {shape} {dtype}")
            self._parts.append((frames, reader.count, reader))
            frames += reader.count
        if shape is None:
            raise ValueError("no TIFF file to read")
        self.shape = (frames,) + tuple(shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, index):
        if isinstance(index, (int, np.integer)):
            index = int(index) + (len(self) if index < 0 else 0)
            if not 0 <= index < len(self):
                raise IndexError("frame out of range")
            return self[index:index + 1][0]
        if not isinstance(index, slice):
            raise TypeError("index a movie by a frame number or a slice of frames")
        first, stop, step = index.indices(len(self))
        if step != 1:
            return np.stack([self[i] for i in range(first, stop, step)])
        out = np.empty((max(stop - first, 0),) + self.shape[1:], self.dtype)
        for start, count, reader in self._parts:
            a, b = max(first, start), min(stop, start + count)
            if a < b:
                out[a - first:b - first] = reader.read(a - start, b - start)
        return out

    def __array__(self, dtype=None):
        whole = self[:]
        return whole if dtype is None else whole.astype(dtype)

    def to_dask(self, frames_per_block=256):
        """The movie as a dask array of blocks of frames_per_block frames, each block read
        from the files by the task that needs it: on a cluster, by a worker, which then
        localises it where it lies, so no frame goes through the client or the scheduler.
        The workers read the files at the paths this Movie holds (absolute paths: a
        filesystem the workers share with the client).
        """
        import numbers
        import dask.array as da
        from dask.base import tokenize
        from dask.highlevelgraph import HighLevelGraph
        if (isinstance(frames_per_block, bool) or not isinstance(frames_per_block, numbers.Real)
                or frames_per_block != int(frames_per_block) or frames_per_block < 1):
            raise ValueError("frames_per_block must be a whole number of at least 1")
        step = int(frames_per_block)
        total = len(self)
        starts = list(range(0, total, step))
        blocks = tuple(min(step, total - a) for a in starts)
        # the files' sizes and times in the name, so a file rewritten in place is read anew
        name = "read-movie-" + tokenize([(p, os.stat(p).st_size, os.stat(p).st_mtime_ns)
                                         for p in self.paths], step)
        tail = (0,) * (self.ndim - 1)
        graph = {(name, i) + tail: (_read_block, self, a, a + n)
                 for i, (a, n) in enumerate(zip(starts, blocks))}
        chunks = (blocks,) + tuple((s,) for s in self.shape[1:])
        return da.Array(HighLevelGraph.from_collections(name, graph, dependencies=()), name,
                        chunks, dtype=self.dtype)


def _read_block(movie, a, b):
    try:
        return movie[a:b]
    except FileNotFoundError as e:
        raise FileNotFoundError(f"{e.filename}: no such file where frames {a} to {b - 1} are "
                                "read (a cluster's workers read the movie's files at the paths "
                                "the client opened)") from None


class _FileFrames:
    """One TIFF file's frames: read from their place when stored contiguously, else page by
    page."""

    def __init__(self, tifffile, path):
        self.path = path
        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            shape = tuple(series.shape)
            self.stored = np.dtype(series.dtype).newbyteorder(tif.byteorder)
            self.offset = series.dataoffset
        self.dtype = self.stored.newbyteorder("=")
        if len(shape) < 2:
            raise ValueError(f"{path}: not an image ({shape})")
        self.frame_shape = shape[-2:]
        self.count = int(np.prod(shape[:-2])) if len(shape) > 2 else 1

    def read(self, a, b):
        if self.offset is not None:
            per_frame = int(np.prod(self.frame_shape))
            with open(self.path, "rb") as f:
                f.seek(self.offset + a * per_frame * self.stored.itemsize)
                values = np.fromfile(f, dtype=self.stored, count=(b - a) * per_frame)
            if values.size != (b - a) * per_frame:
                raise ValueError(f"{self.path}: the file ends before frame {b}")
            return values.reshape((b - a,) + self.frame_shape).astype(self.dtype, copy=False)
        import tifffile
        with tifffile.TiffFile(self.path) as tif:
            pages = tif.series[0].pages
            return np.stack([pages[i].asarray() for i in range(a, b)])


def read_movie(path):
    """Opens a TIFF, BigTIFF or OME-TIFF movie, or several files (a list, or a glob pattern
    such as 'run1_*.tif', taken in name order) as one movie, without reading it: a Movie
    whose frames are read on demand (movie[a:b]); spotcost.localize takes it block by
    block, so its memory stays that of a block of frames whatever the movie's size;
    movie.to_dask() gives it as a dask array whose blocks are read where they are localised
    (on a cluster's workers).
    """
    if isinstance(path, (list, tuple)):
        paths = [os.fspath(p) for p in path]
    else:
        path = os.fspath(path)
        paths = sorted(glob.glob(path)) if any(c in path for c in "*?[") else [path]
    if not paths:
        raise FileNotFoundError(f"no file matches {path}")
    for p in paths:
        if not os.path.isfile(p):
            raise FileNotFoundError(f"no such file: {p}")
    return Movie([os.path.abspath(p) for p in paths])


def _spot_sigma(table):
    return np.sqrt(table["width"].to_numpy() / 2.0)


def write_csv(table, path, pixel_size=None):
    """Writes a localisation table as the CSV that common SMLM tools read: frame (1-based),
    "x [nm]", "y [nm]", "sigma [nm]", "intensity [photon]", "offset [photon]",
    "uncertainty [nm]", then the other columns. Without pixel_size the positions are in
    pixels ("x [px]", ...). x and y are the centre of pixel [i, j] at (j, i), 0-based.
    """
    import pandas as pd
    scale, unit = (float(pixel_size), "nm") if pixel_size else (1.0, "px")
    out = pd.DataFrame({
        "frame": table["frame"].to_numpy() + 1,
        f"x [{unit}]": table["x"].to_numpy() * scale,
        f"y [{unit}]": table["y"].to_numpy() * scale,
        f"sigma [{unit}]": _spot_sigma(table) * scale,
        "intensity [photon]": table["photons"].to_numpy(),
        "offset [photon]": table["background"].to_numpy(),
        f"uncertainty [{unit}]": 0.5 * (table["x_stderr"].to_numpy()
                                        + table["y_stderr"].to_numpy()) * scale,
        f"uncertainty_x [{unit}]": table["x_stderr"].to_numpy() * scale,
        f"uncertainty_y [{unit}]": table["y_stderr"].to_numpy() * scale,
        "intensity_stderr [photon]": table["photons_stderr"].to_numpy(),
        "deviance": table["deviance"].to_numpy(),
        "dof": table["dof"].to_numpy(),
        "pvalue": table["pvalue"].to_numpy(),
    })
    out.to_csv(path, index=False, float_format="%.6g")


def write_hdf5(table, path, settings=None, movie_shape=None):
    """Writes a localisation table as an HDF5 dataset "locs" with the fields the common
    SMLM tools read (frame, x, y, photons, sx, sy, bg, lpx, lpy, in pixels; frame 0-based),
    and beside it a YAML file of the settings (same name, .yaml).
    """
    import h5py
    import yaml
    n = len(table)
    sigma = _spot_sigma(table)
    fields = [("frame", "u4"), ("x", "f4"), ("y", "f4"), ("photons", "f4"), ("sx", "f4"),
              ("sy", "f4"), ("bg", "f4"), ("lpx", "f4"), ("lpy", "f4"), ("deviance", "f4"),
              ("pvalue", "f4")]
    locs = np.zeros(n, dtype=fields)
    locs["frame"] = table["frame"].to_numpy()
    locs["x"] = table["x"].to_numpy()
    locs["y"] = table["y"].to_numpy()
    locs["photons"] = table["photons"].to_numpy()
    locs["sx"] = sigma
    locs["sy"] = sigma
    locs["bg"] = table["background"].to_numpy()
    locs["lpx"] = table["x_stderr"].to_numpy()
    locs["lpy"] = table["y_stderr"].to_numpy()
    locs["deviance"] = table["deviance"].to_numpy()
    locs["pvalue"] = table["pvalue"].to_numpy()
    with h5py.File(path, "w") as f:
        f.create_dataset("locs", data=locs)
    info = {"Generated by": "spotcost.localize"}
    if movie_shape is not None:
        info["Frames"] = int(movie_shape[0])
        info["Height"] = int(movie_shape[-2])
        info["Width"] = int(movie_shape[-1])
    info.update(settings or table.attrs.get("settings", {}))
    counts = table.attrs.get("counts")
    if counts:
        info["Counts"] = {k: int(v) for k, v in counts.items()}
    with open(os.path.splitext(path)[0] + ".yaml", "w") as f:
        yaml.safe_dump(info, f, sort_keys=False)
