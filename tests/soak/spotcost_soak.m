% Soak run of spotcost in GNU Octave: a thousand submissions and a million evaluations,
% alternating data shapes, classes, measures, D, peak counts and output counts, with the
% process's resident memory (VmRSS) sampled along the way. After a warm-up that passes
% through every combination, memory levels off; at the end it must be within 1 MB of
% that level. Exits non-zero otherwise.
1;

function kb = resident_kb()
  status = fileread('/proc/self/status');
  kb = str2double(regexp(status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

num_submissions = 1000;
evaluations_each = 1000;
warm_up = 100;          % submissions before the level is taken
sample_every = 50;      % submissions between samples
tolerance_kb = 1024;

shapes = {[8 8], [5 4 3], [16 1], [3 3 2 2], [0 5], [7 1 2], [1 9], [4 4 4]};
classes = {'double', 'single', 'uint16', 'int8', 'logical'};
methods = {'mse', 'idiv', 'fidiv'};
peak_counts = [0 1 3 40];

clear spotcost;
samples = zeros(1, num_submissions / sample_every);
level_kb = NaN;
started = tic;
for s = 1:num_submissions
  shape = shapes{mod(s - 1, numel(shapes)) + 1};
  data = cast(reshape(mod(0:prod(shape) - 1, 7) + 1, [shape 1]), classes{mod(s - 1, numel(classes)) + 1});
  D = mod(s - 1, 4);
  spotcost(data, methods{mod(s - 1, numel(methods)) + 1}, D);
  vectors = cell(1, numel(peak_counts));
  for k = 1:numel(peak_counts)
    vectors{k} = [1.5; 2; repmat([3; 0.25 * ones(D, 1)], peak_counts(k), 1)];
  end
  for e = 1:evaluations_each
    p = vectors{mod(e - 1, numel(peak_counts)) + 1};
    switch mod(e, 4)
      case 0
        spotcost(p);
      case 1
        err = spotcost(p);
      case 2
        [err, model] = spotcost(p);
      case 3
        [err, model, elements] = spotcost(p);
    end
  end
  if s == warm_up
    level_kb = resident_kb();
  end
  if mod(s, sample_every) == 0
    samples(s / sample_every) = resident_kb();
  end
end
elapsed = toc(started);
end_kb = resident_kb();

fprintf('spotcost soak: %d submissions, %d evaluations in %.1f s\n', num_submissions, ...
        num_submissions * evaluations_each, elapsed);
fprintf('resident memory (kB) every %d submissions: %s\n', sample_every, mat2str(samples));
fprintf('level after %d submissions: %d kB; end: %d kB; change %+d kB (allowed %d)\n', ...
        warm_up, level_kb, end_kb, end_kb - level_kb, tolerance_kb);
if end_kb - level_kb > tolerance_kb
  error('spotcost_soak:grew', 'resident memory grew by %d kB after levelling off', end_kb - level_kb);
end
fprintf('spotcost soak: passed\n');
