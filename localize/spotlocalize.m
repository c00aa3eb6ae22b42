function [L, info] = spotlocalize(MOVIE, D, WIDTH, varargin)
%SPOTLOCALIZE  Localise the spots of every frame of a movie: a table of positions with error bars.
%
%   L = spotlocalize(MOVIE, D, WIDTH)
%   [L, info] = spotlocalize(MOVIE, D, WIDTH, options)
%   [L, info] = spotlocalize(MOVIE, D, WIDTH, 'Name', value, ...)
%
%   MOVIE is a real numeric array (a camera's uint16 counts, say): its first
%   D dimensions are a frame, dimension D + 1 counts frames (an image is a
%   movie of one frame). D is 1, 2 or 3. WIDTH is spotcost's width,
%   2*sigma^2 for spots of standard deviation sigma pixels, as the pixels
%   sample them: a pixel integrates the light over its area, which adds
%   1/12 px^2 to the variance, so for a PSF of sigma s px give
%   WIDTH = 2*(s^2 + 1/12) (for s = 0.82: 1.51, not 1.34; 2*s^2 makes the
%   photons some 5 % low and the background high). Not sure? Run once with
%   FitWidth true and take the median of L.width, or read the width warning
%   (below).
%
%   The work is compiled (spotlocalize_internal): frames are taken a few at a
%   time by every thread, straight from MOVIE's own class, so memory grows with
%   the threads and the table, not with the movie; each frame is localised on
%   its own, so the table is the same doubles for every Threads value.
%   Each frame goes from counts to localisations in four steps:
%   1. photons = (MOVIE - CameraOffset) / Gain, pixel by pixel where Gain
%      or CameraOffset is a map; for the Poisson measures ('idiv', 'fidiv')
%      each pixel's read-noise variance v = (ReadNoise / Gain)^2 photons^2 is
%      added to its photons and, as a known background, to the model of the
%      fits (Huang et al., 2013), so a noisy sCMOS pixel weighs as little as
%      its noise says; values below 0 are set to 0. Without ReadNoise, v = 0.
%   2. spotfind finds the candidates (Threshold, MinDistance) in the
%      photons, with photons + v as their noise.
%   3. A region of (2R+1)^D pixels, R = ceil(3*sigma) + 1 (smaller where the
%      frame is), is cut around each candidate, shifted inward at the
%      frame's edges. The other candidates inside a region are fitted in it
%      too (at most 5 spots a region, the nearest), so spots close together
%      are fitted jointly; each region reports its own candidate. Every other
%      spot whose light reaches the region (centred within 4 sigma of it:
%      just outside it, or a sixth spot inside) is held in its model at its
%      own values; once the first fits are known, regions holding spots are
%      fitted again with them held at their fits. All regions
%      holding the same number of spots are fitted together by spotfit's
%      engine (each region's fit its own): offset, amplitudes and centres free (amplitudes >= 0), the
%      width held at WIDTH unless FitWidth.
%   4. Residual pass: the fitted spots are subtracted from the photons and
%      spotfind searches what is left (its noise taken from the photons), for
%      spots a neighbour hid. Each new candidate is fitted in a region around
%      it together with the spots already found there, and again without it;
%      it is kept only where it lowers the deviance (twice the I-divergence)
%      by more than LikelihoodRatio (for 'mse', the error over the residual
%      variance) and ends at least MinDistance from the other spots of its
%      region (else it split one of them). Of new spots sharing a region only
%      the best is kept in a round. The spots sharing a region with a kept
%      one are fitted again with it, and the pass runs again on the frames
%      that gained a spot, three rounds at most.
%   A fit whose spot leaves its region, or whose exit flag is negative, gives
%   no localisation. Nor does a pixel that is not a spot (a hot pixel, a
%   cosmic-ray spike; OutlierTest): the region's fit, with the spot held at
%   the PSF's width, is compared with the same region explained by one
%   outlying pixel (of the 3^D around the spot, the highest above the other
%   spots) taking any value, the offset refitted and the spot left out; the
%   spot goes when that model's deviance (for 'mse', squared residuals) is
%   lower: a real spot puts most of its light around its brightest pixel,
%   which one pixel cannot explain. With FitWidth, a spot fitted narrower
%   than half the PSF's sigma (width < WIDTH/4, or < 0.25) goes too. On the
%   bench movies (bench/localize_camera.m) no real spot of 28,576 was lost. At the frame's edges a spot may end up to 2 sigma
%   outside the frame: such a spot is fitted for its light on the spots
%   inside, and held in their models, but not reported (info.outside counts
%   them); of two spots of a frame that end closer than MinDistance
%   (one spot fitted twice) the one with the larger position stderr is
%   dropped and its neighbours fitted again; a localisation whose position
%   stderr exceeds sigma is dropped.
%
%   options is a struct or name/value pairs; names are matched ignoring
%   case, unknown names are refused, an empty value keeps the default:
%     Gain             counts per photon (default 1), > 0: a number, or a
%                      map of a frame's size (sCMOS: one per pixel)
%     CameraOffset     counts at zero light (default 0): a number or a map
%     ReadNoise        read noise in counts rms (default 0), >= 0: a number
%                      or a map (sCMOS); see step 1 and "Camera maps" below
%     Method           spotfit's measure: 'idiv' (default), 'fidiv', 'mse'
%     FitWidth         false (default): width held at WIDTH; true: fitted in
%                      each region
%     Threshold        spotfind's threshold, in noise units (default 5)
%     MinDistance      spotfind's least distance in pixels (default sigma)
%     ResidualPass     true (default) or false
%     OutlierTest      true (default): drop pixels that are not spots (see
%                      above); false: keep every fitted spot
%     LikelihoodRatio  least deviance drop that keeps a spot found in the
%                      residual (default 25: for the D+1 parameters it adds,
%                      a chance below 1e-4 that noise alone does it)
%     MaxIterations    spotfit's iteration limit per region (default 30;
%                      a region stopped there has exitflag 0 and is kept)
%     Threads          threads sharing the frames (default: every core)
%     Display          'progress' (default): on a movie that takes more than
%                      a few seconds, a line every few seconds (frames done,
%                      localisations, localisations per second, time left)
%                      and a last line; 'final': only the last line; 'off'
%
%   L is a struct of columns, one row per localisation, by frame:
%     frame            the frame (1-based)
%     position         K-by-D, 1-based pixel coordinates in the frame,
%                      fractional, in the data's order (row, column, plane)
%     position_stderr  K-by-D, standard errors (Cramer-Rao bound for Poisson;
%                      with Method 'mse', those of least squares with the
%                      noise variance affine in the intensity, see spotfit)
%     amplitude, amplitude_stderr   peak height above the offset, photons
%     photons, photons_stderr       the spot's integral,
%                                   amplitude * (pi*width)^(D/2)
%     offset, offset_stderr         the region's background, photons/pixel
%     width                         WIDTH, or the fitted width with
%     width_stderr                  (only with FitWidth)
%     deviance         the region's deviance at the fit (for 'mse': NaN)
%     exitflag         spotfit's exit flag for the region
%     dof              the region's degrees of freedom: its points less the
%                      free parameters of its fit (not those held on a bound)
%     pvalue           chi-square upper tail of deviance on dof (for 'mse':
%                      NaN): near 0, the region's model misses something
%                      (a spot not found, a wrong WIDTH, a hot pixel)
%   info is a struct: candidates (first pass), residualCandidates, added
%   (kept from the residual), rejected (fits that left their region or
%   failed, spots fitted twice, positions less precise than sigma),
%   regions (fitted in all), outside (spots centred just outside the
%   frame, not reported), seconds.
%
%   Coordinates. position is 1-based; spotcost and spotfit count centres
%   from the middle of each dimension. In a dimension of size s:
%
%                  1-based position x     spotcost's c
%       any s:     1                      -floor(s/2)
%                  floor(s/2) + 1         0
%                  s                      s - 1 - floor(s/2)
%       s = 64:    1, 32, 33, 34, 64      -32, -1, 0, 1, 31
%       s = 15:    1, 7, 8, 9, 15         -7, -1, 0, 1, 7
%       s = 64:    20.3 (fractional)      -12.7
%
%   c = x - 1 - floor(s/2) and x = c + 1 + floor(s/2).
%
%   Warnings (each at most once a call; turn one off with warning('off', id)):
%     spotlocalize:photons  the background does not scatter as photon counts
%                      would: the message names the factor measured (variance
%                      over mean of neighbouring pixels, on up to 16 frames,
%                      away from bright pixels) and the Gain that fits it, or
%                      says that most of the movie lies below CameraOffset.
%                      Causes: Gain and CameraOffset swapped, a movie in
%                      photons converted again, a wrong gain, read noise not
%                      given on a dim background; an EM-CCD's excess noise
%                      doubles the factor (expected there: turn it off).
%     spotlocalize:width    the brightest isolated spots (up to 40), fitted
%                      again with the width free, have a median width more
%                      than 10 % from WIDTH: the message names their sigma
%                      and the WIDTH that fits them.
%
%   Camera maps (sCMOS). Gain, CameraOffset and ReadNoise may each be a map
%   of a frame's size. From a stack of dark frames (no light, same exposure),
%   rows x columns x N:
%     CameraOffset = mean(double(dark), 3);
%     ReadNoise = std(double(dark), 0, 3);      % counts rms
%   and the gain from stacks of even light at a few levels (photon
%   transfer): per pixel, var = Gain * (mean - CameraOffset) + ReadNoise^2,
%   so the slope of the counts' variance against their mean over the levels
%   is the gain in counts per photon. Then
%     L = spotlocalize(movie, 2, WIDTH, 'Gain', gainMap, ...
%                      'CameraOffset', CameraOffset, 'ReadNoise', ReadNoise);
%   For an EM-CCD give the total gain (EM gain times counts per electron);
%   its excess noise is in neither the fits nor the error bars.
%
%   Example: a uint16 movie from a camera of gain 2.2 counts per photon and
%   offset 100 counts, spots of sigma 1.3 pixels
%     L = spotlocalize(movie, 2, 2 * 1.3^2, 'Gain', 2.2, 'CameraOffset', 100);
%     plot(L.position(:, 2), L.position(:, 1), '.')
%
%   Filtering the table: rows are kept where a logical column is true, e.g.
%     keep = all(L.position_stderr < 0.1, 2) & L.photons > 500 & L.pvalue > 1e-3;
%     names = fieldnames(L);
%     for i = 1:numel(names), L.(names{i}) = L.(names{i})(keep, :); end
%
%   See also spotfind, spotfit, spotcost.

  started = tic;
  if nargin < 3
    error('spotlocalize:usage', 'spotlocalize: usage: [L, info] = spotlocalize(MOVIE, D, WIDTH, options)');
  end
  if ~(isnumeric(D) || islogical(D)) || ~isreal(D) || ~isscalar(D) || ~any(D == [1 2 3])
    error('spotlocalize:D', 'spotlocalize: D must be 1, 2 or 3 (the dimensions of a frame)');
  end
  dims = double(D);
  if ~(isnumeric(MOVIE) || islogical(MOVIE)) || ~isreal(MOVIE) || issparse(MOVIE)
    error('spotlocalize:movie', 'spotlocalize: MOVIE must be a real numeric array (not complex, sparse or text)');
  end
  sz = size(MOVIE);
  if numel(sz) > dims + 1 && any(sz(dims + 2:end) ~= 1)
    error('spotlocalize:movie', ['spotlocalize: MOVIE has %d dimensions; with D = %d a frame has %d ' ...
                                 'and dimension %d counts frames, so at most %d'], ...
          numel(sz), dims, dims, dims + 1, dims + 1);
  end
  if ~isnumeric(WIDTH) || ~isreal(WIDTH) || ~isscalar(WIDTH) || ~(WIDTH > 0) || ~isfinite(WIDTH)
    error('spotlocalize:WIDTH', 'spotlocalize: WIDTH must be a positive finite number (2*sigma^2 in pixels^2)');
  end
  width = double(WIDTH);
  frameSize = ones(1, dims);
  frameSize(1:min(dims, numel(sz))) = sz(1:min(dims, numel(sz)));
  opts = parse_options(varargin, width, frameSize);

  settings = opts;
  settings.Method = find(strcmp(opts.Method, {'mse', 'idiv', 'fidiv'})) - 1;
  settings.Display = find(strcmp(opts.Display, {'off', 'final', 'progress'})) - 1;
  if isempty(opts.Threads)
    settings.Threads = 0;   % every core
  end
  settings.ChunkFrames = 0;
  [L, info, fault] = spotlocalize_internal(MOVIE, dims, width, settings);
  if fault == 1
    error('spotlocalize:movie', 'spotlocalize: MOVIE must hold finite values only');
  elseif fault == 2
    error('spotlocalize:WIDTH', ['spotlocalize: WIDTH is too large for the frame: spots of ' ...
                                 'sigma %g px in frames of at most %d px'], sqrt(width / 2), ...
          max(geo_size(size(MOVIE), dims)));
  end
  info.seconds = toc(started);
  if strcmp(opts.Display, 'final') || (strcmp(opts.Display, 'progress') && info.seconds >= 3)
    fprintf('spotlocalize: %d localisations in %.1f s (%.0f per second)\n', numel(L.frame), ...
           info.seconds, numel(L.frame) / max(info.seconds, eps));
  end
end

% Whether value is a map of one value per pixel of a frame of size frameSize.
function yes = frame_map(value, frameSize)
  s = size(value);
  n = max(numel(s), numel(frameSize));
  s(end + 1:n) = 1;
  frameSize(end + 1:n) = 1;
  yes = numel(value) > 1 && isequal(s, frameSize);
end

function opts = parse_options(args, width, frameSize)
  opts = struct('Gain', 1, 'CameraOffset', 0, 'ReadNoise', 0, 'Method', 'idiv', 'FitWidth', false, ...
                'Threshold', 5, 'MinDistance', sqrt(width / 2), 'ResidualPass', true, 'OutlierTest', true, ...
                'LikelihoodRatio', 25, 'MaxIterations', 30, 'Threads', [], 'Display', 'progress');
  names = {};
  values = {};
  if numel(args) == 1 && isstruct(args{1})
    if numel(args{1}) ~= 1
      error('spotlocalize:options', 'spotlocalize: the options struct must be 1-by-1');
    end
    names = fieldnames(args{1});
    values = struct2cell(args{1});
  elseif mod(numel(args), 2) == 0
    names = args(1:2:end);
    values = args(2:2:end);
  else
    error('spotlocalize:options', 'spotlocalize: options must be a struct or name/value pairs');
  end
  valid = fieldnames(opts);
  for i = 1:numel(names)
    if ~ischar(names{i}) || size(names{i}, 1) ~= 1
      error('spotlocalize:options', 'spotlocalize: option names must be text');
    end
    index = find(strcmpi(names{i}, valid), 1);
    if isempty(index)
      error('spotlocalize:options', ['spotlocalize: unknown option "%s"; the options are Gain, ' ...
                                     'CameraOffset, ReadNoise, Method, FitWidth, Threshold, MinDistance, ' ...
                                     'ResidualPass, OutlierTest, LikelihoodRatio, MaxIterations, Threads and Display'], names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value) && ~ischar(value)
      continue;
    end
    number = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value);
    % a scalar, or a map of one value per pixel of a frame (sCMOS calibrations)
    camera = isnumeric(value) && isreal(value) && ~issparse(value) && all(isfinite(value(:))) && ...
             (isscalar(value) || frame_map(value, frameSize));
    switch name
      case 'Gain'
        if ~camera || ~all(value(:) > 0)
          error('spotlocalize:options', ['spotlocalize: option Gain must be a positive number (counts per photon), ' ...
                                         'or a map of those, one per pixel of a frame']);
        end
      case 'CameraOffset'
        if ~camera
          error('spotlocalize:options', ['spotlocalize: option CameraOffset must be a finite real number (counts), ' ...
                                         'or a map of those, one per pixel of a frame']);
        end
      case 'ReadNoise'
        if ~camera || ~all(value(:) >= 0)
          error('spotlocalize:options', ['spotlocalize: option ReadNoise must be a non-negative number (counts rms), ' ...
                                         'or a map of those, one per pixel of a frame']);
        end
      case 'Method'
        if ~ischar(value) || ~any(strcmp(value, {'idiv', 'fidiv', 'mse'}))
          error('spotlocalize:options', 'spotlocalize: option Method must be ''idiv'', ''fidiv'' or ''mse''');
        end
      case {'FitWidth', 'ResidualPass', 'OutlierTest'}
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~any(value == [0 1])
          error('spotlocalize:options', 'spotlocalize: option %s must be true or false', name);
        end
        value = logical(value);
      case {'Threshold', 'LikelihoodRatio'}
        if ~number
          error('spotlocalize:options', 'spotlocalize: option %s must be a finite real number', name);
        end
      case 'MinDistance'
        if ~number || ~(value >= 0)
          error('spotlocalize:options', 'spotlocalize: option MinDistance must be a non-negative number');
        end
      case 'MaxIterations'
        if ~number || ~(value >= 1) || value ~= fix(value)
          error('spotlocalize:options', 'spotlocalize: option MaxIterations must be a positive whole number');
        end
      case 'Threads'
        if ~number || ~(value >= 1) || value ~= fix(value)
          error('spotlocalize:options', 'spotlocalize: option Threads must be a positive whole number');
        end
      case 'Display'
        if ~ischar(value) || ~any(strcmp(value, {'progress', 'final', 'off'}))
          error('spotlocalize:options', 'spotlocalize: option Display must be ''progress'', ''final'' or ''off''');
        end
    end
    if isnumeric(value)
      value = double(value);
    end
    opts.(name) = value;
  end
end

% A frame's sizes: the first D of the movie's (1 past its dimensions).
function sz = geo_size(sz, dims)
  sz(end + 1:dims) = 1;
  sz = sz(1:dims);
end
