"""The Python front against the Octave entry on the same work, a TIFF movie larger than
the memory it may use, and Dask on a local cluster of 1 and 2 workers.

    build/venv/bin/python bench/python_bench.py [--large-gb 2]

1. localize: the same 200-frame 128x128 movie (16 emitters a frame) through
   spotcost.localize and through spotlocalize in Octave, best of 3 each, one thread.
2. a TIFF movie of about --large-gb GB (256x256 uint16 frames, a block of simulated
   frames repeated) written, read back with read_movie (block by block) and localised; the
   process's peak resident set (ru_maxrss) around it, in a child process.
3. Dask: a 2,000-frame movie on a distributed.LocalCluster of 1 and of 2 single-threaded
   worker processes.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import spotcost

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGMA = 1.3


def simulate(frames, size, per_frame, seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:size, 0:size]
    movie = np.empty((frames, size, size), np.uint16)
    for f in range(frames):
        mean = np.full((size, size), 12.0)
        for _ in range(per_frame):
            y, x = rng.uniform(-0.5, size - 0.5, 2)
            mean += rng.uniform(200, 800) * np.exp(-((yy - y) ** 2 + (xx - x) ** 2)
                                                   / (2 * SIGMA ** 2))
        movie[f] = np.round(2.2 * rng.poisson(mean) + 100)
    return movie


def best(run, repeats=3):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def against_octave():
    movie = simulate(200, 128, 16, 16)
    python = best(lambda: spotcost.localize(movie, SIGMA, gain=2.2, offset=100, threads=1,
                                            progress=False))
    n = len(spotcost.localize(movie, SIGMA, gain=2.2, offset=100, threads=1, progress=False))
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "movie.raw")
        np.ascontiguousarray(movie.transpose(0, 2, 1)).tofile(raw)
        script = f"""
            addpath('{ROOT}/build/octave');
            fid = fopen('{raw}'); m = reshape(fread(fid, Inf, 'uint16=>uint16'), 128, 128, 200);
            fclose(fid);
            t = Inf;
            for i = 1:3
              tic; L = spotlocalize(m, 2, {2 * SIGMA ** 2!r}, 'Gain', 2.2, 'CameraOffset', 100, ...
                                    'Threads', 1, 'Display', 'off'); t = min(t, toc);
            end
            printf('%.6f %d\\n', t, numel(L.frame));
        """
        done = subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval",
                               script], capture_output=True, text=True, check=True)
        octave, rows = done.stdout.split()
    print(f"localize, 200 frames 128x128, one thread: Python {python:.3f} s, Octave "
          f"{float(octave):.3f} s: ratio {python / float(octave):.3f} (target <= 1.05); "
          f"{n} and {rows} localisations")


def large_tiff(gigabytes):
    frames = int(gigabytes * 2 ** 30 / (256 * 256 * 2))
    with tempfile.TemporaryDirectory(dir=os.path.join(ROOT, "build")) as scratch:
        path = os.path.join(scratch, "large.tif")
        import tifffile
        block = simulate(100, 256, 16, 5)
        with tifffile.TiffWriter(path, bigtiff=True) as tif:
            for start in range(0, frames, 100):
                tif.write(block[:min(100, frames - start)], contiguous=True)
        size = os.path.getsize(path) / 2 ** 30
        child = f"""
import resource, time, spotcost
movie = spotcost.read_movie({path!r})
started = time.perf_counter()
table = spotcost.localize(movie, {SIGMA}, gain=2.2, offset=100, progress=False)
seconds = time.perf_counter() - started
print(len(movie), len(table), seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                              check=True)
        count, locs, seconds, peak_kb = done.stdout.split()
    print(f"TIFF movie of {size:.2f} GB ({count} frames 256x256 uint16): {locs} localisations "
          f"in {float(seconds):.1f} s; peak resident set {int(peak_kb) / 1024:.0f} MB "
          "(target < 1024 MB)")


def dask_workers():
    import dask.array as da
    import distributed
    movie = simulate(100, 128, 16, 7)
    movie = np.concatenate([movie] * 20)   # 2,000 frames
    lazy = da.from_array(movie, chunks=(100, -1, -1))
    times = {}
    for workers in (1, 2):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster):
            spotcost.localize(lazy[:200], SIGMA, gain=2.2, offset=100)   # workers warmed up
            times[workers] = best(lambda: spotcost.localize(lazy, SIGMA, gain=2.2, offset=100),
                                  repeats=2)
    print(f"Dask, 2,000 frames 128x128: 1 worker {times[1]:.2f} s, 2 workers {times[2]:.2f} s: "
          f"{times[1] / times[2]:.2f}x (target >= 1.7x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--large-gb", type=float, default=2.0)
    args = parser.parse_args()
    against_octave()
    dask_workers()
    large_tiff(args.large_gb)


if __name__ == "__main__":
    main()
