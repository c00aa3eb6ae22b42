"""spotcost: localise fluorescent spots in images and movies, with error bars.

    import spotcost
    movie = spotcost.read_movie("movie.tif")            # memory-mapped where possible
    table = spotcost.localize(movie, 1.3, gain=2.2, offset=100, pixel_size=108)
    spotcost.write_csv(table, "locs.csv", pixel_size=108)

localize: a movie to a pandas DataFrame of localisations (0-based pixels: y the row, x
the column); find and fit: spotfind's detection and spotfit's engine; Cost: spotcost's
error, gradient and curvature for your own optimiser; read_movie,
write_csv, write_hdf5: files; render, write_png: a super-resolution picture; drift, link:
the stage's drift taken out, one molecule over many frames. The command
line: python3 -m spotcost localize MOVIE.tif --sigma 1.3 ... (python3 -m spotcost -h).
"""
from ._cost import Cost
from ._fit import find, fit
from ._localize import localize
from .io import Movie, read_movie, write_csv, write_hdf5
from .post import drift, link, render
from .picture import write_png
from . import _core

from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("spotcost")
except PackageNotFoundError:  # run from a build tree
    __version__ = "unknown"


def available_cores():
    """The cores this process may run on: the default thread count."""
    return _core.available_cores()


__all__ = ["Cost", "localize", "find", "fit", "read_movie", "Movie", "write_csv", "write_hdf5",
           "render", "drift", "link", "write_png", "available_cores"]
