"""A PNG of a super-resolution picture (spotcost.render), with a scale bar."""
import numpy as np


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
