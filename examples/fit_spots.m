% Demo: fit four Gaussian spots in a noisy 64-by-64 image with spotcost and fminsearch.
% Run from the project root after building: octave-cli examples/fit_spots.m
1;

function show_table(names, truth, start, fitted)
  printf('%-12s %12s %12s %12s\n', 'parameter', 'true', 'start', 'fitted');
  for i = 1:numel(names)
    printf('%-12s %12.4f %12.4f %12.4f\n', names{i}, truth(i), start(i), fitted(i));
  end
end

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
addpath(fullfile(root, 'build', 'octave'));

% Truth: offset, width (divisor of the squared distance), then amplitude and the
% centre (rows, columns) of each spot, counted from the image centre (33, 33).
truth = [100; 8; ...
         600; -14.3; -9.6; ...
         450; 6.2; 15.7; ...
         800; 12.8; -11.1; ...
         350; -7.4; 10.9];
numSpots = (numel(truth) - 2) / 3;
names = {'offset', 'width'};
for k = 1:numSpots
  names(end+1:end+3) = {sprintf('amp %d', k), sprintf('row %d', k), sprintf('col %d', k)};
end

% Noise-free image from the model itself, then Poisson noise from a fixed seed.
spotcost(zeros(64, 64), 'mse', 2);
[~, expected] = spotcost(truth);
randp('seed', 42);
image = randp(expected);

% A visibly wrong start: spots 1.5 px off, amplitudes and width 30 % off.
start = truth;
start(2) = 8 * 1.3;
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  start(b + 1) = truth(b + 1) * 0.7;
  start(b + 2) = round(truth(b + 2)) + 1.5 * (-1) ^ k;
  start(b + 3) = round(truth(b + 3)) - 1.5 * (-1) ^ k;
end
start(1) = 80;

spotcost(image, 'idiv', 2);
cost = @(p) spotcost(p);
options = optimset('MaxFunEvals', 20000, 'MaxIter', 20000, 'TolX', 1e-6, 'TolFun', 1e-8);
tic;
fitted = start;
for round_ = 1:4   % restarting Nelder-Mead from its result is the usual cure for stalls
  fitted = fminsearch(cost, fitted, options);
end
seconds = toc;

show_table(names, truth, start, fitted);
printf('\nI-divergence: start %.2f, fitted %.2f, truth %.2f\n', cost(start), cost(fitted), cost(truth));
centre_error = 0;
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  centre_error = max(centre_error, norm(fitted(b + 2:b + 3) - truth(b + 2:b + 3)));
end
printf('largest centre error: %.3f px; fit took %.1f s\n', centre_error, seconds);

% Data, fitted model and residual side by side, drawn without a display.
[~, model] = spotcost(fitted);
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure('visible', 'off', 'position', [0 0 1200 400]);
panels = {image, model, image - model};
titles = {'data', 'fitted model', 'residual'};
for i = 1:3
  subplot(1, 3, i);
  imagesc(panels{i});
  axis image;
  colorbar;
  title(titles{i});
end
picture = fullfile(root, 'build', 'demo_fit.png');
print(picture, '-dpngcairo', '-r100');
printf('picture written to %s\n', picture);
if centre_error > 0.2
  error('demo: a spot centre is %.3f px from the truth', centre_error);
end
close all;
