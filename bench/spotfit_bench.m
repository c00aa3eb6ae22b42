% spotfit on frame F: a 512-by-512 uint16 Poisson frame, offset 100, width 3.4, 100 spots
% of amplitude 200 to 2000 at random places (302 parameters), fitted with 'idiv' from a
% start 0.5 px off in every centre and 20 % off in every amplitude. The time is reported
% as a multiple of one error evaluation (ERR alone) measured in the same run.
here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));

numSpots = 100;
sz = [512 512];
rand('state', 2026);
truth = [100; 3.4];
for k = 1:numSpots
  truth = [truth; 200 + 1800 * rand(); sz(1) * rand() - sz(1) / 2; sz(2) * rand() - sz(2) / 2];
end
spotcost(zeros(sz), 'mse', 2);
[~, expected] = spotcost(truth);
randp('state', 2026);
frame = uint16(randp(expected));

start = truth;
signs = 2 * (rand(numSpots, 3) > 0.5) - 1;
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  start(b + 1) = truth(b + 1) * (1 + 0.2 * signs(k, 1));
  start(b + 2:b + 3) = truth(b + 2:b + 3) + 0.5 * signs(k, 2:3)';
end

% The unit: one evaluation of ERR alone, and for reference one with GRAD and CURV.
spotcost(frame, 'idiv', 2);
repeats = 20;
times = zeros(repeats, 1);
for i = 1:repeats
  tic; spotcost(start); times(i) = toc;
end
unit = median(times);
for i = 1:5
  tic; [~, ~, ~, g, H] = spotcost(start); times(i) = toc;
end
full = median(times(1:5));

% Best of three fits.
seconds = Inf;
for i = 1:3
  tic;
  [P, info] = spotfit(frame, 'idiv', 2, start);
  seconds = min(seconds, toc);
end
errTruth = spotcost(truth);
printf('frame F (512x512 uint16, %d spots, %d parameters), idiv\n', numSpots, numel(truth));
printf('one ERR evaluation %.2f ms; ERR+GRAD+CURV %.2f ms (%.1fx)\n', 1000 * unit, 1000 * full, full / unit);
printf('spotfit: %d iterations, %d evaluations, %.3f s = %.1f ERR evaluations (target < 150)\n', ...
       info.iterations, info.evaluations, seconds, seconds / unit);
printf('I-divergence: start %.3f, fitted %.3f, truth %.3f (fitted - truth %.3f); %s\n', ...
       spotcost(start), info.err, errTruth, info.err - errTruth, info.message);
centres = setdiff(3:numel(truth), 3:3:numel(truth));
printf('largest centre error %.4f px; median centre stderr %.4f px\n', ...
       max(abs(P(centres) - truth(centres))), median(info.stderr(centres)));
