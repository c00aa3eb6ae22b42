% Statistical check of spotfit's error bars: maximum likelihood on Poisson data reaches the
% Cramer-Rao bound at these photon counts, so over many frames the spread of the fitted
% values must match the reported stderr, and the mean centre must sit on the truth.
% One spot in a 15-by-15 image, offset 10, width 2*1.3^2, about 2000 photons, 1000 frames.
% Exits non-zero on failure.
here = fileparts(mfilename('fullpath'));
if ~exist('spotfit', 'file')
  addpath(fullfile(fileparts(fileparts(here)), 'build', 'octave'));
end

numFrames = 1000;
seed = 20240;
sz = [15 15];
width = 2 * 1.3 ^ 2;
centre = [0.31; -0.22];
spotcost(zeros(sz), 'mse', 2);
[~, shape] = spotcost([0; width; 1; centre]);
amplitude = 2000 / sum(shape(:));
truth = [10; width; amplitude; centre];
[~, expected] = spotcost(truth);

randp('state', seed);
fits = zeros(5, numFrames);
bars = zeros(5, numFrames);
flags = zeros(1, numFrames);
iterations = zeros(1, numFrames);
tic;
for f = 1:numFrames
  img = randp(expected);
  % A start such as a user would take from the frame itself.
  background = median(img(:));
  [peak, at] = max(img(:));
  [row, col] = ind2sub(sz, at);
  start = [background; 3; peak - background; row - 1 - floor(sz(1) / 2); col - 1 - floor(sz(2) / 2)];
  [fits(:, f), info] = spotfit(img, 'idiv', 2, start);
  bars(:, f) = info.stderr;
  flags(f) = info.exitflag;
  iterations(f) = info.iterations;
end
seconds = toc;

names = {'offset', 'width', 'amplitude', 'row', 'column'};
printf('spotfit validation: %d frames of %dx%d, seed %d, %.0f photons per spot, %.1f s\n', ...
       numFrames, sz(1), sz(2), seed, 2000, seconds);
printf('iterations: median %d, max %d; exit flags > 0: %d of %d\n', ...
       median(iterations), max(iterations), sum(flags > 0), numFrames);
printf('%-10s %10s %10s %10s %10s %12s\n', 'parameter', 'truth', 'mean', 'sample sd', 'mean stderr', 'sd/stderr-1');
failures = {};
if any(flags <= 0)
  failures{end + 1} = sprintf('%d fits did not converge', sum(flags <= 0));
end
for i = 1:5
  sd = std(fits(i, :));
  se = mean(bars(i, :));
  printf('%-10s %10.4f %10.4f %10.4f %10.4f %+12.3f\n', names{i}, truth(i), mean(fits(i, :)), sd, se, sd / se - 1);
  if any(i == [3 4 5]) && abs(sd / se - 1) > 0.1
    failures{end + 1} = sprintf('%s: sample sd %.4f vs mean stderr %.4f', names{i}, sd, se);
  end
  if any(i == [4 5]) && abs(mean(fits(i, :)) - truth(i)) > 3 * sd / sqrt(numFrames)
    failures{end + 1} = sprintf('%s: mean %.4f is more than 3 standard errors from %.4f', ...
                                names{i}, mean(fits(i, :)), truth(i));
  end
end
if ~isempty(failures)
  error('spotfit validation failed: %s', strjoin(failures, '; '));
end
printf('spotfit validation: passed\n');
