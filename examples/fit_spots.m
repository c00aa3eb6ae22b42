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

fprintf('%-8s %10s %10s %22s %12s\n', 'param', 'true', 'start', 'spotfit +- stderr', 'fminsearch');
for i = 1:numel(names)
  fprintf('%-8s %10.3f %10.3f %12.3f +- %6.3f %12.3f\n', names{i}, truth(i), start(i), ...
         fitted(i), info.stderr(i), searched(i));
end
fprintf('\n%-22s %14s %14s\n', '', 'spotfit', 'fminsearch');
fprintf('%-22s %14d %14d\n', 'evaluations', info.evaluations, evaluations_search);
fprintf('%-22s %14d %14s\n', 'iterations', info.iterations, '4 rounds');
fprintf('%-22s %14.4f %14.4f\n', 'time (s)', seconds_fit, seconds_search);
fprintf('%-22s %14.4f %14.4f\n', 'final I-divergence', info.err, cost(searched));
fprintf('I-divergence at the start %.2f, at the truth %.4f; spotfit %.0fx faster; %s\n', ...
       cost(start), cost(truth), seconds_search / seconds_fit, info.message);

% Every axis and table is in spotcost's coordinates: grid steps from the image centre,
% the zero-based index 32 (1-based 33) of each dimension; rows run down, columns across.
% Top: the data with the fitted (+) and true (x) centres, and the residual in units of
% the Poisson noise, (data - model) / sqrt(model): about unit spread where the model fits.
% Bottom: each spot close up at its own scale, with the 1- and 2-sd error ellipses from
% its 2-by-2 covariance of (row, column), the fitted centre and the truth.
[~, model] = spotcost(fitted);
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure('visible', 'off', 'position', [0 0 1400 820]);
colormap(gray);
axisRel = (1:64) - 33;
subplot(2, 4, [1 2]);
imagesc(axisRel, axisRel, image);
axis image;
bar = colorbar;
ylabel(bar, 'photons per pixel');
hold on;
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  plot(fitted(b + 3), fitted(b + 2), 'r+', 'markersize', 12, 'linewidth', 2);
  plot(truth(b + 3), truth(b + 2), 'gx', 'markersize', 12, 'linewidth', 2);
  text(fitted(b + 3) + 3, fitted(b + 2) - 3, sprintf('%d', k), 'color', 'y', 'fontsize', 14);
end
hold off;
xlabel('column (from centre)');
ylabel('row (from centre)');
title('data; fit red +, truth green x; below: 1 and 2 sd ellipses');
subplot(2, 4, [3 4]);
imagesc(axisRel, axisRel, (image - model) ./ sqrt(model));
axis image;
bar = colorbar;
ylabel(bar, '(data - model) / sqrt(model)');
xlabel('column (from centre)');
ylabel('row (from centre)');
title(sprintf('residual in noise units (rms %.2f; I-divergence %.1f)', ...
              sqrt(mean(((image(:) - model(:)) .^ 2) ./ model(:))), info.err));
t = linspace(0, 2 * pi, 90);
for k = 1:numSpots
  b = 2 + 3 * (k - 1);
  at = fitted(b + 2:b + 3);              % row, column
  C = info.cov(b + 2:b + 3, b + 2:b + 3); % nothing is fixed: cov covers all of P
  [V, L] = eig((C + C') / 2);
  ring = V * sqrt(max(L, 0)) * [cos(t); sin(t)];
  offTruth = truth(b + 2:b + 3) - at;
  half = max([2.5 * max(abs(ring(:))); 1.3 * max(abs(offTruth)); 0.02]);
  subplot(2, 4, 4 + k);
  plot(at(2) + ring(2, :), at(1) + ring(1, :), 'r-', 'linewidth', 2);
  hold on;
  plot(at(2) + 2 * ring(2, :), at(1) + 2 * ring(1, :), 'r--', 'linewidth', 1);
  plot(at(2), at(1), 'r+', 'markersize', 12, 'linewidth', 2);
  plot(truth(b + 3), truth(b + 2), 'gx', 'markersize', 12, 'linewidth', 2);
  hold off;
  axis([at(2) - half, at(2) + half, at(1) - half, at(1) + half]);
  axis square;
  set(gca, 'ydir', 'reverse');
  ylabel('row');
  rho = C(1, 2) / sqrt(C(1, 1) * C(2, 2));
  set(gca, 'xtick', round((at(2) + [-0.6 0 0.6] * half) * 1000) / 1000, ...
           'ytick', round((at(1) + [-0.6 0 0.6] * half) * 1000) / 1000);
  title(sprintf('spot %d: sd row %.3f, col %.3f px', k, info.stderr(b + 2), info.stderr(b + 3)));
  xlabel(sprintf('column (corr. %.2f)', round(rho * 100) / 100 + 0));
end
picture = fullfile(root, 'build', 'demo_fit.png');
print(picture, '-dpngcairo', '-r100');
fprintf('picture written to %s\n', picture);
close all;

if info.exitflag <= 0 || info.err > cost(truth)
  error('demo: spotfit stopped at an I-divergence of %.4f (%s)', info.err, info.message);
end
