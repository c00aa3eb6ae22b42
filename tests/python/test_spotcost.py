"""The Python package as installed: localize against the Octave entry on the same movie, the
same table for every thread count, layout, file form and a Dask cluster, the command line
end to end, find and fit against their truth and the MEX files, and refusals.

The Octave comparisons need SPOTCOST_OCTAVE_DIR (the folder of the Octave MEX build);
`make test` sets it.
"""
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import spotcost

SIGMA = 1.3
WIDTH = 2 * SIGMA ** 2
OCTAVE_DIR = os.environ.get("SPOTCOST_OCTAVE_DIR")


def simulate(frames=24, rows=48, columns=56, per_frame=6, seed=3):
    """Camera counts 2.2 * Poisson(12 + spots) + 100, frames first; and the emitters."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:rows, 0:columns]
    movie = np.empty((frames, rows, columns), np.uint16)
    truth = []
    for f in range(frames):
        mean = np.full((rows, columns), 12.0)
        for _ in range(per_frame):
            y, x = rng.uniform(3, rows - 4), rng.uniform(3, columns - 4)
            mean += rng.uniform(250, 700) * np.exp(-((yy - y) ** 2 + (xx - x) ** 2) / WIDTH)
            truth.append((f, y, x))
        movie[f] = np.round(2.2 * rng.poisson(mean) + 100)
    return movie, np.array(truth)


@pytest.fixture(scope="module")
def movie():
    return simulate()


@pytest.fixture(scope="module")
def table(movie):
    return spotcost.localize(movie[0], SIGMA, gain=2.2, offset=100, progress=False)


def same(a, b):
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True),
                                  check_exact=True)


def test_localisations_lie_where_the_emitters_were_drawn(movie, table):
    frames, truth = movie
    assert list(table.columns[:5]) == ["frame", "y", "x", "y_stderr", "x_stderr"]
    for name in ("photons", "photons_stderr", "background", "width", "deviance", "dof",
                 "pvalue"):
        assert name in table
    matched, z = 0, []
    for f, y, x in truth:
        rows = table[table.frame == f]
        d = np.hypot(rows.y - y, rows.x - x)
        if len(d) and d.min() < 1:
            matched += 1
            r = rows.iloc[int(np.argmin(d.to_numpy()))]
            z += [(r.y - y) / r.y_stderr, (r.x - x) / r.x_stderr]
    assert matched >= 0.95 * len(truth)
    spread = 1.4826 * np.median(np.abs(z))
    assert 0.8 < spread < 1.25
    assert table.frame.is_monotonic_increasing
    assert np.allclose(table.photons, table.amplitude * np.pi * WIDTH, rtol=1e-12)


def test_same_table_for_threads_layouts_and_types(movie, table):
    frames, _ = movie
    for threads in (1, 2, 3):
        same(spotcost.localize(frames, SIGMA, gain=2.2, offset=100, threads=threads,
                               progress=False), table)
    # another type, a non-contiguous view and a Fortran-ordered copy of the same counts
    same(spotcost.localize(frames.astype(np.float32), SIGMA, gain=2.2, offset=100,
                           progress=False), table)
    wide = np.zeros(frames.shape[:2] + (2 * frames.shape[2],), np.uint16)
    wide[:, :, ::2] = frames
    same(spotcost.localize(wide[:, :, ::2], SIGMA, gain=2.2, offset=100, progress=False), table)
    same(spotcost.localize(np.asfortranarray(frames), SIGMA, gain=2.2, offset=100,
                           progress=False), table)
    # frames localised in parts give the same rows
    parts = [spotcost.localize(frames[a:a + 7], SIGMA, gain=2.2, offset=100, progress=False)
             for a in range(0, len(frames), 7)]
    for a, part in zip(range(0, len(frames), 7), parts):
        part["frame"] += a
    same(pd.concat(parts), table)


def test_tiff_files_read_lazily_give_the_same_table(movie, table, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    frames, _ = movie
    plain = tmp_path / "plain.tif"
    tifffile.imwrite(plain, frames)
    direct = spotcost.read_movie(plain)
    assert isinstance(direct, spotcost.Movie) and direct.shape == frames.shape
    np.testing.assert_array_equal(direct[3:11], frames[3:11])
    same(spotcost.localize(direct, SIGMA, gain=2.2, offset=100, progress=False), table)
    # compressed, big-endian and BigTIFF files, read page by page or from their place
    for name, options in (("packed.tif", {"compression": "zlib", "bigtiff": True}),
                          ("big_endian.tif", {"byteorder": ">"})):
        tifffile.imwrite(tmp_path / name, frames, **options)
        lazy = spotcost.read_movie(tmp_path / name)
        np.testing.assert_array_equal(lazy[-1], frames[-1])
        same(spotcost.localize(lazy, SIGMA, gain=2.2, offset=100, progress=False,
                               frames_per_block=5), table)
    for i, part in enumerate(np.array_split(frames, 3)):
        tifffile.imwrite(tmp_path / f"part_{i}.tif", part)
    several = spotcost.read_movie(str(tmp_path / "part_*.tif"))
    assert several.shape == frames.shape
    np.testing.assert_array_equal(several[5:17], frames[5:17])
    same(spotcost.localize(several, SIGMA, gain=2.2, offset=100, progress=False), table)
    with pytest.raises(FileNotFoundError):
        spotcost.read_movie(tmp_path / "missing.tif")


def test_writers_round_trip(table, tmp_path):
    csv = tmp_path / "locs.csv"
    spotcost.write_csv(table, csv, pixel_size=108)
    back = pd.read_csv(csv)
    assert list(back.columns[:7]) == ["frame", "x [nm]", "y [nm]", "sigma [nm]",
                                      "intensity [photon]", "offset [photon]",
                                      "uncertainty [nm]"]
    assert (back["frame"] == table.frame + 1).all()
    np.testing.assert_allclose(back["x [nm]"], table.x * 108, rtol=1e-5)
    h5py = pytest.importorskip("h5py")
    yaml = pytest.importorskip("yaml")
    path = tmp_path / "locs.hdf5"
    spotcost.write_hdf5(table, path, movie_shape=(24, 48, 56))
    with h5py.File(path, "r") as f:
        locs = f["locs"][...]
    assert set(["frame", "x", "y", "photons", "sx", "sy", "bg", "lpx", "lpy"]) <= set(locs.dtype.names)
    np.testing.assert_allclose(locs["x"], table.x, rtol=1e-6)
    np.testing.assert_allclose(locs["lpy"], table.y_stderr, rtol=1e-6)
    info = yaml.safe_load((tmp_path / "locs.yaml").read_text())
    assert info["Width"] == 56 and info["Height"] == 48 and info["sigma"] == SIGMA


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "spotcost", *map(str, args)],
                          capture_output=True, text=True)


def test_command_line_end_to_end(movie, table, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    frames, _ = movie
    tifffile.imwrite(tmp_path / "movie.tif", frames)
    out = tmp_path / "locs.csv"
    done = run_cli("localize", tmp_path / "movie.tif", "--sigma", SIGMA, "--gain", 2.2,
                   "--offset", 100, "--pixel-size", 108, "-o", out)
    assert done.returncode == 0, done.stderr
    assert f"{len(table)} localisations" in done.stderr
    assert len(pd.read_csv(out)) == len(table)
    assert (tmp_path / "locs.yaml").exists()
    png = (tmp_path / "locs.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    # a shell user's mistakes: exit 1 with a message for the work, 2 for the command line
    missing = run_cli("localize", tmp_path / "none.tif", "--sigma", 1.3)
    assert missing.returncode == 1 and "cannot read the movie" in missing.stderr
    bad = run_cli("localize", tmp_path / "movie.tif", "--sigma", -1)
    assert bad.returncode == 1 and "sigma must be a positive number" in bad.stderr
    usage = run_cli("localize", tmp_path / "movie.tif")
    assert usage.returncode == 2 and "--sigma" in usage.stderr


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("dask.array")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as running:
        yield running


def tiff_parts(frames, folder):
    """The movie as three TIFF files, one of them compressed (read page by page)."""
    tifffile = pytest.importorskip("tifffile")
    for i, part in enumerate(np.array_split(frames, 3)):
        tifffile.imwrite(folder / f"part_{i}.tif", part, **({"compression": "zlib"} if i == 1 else {}))
    return spotcost.read_movie(str(folder / "part_*.tif"))


@pytest.mark.parametrize("source", ["held by the client", "files read by the workers"])
def test_dask_on_a_local_cluster_gives_the_same_rows(movie, table, cluster, tmp_path, source):
    import dask.array
    import distributed
    frames, _ = movie
    if source == "held by the client":
        lazy = dask.array.from_array(frames, chunks=(5, -1, -1))
    else:
        # blocks that straddle the files; the graph holds where the frames are, not frames
        lazy = tiff_parts(frames, tmp_path).to_dask(frames_per_block=7)
        assert lazy.chunks[0] == (7, 7, 7, 3)
        assert len(pickle.dumps(dict(lazy.__dask_graph__()))) < 20000
    with distributed.Client(cluster):
        result = spotcost.localize(lazy, SIGMA, gain=2.2, offset=100)
    same(result, table)
    assert result.attrs["counts"] == table.attrs["counts"]


def test_movie_files_as_a_dask_array(movie, tmp_path, cluster):
    import distributed
    frames, _ = movie
    lazy = tiff_parts(frames, tmp_path).to_dask(frames_per_block=10)
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), frames)
    np.testing.assert_array_equal(lazy[9:12].compute(scheduler="sync"), frames[9:12])
    for wrong in (0, 2.5, True):
        with pytest.raises(ValueError, match="frames_per_block"):
            spotcost.read_movie(tmp_path / "part_0.tif").to_dask(frames_per_block=wrong)
    # a file the workers cannot find where the client opened it
    (tmp_path / "part_2.tif").rename(tmp_path / "moved.tif")
    with distributed.Client(cluster), pytest.raises(FileNotFoundError, match="workers read"):
        spotcost.localize(lazy, SIGMA, gain=2.2, offset=100)


def test_command_line_on_a_running_scheduler(movie, table, cluster, tmp_path):
    frames, _ = movie
    tiff_parts(frames, tmp_path)
    out = tmp_path / "locs.csv"
    done = run_cli("localize", tmp_path / "part_*.tif", "--sigma", SIGMA, "--gain", 2.2,
                   "--offset", 100, "--pixel-size", 108, "--png", "none", "-o", out,
                   "--scheduler", cluster.scheduler_address)
    assert done.returncode == 0, done.stderr
    spotcost.write_csv(table, tmp_path / "expected.csv", pixel_size=108)
    assert out.read_bytes() == (tmp_path / "expected.csv").read_bytes()
    wrong = run_cli("localize", tmp_path / "part_*.tif", "--sigma", SIGMA,
                    "--scheduler", "nowhere://scheduler")
    assert wrong.returncode == 1 and "cannot reach the scheduler" in wrong.stderr


@pytest.mark.skipif(not OCTAVE_DIR, reason="SPOTCOST_OCTAVE_DIR not set")
def test_the_same_rows_as_the_octave_entry(movie, table, tmp_path):
    frames, _ = movie
    raw = tmp_path / "movie.raw"
    # Octave's rows x columns x frames, column-major
    np.ascontiguousarray(frames.transpose(0, 2, 1)).tofile(raw)
    out = tmp_path / "octave.txt"
    script = f"""
        addpath('{OCTAVE_DIR}');
        fid = fopen('{raw}'); m = fread(fid, Inf, 'uint16=>uint16'); fclose(fid);
        m = reshape(m, {frames.shape[1]}, {frames.shape[2]}, {frames.shape[0]});
        L = spotlocalize(m, 2, {WIDTH!r}, 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off');
        fid = fopen('{out}', 'w');
        fprintf(fid, '%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\\n', [L.frame, L.position, ...
                L.position_stderr, L.photons, L.dof, L.pvalue]');
        fclose(fid);
    """
    subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                   check=True)
    octave = np.loadtxt(out, ndmin=2)
    assert octave.shape[0] == len(table)
    np.testing.assert_array_equal(octave[:, 0], table.frame + 1)
    np.testing.assert_array_equal(octave[:, 1], table.y + 1)   # 1-based there
    np.testing.assert_array_equal(octave[:, 2], table.x + 1)
    np.testing.assert_array_equal(octave[:, 3], table.y_stderr)
    np.testing.assert_array_equal(octave[:, 4], table.x_stderr)
    np.testing.assert_array_equal(octave[:, 5], table.photons)
    np.testing.assert_array_equal(octave[:, 6], table.dof)
    np.testing.assert_array_equal(octave[:, 7], table.pvalue)


def test_find_and_fit_recover_a_drawn_spot_and_agree_between_forms():
    yy, xx = np.mgrid[0:21, 0:25]
    truth = (10.3, 12.6)
    image = 10 + 500 * np.exp(-((yy - truth[0]) ** 2 + (xx - truth[1]) ** 2) / WIDTH)
    found = spotcost.find(image, SIGMA)
    assert len(found) == 1
    assert abs(found.y[0] - truth[0]) < 0.2 and abs(found.x[0] - truth[1]) < 0.2
    # P0 in spotfit's coordinates: centres from floor(size / 2) of each axis, (row, column)
    P0 = [found.attrs["background"][0], WIDTH, found.amplitude[0], found.y[0] - 10,
          found.x[0] - 12]
    P, info = spotcost.fit(image, "idiv", P0, fixed=[0, 1, 0, 0, 0])
    np.testing.assert_allclose(P[3:], [truth[0] - 10, truth[1] - 12], atol=1e-6)
    np.testing.assert_allclose(P[2], 500, rtol=1e-6)
    assert info["exitflag"] > 0 and info["dof"] == 21 * 25 - 4
    # three regions in one batch, each the same doubles as its own frame fit
    rng = np.random.default_rng(5)
    regions = rng.poisson(np.stack([image, image, image])).astype(float)
    starts = np.tile(P0, (3, 1))
    Pb, ib = spotcost.fit(regions, "idiv", starts, fixed=[0, 1, 0, 0, 0], threads=2)
    for k in range(3):
        Pk, ik = spotcost.fit(regions[k], "idiv", starts[k], fixed=[0, 1, 0, 0, 0])
        np.testing.assert_array_equal(Pb[k], Pk)
        np.testing.assert_array_equal(ib["stderr"][k], ik["stderr"])


@pytest.mark.skipif(not OCTAVE_DIR, reason="SPOTCOST_OCTAVE_DIR not set")
def test_fit_and_find_give_the_mex_files_numbers(tmp_path):
    rng = np.random.default_rng(11)
    yy, xx = np.mgrid[0:19, 0:23]
    image = rng.poisson(8 + 300 * np.exp(-((yy - 8.4) ** 2 + (xx - 13.7) ** 2) / WIDTH)
                        + 200 * np.exp(-((yy - 11.2) ** 2 + (xx - 9.1) ** 2) / WIDTH)).astype(float)
    found = spotcost.find(image, SIGMA)
    P0 = np.concatenate([[found.attrs["background"][0], WIDTH],
                         np.column_stack([found.amplitude, found.y - 9, found.x - 11]).ravel()])
    P, info = spotcost.fit(image, "idiv", P0)
    raw = tmp_path / "image.raw"
    image.T.tofile(raw)   # column-major for Octave
    out = tmp_path / "octave.txt"
    script = f"""
        addpath('{OCTAVE_DIR}');
        fid = fopen('{raw}'); img = reshape(fread(fid, Inf, 'double'), 19, 23); fclose(fid);
        P0 = spotfind(img, 2, {WIDTH!r});
        [P, info] = spotfit(img, 'idiv', 2, P0);
        fid = fopen('{out}', 'w'); fprintf(fid, '%.17g\\n', [P0; P; info.stderr]); fclose(fid);
    """
    subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                   check=True)
    octave = np.loadtxt(out)
    n = P0.size
    np.testing.assert_array_equal(octave[:n], P0)
    np.testing.assert_array_equal(octave[n:2 * n], P)
    np.testing.assert_array_equal(octave[2 * n:], info["stderr"])


@pytest.mark.parametrize("call, kind, message", [
    (lambda m: spotcost.localize(m, 0), ValueError, "sigma must be a positive number"),
    (lambda m: spotcost.localize(m, 1.3, gain=-1), ValueError, "gain must be a positive"),
    (lambda m: spotcost.localize(m, 1.3, method="IDIV"), ValueError, "method must be"),
    (lambda m: spotcost.localize(m, 1.3, threads=0), ValueError, "threads must be at least 1"),
    (lambda m: spotcost.localize(m[..., np.newaxis, np.newaxis], 1.3), ValueError, "axes"),
    (lambda m: spotcost.localize(m.astype(complex), 1.3), TypeError, "real numbers"),
    (lambda m: spotcost.localize(np.where(m > 200, np.nan, m.astype(float)), 1.3), ValueError,
     "MOVIE must hold finite values only"),
    (lambda m: spotcost.localize("movie.tif", 1.3), TypeError, "read_movie"),
    (lambda m: spotcost.localize(m, 100.0), ValueError, "sigma is too large for the frame"),
    (lambda m: spotcost.find(m[0], 100.0), ValueError, "sigma is too large for the frame"),
    (lambda m: spotcost.find(m[0], 1e7), ValueError, "sigma is too large for the frame"),
    (lambda m: spotcost.fit(m[0].astype(float), "idiv", [1, 2, 3]), ValueError, "P0 must hold 2"),
    (lambda m: spotcost.fit(-m[0].astype(float), "idiv", [1, 2]), ValueError, "negative"),
])
def test_refusals_raise_with_their_messages(movie, call, kind, message):
    frames, _ = movie
    with pytest.raises(kind, match=message):
        call(frames[:2])


def test_progress_reaches_a_callable_from_the_calling_thread(movie):
    import threading
    frames, _ = movie
    seen = []
    caller = threading.get_ident()
    spotcost.localize(np.concatenate([frames] * 8), SIGMA, gain=2.2, offset=100, threads=2,
                      chunk_frames=1, progress_interval=0,
                      progress=lambda done, total, locs, sec: seen.append(
                          (done, total, threading.get_ident() == caller)))
    assert seen and all(t == 192 and on_caller for _, t, on_caller in seen)
    assert [d for d, _, _ in seen] == sorted(d for d, _, _ in seen)


def test_an_exception_in_the_progress_callable_stops_the_work(movie):
    frames, _ = movie

    def stop(*_):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        spotcost.localize(np.concatenate([frames] * 20), SIGMA, gain=2.2, offset=100,
                          chunk_frames=1, progress_interval=0, progress=stop)


def test_cost_gradient_against_finite_differences():
    rng = np.random.default_rng(2)
    yy, xx = np.mgrid[0:17, 0:19]
    image = rng.poisson(5 + 80 * np.exp(-((yy - 7.6) ** 2 + (xx - 10.2) ** 2) / WIDTH))
    cost = spotcost.Cost(image, "idiv", 2)
    P = np.array([5.2, WIDTH, 75.0, -0.7, 0.6])
    err, model, grad, curv = cost(P, model=True, gradient=True, curvature=True)
    assert model.shape == image.shape and curv.shape == (5, 5)
    assert np.isclose(err, cost(P))
    for i in range(5):
        h = 1e-6 * max(1.0, abs(P[i]))
        up, down = P.copy(), P.copy()
        up[i] += h
        down[i] -= h
        assert np.isclose(grad[i], (cost(up) - cost(down)) / (2 * h), rtol=1e-5, atol=1e-6)
    assert np.allclose(curv, curv.T) and np.all(np.linalg.eigvalsh(curv) > 0)
    with pytest.raises(ValueError, match="does not match"):
        cost([1, 2, 3])


@pytest.mark.skipif(not OCTAVE_DIR, reason="SPOTCOST_OCTAVE_DIR not set")
def test_cost_gives_the_mex_files_numbers(tmp_path):
    rng = np.random.default_rng(4)
    volume = rng.poisson(6.0, size=(9, 11, 7)).astype(float)
    P = np.array([6.1, 2.9, 40.0, 0.3, -1.2, 0.8, 25.0, -2.0, 1.5, -0.4])
    err, model, grad, curv = spotcost.Cost(volume, "fidiv", 3)(P, model=True, gradient=True,
                                                               curvature=True)
    raw = tmp_path / "volume.raw"
    volume.ravel(order="F").tofile(raw)
    out = tmp_path / "octave.txt"
    script = f"""
        addpath('{OCTAVE_DIR}');
        fid = fopen('{raw}'); v = reshape(fread(fid, Inf, 'double'), 9, 11, 7); fclose(fid);
        spotcost(v, 'fidiv', 3);
        [e, m, ~, g, c] = spotcost({P.tolist()!r}');
        fid = fopen('{out}', 'w'); fprintf(fid, '%.17g\\n', [e; m(:); g; c(:)]); fclose(fid);
    """.replace("[", "[").replace("]", "]")
    subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                   check=True)
    octave = np.loadtxt(out)
    m = volume.size
    assert octave[0] == err
    np.testing.assert_array_equal(octave[1:1 + m], model.ravel(order="F"))
    np.testing.assert_array_equal(octave[1 + m:1 + m + 10], grad)
    np.testing.assert_array_equal(octave[1 + m + 10:], curv.ravel(order="F"))


@pytest.mark.skipif(not OCTAVE_DIR, reason="SPOTCOST_OCTAVE_DIR not set")
def test_render_drift_and_link_give_the_octave_functions_numbers(tmp_path):
    """The Python twins over the same core: a drifting, blinking table gives spotrender's,
    spotdrift's and spotlink's doubles (positions 1-based there)."""
    rng = np.random.default_rng(21)
    frames, n = 300, 60
    sites = rng.uniform(5, 59, (n, 2))
    rows = []
    for f in range(frames):
        shift = np.array([0.8 * f / frames, -0.5 * f / frames])
        on = np.flatnonzero(rng.random(n) < 0.2)
        for e in on:
            err = rng.uniform(0.03, 0.08)
            y, x = sites[e] + shift + rng.normal(0, err, 2)
            rows.append((f, y, x, err, err, rng.uniform(500, 2000), 30.0))
    table = pd.DataFrame(rows, columns=["frame", "y", "x", "y_stderr", "x_stderr", "photons",
                                        "photons_stderr"])
    corrected, drift, info = spotcost.drift(table, segments=6, zoom=4, frame_size=(64, 64),
                                            frames=frames)
    assert np.sqrt(np.mean((drift[:, 0] - 0.8 * np.arange(frames) / frames) ** 2)) < 0.03
    molecules, which = spotcost.link(corrected)
    image = spotcost.render(molecules, (64, 64), zoom=5)
    assert image.shape == (320, 320)
    assert abs(image.sum() - len(molecules)) < 1e-6 * len(molecules)
    raw = tmp_path / "table.txt"
    np.savetxt(raw, table.to_numpy(), fmt="%.17g")
    out = tmp_path / "octave.txt"
    script = f"""
        addpath('{OCTAVE_DIR}');
        T = load('{raw}');
        L = struct('frame', T(:, 1) + 1, 'position', T(:, 2:3) + 1, 'position_stderr', T(:, 4:5), ...
                   'photons', T(:, 6), 'photons_stderr', T(:, 7));
        [L2, drift] = spotdrift(L, 'Segments', 6, 'Zoom', 4, 'FrameSize', [64 64], 'Frames', {frames});
        M = spotlink(L2);
        img = spotrender(M, 'Zoom', 5, 'FrameSize', [64 64]);
        fid = fopen('{out}', 'w');
        fprintf(fid, '%.17g\\n', [drift(:); M.position(:); M.position_stderr(:); M.photons; img(:)]);
        fclose(fid);
    """
    subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                   check=True)
    octave = np.loadtxt(out)
    at = 0
    for values in (drift.ravel(order="F"),
                   molecules[["y", "x"]].to_numpy().ravel(order="F") + 1,
                   molecules[["y_stderr", "x_stderr"]].to_numpy().ravel(order="F"),
                   molecules["photons"].to_numpy(), image.ravel(order="F")):
        np.testing.assert_array_equal(octave[at:at + values.size], values)
        at += values.size
    assert at == octave.size


@pytest.mark.skipif(not OCTAVE_DIR, reason="SPOTCOST_OCTAVE_DIR not set")
def test_scmos_maps_give_the_octave_rows(movie, tmp_path):
    frames, _ = movie
    frames = frames[:6]
    rng = np.random.default_rng(8)
    gain = rng.uniform(2.0, 2.4, frames.shape[1:])
    offset = rng.uniform(95, 105, frames.shape[1:])
    noise = rng.uniform(1, 3, frames.shape[1:])
    table = spotcost.localize(frames, SIGMA, gain=gain, offset=offset, read_noise=noise,
                              progress=False)
    assert len(table) > 20
    for name, m in (("frames", frames), ("gain", gain), ("offset", offset), ("noise", noise)):
        np.ascontiguousarray(np.moveaxis(m, -1, -2)).astype(np.float64).tofile(tmp_path / name)
    out = tmp_path / "octave.txt"
    r, c = frames.shape[1:]
    script = f"""
        addpath('{OCTAVE_DIR}');
        function a = get(name, sz)
          fid = fopen(name); a = reshape(fread(fid, Inf, 'double'), sz); fclose(fid);
        end
        m = get('{tmp_path / "frames"}', [{r} {c} {len(frames)}]);
        g = get('{tmp_path / "gain"}', [{r} {c}]);
        o = get('{tmp_path / "offset"}', [{r} {c}]);
        n = get('{tmp_path / "noise"}', [{r} {c}]);
        L = spotlocalize(m, 2, {WIDTH!r}, 'Gain', g, 'CameraOffset', o, 'ReadNoise', n, 'Display', 'off');
        fid = fopen('{out}', 'w'); fprintf(fid, '%.17g %.17g %.17g\\n', [L.frame, L.position]'); fclose(fid);
    """
    subprocess.run(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                   check=True)
    octave = np.loadtxt(out, ndmin=2)
    np.testing.assert_array_equal(octave[:, 0], table.frame + 1)
    np.testing.assert_array_equal(octave[:, 1], table.y + 1)
    np.testing.assert_array_equal(octave[:, 2], table.x + 1)
    with pytest.raises(ValueError, match="map of a frame's shape"):
        spotcost.localize(frames, SIGMA, gain=gain[:-1], progress=False)
