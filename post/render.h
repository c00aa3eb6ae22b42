// Super-resolution pictures of a table of localisations: a histogram, or each localisation
// drawn as a Gaussian of its own standard errors, on plain records with no host calls. The
// entry checks every argument first; this only draws.
#ifndef POST_RENDER_H
#define POST_RENDER_H

#include <cstdint>

// Coordinates are the table's: 1-based camera pixels, so that camera pixel i covers
// [i - 0.5, i + 0.5). The picture is a grid of size[0] rows by size[1] columns of square
// output pixels, `pixel` camera pixels wide, whose first pixel's corner is at `origin`
// (row, column). Output pixel (r, c), zero-based, covers rows [origin[0] + r * pixel,
// origin[0] + (r + 1) * pixel), and the same for columns.
struct RenderProblem {
    int64_t count;             // localisations
    const double* rows;        // count: row of each localisation
    const double* columns;     // count: column of each
    const double* rowSigma;    // count: blur along rows, camera px; null: histogram
    const double* columnSigma; // count: blur along columns; null with rowSigma
    double origin[2];          // camera coordinates of the grid's corner
    double pixel;              // camera pixels per output pixel, > 0
    int64_t size[2];           // output rows and columns, >= 1 each
};

// Histogram: each localisation adds 1 to the output pixel holding it (none when it falls
// outside the grid or its position is not finite).
//
// Gaussian: each localisation adds a Gaussian of standard deviations rowSigma and
// columnSigma integrated over each output pixel (differences of the normal distribution
// function at the pixel edges), over the pixels within 5 standard deviations of its centre
// along each axis, scaled so that those pixels hold exactly 1 (the 5.7e-7 beyond them
// along each axis is spread over them). So the picture's total is the number of
// localisations, less what falls outside the grid. A sigma that is not > 0 draws it as in the
// histogram; a localisation whose position or sigma is not finite adds nothing.
//
// image: size[0] x size[1], column-major, written over (not added to). Localisations are
// drawn by strips of 32 output columns (those of one strip in table order), so the doubles
// depend on nothing but the inputs. The normal distribution function comes from a table
// (within 3e-10 of the exact value). Scratch: 40 bytes a localisation; may throw
// std::bad_alloc.
void renderImage(const RenderProblem& problem, double* image);

// Contrast: the lowPercent and highPercent percentiles of the values > 0 of an image of
// count values (not finite values left out). The p-th percentile of the sorted values
// v[0..n-1] is v at (n - 1) * p / 100, interpolated linearly between its neighbours. With
// no such value, both are 0. May throw std::bad_alloc (a copy of those values).
void contrastLimits(const double* image, int64_t count, double lowPercent, double highPercent,
                    double limits[2]);

// The picture of an image: each value's level, (value - limits[0]) / (limits[1] -
// limits[0]) clamped to [0, 1] (NaN: 0), picks the colour map's entry round(level *
// (mapSize - 1)); the picture holds three planes of count bytes (red, green, blue), each
// round(255 * the map's value). map: mapSize x 3, column-major, values in [0, 1];
// limits[1] > limits[0].
void colourImage(const double* image, int64_t count, const double limits[2], const double* map,
                 int64_t mapSize, uint8_t* picture);
#endif
