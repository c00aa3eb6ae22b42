"""A super-resolution picture of a localisation table, and a PNG of it with a scale bar."""
import numpy as np


def render(table, frame_size, *, zoom=10, roi=None):
    """A histogram of the localisations at zoom bins per camera pixel over the frame
    (rows, columns) or a region of it, roi = (row0, row1, column0, column1) in camera
    pixels. Returns the image, rows by columns of bins."""
    rows, columns = int(frame_size[0]), int(frame_size[1])
    r0, r1, c0, c1 = roi if roi is not None else (0, rows, 0, columns)
    y = table["y"].to_numpy() + 0.5   # pixel [i, j] covers i - 0.5 .. i + 0.5
    x = table["x"].to_numpy() + 0.5
    image, _, _ = np.histogram2d(y, x, bins=[int(round((r1 - r0) * zoom)),
                                              int(round((c1 - c0) * zoom))],
                                 range=[[r0, r1], [c0, c1]])
    return image


def write_png(image, path, *, zoom=10, pixel_size=None, percentile=99.5):
    """Writes the image as a PNG, its contrast stretched to the given percentile of the
    non-empty bins, with a scale bar when pixel_size (nm per camera pixel) is given."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    filled = image[image > 0]
    top = np.percentile(filled, percentile) if filled.size else 1.0
    height, width = image.shape
    figure = plt.figure(figsize=(width / 100.0, height / 100.0), dpi=100)
    axes = figure.add_axes([0, 0, 1, 1])
    axes.imshow(image, cmap="hot", vmin=0, vmax=max(top, 1e-12), interpolation="nearest")
    axes.set_axis_off()
    if pixel_size:
        nm_per_bin = float(pixel_size) / zoom
        target = width * nm_per_bin / 5   # about a fifth of the picture
        length = 10 ** np.floor(np.log10(target))
        for step in (5, 2):
            if step * length <= target:
                length *= step
                break
        bins = length / nm_per_bin
        margin = 0.04 * width
        axes.plot([width - margin - bins, width - margin], [height - margin] * 2, color="white",
                  linewidth=max(2, height / 150))
        label = f"{length / 1000:g} µm" if length >= 1000 else f"{length:g} nm"
        axes.text(width - margin - bins / 2, height - margin - 0.02 * height, label,
                  color="white", ha="center", va="bottom", fontsize=max(8, height / 60))
    figure.savefig(path, dpi=100)
    plt.close(figure)
