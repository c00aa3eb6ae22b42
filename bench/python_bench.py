"""The Python front against the Octave entry on the same work, a TIFF movie larger than
the memory it may use, and Dask on a local cluster of 1 and 2 workers.

    build/venv/bin/python bench/python_bench.py [--large-gb 2] [--only octave|dask|large]

1. localize: the same 200-frame 128x128 movie (16 emitters a frame) through
   spotcost.localize and through spotlocalize in Octave, best of 3 each, one thread.
2. a TIFF movie of about --large-gb GB (256x256 uint16 frames, a block of simulated
   frames repeated) written, read back with read_movie (block by block) and localised; the
   process's peak resident set (ru_maxrss) around it, in a child process.
3. Dask: a 2,000-frame movie on a distributed.LocalCluster of 1 and of 2 single-threaded
   worker processes, held by the client or read from a TIFF file by the workers themselves;
   best of 3, with the CPU time of the workers, scheduler and client and the share of the
   workers' time in tasks and in transfers; the load average before and after.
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


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def dask_run(client, lazy, workers):
    """One localisation on the cluster: wall and CPU seconds (the workers'; the client's
    process, which runs a LocalCluster's scheduler too), and where the workers' time went
    (the task stream's compute and transfers between workers; the rest is the graph's and
    the results' messages, scheduling and idle)."""
    import distributed
    cpu = lambda: time.process_time()   # noqa: E731 (runs on each worker)
    before = sum(client.run(cpu).values()), time.process_time()
    with distributed.get_task_stream(client) as stream:
        started = time.perf_counter()
        table = spotcost.localize(lazy, SIGMA, gain=2.2, offset=100)
        wall = time.perf_counter() - started
    after = sum(client.run(cpu).values()), time.process_time()
    spent = {"compute": 0.0, "transfer": 0.0}
    for task in stream.data:
        for part in task["startstops"]:
            if part["action"] in spent:
                spent[part["action"]] += part["stop"] - part["start"]
    return {"wall": wall, "rows": len(table),
            "worker cpu": after[0] - before[0], "client cpu": after[1] - before[1],
            "compute": spent["compute"] / (wall * workers),
            "transfer": spent["transfer"] / (wall * workers)}


def dask_workers(repeats=3, frames_per_block=256):
    """2,000 frames 128x128 on a LocalCluster of 1 and of 2 single-threaded workers: frames
    held by the client (100-frame chunks sent to the workers) and frames the workers read
    from a TIFF file themselves (Movie.to_dask); best of `repeats` each, in one run."""
    import dask.array as da
    import distributed
    import tifffile
    movie = np.concatenate([simulate(100, 128, 16, 7)] * 20)   # 2,000 frames
    print(f"Dask, 2,000 frames 128x128 (load average before: {load()})")
    one = best(lambda: spotcost.localize(movie, SIGMA, gain=2.2, offset=100, threads=1,
                                         progress=False), repeats)
    two = best(lambda: spotcost.localize(movie, SIGMA, gain=2.2, offset=100, threads=2,
                                         progress=False), repeats)
    print(f"  in one process: 1 thread {one:.2f} s, 2 threads {two:.2f} s ({one / two:.2f}x)")
    with tempfile.TemporaryDirectory(dir=os.path.join(ROOT, "build")) as scratch:
        path = os.path.join(scratch, "movie.tif")
        tifffile.imwrite(path, movie, contiguous=True)
        sources = {"held by the client, 100-frame chunks": da.from_array(movie,
                                                                        chunks=(100, -1, -1)),
                   f"read by the workers, {frames_per_block}-frame blocks":
                       spotcost.read_movie(path).to_dask(frames_per_block)}
        found = {}
        for workers in (1, 2):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                for name, lazy in sources.items():
                    spotcost.localize(lazy[:200], SIGMA, gain=2.2, offset=100)   # warmed up
                    runs = [dask_run(client, lazy, workers) for _ in range(repeats)]
                    found[name, workers] = min(runs, key=lambda r: r["wall"])
    for name in sources:
        print(f"  {name}:")
        for workers in (1, 2):
            r = found[name, workers]
            print(f"    {workers} worker{'s' if workers > 1 else ' '}: {r['wall']:.2f} s "
                  f"(CPU s: workers {r['worker cpu']:.2f}, client and scheduler "
                  f"{r['client cpu']:.2f}; of the workers' time {r['compute']:.0%} in tasks, "
                  f"{r['transfer']:.0%} in transfers between them, the rest messages, "
                  f"scheduling and idle), {r['rows']} rows")
        print(f"    speed-up {found[name, 1]['wall'] / found[name, 2]['wall']:.2f}x "
              "(target >= 1.7x)")
    print(f"  load average after: {load()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--large-gb", type=float, default=2.0)
    parser.add_argument("--only", choices=("octave", "dask", "large"), default=None,
                        help="one part of the bench")
    args = parser.parse_args()
    if args.only in (None, "octave"):
        against_octave()
    if args.only in (None, "dask"):
        dask_workers()
    if args.only in (None, "large"):
        large_tiff(args.large_gb)


if __name__ == "__main__":
    main()
