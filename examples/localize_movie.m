% Demo: a simulated 1000-frame single-molecule movie whose stage drifts, localised with spotlocalize,
% the drift measured and taken out with spotdrift, the blinks of each molecule joined with
% spotlink, scored against the truth, and drawn with spotrender (with a scale bar) beside
% the summed widefield image.
% Run from the project root after building: octave-cli examples/localize_movie.m
1;

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
addpath(fullfile(root, 'build', 'octave'));

% The pattern, in 1-based pixel positions (row, column) of a 64-by-64 frame: a ring of
% radius 20 px and two parallel lines 1.2 px apart, closer than the spot's own sigma
% (1.3 px): one band in the widefield image, two lines once localised.
frameSize = [64 64];
sigma = 1.3;
width = 2 * sigma ^ 2;
angle = (0:239)' * 2 * pi / 240;
ring = [32.5 + 20 * sin(angle), 32.5 + 20 * cos(angle)];
along = linspace(18, 47, 100)';
lines = [30 * ones(100, 1), along; 31.2 * ones(100, 1), along];
emitters = [ring; lines];
numEmitters = size(emitters, 1);

% Blinking: each emitter is on in a frame with probability 0.012 and stays on in the next
% with probability 0.5, with an amplitude of 150 to 500 photons; background 12 photons per
% pixel; camera gain 2.2 counts per photon, offset 100 counts; pixels of 108 nm. The stage
% drifts by 1 px along rows and -0.6 px along columns over the movie, with a slow wobble.
% Fixed seeds.
numFrames = 1000;
pixelSize = 108;
t = (0:numFrames - 1)' / (numFrames - 1);
drift = [t + 0.15 * sin(2 * pi * t), -0.6 * t];
gain = 2.2;
cameraOffset = 100;
rand('state', 19);
randp('state', 19);
on = rand(numEmitters, numFrames) < 0.012;
for f = 2:numFrames
  on(:, f) = on(:, f) | (on(:, f - 1) & rand(numEmitters, 1) < 0.5);
end
movie = zeros([frameSize numFrames], 'uint16');
truth = zeros(0, 4);                                  % frame, row, column, emitter
spotcost(zeros(frameSize), 'mse', 2);
for f = 1:numFrames
  active = find(on(:, f));
  n = numel(active);
  amplitude = 150 + 350 * rand(n, 1);
  at = emitters(active, :) + repmat(drift(f, :), n, 1);                   % where the stage has it
  centre = at - 1 - repmat(floor(frameSize / 2), n, 1);                   % spotcost's coordinates
  [~, expected] = spotcost([12; width; reshape([amplitude, centre]', [], 1)]);
  movie(:, :, f) = uint16(gain * randp(expected) + cameraOffset);
  truth = [truth; f * ones(n, 1), emitters(active, :), active];
end

tic;
[L, info] = spotlocalize(movie, 2, width, 'Gain', gain, 'CameraOffset', cameraOffset);
seconds = toc;
raw = L;
% 10 time segments of about 1000 localisations, imaged at 1/4 px for the cross-correlation
[L, measured] = spotdrift(raw, 'Frames', numFrames, 'FrameSize', frameSize, 'Segments', 10, ...
                          'Zoom', 4);
driftError = sqrt(mean((measured - drift) .^ 2));
[molecules, ~] = spotlink(L);
numLocs = numel(L.frame);

% Score: localisations matched one-to-one to the truth of their frame within 1 px,
% closest pairs first; Jaccard = matched / (matched + unmatched of either side).
matched = zeros(0, 2);
for f = 1:numFrames
  t = find(truth(:, 1) == f);
  p = find(L.frame == f);
  if isempty(t) || isempty(p)
    continue;
  end
  gap = sqrt(bsxfun(@minus, truth(t, 2), L.position(p, 1)') .^ 2 + ...
             bsxfun(@minus, truth(t, 3), L.position(p, 2)') .^ 2);
  [gap, order] = sort(gap(:));
  usedT = false(numel(t), 1);
  usedP = false(numel(p), 1);
  for i = find(gap <= 1)'
    [a, b] = ind2sub([numel(t) numel(p)], order(i));
    if ~usedT(a) && ~usedP(b)
      usedT(a) = true;
      usedP(b) = true;
      matched(end + 1, :) = [t(a), p(b)];
    end
  end
end
numMatched = size(matched, 1);
jaccard = numMatched / (size(truth, 1) + numLocs - numMatched);
error2 = L.position(matched(:, 2), :) - truth(matched(:, 1), 2:3);
rmsError = sqrt(mean(error2 .^ 2));
meanStderr = mean(L.position_stderr(matched(:, 2), :));
onRing = truth(matched(:, 1), 4) <= size(ring, 1);
ringError = sqrt(mean(error2(onRing, :) .^ 2));
ringStderr = mean(L.position_stderr(matched(onRing, 2), :));
z = error2 ./ L.position_stderr(matched(:, 2), :);
spread = 1.4826 * median(abs(bsxfun(@minus, z, median(z))));   % robust, as a standard deviation
lineError = sqrt(mean(error2(~onRing, :) .^ 2));
lineStderr = mean(L.position_stderr(matched(~onRing, 2), :));

fprintf('movie: %d frames of %d x %d, %d emitters on a ring and two lines 1.2 px apart, %d spots in all\n', ...
        numFrames, frameSize(1), frameSize(2), numEmitters, size(truth, 1));
fprintf('camera: gain %.1f counts/photon, offset %d counts; sigma %.1f px (width %.2f)\n', ...
        gain, cameraOffset, sigma, width);
fprintf('spotlocalize: %d localisations (%d found again in the residual) in %.2f s: %.0f per second\n', ...
        numLocs, info.added, seconds, numLocs / seconds);
fprintf('spotdrift: drift of up to %.2f px measured to rms %.3f, %.3f px (row, column)\n', ...
        max(sqrt(sum(drift .^ 2, 2))), driftError(1), driftError(2));
fprintf('spotlink: %d localisations joined into %d molecules (%d bursts of emission simulated)\n', ...
        numLocs, numel(molecules.frame), sum(sum(diff([false(numEmitters, 1), on], 1, 2) == 1)));
fprintf('Jaccard index at 1 px: %.3f (%d matched, %d false, %d missed)\n', jaccard, numMatched, ...
        numLocs - numMatched, size(truth, 1) - numMatched);
fprintf('rms error (row, column): %.3f, %.3f px; mean position_stderr: %.3f, %.3f px\n', ...
        rmsError(1), rmsError(2), meanStderr(1), meanStderr(2));
fprintf('error / position_stderr: robust spread %.2f, %.2f (1 when the error bars are right)\n', ...
        spread(1), spread(2));
fprintf('  on the ring (%d): rms error %.3f, %.3f px; mean stderr %.3f, %.3f px\n', sum(onRing), ...
        ringError(1), ringError(2), ringStderr(1), ringStderr(2));
fprintf(['  on the lines (%d): rms error %.3f, %.3f px; mean stderr %.3f, %.3f px (emitters closer\n' ...
         '  than sigma on a frame are fitted as one spot between them)\n'], sum(~onRing), ...
        lineError(1), lineError(2), lineStderr(1), lineStderr(2));

% The table as CSV: one row per localisation.
table = fullfile(root, 'build', 'demo_movie.csv');
fid = fopen(table, 'w');
fprintf(fid, 'frame,row,column,row_stderr,column_stderr,photons,photons_stderr,offset,deviance,exitflag\n');
fprintf(fid, '%d,%.4f,%.4f,%.4f,%.4f,%.1f,%.1f,%.3f,%.2f,%d\n', ...
        [L.frame, L.position, L.position_stderr, L.photons, L.photons_stderr, L.offset, ...
         L.deviance, L.exitflag]');
fclose(fid);
fprintf('table written to %s\n', table);

% Left: the photons summed over all frames (blurred by the drift). Right: the molecules,
% drift taken out, each drawn as a Gaussian of its own standard errors at 1/10 px, with a
% scale bar. Both in the 1-based pixel coordinates of L.position.
photons = (double(movie) - cameraOffset) / gain;
widefield = sum(photons, 3);
clear photons;
zoom = 10;
[picture, shown] = spotrender(molecules, 'Zoom', zoom, 'FrameSize', frameSize, ...
                              'PixelSize', pixelSize, 'Colormap', hot(256), 'Contrast', [0 90]);
centres = 0.5 + ((1:frameSize(1) * zoom) - 0.5) / zoom;

warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure('visible', 'off', 'position', [0 0 1300 600]);
colormap(hot(256));
subplot(1, 2, 1);
imagesc(1:frameSize(2), 1:frameSize(1), widefield);
axis image;
xlabel('column (px)');
ylabel('row (px)');
bar = colorbar;
ylabel(bar, sprintf('photons per pixel, sum of %d frames', numFrames));
title(sprintf('widefield: the two lines 1.2 px apart are one band'));
subplot(1, 2, 2);
image(centres, centres, shown.picture);
axis image;
xlabel('column (px)');
ylabel('row (px)');
title(sprintf('%d molecules, drift taken out; the two lines are %.0f nm apart', ...
              numel(molecules.frame), 1.2 * pixelSize));
picture = fullfile(root, 'build', 'demo_movie.png');
print(picture, '-dpngcairo', '-r100');
fprintf('picture written to %s\n', picture);
close all;

if jaccard < 0.85
  error('demo: the Jaccard index %.3f is below 0.85', jaccard);
end
