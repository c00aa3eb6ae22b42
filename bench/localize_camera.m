% spotlocalize and the camera: how many real spots the outlier test rejects on the bench
% movies of localize_bench.m (128x128 frames, sigma 1.3 px, 200-800 photons over 12, gain
% 2.2, offset 100, 8, 16 and 32 emitters per frame, fixed seeds), the warnings on those
% movies with the right settings, and the warnings for settings that do not fit the data.
1;

function [movie, truth] = simulate(numFrames, perFrame, seed, amplitudes)
  sz = [128 128];
  width = 2 * 1.3 ^ 2;
  rand('state', seed);
  randp('state', seed);
  movie = zeros([sz numFrames], 'uint16');
  truth = zeros(0, 3);
  spotcost(zeros(sz), 'mse', 2);
  for f = 1:numFrames
    pos = [sz(1) * rand(perFrame, 1), sz(2) * rand(perFrame, 1)] - 0.5;   % zero-based
    amp = amplitudes(1) + diff(amplitudes) * rand(perFrame, 1);
    p = [12; width; reshape([amp, pos - repmat(floor(sz / 2), perFrame, 1)]', [], 1)];
    [~, m] = spotcost(p);
    movie(:, :, f) = uint16(2.2 * randp(m) + 100);
    truth = [truth; f * ones(perFrame, 1), pos + 1];
  end
end

% True positives, false positives and false negatives at a 1 px match (greedy, one to one).
function [tp, fp, fn] = match(L, truth)
  tp = 0;
  fp = 0;
  fn = 0;
  for f = unique([truth(:, 1); L.frame])'
    t = truth(truth(:, 1) == f, 2:3);
    p = L.position(L.frame == f, :);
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
      end
    end
    tp = tp + sum(usedT);
    fn = fn + sum(~usedT);
    fp = fp + sum(~usedP);
  end
end

here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));
width = 2 * 1.3 ^ 2;
numFrames = 200;
args = {'Gain', 2.2, 'CameraOffset', 100, 'Display', 'off'};
printf('%-9s %-9s %-8s %10s %10s %10s %10s %12s\n', 'emitters', 'amplitude', 'FitWidth', 'TP test', 'TP none', 'FP test', ...
       'FP none', 'real lost');
lost = 0;
real = 0;
warnings = {};
% the bench movies, and faint spots (about 200-850 photons) at 16 a frame
cases = {8, [200 800]; 16, [200 800]; 32, [200 800]; 16, [20 80]};
for c = 1:rows(cases)
  [perFrame, amplitudes] = cases{c, :};
  [movie, truth] = simulate(numFrames, perFrame, perFrame, amplitudes);
  for fitWidth = [false true]
    lastwarn('');
    L = spotlocalize(movie, 2, width, args{:}, 'FitWidth', fitWidth);
    [message, id] = lastwarn();
    if ~isempty(id)
      warnings{end + 1} = sprintf('%d emitters, FitWidth %d: %s', perFrame, fitWidth, message);
    end
    N = spotlocalize(movie, 2, width, args{:}, 'FitWidth', fitWidth, 'OutlierTest', false);
    [tp, fp] = match(L, truth);
    [tpn, fpn] = match(N, truth);
    lost = lost + max(tpn - tp, 0);
    real = real + tpn;
    printf('%-9d %-9s %-8s %10d %10d %10d %10d %11.3f%%\n', perFrame, sprintf('%d-%d', amplitudes), ...
           mat2str(fitWidth), tp, tpn, fp, fpn, ...
           100 * max(tpn - tp, 0) / tpn);
  end
end
printf('real spots lost to the outlier test: %d of %d (%.3f%%); target <= 0.1%%\n', lost, real, 100 * lost / real);
printf('warnings with the right settings: %d (target 0)\n', numel(warnings));
printf('  %s\n', warnings{:});
