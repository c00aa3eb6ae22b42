#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzzers (fuzz/corpus/*/seed-*), one per kind
of call sequence, in the byte format the harnesses read (fuzz/fuzz_input.h and the
builders in fuzz/*_fuzz.cpp). Run by hand after changing that format; the fuzzers grow
the corpus from these."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 100.0, 1e6, 1e-3, 1e-300, 1e300, -1e300, 5e-324,
           'max', '-max', 'nan', '-nan', 'inf', '-inf', 65535.0, 2147483647.0, 4.0, 25.0, 0.1,
           7.5, -2.5, 1e15]


def num(v):
    """The bytes InputBytes::number() reads as v."""
    if isinstance(v, str):
        return bytes([112 + SPECIAL.index(v)])
    if v * 4 == int(v * 4) and -10 <= v <= 17.75 and not (v == 0 and str(v).startswith('-')):
        return bytes([int(v * 4 + 40)])
    for i, s in enumerate(SPECIAL):
        if isinstance(s, float) and s == v and str(s) == str(v):
            return bytes([112 + i])
    return bytes([240]) + struct.pack('>d', v)


CLASS = {'double': 0, 'single': 4, 'logical': 5, 'int8': 6, 'uint8': 7, 'int16': 8,
         'uint16': 9, 'int32': 10, 'uint32': 11, 'int64': 12, 'uint64': 13, 'char': 14,
         'complex': 241, 'sparse': 240}
SIZE = {16: 200, 33: 201, 100: 202, 511: 203, 512: 204, 513: 205, 700: 206, 1025: 207,
        65536: 240, 32768: 241, 2147483647: 242, 46341: 243, 1 << 20: 244, 65537: 245}


def size(s):
    return bytes([s]) if s < 8 else bytes([SIZE[s]])


def data(cls, dims, values=None, ramp=None, const=None):
    out = bytes([CLASS[cls], len(dims)]) + b''.join(size(s) for s in dims)
    n = 1
    for s in dims:
        n *= s
    if n == 0 or n > 2147483647:
        return out
    if ramp is not None:
        return out + bytes([1]) + num(ramp[0]) + num(ramp[1])
    if const is not None:
        return out + bytes([2]) + num(const) + num(const)
    return out + bytes([0]) + b''.join(num(v) for v in values)


def method(name, nul_at=None):
    b = ['mse', 'idiv', 'fidiv'].index(name)
    if nul_at is None:
        return bytes([b])
    return bytes([b + 18, nul_at, 0])


def submit(data_bytes, method_bytes, d, outputs=0):
    """d: 0 to 3, or the bytes of another D."""
    return bytes([0, 0 if outputs == 0 else 224 + outputs]) + data_bytes + method_bytes + \
        (bytes([d]) if isinstance(d, int) else d)


def centre(c):
    if -12 <= c < 12 and c * 8 == int(c * 8):
        return bytes([int(c * 8 + 96)])
    return bytes([192]) + num(c)


def evaluate(outputs, offset, width, peaks, shape=0, delta=0):
    """peaks: list of (amplitude, [centre coordinates]); delta: values more or fewer; the
    values are written as many times as the shape holds them (none when it is empty)."""
    out = bytes([3, outputs, shape, len(peaks), 0 if delta == 0 else 225 + delta + 2])
    values = [num(offset), num(width)]
    for amplitude, centres in peaks:
        values += [num(amplitude)] + [centre(c) for c in centres]
    values = (values + [num(0)] * max(delta, 0))[:len(values) + delta]
    copies = {11: 2, 12: 0, 13: 0, 14: 2}.get(shape, 1)
    return out + b''.join(values) * copies


def wrong_count(inputs, outputs=0):
    counts = [0, 2, 4, 5]
    b = counts.index(inputs) + 4 * outputs
    return bytes([6, b]) + (bytes([0, 2, 1, 1]) + bytes(8)) * inputs


def unload():
    return bytes([7])


def write(folder, name, content):
    path = os.path.join(HERE, 'corpus', folder, 'seed-' + name)
    with open(path, 'wb') as f:
        f.write(content)


def spotcost_seeds():
    s = 'spotcost'
    write(s, 'mse-2d', submit(data('double', [5, 4], list(range(20))), method('mse'), 2) +
          evaluate(3, 1, 2, [(3, [0, 0])]) + evaluate(3, 0.5, 4, [(3, [0.5, -1]), (7, [-2, 1.5])]))
    write(s, 'idiv-uint16-3d', submit(data('uint16', [5, 4, 3], ramp=(0, 3)), method('idiv'), 3) +
          evaluate(3, 2, 1.5, [(5, [0, 0.25, -1]), (2, [1, 1, 1])]))
    write(s, 'fidiv-tiles', submit(data('double', [700], ramp=(1, 0.25)), method('fidiv'), 1) +
          evaluate(3, 4, 25, [(100, [3]), (50, [-300]), (0, [200])]) +
          evaluate(1, 1e-3, 0.1, [(1e6, [0])]))
    write(s, 'four-dims', submit(data('single', [3, 2, 2, 2], ramp=(0.5, 1)), method('mse'), 2) +
          evaluate(3, 1, 1, [(2, [0, 0])]))
    write(s, 'non-finite', submit(data('double', [3, 3], values=[0, -0.0, 'nan', 'inf', '-inf',
                                                                  1e-300, 'max', 5e-324, 3]),
                                  method('idiv'), 2) +
          evaluate(3, 'nan', 2, [(1, [0, 0])]) + evaluate(3, 0, 0, [(-1, [0, 0])]) +
          evaluate(3, 'inf', -1, [('inf', [0, 0])]))
    write(s, 'empty-data', submit(data('double', [65536, 32768, 0]), method('mse'), 2) +
          evaluate(3, 1, 1, [(1, [0, 0])]) +
          submit(data('double', [0, 65536, 32768]), method('idiv'), 1) +
          evaluate(2, 1, 1, []) + submit(data('double', [2, 2, 2, 0]), method('fidiv'), 3) +
          evaluate(3, 1, 1, [(1, [0, 0, 0])]))
    write(s, 'refused-submissions',
          submit(data('double', [2, 2], [1, 2, 3, 4]), method('mse'), 0) +
          submit(data('double', [2], [1, 2]), method('mse'), 1, outputs=1) +
          submit(data('double', [2], [1, 2]), method('mse', nul_at=3), 1) +
          submit(data('double', [2], [1, 2]), method('idiv', nul_at=0), 1) +
          submit(data('double', [2], [1, 2]), bytes([33, 0, 2, 1, 1]) + bytes(8), 1) +
          submit(data('complex', [2], [1, 2]), method('mse'), 1) +
          submit(data('sparse', [2], [1, 2]), method('mse'), 1) +
          submit(data('char', [2], [70, 80]), method('mse'), 1) +
          submit(data('double', [65536, 65536]), method('mse'), 1) +
          submit(bytes([0, 255, 2, 2]) + num(1) + num(1), method('mse'), 1) +
          submit(data('double', [2], [1, 2]), method('mse'), bytes([160]) + num(4)) +
          submit(data('double', [2], [1, 2]), method('mse'), bytes([160]) + num('nan')) +
          submit(data('double', [2], [1, 2]), method('mse'), bytes([200, 0, 2, 0, 0])) +
          submit(data('double', [2], [1, 2]), method('mse'), bytes([202, 2, 2, 1, 1, 1])) +
          submit(data('double', [2], [1, 2]), method('mse'), bytes([202, 12, 2, 1, 1]) + bytes(8)))
    write(s, 'refused-evaluations',
          evaluate(1, 1, 1, []) +
          submit(data('logical', [3, 2], [1, 0, 1, 1, 0, 1]), method('mse'), 2) +
          evaluate(1, 1, 1, [], shape=10) + evaluate(1, 1, 1, [(1, [0, 0])], shape=11) +
          evaluate(1, 1, 1, [], shape=12) + evaluate(1, 1, 1, [], shape=13) +
          evaluate(1, 1, 1, [], shape=14) + evaluate(1, 1, 1, [(1, [0, 0])], delta=-1) +
          evaluate(1, 1, 1, [(1, [0, 0])], delta=2) + bytes([3, 1, 15, 0, 0, 1, 2, 3, 1]) + bytes(12) +
          wrong_count(0) + wrong_count(2, 1) + wrong_count(5) + unload() +
          evaluate(3, 1, 1, [(1, [])]))
    write(s, 'outputs-past-three', submit(data('int32', [4, 3], ramp=(-5, 2)), method('mse'), 1) +
          b''.join(evaluate(k, 1, 2, [(3, [0.5])]) for k in range(7)))
    write(s, 'peak-table-growth', submit(data('double', [6, 5], const=1), method('mse'), 0) +
          bytes([3, 3, 0, 245, 0]) + num(1) + num(1) + num(1) * 20 +
          submit(data('double', [6, 5], const=1), method('mse'), 3) +
          bytes([3, 3, 0, 250, 0]) + num(1) + num(1))


def pinframe_seeds():
    s = 'pinframe'
    # step 0: create (title length, chars, show, topmost, left, top, width, height)
    create = lambda title, show: bytes([0, len(title)]) + bytes(title) + bytes([show, 0, 4, 4, 20, 20])
    pin = lambda title, outputs=0: bytes([2, outputs, 0, 0, len(title)]) + bytes(title)
    write(s, 'pin-each-state', b''.join(create([0, 1], k) for k in range(4)) + pin([0, 1]))
    write(s, 'twins', create([2, 4], 1) + create([2, 4], 2) + pin([2, 4]) + bytes([1, 0]) +
          pin([2, 4]))
    refused = lambda *args, **kwargs: call(*args, rerun=None, **kwargs)
    write(s, 'refusals', create([0], 1) + pin([0], outputs=202) + pin([0, 15]) + pin([15]) +
          bytes([2, 0, 200]) + bytes([2, 0, 0, 161, 2, 0, 0, 1, 1]) + bytes([2, 0, 0, 224, 0, 0]))


def spotfit_seeds():
    """Steps of fuzz/spotfit_fuzz.cpp: a step byte (multiple of 4: a spotcost submission),
    then for a spotfit call: shape (K - 1 in bits 0-1, D in bits 2-3, measure in 4-5),
    grid sizes, spot count, start bytes, data kind, truth and noise bytes, the options."""
    s = 'spotfit'
    submit_first = bytes([0, 2]) + bytes([60] * 12) + bytes([1])

    def call(shape, sizes, spots, start, data_kind, noise, struct=0, which=0, extra=b'',
             others=b'\x00', outputs=2, hostile=0, region=b''):
        return (bytes([1, shape]) + bytes(sizes) + bytes([spots]) + bytes(start) +
                bytes([data_kind]) + bytes(noise) + bytes([struct, which]) + extra + others +
                bytes([outputs, hostile]) + region)

    # frame, D = 2, 'idiv', 7x7x1, one spot
    frame = call(0b011000, [6, 6, 0], 1, [80, 40, 100, 140, 120], 0, [128] * 5 + [8] * 49)
    write(s, 'frame-idiv', submit_first + frame)
    # batch of 3 regions, D = 2, 'mse', 5x5, one spot each, Fixed shared, bounds per region
    start = [80, 40, 100, 140, 120] * 3
    write(s, 'batch-mse-bounds', submit_first + call(
        0b001010, [4, 4], 1, start, 0, ([128] * 5 + [8] * 25) * 3, struct=1,
        which=0b11101, extra=bytes([0b10]) + bytes([20] * 15) + bytes([30] * 15),
        region=bytes([1])))
    # batch of 4, D = 1, 'fidiv', data any numbers (faults per region), two spots
    write(s, 'batch-faults', call(0b100111, [8], 2, [10, 40, 120, 128, 90, 100] * 4, 3,
                                  [120, 250, 112, 40] * 9, others=bytes([2, 4, 2, 5, 1]),
                                  region=bytes([2])))
    # hostile: a replaced argument, data too large to hold
    write(s, 'hostile', call(0, [2, 2, 1], 0, [8, 8], 0, [128, 128] + [8] * 4, hostile=193) +
          call(0, [2, 2, 1], 0, [8, 8], 0, [128, 128] + [8] * 4, hostile=197, region=bytes([1])))


def spotlocalize_seeds():
    """Calls of fuzz/spotlocalize_fuzz.cpp: shape (D - 1 + 3 * class index), D frame sizes,
    frames, D and WIDTH, the fourteen settings (a table index each, else a form and its value
    byte, or 240 and a number) and SETTINGS' form, the data kind and its bytes, the outputs,
    the hostile byte, then for an accepted call of two frames or more that converts (no
    fault) the rerun's ChunkFrames."""
    s = 'spotlocalize'
    movie_class = {'double': 0, 'uint16': 2, 'single': 3, 'logical': 4, 'int8': 5, 'uint8': 6,
                   'int16': 7, 'int32': 9, 'uint32': 10, 'int64': 11, 'uint64': 12}
    # Settings table indices: Gain, CameraOffset, ReadNoise, Method, FitWidth, Threshold,
    # MinDistance, ResidualPass, OutlierTest, LikelihoodRatio, MaxIterations, Threads, Display,
    # ChunkFrames.
    defaults = [0] * 14

    def settings(**changes):
        names = ['gain', 'offset', 'read_noise', 'method', 'fit_width', 'threshold',
                 'min_distance', 'residual', 'outlier', 'ratio', 'iterations', 'threads',
                 'display', 'chunk']
        out = list(defaults)
        for name, value in changes.items():
            out[names.index(name)] = value
        return b''.join(bytes([v]) if isinstance(v, int) else v for v in out)

    def bumps(background, noise, frames):
        """frames: per frame a list of (amplitude byte, [position bytes])."""
        out = bytes([0, background, noise])
        for spots in frames:
            out += bytes([len(spots)])
            for amplitude, position in spots:
                out += bytes([amplitude] + position)
        return out

    def call(cls, sizes, frames, data, width=b'\x00', d=b'\x00', setting_bytes=None, form=0,
             outputs=0, hostile=0, rerun=1, extra=b''):
        """rerun: None for a refused call, which reads no rerun byte."""
        return (bytes([movie_class[cls] * 3 + len(sizes) - 1]) + bytes(sizes) +
                bytes([frames]) + d + width + (setting_bytes or settings()) +
                (bytes([form]) if isinstance(form, int) else form) +
                data + bytes([outputs, hostile]) + extra + (b'' if rerun is None else bytes([rerun])))

    # idiv on a uint16 movie of 3 frames 16x16, two spots a frame, one pair close together
    write(s, 'uint16-2d', call('uint16', [16, 16], 3, bumps(10, 1, [
        [(60, [60, 70]), (90, [190, 180])], [(120, [128, 128]), (100, [150, 140])],
        [(80, [30, 220])]])))
    # mse on a 1-D double movie of 4 frames, the rerun on 2 threads in chunks of 2
    write(s, 'double-1d-mse', call('double', [24], 4, bumps(5, 2, [
        [(80, [40]), (60, [200])], [(100, [128])], [], [(30, [10]), (90, [240])]]), width=b'\x01',
        setting_bytes=settings(method=1, threads=1), rerun=2))
    # fidiv with a fitted width on a 3-D single movie, Threads 2, Display 'final'
    write(s, '3d-single-fitwidth', call('single', [6, 6, 5], 2, bumps(3, 1, [
        [(150, [128, 128, 128])], [(100, [60, 190, 100]), (90, [200, 60, 200])]]), width=b'\x02',
        setting_bytes=settings(method=2, fit_width=1, threads=1, display=2)))
    # a camera's counts: gain 2.2, offset 100, read noise 2, every core, one frame a chunk, no
    # residual pass, the outlier test
    write(s, 'camera', call('uint16', [20, 12], 4, bumps(20, 2, [
        [(70, [100, 100])], [(200, [20, 230]), (40, [128, 128])], [], [(90, [250, 5])]]),
        setting_bytes=settings(gain=5, offset=4, read_noise=5, threads=4, chunk=1, residual=1,
                               outlier=1)))
    # values NaN and Inf in float movies (a fault), -Inf a fault for mse, clipped to 0 for
    # idiv (none); no rerun after a fault or for a single frame
    write(s, 'non-finite',
          call('double', [6, 5], 2, bytes([6, 8, 0, 1, 200, 128, 128, 0, 0, 0, 7]) + num('nan'),
               rerun=None) +
          call('single', [7], 3, bytes([5]) + b''.join(num(v) for v in
                                                       [1, 2, 'inf', -1, 0, 3, 4] * 3),
               rerun=None) +
          call('double', [4, 4], 1, bytes([7]) + num('-inf'),
               setting_bytes=settings(method=1), rerun=None) +
          call('double', [4, 4], 1, bytes([7]) + num('-inf'),
               setting_bytes=settings(method=0), rerun=None))
    # empty frames and movies, any-byte values of the integer classes and logical
    write(s, 'empty-and-bytes',
          call('double', [0, 5], 2, bytes([4]), rerun=None) +
          call('logical', [6, 6], 2, bytes([4]) + bytes(range(0, 216, 3))) +
          call('int64', [9], 2, bytes([4]) + bytes(range(40, 220, 10))) +
          call('uint64', [3, 3, 2], 1, bytes([4]) + bytes(range(60, 240, 10)), rerun=None))
    # refusals: a setting missing, text, out of range, half a step off; a name in other
    # case, a 1-by-2 struct, no struct, D 4; WIDTH 0, three arguments, four outputs, MOVIE
    # complex
    one = bumps(5, 0, [[(100, [128, 128])]])
    refused = lambda *args, **kwargs: call('double', [5, 5], 1, one, *args, rerun=None, **kwargs)
    write(s, 'refused-settings',
          refused(setting_bytes=settings(method=bytes([224, 0]))) +
          refused(setting_bytes=settings(gain=bytes([225, 0]))) +
          refused(setting_bytes=settings(display=bytes([240]) + num(3))) +
          refused(setting_bytes=settings(threads=bytes([238, 0]))))
    write(s, 'refused-struct',
          refused(form=224) + refused(form=232) +
          refused(form=bytes([248, 0, 2, 1, 1]) + bytes(8)) + refused(d=bytes([240]) + num(4)))
    write(s, 'refused-arguments',
          refused(width=bytes([240]) + num(0)) + refused(hostile=193, extra=bytes([3])) +
          refused(hostile=194, extra=bytes([0])) + refused(hostile=196))


spotcost_seeds()
spotfit_seeds()
spotlocalize_seeds()
pinframe_seeds()
