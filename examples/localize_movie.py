"""Demo: a simulated single-molecule movie written as a TIFF file, read back lazily,
localised with spotcost.localize, scored against its truth, and written as a CSV table, an
HDF5 table with its settings and a super-resolution PNG with a scale bar.

Run from the project root once the package is installed (make demo does both):
    build/venv/bin/python examples/localize_movie.py
"""
import os
import time

import numpy as np
import tifffile

import spotcost

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build")

# The pattern, in 0-based pixels (y, x) of a 64-by-64 frame: a ring of radius 20 px and two
# parallel lines 1.2 px apart, closer than the spots' sigma (1.3 px).
size, sigma, gain, offset, pixel_size = 64, 1.3, 2.2, 100.0, 108.0
angle = np.arange(240) * 2 * np.pi / 240
ring = np.column_stack([31.5 + 20 * np.sin(angle), 31.5 + 20 * np.cos(angle)])
along = np.linspace(17, 46, 100)
lines = np.vstack([np.column_stack([np.full(100, 29.0), along]),
                   np.column_stack([np.full(100, 30.2), along])])
emitters = np.vstack([ring, lines])

# Blinking: each emitter on in a frame with probability 0.012, 150-500 photons amplitude,
# background 12 photons, camera gain 2.2 counts per photon, offset 100 counts.
rng = np.random.default_rng(19)
frames = 400
yy, xx = np.mgrid[0:size, 0:size]
movie = np.empty((frames, size, size), np.uint16)
truth = []
for f in range(frames):
    mean = np.full((size, size), 12.0)
    for e in np.flatnonzero(rng.random(len(emitters)) < 0.012):
        y, x = emitters[e]
        mean += rng.uniform(150, 500) * np.exp(-((yy - y) ** 2 + (xx - x) ** 2) / (2 * sigma ** 2))
        truth.append((f, y, x))
    movie[f] = np.round(gain * rng.poisson(mean) + offset)
truth = np.array(truth)
os.makedirs(OUT, exist_ok=True)
path = os.path.join(OUT, "demo_movie.tif")
tifffile.imwrite(path, movie)

started = time.time()
table = spotcost.localize(spotcost.read_movie(path), sigma, gain=gain, offset=offset,
                          pixel_size=pixel_size)
seconds = time.time() - started

# Score: localisations matched one-to-one to the truth of their frame within 1 px, closest
# pairs first; Jaccard = matched / (matched + unmatched of either side).
matched, errors, stderrs = 0, [], []
for f in range(frames):
    t = truth[truth[:, 0] == f, 1:]
    rows = table[table.frame == f]
    if not len(t) or not len(rows):
        continue
    p = rows[["y", "x"]].to_numpy()
    gap = np.hypot(t[:, None, 0] - p[None, :, 0], t[:, None, 1] - p[None, :, 1])
    used_t, used_p = set(), set()
    for flat in np.argsort(gap, axis=None):
        i, k = divmod(int(flat), gap.shape[1])
        if gap[i, k] >= 1:
            break
        if i in used_t or k in used_p:
            continue
        used_t.add(i)
        used_p.add(k)
        matched += 1
        errors.append(p[k] - t[i])
        stderrs.append(rows[["y_stderr", "x_stderr"]].to_numpy()[k])
errors, stderrs = np.array(errors), np.array(stderrs)
jaccard = matched / (len(truth) + len(table) - matched)
print(f"{frames} frames, {len(truth)} emitters on: {len(table)} localisations in {seconds:.2f} s "
      f"({len(table) / seconds:.0f} per second)")
print(f"Jaccard {jaccard:.3f}; rms error {np.sqrt((errors ** 2).mean()):.3f} px against a mean "
      f"stderr of {stderrs.mean():.3f} px")

spotcost.write_csv(table, os.path.join(OUT, "demo_movie_py.csv"), pixel_size=pixel_size)
spotcost.write_hdf5(table, os.path.join(OUT, "demo_movie_py.hdf5"), movie_shape=movie.shape)
picture = spotcost.render(table, (size, size), zoom=10)
spotcost.write_png(picture, os.path.join(OUT, "demo_movie_py.png"), zoom=10,
                   pixel_size=pixel_size)
print("written: build/demo_movie_py.csv, build/demo_movie_py.hdf5 (+ .yaml), "
      "build/demo_movie_py.png")
