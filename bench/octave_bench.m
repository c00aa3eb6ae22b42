% The user's view: spotcost on workload S (512-by-512, D = 2, 64 spots, width 4) against
% the same cost written as vectorised Octave code, timed in one run.
here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));

rand('seed', 12345);
numSpots = 64;
data = 100 + 50 * rand(512, 512);
p = [100; 4];
for k = 1:numSpots
  p = [p; 500 + 1500 * rand(); 512 * rand() - 256; 512 * rand() - 256];
end

% What a user would write instead: the model spot by spot over the whole grid.
[X, Y] = ndgrid(0:511, 0:511);
function err = octave_cost(data, p, X, Y)
  m = p(1) * ones(size(data));
  for k = 0:(numel(p) - 2) / 3 - 1
    b = 2 + 3 * k;
    cx = 256 + p(b + 2);
    cy = 256 + p(b + 3);
    m = m + p(b + 1) * exp(-((X - cx) .^ 2 + (Y - cy) .^ 2) / p(2));
  end
  r = data - m;
  err = sum(r(:) .^ 2);
end

p_s = p;
spotcost(data, 'mse', 2);
repeats = 5;
spotcost(p);
tic; for i = 1:repeats, e1 = spotcost(p); end; ours = toc / repeats;
octave_cost(data, p, X, Y);
tic; for i = 1:repeats, e2 = octave_cost(data, p, X, Y); end; theirs = toc / repeats;
printf('workload S, mse: spotcost %.2f ms, vectorised Octave %.2f ms, ratio %.0fx (relative difference of the errors %.1e)\n', ...
       1000 * ours, 1000 * theirs, theirs / ours, abs(e1 - e2) / abs(e2));

% Camera workloads (counts around offset 100, width 3.4, amplitudes 200 to 2000; Gaussian
% noise of Poisson size stands in for Poisson counts): spotcost against its floor (the same
% data and measure with no spot: P = [offset; width]) and against the same cost as
% vectorised Octave code, in CPU time.
function [data, p] = camera_workload(sz, D, n)
  p = [100; 3.4];
  for k = 1:n
    p = [p; 200 + 1800 * rand(); rand(D, 1) .* sz(1:D)' - floor(sz(1:D)' / 2)];
  end
  spotcost(zeros(sz), 'mse', D);
  [~, model] = spotcost(p);
  data = double(uint16(model + sqrt(model) .* randn(sz)));
end

function err = octave_divergence(data, p, D, method)
  sz = size(data);
  sz(end + 1:3) = 1;
  [X, Y, Z] = ndgrid(0:sz(1) - 1, 0:sz(2) - 1, 0:sz(3) - 1);
  grids = {X, Y, Z};
  m = p(1) * ones(size(data));
  for k = 0:(numel(p) - 2) / (D + 1) - 1
    b = 2 + (D + 1) * k;
    s = zeros(size(data));
    for d = 1:D
      s = s + (grids{d} - (floor(sz(d) / 2) + p(b + 1 + d))) .^ 2;
    end
    m = m + p(b + 1) * exp(-s / p(2));
  end
  switch method
    case 'mse'
      err = sum((data(:) - m(:)) .^ 2);
    case 'idiv'
      e = log(data ./ m) .* data - (data - m);
      zero = data == 0;
      e(zero) = m(zero);
      err = sum(e(:));
    otherwise
      err = sum(m(:) - log(m(:)) .* data(:));
  end
end

function nth_output(n, p)
  outputs = cell(1, n);
  [outputs{:}] = spotcost(p);
end

function t = cpu_per_call(f, repeats)
  f();
  start = cputime;
  for i = 1:repeats
    f();
  end
  t = (cputime - start) / repeats;
end

rand('seed', 2026);
randn('seed', 2026);
names = {'F', 'F0', 'F-', 'G', 'T', 'X'};
fprintf('\n%-3s %-6s %12s %12s %11s %14s %10s\n', 'wl', 'method', 'spotcost ms', 'floor ms', ...
        'ours/floor', 'vectorised ms', 'ratio');
for w = 1:numel(names)
  switch names{w}
    case {'F', 'F0', 'F-'}
      if strcmp(names{w}, 'F')
        [frame, pf] = camera_workload([512 512], 2, 100);
      end
      data = frame;
      p = pf;
      D = 2;
      if strcmp(names{w}, 'F0')
        data = data - 100;
        p(1) = 0;
      elseif strcmp(names{w}, 'F-')
        p(3) = -p(3);
      end
    case 'G'
      [data, p] = camera_workload([2048 2048], 2, 1000);
      D = 2;
    case 'T'
      [data, p] = camera_workload([128 128 32], 3, 50);
      D = 3;
    case 'X'
      [data, p] = camera_workload([256 256], 2, 500);
      D = 2;
  end
  for method = {'mse', 'idiv', 'fidiv'}
    spotcost(data, method{1}, D);
    ours = cpu_per_call(@() spotcost(p), 10);
    floor_time = cpu_per_call(@() spotcost(p(1:2)), 10);
    if strcmp(names{w}, 'G')
      theirs = NaN; % 4M points by 1000 spots: minutes per call in vectorised code
    else
      theirs = cpu_per_call(@() octave_divergence(data, p, D, method{1}), 1);
    end
    fprintf('%-3s %-6s %12.2f %12.2f %10.2fx %14.1f %9.0fx\n', names{w}, method{1}, ...
            1000 * ours, 1000 * floor_time, ours / floor_time, 1000 * theirs, theirs / ours);
  end
end
fprintf('(G: no vectorised run; it would take minutes per call.)\n');

% The derivative outputs as a user calls them: 1, 4 (ERR and GRAD) and 5 outputs (and CURV)
% on frame F and workload S, in CPU time.
fprintf('\n%-3s %-6s %12s %16s %16s\n', 'wl', 'method', '1 output ms', '4 outputs ms (x)', ...
        '5 outputs ms (x)');
rand('seed', 2026);
randn('seed', 2026);
[frame, pf] = camera_workload([512 512], 2, 100);
cases = {{'F', frame, pf}, {'S', 100 + 50 * rand(512, 512), p_s}};
for c = 1:numel(cases)
  [name, data, p] = cases{c}{:};
  for method = {'mse', 'idiv', 'fidiv'}
    spotcost(data, method{1}, 2);
    one = cpu_per_call(@() spotcost(p), 10);
    four = cpu_per_call(@() nth_output(4, p), 5);
    five = cpu_per_call(@() nth_output(5, p), 3);
    fprintf('%-3s %-6s %12.2f %9.2f (%4.1fx) %9.2f (%4.1fx)\n', name, method{1}, 1000 * one, ...
            1000 * four, four / one, 1000 * five, five / one);
  end
end
