% spotfit on two frames, the compiled spotfit against the interpreted spotfit.m it
% replaced (taken from the git history when there is one, run on the same spotcost):
%   frame F: 512-by-512 uint16 Poisson frame, offset 100, width 3.4, 100 spots of
%            amplitude 200 to 2000 at random places (302 parameters);
%   frame L: 2048-by-2048, the same density of spots: 1000 spots (3002 parameters);
% each fitted with 'idiv' from a start 0.5 px off in every centre and 20 % off in every
% amplitude. Times are also given as multiples of one error evaluation (ERR alone,
% spotcost) measured in the same run. Then many small regions in one batch call (below).
here = fileparts(mfilename('fullpath'));
root = fileparts(here);
addpath(fullfile(root, 'build', 'octave'));

% The interpreted spotfit, renamed, from the last revision that had it.
oldRevision = '11c41b4';
scratch = tempname();
mkdir(scratch);
[status, source] = system(sprintf('git -C "%s" show %s:spotcost/spotfit.m 2>/dev/null', root, oldRevision));
haveOld = status == 0;
if haveOld
  source = regexprep(source, '^function \[P, info\] = spotfit\(', 'function [P, info] = spotfit_interpreted(', 'once');
  fid = fopen(fullfile(scratch, 'spotfit_interpreted.m'), 'w');
  fputs(fid, source);
  fclose(fid);
  addpath(scratch);
end

function [frame, truth, start] = make_frame(sz, numSpots, seed)
  rand('state', seed);
  truth = [100; 3.4];
  for k = 1:numSpots
    truth = [truth; 200 + 1800 * rand(); sz(1) * rand() - sz(1) / 2; sz(2) * rand() - sz(2) / 2];
  end
  spotcost(zeros(sz), 'mse', 2);
  [~, expected] = spotcost(truth);
  randp('state', seed);
  frame = uint16(randp(expected));
  start = truth;
  signs = 2 * (rand(numSpots, 3) > 0.5) - 1;
  for k = 1:numSpots
    b = 2 + 3 * (k - 1);
    start(b + 1) = truth(b + 1) * (1 + 0.2 * signs(k, 1));
    start(b + 2:b + 3) = truth(b + 2:b + 3) + 0.5 * signs(k, 2:3)';
  end
end

% Best time of `repeats` fits, with the last fit's results.
function [seconds, P, info] = timed_fit(fitter, frame, start, repeats, varargin)
  seconds = Inf;
  for i = 1:repeats
    tic;
    [P, info] = fitter(frame, 'idiv', 2, start, varargin{:});
    seconds = min(seconds, toc);
  end
end

% Frame M (2048-by-2048, 2000 spots) is fitted by the compiled spotfit only.
frames = {'F', [512 512], 100, 2026, 3; 'L', [2048 2048], 1000, 2027, 1; 'M', [2048 2048], 2000, 2029, 1};
for f = 1:rows(frames)
  [name, sz, numSpots, seed, repeats] = frames{f, :};
  [frame, truth, start] = make_frame(sz, numSpots, seed);
  spotcost(frame, 'idiv', 2);
  times = zeros(10, 1);
  for i = 1:10
    tic; spotcost(start); times(i) = toc;
  end
  unit = median(times);
  errTruth = spotcost(truth);
  printf('frame %s (%dx%d uint16, %d spots, %d parameters), idiv; one ERR evaluation %.2f ms\n', ...
         name, sz(1), sz(2), numSpots, numel(truth), 1000 * unit);
  for threads = [1 2]
    [seconds, P, info] = timed_fit(@spotfit, frame, start, repeats, 'Threads', threads);
    printf('  compiled, %d thread(s): %3d iterations, %3d evaluations, %8.3f s = %7.1f ERR evaluations; ERR - ERR(truth) %.3f; %s\n', ...
           threads, info.iterations, info.evaluations, seconds, seconds / unit, info.err - errTruth, info.message);
  end
  if haveOld && numSpots <= 1000
    [secondsOld, Pold, infoOld] = timed_fit(@spotfit_interpreted, frame, start, repeats);
    printf('  interpreted: %3d iterations, %3d evaluations, %8.3f s = %7.1f ERR evaluations; ERR - ERR(truth) %.3f\n', ...
           infoOld.iterations, infoOld.evaluations, secondsOld, secondsOld / unit, infoOld.err - errTruth);
    bars = infoOld.stderr;
    printf('  compiled / interpreted time %.2f; largest |P - P(interpreted)| %.3g stderr\n', ...
           seconds / secondsOld, max(abs(P - Pold) ./ bars));
  end
  centres = setdiff(3:numel(truth), 3:3:numel(truth));
  printf('  largest centre error %.4f px; median centre stderr %.4f px; deviance %.1f on %d dof (p = %.3g)\n', ...
         max(abs(P(centres) - truth(centres))), median(info.stderr(centres)), info.deviance, info.dof, info.pvalue);
end
% Regions R: 20,000 regions of 15x15, one spot each, 'idiv': truth offset 5, amplitude 150,
% sigma 1.1 (width 2.42), centre within 0.5 px of the middle; start offset 6, width
% 2*1.3^2, amplitude 120, centre 0.4 px and -0.3 px off. One batch call with 1 thread and
% with 2; the interpreted spotfit region by region on the first 500.
K = 20000;
rand('state', 2028);
centres = rand(2, K) - 0.5;
truths = [5 * ones(1, K); 2.42 * ones(1, K); 150 * ones(1, K); centres];
[x, y] = ndgrid((0:14) - 7, (0:14) - 7);
dx = x - reshape(centres(1, :), 1, 1, K);
dy = y - reshape(centres(2, :), 1, 1, K);
randp('state', 2028);
regions = randp(5 + 150 * exp(-(dx .^ 2 + dy .^ 2) / 2.42));
starts = [6 * ones(1, K); 2 * 1.3 ^ 2 * ones(1, K); 120 * ones(1, K); centres + [0.4; -0.3]];
printf('regions R (%d of 15x15, one spot), idiv\n', K);
for threads = [1 2]
  tic;
  [P, info] = spotfit(regions, 'idiv', 2, starts, 'Threads', threads);
  seconds(threads) = toc;
  printf('  compiled, %d thread(s): %7.2f us per fit; converged %d of %d; median %d iterations\n', ...
         threads, 1e6 * seconds(threads) / K, sum(info.exitflag > 0), K, median(info.iterations));
end
errors = P(4:5, :) - truths(4:5, :);
printf('  2 threads / 1 thread speed-up %.2f; rms centre error %.4f px, mean stderr %.4f px (ratio %.3f)\n', ...
       seconds(1) / seconds(2), sqrt(mean(errors(:) .^ 2)), mean(mean(info.stderr(4:5, :))), ...
       sqrt(mean(errors(:) .^ 2)) / mean(mean(info.stderr(4:5, :))));
if haveOld
  numOld = 500;
  tic;
  for k = 1:numOld
    [Pold, infoOld] = spotfit_interpreted(regions(:, :, k), 'idiv', 2, starts(:, k));
  end
  secondsOld = toc;
  printf('  interpreted, one region a call: %7.1f us per fit (first %d regions); compiled 1 thread is %.0fx faster\n', ...
         1e6 * secondsOld / numOld, numOld, (secondsOld / numOld) / (seconds(1) / K));
end

if haveOld
  rmpath(scratch);
end
confirm_recursive_rmdir(false);
rmdir(scratch, 's');
