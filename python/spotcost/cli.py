"""The command line: python3 -m spotcost localize MOVIE.tif --sigma 1.3 ... -o locs.csv

Exit codes: 0 done; 1 the work failed (a file that cannot be read or written, data the
engine refuses); 2 the command line itself is wrong (argparse's usage message).
"""
import argparse
import os
import sys
import time


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m spotcost",
        description="Localise fluorescent spots in camera movies: a table of positions with "
                    "error bars, a settings file beside it and a super-resolution picture.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    loc = commands.add_parser(
        "localize", help="a TIFF movie to a table of localisations",
        description="Localise every frame of a TIFF, BigTIFF or OME-TIFF movie (several files "
                    "or a quoted glob pattern such as 'run_*.tif' make one movie). Writes the "
                    "table (.csv: the columns common SMLM tools read; .hdf5/.h5: a 'locs' "
                    "table with a .yaml of its settings), OUTPUT's name with .yaml holding the "
                    "settings and counts, and a PNG picture.")
    loc.add_argument("movie", nargs="+", metavar="MOVIE", help="TIFF file(s) or a glob pattern")
    loc.add_argument("--sigma", type=float, required=True,
                     help="the spots' standard deviation in pixels (about the PSF's sigma; "
                          "sqrt(s^2 + 1/12) for a PSF of sigma s sampled on pixels)")
    loc.add_argument("--gain", type=float, default=1.0, help="counts per photon (default 1)")
    loc.add_argument("--offset", type=float, default=0.0,
                     help="counts at zero light (default 0)")
    loc.add_argument("--read-noise", type=float, default=0.0,
                     help="read noise, counts rms (default 0)")
    loc.add_argument("--pixel-size", type=float, default=None,
                     help="nm per camera pixel: positions and the scale bar in nm")
    loc.add_argument("--method", choices=("idiv", "fidiv", "mse"), default="idiv",
                     help="the fit's measure (default idiv: Poisson maximum likelihood)")
    loc.add_argument("--fit-width", action="store_true", help="fit the width in each region")
    loc.add_argument("--threshold", type=float, default=5.0,
                     help="detection threshold in noise units (default 5)")
    loc.add_argument("--min-distance", type=float, default=None,
                     help="least distance between two spots, px (default sigma)")
    loc.add_argument("--no-residual-pass", action="store_true",
                     help="do not search the residual for spots a neighbour hid")
    loc.add_argument("--no-outlier-test", action="store_true",
                     help="keep spots better told as one outlying pixel (hot pixels, spikes)")
    loc.add_argument("--likelihood-ratio", type=float, default=25.0,
                     help="least deviance drop that keeps a spot of the residual (default 25)")
    loc.add_argument("--max-iterations", type=int, default=30,
                     help="iteration limit per region (default 30)")
    loc.add_argument("--threads", type=int, default=None, help="threads (default every core)")
    loc.add_argument("--scheduler", default=None, metavar="ADDRESS",
                     help="a running dask.distributed scheduler (such as tcp://host:8786): its "
                          "workers read and localise the frames, and must see the movie's "
                          "files at the same paths")
    loc.add_argument("-o", "--output", default=None,
                     help="the table: .csv, .hdf5 or .h5 (default MOVIE's name with .csv)")
    loc.add_argument("--png", default=None,
                     help="the picture (default OUTPUT's name with .png; 'none' for none)")
    loc.add_argument("--zoom", type=float, default=10.0,
                     help="picture bins per camera pixel (default 10)")
    loc.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    return parser


def _fail(message):
    print(f"spotcost: error: {message}", file=sys.stderr)
    return 1


def _localize(args):
    import yaml

    from . import io
    from ._localize import localize
    from .post import render
    from .picture import write_png

    paths = args.movie if len(args.movie) > 1 else args.movie[0]
    first = args.movie[0]
    output = args.output or os.path.splitext(first if "*" not in first else "localisations")[0] + ".csv"
    kind = os.path.splitext(output)[1].lower()
    if kind not in (".csv", ".hdf5", ".h5"):
        return _fail(f"the output {output} must end in .csv, .hdf5 or .h5")
    try:
        movie = io.read_movie(paths)
    except (OSError, ValueError) as e:
        return _fail(f"cannot read the movie: {e}")
    client = None
    if args.scheduler:
        try:
            import distributed
        except ImportError:
            return _fail("--scheduler needs dask and distributed (Debian's python3-distributed)")
        try:
            client = distributed.Client(args.scheduler, timeout="20s")
        except (OSError, TimeoutError, ValueError) as e:
            return _fail(f"cannot reach the scheduler {args.scheduler}: {e}")
    started = time.time()
    try:
        table = localize(movie if client is None else movie.to_dask(), args.sigma, gain=args.gain, offset=args.offset,
                         read_noise=args.read_noise, outlier_test=not args.no_outlier_test,
                         method=args.method, fit_width=args.fit_width,
                         threshold=args.threshold, min_distance=args.min_distance,
                         residual_pass=not args.no_residual_pass,
                         likelihood_ratio=args.likelihood_ratio,
                         max_iterations=args.max_iterations, threads=args.threads,
                         pixel_size=args.pixel_size, progress=not args.quiet)
    except (ValueError, TypeError) as e:
        return _fail(str(e))
    except MemoryError:
        return _fail("out of memory: use fewer --threads")
    except OSError as e:
        return _fail(f"cannot read the movie: {e}")
    finally:
        if client is not None:
            client.close()
    seconds = time.time() - started
    try:
        if kind == ".csv":
            io.write_csv(table, output, pixel_size=args.pixel_size)
        else:
            io.write_hdf5(table, output, movie_shape=movie.shape)
        settings = {"movie": [os.fspath(p) for p in args.movie],
                    "frames": int(movie.shape[0]),
                    "frame size": [int(s) for s in movie.shape[1:]],
                    "pixel size [nm]": args.pixel_size, **table.attrs["settings"],
                    "counts": {k: int(v) for k, v in table.attrs["counts"].items()},
                    "localisations": int(len(table)), "seconds": round(seconds, 3)}
        if kind == ".csv":
            with open(os.path.splitext(output)[0] + ".yaml", "w") as f:
                yaml.safe_dump(settings, f, sort_keys=False)
        png = args.png or os.path.splitext(output)[0] + ".png"
        if png.lower() != "none":
            image = render(table, movie.shape[1:3], zoom=args.zoom)
            write_png(image, png, zoom=args.zoom, pixel_size=args.pixel_size)
    except OSError as e:
        return _fail(f"cannot write the results: {e}")
    if not args.quiet:
        print(f"spotcost: {len(table)} localisations in {movie.shape[0]} frames, "
              f"{seconds:.1f} s ({len(table) / max(seconds, 1e-9):.0f} per second): {output}",
              file=sys.stderr)
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        if args.command == "localize":
            return _localize(args)
    except KeyboardInterrupt:
        print("spotcost: interrupted", file=sys.stderr)
        return 130
    return 2
