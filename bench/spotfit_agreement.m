% The compiled spotfit against the interpreted spotfit.m it replaced (taken from the git
% history, run on the same spotcost), on the validation frames and on the cases of the
% test suite: the largest difference of each result in units of the interpreted stderr,
% the largest relative difference of the error bars and of ERR, and whether the exit
% flags agree. Not a test: the two differ by rounding and by where each stops within its
% tolerances; run by hand (`octave-cli bench/spotfit_agreement.m`).
here = fileparts(mfilename('fullpath'));
root = fileparts(here);
addpath(fullfile(root, 'build', 'octave'));
oldRevision = '11c41b4';   % the last revision with the interpreted spotfit
scratch = tempname();
mkdir(scratch);
[status, source] = system(sprintf('git -C "%s" show %s:spotcost/spotfit.m', root, oldRevision));
if status ~= 0
  error('cannot read the interpreted spotfit from git revision %s', oldRevision);
end
source = regexprep(source, '^function \[P, info\] = spotfit\(', 'function [P, info] = spotfit_interpreted(', 'once');
fid = fopen(fullfile(scratch, 'spotfit_interpreted.m'), 'w');
fputs(fid, source);
fclose(fid);
addpath(scratch);

function img = poisson_image(sz, D, p, seed)
  spotcost(zeros(sz), 'mse', D);
  [~, m] = spotcost(p);
  randp('state', seed);
  img = randp(m);
end

% One case: both fitters, the differences.
function row = compare(name, data, method, D, start, varargin)
  [Pn, in] = spotfit(data, method, D, start, varargin{:});
  [Po, io] = spotfit_interpreted(data, method, D, start, varargin{:});
  bars = io.stderr(:);
  free = bars > 0 & isfinite(bars);
  dp = abs(Pn(:) - Po(:));
  row.name = name;
  row.dP = max([0; dp(free) ./ bars(free)]);
  sn = in.stderr(:);
  row.dStderr = max([0; abs(sn(free) - bars(free)) ./ bars(free)]);
  row.dErr = abs(in.err - io.err) / max(abs(io.err), realmin);
  row.flags = [in.exitflag io.exitflag];
  row.iterations = [in.iterations io.iterations];
  row.evaluations = [in.evaluations io.evaluations];
end

rows = {};
% The validation frames (tests/octave/spotfit_validate.m), 200 of its 1000.
sz = [15 15];
width = 2 * 1.3 ^ 2;
spotcost(zeros(sz), 'mse', 2);
[~, shape] = spotcost([0; width; 1; 0.31; -0.22]);
truth = [10; width; 2000 / sum(shape(:)); 0.31; -0.22];
[~, expected] = spotcost(truth);
randp('state', 20240);
worst = struct('dP', 0, 'dStderr', 0, 'dErr', 0, 'flags', 0);
for f = 1:200
  img = randp(expected);
  background = median(img(:));
  [peak, at] = max(img(:));
  [r, c] = ind2sub(sz, at);
  start = [background; 3; peak - background; r - 1 - floor(sz(1) / 2); c - 1 - floor(sz(2) / 2)];
  row = compare('validation', img, 'idiv', 2, start);
  worst.dP = max(worst.dP, row.dP);
  worst.dStderr = max(worst.dStderr, row.dStderr);
  worst.dErr = max(worst.dErr, row.dErr);
  worst.flags = worst.flags + (sign(row.flags(1)) ~= sign(row.flags(2)));
end
printf('validation frames (200): max |dP|/stderr %.3g, max rel. d(stderr) %.3g, max rel. d(ERR) %.3g, exit flags of another sign %d\n', ...
       worst.dP, worst.dStderr, worst.dErr, worst.flags);

% The test suite's cases.
truth = [100; 8; 600; -14.3; -9.6; 450; 6.2; 15.7; 800; 12.8; -11.1; 350; -7.4; 10.9];
spotcost(zeros(64, 64), 'mse', 2);
[~, expected] = spotcost(truth);
randp('seed', 42);
img = randp(expected);
start = truth;
start(1:2) = [80; 8 * 1.3];
for b = 2:3:11
  start(b + 1:b + 3) = [0.7 * truth(b + 1); round(truth(b + 2:b + 3)) + 1.5 * [1; -1] * (-1) ^ ((b + 1) / 3)];
end
rows{end + 1} = compare('demo image, idiv', img, 'idiv', 2, start);
truth = [50; 4; 400; -3.2; 2.7; -1.4; 300; 4.1; -3.6; 2.2; 500; 0.3; 5.2; 1.9];
img = poisson_image([20 20 12], 3, truth, 3);
start = truth;
start([4:6, 8:10, 12:14]) = start([4:6, 8:10, 12:14]) + [1; -1; 1; -1; 1; -1; 1; -1; 1];
rows{end + 1} = compare('3-D stack, fidiv', img, 'fidiv', 3, start);
truth = [20; 6; 30; -12.3; 25; 3.6; 18; 14.8];
spotcost(zeros(60, 1), 'mse', 1);
[~, m] = spotcost(truth);
randn('state', 5);
start = truth;
start([4 6 8]) = start([4 6 8]) + [1; -1; 1];
rows{end + 1} = compare('1-D profile, mse', m + randn(60, 1), 'mse', 1, start);
truth = [30; 4];
for k = 1:60
  truth = [truth; 100 + mod(37 * k, 200); 50 * k - 1525 + mod(k, 7) / 7];
end
img = poisson_image([3000 1], 1, truth, 21);
start = truth;
start(4:2:end) = start(4:2:end) + 1;
rows{end + 1} = compare('60 spots (sparse), idiv', img, 'idiv', 1, start);
truth = [10; 3.4; 200; 0.4; -0.3];
img = poisson_image([15 15], 2, truth, 11);
rows{end + 1} = compare('Fixed offset, width', img, 'idiv', 2, [9.5 3 150 1 -1], ...
                        struct('Fixed', [true true false false false]));
truth = [5; 2.5; 40; 0.6; -1.2];
spotcost(zeros(9, 8, 1, 2), 'mse', 2);
[~, m] = spotcost(truth);
randn('state', 2);
rows{end + 1} = compare('4-D data, mse', m + 0.5 * randn(size(m)), 'mse', 2, truth);
img = poisson_image([15 15], 2, [10; 3.4; 200; 0.4; -0.3], 12);
rows{end + 1} = compare('a spot held at 0', img, 'idiv', 2, [10; 3.4; 200; 0.4; -0.3; 0; 3; 3], ...
                        'Fixed', [false(5, 1); true; false; false]);
rows{end + 1} = compare('two spots at one place', img, 'idiv', 2, [10; 3.4; 100; 0.4; -0.3; 100; 0.4; -0.3]);
img = poisson_image([15 15], 2, [10; 3.4; 200; 0.4; -0.3], 13);
rows{end + 1} = compare('MaxIter 2', img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIter', 2);
rows{end + 1} = compare('MaxIterations 0', img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIterations', 0);

printf('%-26s %12s %12s %12s %10s %12s %12s\n', 'case', '|dP|/stderr', 'd(stderr)', 'd(ERR)', 'exitflags', 'iterations', 'evaluations');
for i = 1:numel(rows)
  r = rows{i};
  printf('%-26s %12.3g %12.3g %12.3g %5d %4d %6d %5d %6d %5d\n', r.name, r.dP, r.dStderr, r.dErr, ...
         r.flags, r.iterations, r.evaluations);
end
rmpath(scratch);
confirm_recursive_rmdir(false);
rmdir(scratch, 's');
