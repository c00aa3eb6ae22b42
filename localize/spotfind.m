function [P0, info] = spotfind(DATA, D, WIDTH, varargin)
%SPOTFIND  Find candidate spots in 1-D to 3-D photon counts: a start for spotfit.
%
%   [P0, info] = spotfind(DATA, D, WIDTH)
%   [P0, info] = spotfind(DATA, D, WIDTH, options)
%   [P0, info] = spotfind(DATA, D, WIDTH, 'Name', value, ...)
%   [P0s, info] = spotfind(FRAMES, D, WIDTH, ...)
%
%   Looks for Gaussian spots of the given WIDTH in DATA and returns them as a
%   start for spotfit, in spotcost's parameter layout:
%     P0 = [offset; WIDTH; amplitude_1; centre_1; amplitude_2; centre_2; ...]
%   with D centre coordinates per spot, brightest spot first. The offset is a
%   background estimate (the median of a sample of the data); amplitudes are the spots'
%   heights above the background as the filter response gives them; centres
%   are to a fraction of a pixel. With no spot found P0 = [offset; WIDTH].
%
%   DATA is a real numeric array (any class) of at most D dimensions, taken
%   as photon counts (Poisson noise), finite. D is 1, 2 or 3: a column, an
%   image, a stack. WIDTH is spotcost's width (2*sigma^2 for a spot of
%   standard deviation sigma pixels), a positive number.
%
%   FRAMES holds several such frames along dimension D + 1 (a movie); each
%   frame is searched on its own, and P0s is a 1-by-F cell of starts, one
%   per frame; info.frame says which frame each candidate is in.
%
%   Method. The data are filtered with a difference of Gaussians: a Gaussian
%   of the spot's own sigma (the matched filter) minus one of 2.5*sigma (the
%   local background), separably along each dimension, the data's edge
%   values repeated past the edges, in single precision. The noise of that
%   response at each point is what Poisson counts give, sqrt(local
%   background * the filter's gain), raised by the factor by which the data
%   scatter more than that: the robust spread (1.4826 * median absolute
%   deviation) of the finest detail, data minus matched filter, against its
%   Poisson noise, over a fixed sample of at most about 2048 points of the
%   frame; the factor never lowers the noise. Where the local background is
%   0 or below (background-subtracted data) the robust spread of the
%   response is the noise. Near an edge the repeated edge values weigh more
%   and the filter's gain is worked out for each point as it falls there. A point's score is its response over its noise. Candidates
%   are the local maxima of the response (over the 3^D neighbours; of equal
%   neighbours the one first in storage order) whose score is at least
%   Threshold; taken brightest first, a candidate closer than MinDistance to
%   one already taken is dropped; at most MaxSpots are kept.
%
%   options is a struct or name/value pairs; names are matched ignoring
%   case, unknown names are refused, an empty value keeps the default:
%     Threshold    least score, in units of the noise (default 5)
%     MinDistance  least distance between two candidates, in pixels
%                  (default sigma = sqrt(WIDTH/2))
%     MaxSpots     most candidates returned (default Inf)
%     Variance     the variance of DATA where it is known, an array of
%                  DATA's size or a scalar (default: DATA itself, as for
%                  photon counts, smoothed as the local background). A
%                  given variance is smoothed by a Gaussian of sigma/sqrt(2),
%                  the square of the matched filter. spotlocalize passes the
%                  photons when it searches the residual (photons minus the
%                  fitted spots), whose own values are no measure of its
%                  noise.
%
%   info is a struct, one row per candidate in P0's order:
%     position    n-by-D, 1-based pixel coordinates (fractional) in the
%                 data's dimension order (row, column, plane)
%     score       the filter response over its noise
%     noise       the noise of the filter response there
%     amplitude   the amplitude estimate (as in P0)
%     frame       the frame it is in (1 for a single frame)
%   and per frame (1-by-F):
%     background  the offset estimate, P0(1): the median of the sample
%     scatter     the factor applied to the Poisson noise (>= 1)
%
%   Coordinates. P0 holds spotcost's centre-relative coordinates: in a
%   dimension of size s, the 1-based pixel position x is the coordinate
%   c = x - 1 - floor(s/2), and x = c + 1 + floor(s/2):
%
%                  1-based position x     spotcost's c
%       any s:     1                      -floor(s/2)
%                  floor(s/2) + 1         0
%                  s                      s - 1 - floor(s/2)
%       s = 64:    1, 32, 33, 34, 64      -32, -1, 0, 1, 31
%       s = 15:    1, 7, 8, 9, 15         -7, -1, 0, 1, 7
%       s = 64:    20.3 (fractional)      -12.7
%
%   info.position holds the same centres as 1-based positions.
%
%   Example: find the spots of an image, then fit them
%     [P0, found] = spotfind(img, 2, 2 * 1.3^2);
%     [P, info] = spotfit(double(img), 'idiv', 2, P0);
%
%   See also spotfit, spotlocalize, spotcost.

  if nargin < 3
    error('spotfind:usage', 'spotfind: usage: [P0, info] = spotfind(DATA, D, WIDTH, options)');
  end
  dims = check_dims(D, 'spotfind');
  x = check_data(DATA, dims, 'spotfind', 'DATA');
  width = check_width(WIDTH, 'spotfind');
  opts = parse_options(varargin, width, size(x));

  sz = size(x);
  sz(end + 1:dims + 1) = 1;
  numFrames = sz(dims + 1);
  [centres, frame, amplitude, score, noise, background, scatter] = detect(x, dims, width, opts);

  relative = centres - repmat(floor(sz(1:dims) / 2), numel(frame), 1);
  P0 = cell(1, numFrames);
  for f = 1:numFrames
    mine = frame == f;
    records = [amplitude(mine)'; relative(mine, :)'];
    P0{f} = [background(f); width; records(:)];
  end
  if numFrames == 1
    P0 = P0{1};
  end
  info = struct('position', centres + 1, 'frame', frame, 'score', score, 'noise', noise, ...
                'amplitude', amplitude, 'background', background, 'scatter', scatter);
end

% The detection proper, on double data x holding frames along dimension dims + 1:
% centres (n-by-D, zero-based, fractional), each one's frame and figures, brightest
% first within each frame; the background and scatter of each frame (1-by-F).
function [centres, frame, amplitude, score, noise, background, scatter] = detect(x, dims, width, opts)
  sz = size(x);
  sz(end + 1:4) = 1;
  frameSize = sz(1:dims);
  perFrame = prod(frameSize);
  numFrames = prod(sz(dims + 1:end));
  if numel(x) == 0
    centres = zeros(0, dims);
    [frame, amplitude, score, noise] = deal(zeros(0, 1));
    background = zeros(1, numFrames);
    scatter = ones(1, numFrames);
    return;
  end
  sigma = sqrt(width / 2);
  narrow = gaussian_kernel(sigma);
  wide = gaussian_kernel(2.5 * sigma);
  along = find(frameSize > 1);      % dimensions of a frame that hold more than one point

  % The filtering runs in single precision, which halves the memory traffic; centres
  % and amplitudes need no more than its 7 digits to start a fit.
  x = single(x);
  near = smooth(x, single(narrow), along);
  local = smooth(x, single(wide), along);
  response = near - local;

  % The filter's gain for Poisson noise, sum((narrow - wide).^2) over the filtered
  % dimensions, and its peak response to a unit spot centred on a point.
  radius = (numel(wide) - numel(narrow)) / 2;
  padded = [zeros(radius, 1); narrow; zeros(radius, 1)];
  taps = (-(numel(wide) - 1) / 2:(numel(wide) - 1) / 2)';
  profile = exp(-taps .^ 2 / width);
  n = numel(along);
  gain = sum(padded .^ 2) ^ n - 2 * sum(padded .* wide) ^ n + sum(wide .^ 2) ^ n;
  unitPeak = sum(padded .* profile) ^ n - sum(wide .* profile) ^ n;
  detailGain = 1 - 2 * narrow((end + 1) / 2) ^ n + sum(narrow .^ 2) ^ n;

  if isempty(opts.Variance)
    level = local;
  elseif isscalar(opts.Variance)
    level = single(opts.Variance) * ones(size(x), 'single');
  else
    % The response's noise is sum((narrow - wide).^2 .* variance) around each point, a
    % sum dominated by the narrow kernel's square: a Gaussian of sigma/sqrt(2).
    level = smooth(single(opts.Variance), single(gaussian_kernel(sigma / sqrt(2))), along);
  end
  % Per frame, from a fixed sample of its points (every step-th): the background
  % (median), the response's robust spread, and the scatter, measured on the finest
  % detail (data minus the matched filter), which spots touch far less than the response.
  step = max(1, floor(perFrame / 1024));
  sample = (1:step:perFrame)';
  picked = repmat(sample, 1, numFrames) + repmat((0:numFrames - 1) * perFrame, numel(sample), 1);
  background = double(median(x(picked), 1));
  spread = robust_spread(response(picked));
  detailNoise = sqrt(max(level(picked), 0) * detailGain);
  detail = (x(picked) - near(picked)) ./ detailNoise;
  detail(~(detailNoise > 0)) = 0;   % no counts: no measure of the scatter
  scatter = max(1, robust_spread(detail));
  spread(~(spread > 0)) = realmin;

  % Points at or above the threshold, then the local maxima among them. A frame's
  % least noise bounds its threshold from below: the noise itself is worked out only
  % at the points that pass that bound.
  folded = cell(1, numel(along));
  for k = 1:numel(along)
    folded{k} = folded_sums(sz(along(k)), narrow, wide);
  end
  if opts.Threshold > 0
    least = min(reshape(level, perFrame, numFrames), [], 1);
    bound = scatter .* sqrt(max(least, 0) * least_gain(folded));
    bound(~(least > 0)) = min(bound(~(least > 0)), spread(~(least > 0)));
    points = find(bsxfun(@ge, reshape(response, perFrame, numFrames), opts.Threshold * bound));
  else
    points = (1:numel(response))';
  end
  points = points(:);
  subs = zeros(numel(points), dims);
  rest = points - 1;
  for d = 1:dims
    subs(:, d) = mod(rest, sz(d)) + 1;
    rest = floor(rest / sz(d));
  end
  frame = rest + 1;
  % Near an edge the repeated edge values weigh more: the filter's gain there, per point
  % the product over dimensions of the folded kernels' sums.
  sums = ones(numel(points), 3);
  for k = 1:numel(along)
    sums = sums .* folded{k}(subs(:, along(k)), :);
  end
  pointGain = sums(:, 1) - 2 * sums(:, 2) + sums(:, 3);
  noise = reshape(scatter(frame), [], 1) .* sqrt(max(double(level(points)), 0) .* pointGain);
  silent = ~(noise > 0);
  noise(silent) = reshape(spread(frame(silent)), [], 1);
  value = response(points);
  passed = value >= opts.Threshold * noise;
  points = points(passed);
  noise = noise(passed);
  value = value(passed);
  subs = subs(passed, :);
  frame = frame(passed);
  strides = cumprod([1, sz(1:dims - 1)]);
  offsets = neighbour_offsets(dims);
  isMax = true(size(points));
  for i = 1:size(offsets, 1)
    o = offsets(i, :);
    inside = true(size(points));
    for d = find(o ~= 0)
      inside = inside & subs(:, d) + o(d) >= 1 & subs(:, d) + o(d) <= sz(d);
    end
    shift = strides * o';
    other = response(points(inside) + shift);
    if shift < 0
      beaten = other >= value(inside);   % of equal neighbours the first in storage order wins
    else
      beaten = other > value(inside);
    end
    where = find(inside);
    isMax(where(beaten)) = false;
  end
  points = points(isMax);
  subs = subs(isMax, :);
  value = value(isMax);
  frame = frame(isMax);
  noise = noise(isMax);

  % By frame, brightest first; a candidate closer than MinDistance to a brighter one
  % kept is dropped; at most MaxSpots per frame.
  [~, order] = sortrows([frame, -value]);
  points = points(order);
  subs = subs(order, :);
  value = value(order);
  frame = frame(order);
  noise = noise(order);
  keep = min_distance(points, subs, sz, strides, opts.MinDistance, dims);
  if isfinite(opts.MaxSpots)
    kept = find(keep);
    starts = [true; diff(frame(kept)) ~= 0];
    firsts = find(starts);
    rank = (1:numel(kept))' - firsts(cumsum(starts)) + 1;
    keep(kept(rank > opts.MaxSpots)) = false;
  end
  points = points(keep);
  subs = subs(keep, :);
  value = value(keep);
  frame = frame(keep);
  noise = noise(keep);

  % Centres to a fraction of a pixel: the vertex of the parabola through the response
  % at the maximum and its two neighbours, in each dimension (within half a pixel).
  centres = subs - 1;
  for d = 1:dims
    ok = subs(:, d) > 1 & subs(:, d) < sz(d);
    before = double(response(points(ok) - strides(d)));
    after = double(response(points(ok) + strides(d)));
    curvature = before - 2 * double(value(ok)) + after;
    shift = zeros(size(curvature));
    bent = curvature < 0;
    shift(bent) = 0.5 * (before(bent) - after(bent)) ./ curvature(bent);
    shift = min(max(shift, -0.5), 0.5);
    centres(ok, d) = centres(ok, d) + shift;
  end
  value = double(value);
  amplitude = value / unitPeak;
  noise = double(noise(:));
  score = value ./ noise;
end

% Which candidates (sorted by frame, brightest first) survive: none closer than
% minDistance to a brighter survivor of its frame. Candidates are whole pixels of the
% stack; only those with a brighter one within reach need the greedy loop.
function keep = min_distance(points, subs, sz, strides, minDistance, dims)
  n = numel(points);
  keep = true(n, 1);
  if n < 2 || ~(minDistance > 1)
    return;   % local maxima are at least one pixel apart
  end
  reach = ceil(minDistance) - 1;
  grids = cell(1, dims);
  [grids{:}] = ndgrid(-reach:reach);
  offsets = zeros(numel(grids{1}), dims);
  for d = 1:dims
    offsets(:, d) = grids{d}(:);
  end
  offsets = offsets(sum(offsets .^ 2, 2) < minDistance ^ 2 & any(offsets ~= 0, 2), :);
  pairs = zeros(0, 2);
  for i = 1:size(offsets, 1)
    o = offsets(i, :);
    inside = true(n, 1);
    for d = find(o ~= 0)
      inside = inside & subs(:, d) + o(d) >= 1 & subs(:, d) + o(d) <= sz(d);
    end
    where = find(inside);
    target = points(where) + strides * o';
    [hit, at] = ismember(target, points);
    other = at(hit);
    mine = where(hit);
    brighter = other < mine;
    pairs = [pairs; other(brighter), mine(brighter)];
  end
  if isempty(pairs)
    return;
  end
  pairs = sortrows(pairs, 2);
  for i = 1:size(pairs, 1)
    if keep(pairs(i, 1))
      keep(pairs(i, 2)) = false;
    end
  end
end

% For each position i of a dimension of n points: sum(a.^2), sum(a.*b) and sum(b.^2) of
% the two kernels as they fall on the points, the taps past an edge added to the edge
% point (the edge value is repeated there). Away from the edges these are the plain sums.
% Tap t of position i lands on i + t: the edge points take the running sums of the taps
% up to 1 - i and from n - i on, every point between takes one tap.
function folded = folded_sums(n, narrow, wide)
  r = (numel(wide) - 1) / 2;
  inner = (numel(wide) - numel(narrow)) / 2;
  a = [zeros(inner, 1); narrow; zeros(inner, 1)];
  b = wide;
  i = (1:n)';
  if n == 1
    folded = [sum(a) ^ 2, sum(a) * sum(b), sum(b) ^ 2];
    return;
  end
  upTo = @(t) min(max(t + r + 1, 0), 2 * r + 1) + 1;   % index into running sums with a leading 0
  runs = cumsum([zeros(1, 5); a, b, a .^ 2, a .* b, b .^ 2]);
  low = runs(upTo(1 - i), :);
  high = runs(upTo(n - 1 - i), :);
  total = runs(end, :);
  lowA = low(:, 1);
  lowB = low(:, 2);
  highA = total(1) - high(:, 1);
  highB = total(2) - high(:, 2);
  middle = high(:, 3:5) - low(:, 3:5);
  folded = [lowA .^ 2 + highA .^ 2 + middle(:, 1), lowA .* lowB + highA .* highB + middle(:, 2), ...
            lowB .^ 2 + highB .^ 2 + middle(:, 3)];
end

% The filter's least gain over every point of a frame, edges included: every
% combination of the distinct folded sums of each dimension.
function least = least_gain(folded)
  combos = [1 1 1];
  for d = 1:numel(folded)
    values = unique(folded{d}, 'rows');
    pick = repmat((1:size(combos, 1))', size(values, 1), 1);
    with = kron((1:size(values, 1))', ones(size(combos, 1), 1));
    combos = combos(pick, :) .* values(with, :);
  end
  least = min(combos(:, 1) - 2 * combos(:, 2) + combos(:, 3));
end

% 1.4826 times the median absolute deviation of each column: the standard deviation
% for normal data.
function s = robust_spread(v)
  s = 1.4826 * median(abs(bsxfun(@minus, v, median(v, 1))), 1);
end

function k = gaussian_kernel(s)
  r = max(1, ceil(3 * s));
  t = (-r:r)';
  k = exp(-t .^ 2 / (2 * s ^ 2));
  k = k / sum(k);
end

% x filtered with kernel k along each dimension in along, the edge values repeated.
function y = smooth(x, k, along)
  y = x;
  r = (numel(k) - 1) / 2;
  for d = along
    n = size(y, d);
    index = min(max((1 - r):(n + r), 1), n);
    subs = repmat({':'}, 1, max(ndims(y), d));
    subs{d} = index;
    shape = ones(1, max(2, d));
    shape(d) = numel(k);
    y = convn(y(subs{:}), reshape(k, shape), 'valid');
  end
end

% The offsets to the 3^D - 1 neighbours, one per row.
function offsets = neighbour_offsets(dims)
  index = (0:3 ^ dims - 1)';
  offsets = zeros(3 ^ dims, dims);
  for d = 1:dims
    offsets(:, d) = mod(floor(index / 3 ^ (d - 1)), 3) - 1;
  end
  offsets(all(offsets == 0, 2), :) = [];
end

function dims = check_dims(D, name)
  if ~(isnumeric(D) || islogical(D)) || ~isreal(D) || ~isscalar(D) || ~any(D == [1 2 3])
    error([name ':D'], '%s: D must be 1, 2 or 3 (centre coordinates per spot)', name);
  end
  dims = double(D);
end

function x = check_data(DATA, dims, name, what)
  if ~(isnumeric(DATA) || islogical(DATA)) || ~isreal(DATA) || issparse(DATA)
    error([name ':data'], '%s: %s must be a real numeric array (not complex, sparse or text)', name, what);
  end
  sz = size(DATA);
  if numel(sz) > dims + 1 && any(sz(dims + 2:end) ~= 1)
    error([name ':data'], ['%s: %s has %d dimensions; with D = %d its frames have %d and ' ...
                           'dimension %d counts frames, so at most %d'], ...
          name, what, numel(sz), dims, dims, dims + 1, dims + 1);
  end
  x = double(DATA);
  if any(~isfinite(x(:)))
    error([name ':data'], '%s: %s must hold finite values only', name, what);
  end
end

function width = check_width(WIDTH, name)
  if ~isnumeric(WIDTH) || ~isreal(WIDTH) || ~isscalar(WIDTH) || ~(WIDTH > 0) || ~isfinite(WIDTH)
    error([name ':WIDTH'], '%s: WIDTH must be a positive finite number (2*sigma^2 in pixels^2)', name);
  end
  width = double(WIDTH);
end

function opts = parse_options(args, width, sz)
  opts = struct('Threshold', 5, 'MinDistance', sqrt(width / 2), 'MaxSpots', Inf, 'Variance', []);
  [names, values] = option_pairs(args, 'spotfind');
  valid = fieldnames(opts);
  for i = 1:numel(names)
    index = find(strcmpi(names{i}, valid), 1);
    if isempty(index)
      error('spotfind:options', ['spotfind: unknown option "%s"; the options are Threshold, ' ...
                                 'MinDistance, MaxSpots and Variance'], names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value) && ~ischar(value)
      continue;
    end
    switch name
      case 'Threshold'
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~isfinite(value)
          error('spotfind:options', 'spotfind: option Threshold must be a finite real number');
        end
      case 'MinDistance'
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value >= 0) || ~isfinite(value)
          error('spotfind:options', 'spotfind: option MinDistance must be a non-negative number');
        end
      case 'MaxSpots'
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value >= 0) || value ~= fix(value)
          error('spotfind:options', 'spotfind: option MaxSpots must be a non-negative whole number or Inf');
        end
      case 'Variance'
        if ~isnumeric(value) || ~isreal(value) || issparse(value) || ...
           ~(isscalar(value) || isequal(size(value), sz)) || any(~isfinite(value(:)))
          error('spotfind:options', 'spotfind: option Variance must be a finite scalar or an array of DATA''s size');
        end
    end
    opts.(name) = double(value);
  end
end

function [names, values] = option_pairs(args, name)
  names = {};
  values = {};
  if isempty(args)
    return;
  end
  if numel(args) == 1 && isstruct(args{1})
    if numel(args{1}) ~= 1
      error([name ':options'], '%s: the options struct must be 1-by-1', name);
    end
    names = fieldnames(args{1});
    values = struct2cell(args{1});
  elseif mod(numel(args), 2) == 0
    names = args(1:2:end);
    values = args(2:2:end);
  else
    error([name ':options'], '%s: options must be a struct or name/value pairs', name);
  end
  for i = 1:numel(names)
    if ~ischar(names{i}) || size(names{i}, 1) ~= 1
      error([name ':options'], '%s: option names must be text', name);
    end
  end
end
