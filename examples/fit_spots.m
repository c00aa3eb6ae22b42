% Demo: fit four Gaussian spots in a noisy 64-by-64 image, with spotfit and with the
% fminsearch loop around spotcost that it replaces, and compare the two.
% Run from the project root after building: octave-cli examples/fit_spots.m
1;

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

% spotfit: damped Gauss-Newton on spotcost's gradient and curvature (Poisson
% maximum likelihood for 'idiv'). Best of three runs for the time.
seconds_fit = Inf;
for run = 1:3
  tic;
  [fitted, info] = spotfit(image, 'idiv', 2, start);
  seconds_fit = min(seconds_fit, toc);
end

% The loop it replaces: fminsearch on the error alone, restarted from its own result
% (the usual cure for Nelder-Mead stalls).
spotcost(image, 'idiv', 2);
cost = @(p) spotcost(p);
options = optimset('MaxFunEvals', 20000, 'MaxIter', 20000, 'TolX', 1e-6, 'TolFun', 1e-8);
tic;
searched = start;
evaluations_search = 0;
for round_ = 1:4
  [searched, ~, ~, output] = fminsearch(cost, searched, options);
  evaluations_search = evaluations_search + output.funcCount;
end
seconds_search = toc;

printf('%-8s %10s %10s %22s %12s\n', 'param', 'true', 'start', 'spotfit +- stderr', 'fminsearch');
for i = 1:numel(names)
  printf('%-8s %10.3f %10.3f %12.3f +- %6.3f %12.3f\n', names{i}, truth(i), start(i), ...
         fitted(i), info.stderr(i), searched(i));
end
printf('\n%-22s %14s %14s\n', '', 'spotfit', 'fminsearch');
printf('%-22s %14d %14d\n', 'evaluations', info.evaluations, evaluations_search);
printf('%-22s %14d %14s\n', 'iterations', info.iterations, '4 rounds');
printf('%-22s %14.4f %14.4f\n', 'time (s)', seconds_fit, seconds_search);
printf('%-22s %14.4f %14.4f\n', 'final I-divergence', info.err, cost(searched));
printf('I-divergence at the start %.2f, at the truth %.4f; spotfit %.0fx faster; %s\n', ...
       cost(start), cost(truth), seconds_search / seconds_fit, info.message);

% Top: the data with the fitted centres, and the residual (data minus fitted model).
% Bottom: each spot close up, with its fitted centre and error ellipse (1 standard
% deviation, drawn 50 times larger: the true size is a few hundredths of a pixel).
[~, model] = spotcost(fitted);
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure('visible', 'off', 'position', [0 0 1200 900]);
magnify = 50;
colormap(gray);
subplot(2, 4, [1 2]);
imagesc(image);
axis image;
colorbar;
hold on;
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  plot(33 + fitted(b + 3), 33 + fitted(b + 2), 'r+', 'markersize', 10);
  text(33 + fitted(b + 3) + 3, 33 + fitted(b + 2) - 3, sprintf('%d', k), 'color', 'y');
end
hold off;
title(sprintf('data, spotfit centres; below: 1-sd ellipses x%d, truth green', magnify));
subplot(2, 4, [3 4]);
imagesc(image - model);
axis image;
colorbar;
title(sprintf('residual: data - fitted model (I-divergence %.1f)', info.err));
t = linspace(0, 2 * pi, 60);
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  at = 33 + fitted(b + 2:b + 3);         % 1-based row and column
  rows = round(at(1)) + (-5:5);
  cols = round(at(2)) + (-5:5);
  subplot(2, 4, 4 + k);
  imagesc(cols, rows, image(rows, cols));
  axis image;
  hold on;
  C = info.cov(b + 2:b + 3, b + 2:b + 3);  % nothing is fixed: cov covers all of P
  [V, L] = eig(C);
  ring = V * sqrt(L) * [cos(t); sin(t)] * magnify;
  plot(at(2) + ring(2, :), at(1) + ring(1, :), 'r-', 'linewidth', 2);
  plot(at(2), at(1), 'r+', 'markersize', 10);
  plot(33 + truth(b + 3), 33 + truth(b + 2), 'gx', 'markersize', 10);
  hold off;
  title(sprintf('spot %d: sd %.3f, %.3f px', k, info.stderr(b + 2), info.stderr(b + 3)));
end
picture = fullfile(root, 'build', 'demo_fit.png');
print(picture, '-dpngcairo', '-r100');
printf('picture written to %s\n', picture);
close all;

if info.exitflag <= 0 || info.err > cost(truth)
  error('demo: spotfit stopped at an I-divergence of %.4f (%s)', info.err, info.message);
end
