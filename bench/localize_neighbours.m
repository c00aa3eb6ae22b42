% spotlocalize's error bars next to a neighbour and at the frame's edges (fixed seeds):
% std of (position error / position_stderr) over every matched coordinate, which is 1
% when the error bars hold and larger when light not in a region's model pulls its spots.
%  - pairs: two spots of 400 photons amplitude (sigma 1.3 px) at separations 3-10 px in
%    48x48 frames over a background of 12 photons, 150 frames each;
%  - edges: in 64x64 frames, one spot centred e px from the first row (e < 0: outside
%    the frame), its neighbour 5 px further in; for emitters inside the frame within 3 px
%    of the edge, and for their neighbours.
1;

function img = draw(sz, background, width, spots)
  [x1, x2] = ndgrid(0:sz(1) - 1, 0:sz(2) - 1);
  img = background * ones(sz);
  for k = 1:size(spots, 1)
    img = img + spots(k, 1) * exp(-((x1 - spots(k, 2)) .^ 2 + (x2 - spots(k, 3)) .^ 2) / width);
  end
end

% z: (error / stderr) of the truths matched within 1 px, by truth row; NaN where unmatched.
function z = errors(L, truth)
  z = NaN(size(truth, 1), 2);
  for i = 1:size(truth, 1)
    rows = find(L.frame == truth(i, 1));
    if isempty(rows)
      continue;
    end
    d = sqrt(sum(bsxfun(@minus, L.position(rows, :) - 1, truth(i, 2:3)) .^ 2, 2));
    [gap, k] = min(d);
    if gap < 1
      z(i, :) = (L.position(rows(k), :) - 1 - truth(i, 2:3)) ./ L.position_stderr(rows(k), :);
    end
  end
end

here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));
width = 2 * 1.3 ^ 2;
numFrames = 150;
printf('pairs: separation, matched, std(error/stderr) (target 0.9-1.1)\n');
for separation = [3 4 5 5.5 6 6.5 7 8 10]
  rand('state', round(10 * separation));
  randp('state', round(10 * separation));
  movie = zeros(48, 48, numFrames);
  truth = zeros(0, 3);
  for f = 1:numFrames
    angle = pi * rand;
    middle = 23.5 + rand(1, 2) - 0.5;
    half = separation / 2 * [cos(angle), sin(angle)];
    spots = [400, middle - half; 400, middle + half];
    movie(:, :, f) = randp(draw([48 48], 12, width, spots));
    truth = [truth; f, spots(1, 2:3); f, spots(2, 2:3)];
  end
  L = spotlocalize(movie, 2, width, 'Display', 'off');
  z = errors(L, truth);
  ok = all(isfinite(z), 2);
  printf('  %4.1f px   %5.3f   %.2f\n', separation, mean(ok), std(reshape(z(ok, :), [], 1)));
end

printf('edges: e (px from the first row), matched inside emitters, std(error/stderr) near the edge, of the neighbours\n');
for e = [-1.5 -1 -0.5 0 0.5 1 2 3]
  rand('state', 7);
  randp('state', 7);
  movie = zeros(64, 64, numFrames);
  truth = zeros(0, 3);
  neighbour = zeros(0, 3);
  for f = 1:numFrames
    column = 10 + 44 * rand;
    spots = [400, e, column; 400, e + 5, column + 2 * rand - 1];
    movie(:, :, f) = randp(draw([64 64], 12, width, spots));
    truth = [truth; f, spots(1, 2:3)];
    neighbour = [neighbour; f, spots(2, 2:3)];
  end
  L = spotlocalize(movie, 2, width, 'Display', 'off');
  z = errors(L, truth);
  zn = errors(L, neighbour);
  ok = all(isfinite(z), 2);
  okn = all(isfinite(zn), 2);
  if e >= -0.5 && any(ok)
    printf('  %5.1f   %5.3f   %5.2f   %5.2f\n', e, mean(ok), std(reshape(z(ok, :), [], 1)), ...
           std(reshape(zn(okn, :), [], 1)));
  else
    printf('  %5.1f   (outside: %d reported)   -   %5.2f\n', e, sum(ok), std(reshape(zn(okn, :), [], 1)));
  end
end
