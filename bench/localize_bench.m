% spotlocalize on simulated movies with known emitters: 128x128 frames, sigma 1.3 px
% (width 2*1.3^2), amplitudes 200-800 photons over a background of 12, camera gain 2.2
% and offset 100, at 8, 16 and 32 emitters per frame placed at random (fixed seeds).
% Reported: the Jaccard index at a 1 px match, with and without the residual pass; the
% robust spread of (position error / position_stderr); localisations per second.
1;

function [movie, truth] = simulate(numFrames, perFrame, seed)
  sz = [128 128];
  width = 2 * 1.3 ^ 2;
  rand('state', seed);
  randp('state', seed);
  movie = zeros([sz numFrames], 'uint16');
  truth = zeros(0, 3);
  for f = 1:numFrames
    pos = [sz(1) * rand(perFrame, 1), sz(2) * rand(perFrame, 1)] - 0.5;   % zero-based
    amp = 200 + 600 * rand(perFrame, 1);
    p = [12; width; reshape([amp, pos - repmat(floor(sz / 2), perFrame, 1)]', [], 1)];
    [~, m] = spotcost(p);
    movie(:, :, f) = uint16(2.2 * randp(m) + 100);
    truth = [truth; f * ones(perFrame, 1), pos + 1];
  end
end

% Greedy one-to-one matching of each frame's localisations to its truth within 1 px.
function [jaccard, z] = match(L, truth)
  tp = 0;
  fp = 0;
  fn = 0;
  z = zeros(0, 2);
  for f = unique([truth(:, 1); L.frame])'
    t = truth(truth(:, 1) == f, 2:3);
    rows = find(L.frame == f);
    p = L.position(rows, :);
    d = sqrt(bsxfun(@minus, t(:, 1), p(:, 1)') .^ 2 + bsxfun(@minus, t(:, 2), p(:, 2)') .^ 2);
    [gap, order] = sort(d(:));
    usedT = false(size(t, 1), 1);
    usedP = false(size(p, 1), 1);
    for i = 1:numel(order)
      if gap(i) > 1
        break;
      end
      [a, b] = ind2sub(size(d), order(i));
      if ~usedT(a) && ~usedP(b)
        usedT(a) = true;
        usedP(b) = true;
        z(end + 1, :) = (p(b, :) - t(a, :)) ./ L.position_stderr(rows(b), :);
      end
    end
    tp = tp + sum(usedT);
    fn = fn + sum(~usedT);
    fp = fp + sum(~usedP);
  end
  jaccard = tp / (tp + fp + fn);
end

here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));
addpath(fullfile(fileparts(here), 'tests', 'octave'));   % reference_localize: release 1.2.0's code
width = 2 * 1.3 ^ 2;
numFrames = 200;
spotcost(zeros(128, 128), 'mse', 2);
args = {'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off'};
printf('%-9s %-8s %8s %10s %12s %12s %12s %12s %8s\n', 'emitters', 'residual', 'Jaccard', 'spread', ...
       'locs/s 1.2.0', 'locs/s 1 thr', 'locs/s 2 thr', 'localisations', 'added');
for perFrame = [8 16 32]
  [movie, truth] = simulate(numFrames, perFrame, perFrame);
  for residual = [false true]
    rargs = [args, {'ResidualPass', residual}];
    tic;
    R = reference_localize(movie, 2, width, rargs{1:4}, rargs{7:8});
    reference = toc;
    rates = zeros(1, 2);
    for threads = 1:2
      best = Inf;
      for repeat = 1:3
        tic;
        [L, info] = spotlocalize(movie, 2, width, rargs{:}, 'Threads', threads);
        best = min(best, toc);
      end
      rates(threads) = numel(L.frame) / best;
    end
    [jaccard, z] = match(L, truth);
    spread = 1.4826 * median(abs(bsxfun(@minus, z, median(z))));
    printf('%-9d %-8s %8.3f %5.2f %4.2f %12.0f %12.0f %12.0f %12d %8d   2 threads / 1: %.2fx, 1 thread / 1.2.0: %.1fx\n', ...
           perFrame, mat2str(residual), jaccard, spread(1), spread(2), numel(R.frame) / reference, ...
           rates(1), rates(2), numel(L.frame), info.added, rates(2) / rates(1), ...
           rates(1) / (numel(R.frame) / reference));
  end
end
printf('targets: Jaccard no lower than 1.2.0; spread 0.85-1.25; 16 emitters with the residual pass: >= 20000 localisations/s on 2 threads, >= 11000 on 1; 2 threads >= 1.7x one\n');

% spotfind on a 2048x2048 frame with 1000 spots against one spotcost evaluation (ERR
% alone, "idiv") of the same frame with its spots, in the same run (medians of 5).
sz = [2048 2048];
rand('state', 7);
truth = [12; width; reshape([200 + 600 * rand(1, 1000); sz(1) * rand(1, 1000) - sz(1) / 2; ...
                             sz(2) * rand(1, 1000) - sz(2) / 2], [], 1)];
spotcost(zeros(sz), 'mse', 2);
[~, m] = spotcost(truth);
randp('state', 7);
frame = randp(m);
clear m;
spotcost(frame, 'idiv', 2);
% Wall-clock times (tic/toc) and this process's CPU times (cputime), which a machine busy
% with other work disturbs less; both single-threaded.
times = zeros(5, 2);
cpu = zeros(5, 2);
for i = 1:5
  started = cputime;
  tic;
  spotcost(truth);
  times(i, 1) = toc;
  cpu(i, 1) = cputime - started;
  started = cputime;
  tic;
  [~, found] = spotfind(frame, 2, width);
  times(i, 2) = toc;
  cpu(i, 2) = cputime - started;
end
times = median(times);
cpu = median(cpu);
printf('spotfind 2048x2048, 1000 spots: %.0f ms (%d found); one spotcost ERR: %.0f ms; ratio %.2f\n', ...
       1000 * times(2), numel(found.score), 1000 * times(1), times(2) / times(1));
printf('  in CPU time: spotfind %.0f ms, spotcost ERR %.0f ms; ratio %.2f\n', 1000 * cpu(2), ...
       1000 * cpu(1), cpu(2) / cpu(1));
