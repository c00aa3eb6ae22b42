% Tests of spotrender, spotdrift and spotlink, in Octave's test-block form: run with
% test('<path>/post_test.m') (ctest's post_octave). References are plain Octave code: the
% binning with accumarray, Gaussians with erf, percentiles from a sorted copy; drift and
% blinking come from simulations with fixed seeds whose truth is known.

%!function L = still_table(positions, stderr)
%!  K = size(positions, 1);
%!  L = struct('frame', (1:K)', 'position', positions, 'position_stderr', stderr * ones(K, 2));
%!endfunction

% The histogram is the plain binning of the positions at 1/Zoom px, and the Gaussian
% rendering's total is the number of localisations (all well inside the frame).
%!test
%! rand('state', 1);
%! L = still_table(4 + 24 * rand(3000, 2), 0.2);
%! L.position_stderr = 0.05 + 0.3 * rand(3000, 2);
%! zoom = 4;
%! img = spotrender(L, 'Method', 'histogram', 'Zoom', zoom, 'FrameSize', [32 32]);
%! bin = floor((L.position - 0.5) * zoom) + 1;
%! assert(img, accumarray(bin, 1, [128 128]));
%! img = spotrender(L, 'Zoom', zoom, 'FrameSize', [32 32]);
%! assert(size(img), [128 128]);
%! assert(sum(img(:)), 3000, 1e-8);
%! % the frame's size comes from the table by default, and a region of interest is a block
%! % of the whole picture
%! whole = spotrender(L, 'Method', 'histogram', 'Zoom', zoom);
%! assert(size(whole), zoom * floor(max(L.position) + 0.5));
%! part = spotrender(L, 'Method', 'histogram', 'Zoom', zoom, 'ROI', [5 12 10 21]);
%! assert(part, whole(17:48, 37:84));

% One localisation: each output pixel holds the integral of its Gaussian over the pixel
% (erf along rows times erf along columns).
%!test
%! L = still_table([10.3 12.71], 0);
%! L.position_stderr = [0.15 0.25];
%! [img, info] = spotrender(L, 'Zoom', 10, 'FrameSize', [20 20]);
%! edges = 0.5 + (0:200) / 10;
%! rows = diff(erf((edges - 10.3) / (0.15 * sqrt(2)))) / 2;
%! columns = diff(erf((edges - 12.71) / (0.25 * sqrt(2)))) / 2;
%! assert(img, rows' * columns, 2e-6);
%! assert(info.drawn, 1);
%! assert(info.origin, [0.5 0.5]);
%! assert(info.pixel, 0.1, 1e-15);

% The picture: contrast limits from the percentiles of the pixels holding anything (low 0:
% the value 0), grey levels by rounding, a scale bar of 1, 2 or 5 times a power of ten near
% a fifth of the width, and the PNG file holding the same grey levels.
%!test
%! rand('state', 2);
%! L = still_table(1 + 63 * rand(2000, 2), 0.1);
%! [img, info] = spotrender(L, 'Zoom', 10, 'FrameSize', [64 64], 'Contrast', [10 99]);
%! v = sort(img(img > 0));
%! at = 1 + (numel(v) - 1) * [10 99] / 100;
%! plain = v(floor(at))' + (at - floor(at)) .* (v(floor(at) + 1) - v(floor(at)))';
%! assert(info.limits, plain, 1e-12 * max(v));
%! assert(class(info.picture), 'uint8');
%! assert(size(info.picture), [640 640 3]);
%! level = min(max((img - plain(1)) / (plain(2) - plain(1)), 0), 1);
%! assert(info.picture(:, :, 2), uint8(round(level * 255)));
%! assert(info.scaleBar, 0);
%! file = [tempname() '.png'];
%! [img, info] = spotrender(L, 'Zoom', 10, 'FrameSize', [64 64], 'PixelSize', 100, 'File', file);
%! assert(info.limits(1), 0);
%! assert(info.pixelSize, 10, 1e-12);
%! assert(info.scaleBar, 1000);   % a fifth of 6400 nm, rounded down to 1, 2 or 5 x 10^k
%! bar = all(info.picture == 255, 3);
%! assert(max(sum(bar, 2)) >= 100);   % 100 output pixels, and the label above it
%! assert(sum(all(bar(:, 1:end - 30), 2)), 0);
%! saved = imread(file);
%! delete(file);
%! assert(saved, info.picture(:, :, 1));
%! [~, hot] = spotrender(L, 'Zoom', 2, 'FrameSize', [64 64], 'Colormap', [0 0 0; 1 0.5 0]);
%! assert(unique(hot.picture(:, :, 3)), uint8(0));

% spotdrift on a simulated movie of a known drift, linear plus a slow oscillation (1.2 px
% and 0.85 px over 1500 frames): residual rms within 0.02 px; the corrected table is the
% table less its frame's drift.
%!test
%! rand('state', 3); randn('state', 3);
%! F = 1500; E = 400;
%! emitters = 4 + 88 * rand(E, 2);
%! [e, f] = find(rand(E, F) < 0.05);
%! t = ((1:F)' - 1) / (F - 1);
%! truth = [1.2 * t + 0.3 * sin(2 * pi * t), -0.6 * t - 0.25 * (1 - cos(pi * t))];
%! se = 0.05 + 0.1 * rand(numel(e), 2);
%! L.frame = f;
%! L.position = emitters(e, :) + truth(f, :) + se .* randn(numel(e), 2);
%! L.position_stderr = se;
%! L.photons = 1000 * ones(numel(e), 1);
%! [L2, drift, info] = spotdrift(L, 'FrameSize', [96 96]);
%! rms = sqrt(mean((drift - truth) .^ 2));
%! printf('spotdrift: residual rms %.4f px (rows), %.4f px (columns), %d segments\n', rms, info.segments);
%! assert(all(rms <= 0.02));
%! assert(size(drift), [F 2]);
%! assert(drift(1, :), [0 0]);
%! assert(L2.position, L.position - drift(L.frame, :));
%! assert(L2.photons, L.photons);
%! assert(info.segments, 20);
%! assert(size(info.segmentDrift), [20 2]);
%! [~, longer] = spotdrift(L, 'Frames', F + 100, 'Segments', 10, 'Zoom', 4);
%! assert(size(longer), [F + 100 2]);
%! assert(sqrt(mean((longer(1:F, :) - truth) .^ 2)) <= 0.03);

% spotlink on simulated blinking of known on-times (bursts of a few frames, now and then one
% frame missed): at least 95 % of the bursts end as exactly one molecule.
%!test
%! rand('state', 4); randn('state', 4);
%! frame = []; position = zeros(0, 2); err = zeros(0, 2); burst = [];
%! n = 0;
%! for e = 1:200
%!   where = 2 + 44 * rand(1, 2);
%!   f = 1 + floor(100 * rand());
%!   while f <= 500
%!     n = n + 1;
%!     len = 1 + floor(log(rand()) / log(0.75));
%!     frames = f:f + len - 1;
%!     if len > 2 && rand() < 0.3
%!       frames(2 + floor(rand() * (len - 2))) = [];   % one frame missed inside the burst
%!     end
%!     s = 0.05 + 0.15 * rand(numel(frames), 2);
%!     frame = [frame; frames'];
%!     position = [position; repmat(where, numel(frames), 1) + s .* randn(numel(frames), 2)];
%!     err = [err; s];
%!     burst = [burst; n * ones(numel(frames), 1)];
%!     f = f + len + 3 + floor(150 * rand());
%!   end
%! end
%! [frame, order] = sort(frame);
%! L = struct('frame', frame, 'position', position(order, :), 'position_stderr', err(order, :));
%! burst = burst(order);
%! [M, molecule] = spotlink(L);
%! right = 0;
%! for b = 1:n
%!   m = unique(molecule(burst == b));
%!   right = right + (numel(m) == 1 && all(burst(molecule == m) == b));
%! end
%! printf('spotlink: %d of %d bursts (%.3f) linked right\n', right, n, right / n);
%! assert(right / n >= 0.95);
%! assert(numel(M.frame), max(molecule));
%! assert(M.count, accumarray(molecule, 1));
%! assert(sum(M.count), numel(frame));

% What each field of a molecule gets: weighted position, summed photons, deviance and dof,
% the p-value of those sums, the smallest exit flag, means of the rest with the standard
% errors of those means.
%!test
%! L.frame = [1; 2; 4; 2];
%! L.position = [10 4; 10.1 4.05; 9.95 3.9; 20 1];
%! L.position_stderr = [0.1 0.1; 0.2 0.1; 0.1 0.2; 0.3 0.3];
%! L.amplitude = [100; 120; 80; 30];
%! L.amplitude_stderr = [3; 4; 5; 6];
%! L.photons = [1000; 1500; 800; 300];
%! L.photons_stderr = [30; 40; 25; 20];
%! L.offset = [10; 12; 11; 9];
%! L.deviance = [200; 210; 190; 205];
%! L.dof = [220; 220; 221; 220];
%! L.pvalue = gammainc(L.deviance / 2, L.dof / 2, 'upper');
%! L.exitflag = int8([1; 2; 0; 1]);
%! L.note = 'kept as it is';
%! [M, molecule] = spotlink(L, 'MaxDistance', 0.5, 'MaxDark', 1);
%! assert(molecule, [1; 1; 1; 2]);
%! w = 1 ./ L.position_stderr(1:3, :) .^ 2;
%! assert(M.position, [sum(w .* L.position(1:3, :)) ./ sum(w); 20 1], 1e-12);
%! assert(M.position_stderr, [1 ./ sqrt(sum(w)); 0.3 0.3], 1e-12);
%! assert(M.frame, [1; 2]);
%! assert(M.length, [4; 1]);
%! assert(M.count, [3; 1]);
%! assert(M.photons, [3300; 300]);
%! assert(M.photons_stderr, [sqrt(30^2 + 40^2 + 25^2); 20], 1e-12);
%! assert(M.amplitude, [100; 30]);
%! assert(M.amplitude_stderr, [sqrt(9 + 16 + 25) / 3; 6], 1e-12);
%! assert(M.offset, [11; 9]);
%! assert(M.deviance, [600; 205]);
%! assert(M.dof, [661; 220]);
%! assert(M.pvalue, [gammainc(300, 330.5, 'upper'); L.pvalue(4)], 1e-12);
%! assert(M.exitflag, [0; 1]);
%! assert(M.note, 'kept as it is');
%! % MaxDark 0: the dark frame 3 ends the molecule
%! M0 = spotlink(L, 'maxdistance', 0.5, 'maxdark', 0);
%! assert(M0.count, [2; 1; 1]);
%! % an empty table gives an empty one
%! E = spotlink(struct('frame', zeros(0, 1), 'position', zeros(0, 2), 'position_stderr', zeros(0, 2)));
%! assert(size(E.position), [0 2]);

% Refusals: the table, then each option, each by its identifier and a piece of its message.
%!test
%! P = struct('position', ones(3, 2));
%! T = struct('frame', (1:3)', 'position', ones(3, 2));
%! S = struct('frame', (1:3)', 'position', ones(3, 2), 'position_stderr', ones(3, 2));
%! cases = {
%!   @() spotrender(), 'spotrender:usage', 'usage'
%!   @() spotrender(struct('x', 1)), 'spotrender:table', 'table of localisations'
%!   @() spotrender(struct('position', ones(3, 1))), 'spotrender:table', 'K-by-2 or K-by-3'
%!   @() spotrender(P), 'spotrender:table', 'needs L.position_stderr'
%!   @() spotrender(P, 'Zom', 2), 'spotrender:options', 'unknown option "Zom"'
%!   @() spotrender(P, 'Method', 'gauss'), 'spotrender:options', 'Method must be'
%!   @() spotrender(P, 'Method', 'histogram', 'Zoom', 0), 'spotrender:options', 'Zoom must be a positive'
%!   @() spotrender(P, 'Method', 'histogram', 'ROI', [5 1 1 5]), 'spotrender:options', 'ROI must be'
%!   @() spotrender(P, 'Method', 'histogram', 'Contrast', [50 20]), 'spotrender:options', 'Contrast must be'
%!   @() spotrender(P, 'Method', 'histogram', 'Colormap', [0 0 2; 1 1 1]), 'spotrender:options', 'Colormap must be'
%!   @() spotrender(P, 'Method', 'histogram', 'ScaleBar', 500), 'spotrender:options', 'ScaleBar needs PixelSize'
%!   @() spotrender(P, 'Zoom'), 'spotrender:options', 'name/value pairs'
%!   @() spotrender(P, 'Method', 'histogram', 'FrameSize', [1e5 1e5]), 'spotrender:options', 'would have'
%!   @() spotdrift(P), 'spotdrift:table', 'fields frame and position'
%!   @() spotdrift(struct('frame', [1; 1.5; 2], 'position', ones(3, 2))), 'spotdrift:table', 'whole number'
%!   @() spotdrift(T, 'Segment', 2), 'spotdrift:options', 'unknown option "Segment"'
%!   @() spotdrift(T, 'Segments', 4), 'spotdrift:options', 'at most the number of frames'
%!   @() spotdrift(T, 'Frames', 2), 'spotdrift:options', 'Frames must be'
%!   @() spotdrift(struct('frame', [1; 1; 1], 'position', ones(3, 2)), 'Frames', 10), 'spotdrift:segments', 'fewer than two'
%!   @() spotlink(T), 'spotlink:table', 'position_stderr'
%!   @() spotlink(S, 'MaxDark', 0.5), 'spotlink:options', 'MaxDark must be'
%!   @() spotlink(S, struct('MaxDistance', -1)), 'spotlink:options', 'MaxDistance must be'
%! };
%! for k = 1:size(cases, 1)
%!   try
%!     cases{k, 1}();
%!     error('post_test:missed', 'case %d was not refused', k);
%!   catch err
%!     assert(strcmp(err.identifier, cases{k, 2}), 'case %d: %s', k, err.identifier);
%!     assert(~isempty(strfind(err.message, cases{k, 3})), 'case %d: %s', k, err.message);
%!   end
%! end
