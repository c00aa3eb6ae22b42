% Tests of spotfind and spotlocalize, in Octave's test-block form: run with
% test('<path>/localize_test.m') (ctest's localize_octave). Fixtures are drawn with plain
% Octave code: spots a * exp(-|x - c|^2 / width) on a flat background, c 1-based.

%!function img = draw(sz, background, width, spots)
%!  % spots: one row per spot, amplitude then its 1-based centre (one column per dimension)
%!  sz(end + 1:3) = 1;
%!  [x1, x2, x3] = ndgrid(1:sz(1), 1:sz(2), 1:sz(3));
%!  grid = {x1, x2, x3};
%!  img = background * ones(sz);
%!  for k = 1:size(spots, 1)
%!    s = zeros(sz);
%!    for d = 1:size(spots, 2) - 1
%!      s = s + (grid{d} - spots(k, d + 1)) .^ 2;
%!    end
%!    img = img + spots(k, 1) * exp(-s / width);
%!  end
%!endfunction

%!shared width
%! width = 2 * 1.3 ^ 2;

% Noise-free spots: found brightest first, centres within 0.15 px, amplitudes within 15 %,
% P0 in spotcost's centre-relative coordinates (1-based x is c = x - 1 - floor(s/2)).
%!test
%! truth = [300 20.3 40.6; 500 45.2 12.9; 150 10 10];
%! img = draw([64 50], 10, width, truth);
%! [P0, info] = spotfind(img, 2, width);
%! assert(size(info.position), [3 2]);
%! assert(info.position, truth([2 1 3], 2:3), 0.15);
%! assert(info.amplitude, truth([2 1 3], 1), -0.15);
%! assert(P0(1:2), [10; width]);
%! records = reshape(P0(3:end), 3, [])';
%! assert(records(:, 1), info.amplitude);
%! assert(records(:, 2:3), info.position - 1 - repmat([32 25], 3, 1), 1e-12);
%! assert(issorted(flipud(records(:, 1))));

% Threshold: a candidate stays while the threshold is at most its score; a flat frame and
% Poisson noise alone (fixed seeds) give none at the default.
%!test
%! img = draw([40 40], 20, width, [60 15 25; 200 30 10]);
%! [~, info] = spotfind(img, 2, width, 'Threshold', 0.1);
%! assert(numel(info.score), 2);
%! weak = min(info.score);
%! [~, info] = spotfind(img, 2, width, 'Threshold', weak * 0.999);
%! assert(numel(info.score), 2);
%! [~, info] = spotfind(img, 2, width, 'Threshold', weak * 1.001);
%! assert(numel(info.score), 1);
%! assert(info.position, [30 10], 0.15);
%! [P0, info] = spotfind(20 * ones(30, 30), 2, width);
%! assert(P0, [20; width]);
%! assert(isempty(info.score));
%! randp('state', 4);
%! [~, info] = spotfind(randp(12 * ones(256)), 2, width);
%! assert(isempty(info.score));
%! % in 3-D most points lie near an edge, where the repeated edge values make the
%! % response noisier: ten stacks of noise, none found
%! for seed = 1:10
%!   randp('state', seed);
%!   [~, info] = spotfind(randp(8 * ones(24, 20, 16)), 3, width);
%!   assert(isempty(info.score));
%! end

% The noise unit: Poisson data scaled by 4 scatter twice as much as Poisson counts of
% their mean would; that factor is measured, so a spot's score stays as it was.
%!test
%! randp('state', 7);
%! truth = [400 32 32];
%! noisy = randp(draw([64 64], 30, width, truth));
%! [~, one] = spotfind(noisy, 2, width);
%! [~, four] = spotfind(4 * noisy, 2, width);
%! assert(one.scatter, 1, 0.1);
%! assert(four.scatter, 2, 0.2);
%! assert(four.score / one.score, 1, 0.1);

% MinDistance: two spots 5 px apart are both found unless MinDistance exceeds 5;
% MaxSpots keeps the brightest.
%!test
%! img = draw([30 30], 10, width, [400 15 12; 300 15 17]);
%! [~, info] = spotfind(img, 2, width, 'MinDistance', 4.9);
%! assert(info.position, [15 12; 15 17], 0.3);
%! [~, info] = spotfind(img, 2, width, 'MinDistance', 5.1);
%! assert(info.position, [15 12], 0.3);
%! [~, info] = spotfind(img, 2, width, 'MaxSpots', 1, 'MinDistance', 0);
%! assert(info.position, [15 12], 0.3);

% Edges: a spot on a corner pixel and one on an edge are found where they are (the edge
% values are repeated, not taken as zeros).
%!test
%! img = draw([32 32], 10, width, [300 1 1; 300 16 32]);
%! [~, info] = spotfind(img, 2, width);
%! assert(sortrows(round(info.position)), [1 1; 16 32]);

% 1-D and 3-D, and a stack of frames along dimension D + 1.
%!test
%! profile = draw([80 1], 5, width, [200 20.4; 120 61.7]);
%! [P0, info] = spotfind(profile, 1, width);
%! assert(info.position, [20.4; 61.7], 0.15);
%! assert(P0([4 6]), info.position - 1 - 40, 1e-12);
%! stack = draw([24 20 16], 8, width, [300 6.2 14.5 9.7; 200 18 5 4.4]);
%! [P0, info] = spotfind(stack, 3, width);
%! assert(info.position, [6.2 14.5 9.7; 18 5 4.4], 0.15);
%! assert(numel(P0), 2 + 2 * 4);
%! frames = cat(3, draw([30 30], 10, width, [300 10 10]), draw([30 30], 10, width, [300 20 5; 200 5 25]));
%! [P0, info] = spotfind(frames, 2, width);
%! assert(iscell(P0) && numel(P0) == 2);
%! assert([numel(P0{1}) numel(P0{2})], [5 8]);
%! assert(info.frame, [1; 2; 2]);

% spotlocalize on a short camera movie (gain 2.2, offset 100, Poisson photons): every
% emitter found once, positions within 4 standard errors of the truth and those errors
% of the size the spread of 60 positions shows; photons as amplitude * pi * width.
%!test
%! randp('state', 3);
%! rand('state', 3);
%! truth = zeros(0, 4);
%! movie = zeros(48, 40, 10, 'uint16');
%! for f = 1:10
%!   spots = [300 + 300 * rand(6, 1), [8; 8; 24; 24; 40; 40] + rand(6, 1), [10; 30; 10; 30; 10; 30] + rand(6, 1)];
%!   movie(:, :, f) = uint16(2.2 * randp(draw([48 40], 12, width, spots)) + 100);
%!   truth = [truth; f * ones(6, 1), spots];
%! end
%! [L, info] = spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100);
%! assert(numel(L.frame), 60);
%! assert(info.candidates, 60);
%! assert(sort(fieldnames(L)), sort({'frame'; 'position'; 'position_stderr'; 'amplitude'; ...
%!        'amplitude_stderr'; 'photons'; 'photons_stderr'; 'offset'; 'offset_stderr'; 'width'; ...
%!        'deviance'; 'exitflag'; 'dof'; 'pvalue'}));
%! matched = zeros(60, 1);
%! for i = 1:60
%!   same = find(truth(:, 1) == L.frame(i));
%!   [gap, j] = min(sum((truth(same, 3:4) - repmat(L.position(i, :), 6, 1)) .^ 2, 2));
%!   matched(i) = same(j);
%! end
%! assert(sort(matched), (1:60)');
%! z = (L.position - truth(matched, 3:4)) ./ L.position_stderr;
%! assert(all(abs(z(:)) < 4));
%! assert(std(z(:)), 1, 0.3);
%! assert(L.amplitude, truth(matched, 2), -0.1);
%! assert(L.photons, L.amplitude * pi * width, -1e-12);
%! assert(all(abs(L.offset - 12) < 4 * L.offset_stderr));
%! assert(all(L.width == width & L.exitflag > 0));
%! [L1, info1] = spotlocalize(movie(:, :, 1), 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'FitWidth', true);
%! assert(numel(L1.frame), 6);
%! assert(L1.width, width * ones(6, 1), -0.15);
%! assert(all(L1.width_stderr > 0));

% A movie without spots gives an empty table of the usual columns.
%!test
%! randp('state', 6);
%! [L, info] = spotlocalize(randp(20 * ones(30, 30, 3)), 2, width);
%! assert(info.candidates, 0);
%! assert(size(L.frame), [0 1]);
%! assert(size(L.position), [0 2]);
%! assert(isfield(L, 'photons_stderr') && isfield(L, 'deviance'));

% The residual pass: a spot 2.2 px from a brighter one, which spotfind alone misses, is
% found again; without the pass it is not.
%!test
%! randp('state', 5);
%! img = randp(draw([32 32], 12, width, [800 16 14; 300 16 16.2]));
%! [~, found] = spotfind(img, 2, width);
%! assert(numel(found.score), 1);
%! L = spotlocalize(img, 2, width, 'ResidualPass', false);
%! assert(numel(L.frame), 1);
%! L = spotlocalize(img, 2, width);
%! assert(sortrows(L.position, 2), [16 14; 16 16.2], 0.3);
%! % a third spot, 6 px off, shares the hidden one's region
%! img = randp(draw([32 32], 12, width, [800 16 12; 300 16 14.2; 600 16 18]));
%! L = spotlocalize(img, 2, width);
%! assert(sortrows(L.position, 2), [16 12; 16 14.2; 16 18], 0.3);

% Refusals.
%!error <usage> spotfind(ones(5), 2)
%!error <D must be 1, 2 or 3> spotfind(ones(5), 0, 2)
%!error <D must be 1, 2 or 3> spotfind(ones(5), 4, 2)
%!error <D must be 1, 2 or 3> spotfind(ones(5), '2', 2)
%!error <WIDTH must be a positive finite number> spotfind(ones(5), 2, 0)
%!error <WIDTH must be a positive finite number> spotfind(ones(5), 2, -1)
%!error <DATA has 3 dimensions; with D = 1> spotfind(ones(2, 3, 4), 1, 2)
%!error <DATA must be a real numeric array> spotfind({1}, 2, 2)
%!error <DATA holds no values> spotfind(zeros(0, 5), 2, 2)
%!test
%! % a one-point frame: its background and no spot (the amplitude was NaN)
%! for D = 1:3
%!   P0 = spotfind(5, D, 2, 'Threshold', 0);
%!   assert(P0, [5; 2]);
%! end
%!error <WIDTH is too large for the frame: spots of sigma 1.3 px in frames of at most 1 px> spotfind(5, 2, 3.38)
%!error <WIDTH is too large for the frame: spots of sigma 10 px in frames of at most 5 px> spotfind(ones(5), 2, 200)
%!error <WIDTH is too large for the frame: spots of sigma 7.07107e\+06 px in frames of at most 32 px> spotfind(ones(32), 2, 1e14)
%!error <WIDTH is too large for the frame: spots of sigma 7 px in frames of at most 6 px> spotfind(ones(2, 6), 3, 98)
%!error <WIDTH is too large for the frame: spots of sigma 7 px in frames of at most 5 px> spotfind(ones(5, 3), 1, 98)
%!error <spotlocalize: WIDTH is too large for the frame> spotlocalize(ones(32, 32, 2), 2, 1e14)
%!test
%! % the largest sigma the frame allows is searched
%! P0 = spotfind(ones(5), 2, 50);
%! assert(P0(2), 50);
%!error <DATA must hold finite values> spotfind([1 NaN; 1 1], 2, 2)
%!error <unknown option "Thresh"> spotfind(ones(5), 2, 2, 'Thresh', 3)
%!error <MinDistance must be a non-negative number> spotfind(ones(5), 2, 2, 'mindistance', -1)
%!error <MaxSpots must be a non-negative whole number> spotfind(ones(5), 2, 2, struct('MaxSpots', 1.5))
%!error <Variance must be a finite scalar or an array> spotfind(ones(5), 2, 2, 'Variance', ones(4))
%!error <usage> spotlocalize(ones(5), 2)
%!error <D must be 1, 2 or 3> spotlocalize(ones(5), 0, 2)
%!error <WIDTH must be a positive finite number> spotlocalize(ones(5), 2, 0)
%!error <Gain must be a positive number> spotlocalize(ones(5), 2, 2, 'Gain', 0)
%!error <Gain must be a positive number> spotlocalize(ones(5), 2, 2, 'gain', -2.2)
%!error <Gain must be a positive number> spotlocalize(ones(5, 6, 2), 2, 2, 'Gain', ones(6, 5))
%!error <Gain must be a positive number> spotlocalize(ones(5, 6, 2), 2, 2, 'Gain', [ones(5, 5), zeros(5, 1)])
%!error <CameraOffset must be a finite real number> spotlocalize(ones(5, 6, 2), 2, 2, 'CameraOffset', ones(5, 6, 2))
%!error <ReadNoise must be a non-negative number> spotlocalize(ones(5), 2, 2, 'ReadNoise', -1)
%!error <ReadNoise must be a non-negative number> spotlocalize(ones(5), 2, 2, 'ReadNoise', NaN(5))
%!error <MOVIE has 4 dimensions; with D = 2 a frame has 2> spotlocalize(ones(5, 5, 3, 2), 2, 2)
%!error <MOVIE has 3 dimensions; with D = 1> spotlocalize(ones(5, 5, 3), 1, 2)
%!error <Method must be 'idiv', 'fidiv' or 'mse'> spotlocalize(ones(5), 2, 2, 'Method', 'IDIV')
%!error <unknown option "Offset"> spotlocalize(ones(5), 2, 2, 'Offset', 100)
%!error <Display must be 'progress', 'final' or 'off'> spotlocalize(ones(5), 2, 2, 'Display', 'iter')
%!error <MOVIE must hold finite values only> spotlocalize(single([1 Inf; 1 1]), 2, 2)
%!error <MOVIE must hold finite values only> spotlocalize(60000 * ones(8, 'uint16'), 2, 2, 'Gain', 1e-305)
%!error <Threads must be a positive whole number> spotlocalize(ones(5), 2, 2, 'Threads', 0)

% The table is the same doubles on 1, 2 and 3 threads, and from any storage of the same
% counts; each row carries its region's dof and p-value, and Display 'final' says how
% many localisations it made.
%!test
%! rand('state', 8);
%! randp('state', 8);
%! movie = zeros(40, 44, 12, 'uint16');
%! for f = 1:12
%!   spots = [300 + 400 * rand(6, 1), 4 + 32 * rand(6, 1), 4 + 36 * rand(6, 1)];
%!   movie(:, :, f) = uint16(2.2 * randp(draw([40 44], 12, width, spots)) + 100);
%! end
%! args = {'Gain', 2.2, 'CameraOffset', 100};
%! L1 = spotlocalize(movie, 2, width, args{:}, 'Threads', 1);
%! assert(numel(L1.frame) > 50);
%! assert(isequaln(spotlocalize(movie, 2, width, args{:}, 'Threads', 2), L1));
%! assert(isequaln(spotlocalize(movie, 2, width, args{:}, 'Threads', 3), L1));
%! assert(isequaln(spotlocalize(double(movie), 2, width, args{:}, 'Threads', 2), L1));
%! assert(isequaln(spotlocalize(single(movie), 2, width, args{:}), L1));
%! % dof: the 11-by-11 region less offset, then amplitude and centre of each spot in it
%! assert(all(L1.dof <= 121 - 4 & L1.dof >= 121 - 1 - 5 * 3 & L1.dof == round(L1.dof)));
%! assert(all(L1.pvalue >= 0 & L1.pvalue <= 1));
%! text = evalc('spotlocalize(movie, 2, width, args{:}, ''Display'', ''final'');');
%! assert(~isempty(strfind(text, sprintf('spotlocalize: %d localisations', numel(L1.frame)))));
%! assert(isempty(evalc('spotlocalize(movie, 2, width, args{:}, ''Display'', ''off'');')));
%! Lm = spotlocalize(movie, 2, width, args{:}, 'Method', 'mse');
%! assert(all(isnan(Lm.pvalue) & isnan(Lm.deviance)));

% The compiled pipeline gives the table of the Octave array code it replaced, double for
% double (reference_localize, beside this suite: its folder is on the path), with the
% residual pass, in 1-D and 3-D, with a fitted width and under every measure, where no
% spot's light reaches another's region from outside it (there the models now differ).
%!test
%! rand('state', 9);
%! randp('state', 9);
%! movie = zeros(64, 64, 8);
%! for f = 1:8
%!   % one spot in each 21-by-21 cell, 7 px or more from its edges; every other frame one
%!   % hidden by a brighter neighbour 2.2 px away
%!   [r, c] = ndgrid(0:2, 0:2);
%!   spots = [200 + 500 * rand(9, 1), 21 * r(:) + 7 + 7 * rand(9, 1), 21 * c(:) + 7 + 7 * rand(9, 1)];
%!   if mod(f, 2)
%!     spots(end + 1, :) = [250, spots(1, 2) + 2.2, spots(1, 3)];
%!   end
%!   movie(:, :, f) = 2.2 * randp(draw([64 64], 12, width, spots)) + 100;
%! end
%! movie = uint16(movie);
%! cases = {{}, {'FitWidth', true}, {'Method', 'mse'}, {'Method', 'fidiv', 'Threshold', 4}};
%! for i = 1:numel(cases)
%!   args = [{'Gain', 2.2, 'CameraOffset', 100}, cases{i}];
%!   [L, info] = spotlocalize(movie, 2, width, args{:});
%!   [R, rinfo] = reference_localize(movie, 2, width, args{:});
%!   assert(isequaln(rmfield(L, {'dof', 'pvalue'}), R));
%!   assert(rmfield(info, {'seconds', 'outside'}), rmfield(rinfo, 'seconds'));
%! end
%! assert(info.added > 0);
%! line = randp(draw([150 1], 5, width, [300 20; 400 60; 250 62.2; 500 120]));
%! assert(isequaln(rmfield(spotlocalize(line, 1, width), {'dof', 'pvalue'}), reference_localize(line, 1, width)));
%! stack = randp(draw([24 22 9], 3, width, [300 6 7 4; 250 8 8 5; 400 18 15 5]));
%! assert(isequaln(rmfield(spotlocalize(stack, 3, width, 'FitWidth', true), {'dof', 'pvalue'}), ...
%!                 reference_localize(stack, 3, width, 'FitWidth', true)));

% A neighbour just outside a region, and a spot just outside the frame, are in the model
% of the regions their light reaches: noise-free spots come out where they were drawn
% (the light left out pulled them by 0.05-0.5 px). The spot outside is not reported.
%!test
%! warning('off', 'spotlocalize:photons', 'local');   % noise-free images scatter like no photons
%! % 6 px apart: the other spot lies one pixel beyond each 11-by-11 region
%! img = draw([40 40], 12, width, [400 20 14; 400 20 20]);
%! L = spotlocalize(img, 2, width);
%! assert(sortrows(L.position, 2), [20 14; 20 20], 2e-3);
%! % centred 1.5 px before the first row, its neighbour 5 px further in
%! img = draw([40 40], 12, width, [400 -0.5 20; 400 4.5 20.5]);
%! [L, info] = spotlocalize(img, 2, width);
%! assert(L.position, [4.5 20.5], 2e-3);
%! assert(info.outside, 1);
%! % a bright spot 0.5 px inside the frame and its neighbour 5 px in: both where drawn
%! img = draw([40 40], 12, width, [800 1.5 20; 400 6.5 20.5]);
%! L = spotlocalize(img, 2, width);
%! assert(sortrows(L.position), [1.5 20; 6.5 20.5], 2e-3);
%!error <WIDTH is too large for the frame: spots of sigma 10 px in frames of at most 5 px> spotlocalize(ones(5, 5, 2), 2, 200)
%!error <MOVIE must hold finite values only> spotlocalize(int64([1 2; 3 4]), 2, 2, 'CameraOffset', -1.7e308, 'Gain', 0.5)

% sCMOS settings through spotlocalize: maps of one value per pixel holding one value are
% the scalars, double for double; a read noise of 0 is none.
%!test
%! randp('state', 5);
%! movie = uint16(2.2 * randp(cat(3, draw([32 28], 12, width, [400 10 9; 300 22 20]), ...
%!                                 draw([32 28], 12, width, [350 16 14]))) + 100);
%! frame = [32 28];
%! L = spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off');
%! assert(numel(L.frame), 3);
%! Lm = spotlocalize(movie, 2, width, 'Gain', 2.2 * ones(frame), 'CameraOffset', 100 * ones(frame), ...
%!                   'ReadNoise', zeros(frame), 'Display', 'off');
%! assert(isequaln(L, Lm));
%! R = spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'ReadNoise', 3, 'Display', 'off');
%! Rm = spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'ReadNoise', 3 * ones(frame), ...
%!                   'Display', 'off');
%! assert(isequaln(R, Rm));
%! assert(R.position, L.position, 0.05);

%!function [message, id] = evalc_warning(run)
%!  lastwarn('');
%!  evalc('run();');
%!  [message, id] = lastwarn();
%!endfunction
% Warnings under identifiers a user can turn off: photons given Gain and CameraOffset again,
% WIDTH given as sigma; none with the right settings.
%!test
%! randp('state', 9);
%! rand('state', 9);
%! frames = zeros(64, 64, 8);
%! for f = 1:8
%!   grid = [16 16; 16 48; 48 16; 48 48; 32 32] + 4 * rand(5, 2);
%!   frames(:, :, f) = randp(draw([64 64], 12, width, [200 + 400 * rand(5, 1), grid]));
%! end
%! movie = uint16(2.2 * frames + 100);
%! lastwarn('');
%! spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off');
%! assert(lastwarn(), '');
%! [~, id] = evalc_warning(@() spotlocalize(frames, 2, width, 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off'));
%! assert(id, 'spotlocalize:photons');
%! [message, id] = evalc_warning(@() spotlocalize(movie, 2, sqrt(width / 2), 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off'));
%! assert(id, 'spotlocalize:width');
%! assert(~isempty(strfind(message, 'sigma of 1.3')));
%! warning('off', 'spotlocalize:width', 'local');
%! [~, id] = evalc_warning(@() spotlocalize(movie, 2, sqrt(width / 2), 'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off'));
%! assert(id, '');
