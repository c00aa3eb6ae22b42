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

spotcost(data, 'mse', 2);
repeats = 5;
spotcost(p);
tic; for i = 1:repeats, e1 = spotcost(p); end; ours = toc / repeats;
octave_cost(data, p, X, Y);
tic; for i = 1:repeats, e2 = octave_cost(data, p, X, Y); end; theirs = toc / repeats;
printf('workload S, mse: spotcost %.2f ms, vectorised Octave %.2f ms, ratio %.0fx (relative difference of the errors %.1e)\n', ...
       1000 * ours, 1000 * theirs, theirs / ours, abs(e1 - e2) / abs(e2));
