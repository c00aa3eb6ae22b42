function [L, info] = reference_localize(MOVIE, D, WIDTH, varargin)
% The movie pipeline written in Octave array code, as release 1.2.0 shipped it: the plain
% reference that the compiled pipeline's table is compared against (tests) and timed
% against (bench). Same calling form, options and table as spotlocalize had then.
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
  opts = parse_options(varargin, width);

  sz(end + 1:dims + 1) = 1;
  geo.frameSize = sz(1:dims);
  geo.perFrame = prod(geo.frameSize);
  geo.numFrames = sz(dims + 1);
  geo.dims = dims;
  geo.width = width;
  geo.radius = ceil(3 * sqrt(width / 2)) + 1;   % neighbours up to 3 sigma + 1 px away share a region
  geo.regionSize = min(2 * geo.radius + 1, geo.frameSize);
  geo.strides = cumprod([1, geo.frameSize(1:end - 1)]);
  geo.maxSpots = 5;

  photons = double(MOVIE);
  if opts.CameraOffset ~= 0 || opts.Gain ~= 1
    photons = (photons - opts.CameraOffset) / opts.Gain;
  end
  % integer counts stay finite unless the gain is absurdly small
  if (~(isinteger(MOVIE) || islogical(MOVIE)) || opts.Gain < 1e-280) && ~all(isfinite(photons(:)))
    error('spotlocalize:movie', 'spotlocalize: MOVIE must hold finite values only');
  end
  poisson = ~strcmp(opts.Method, 'mse');
  if poisson
    photons = max(photons, 0);
  end

  % Pass 1: candidates, each fitted in its region with its neighbours.
  found = find_spots(photons, geo, opts, []);
  geo.background = found.background;   % where the fits of a frame start their offset
  fits = fit_regions(photons, geo, opts, found.frame, found.pos, found.pos, found.amp, ...
                     found, (1:numel(found.frame))');
  good = fits.valid;
  spots = subset(fits.main, good);
  results = subset(fits.result, good);
  rejected = sum(~good);
  regions = numel(good);
  numResidual = 0;
  numAdded = 0;

  % Rounds of the residual pass: spots a neighbour hid, found in the photons minus the
  % fitted spots; after each round only the frames that gained a spot are searched again.
  active = (1:geo.numFrames)';
  rounds = 0;
  while opts.ResidualPass && ~isempty(active) && ~isempty(spots.frame) && rounds < 3
    rounds = rounds + 1;
    sub = geo;
    sub.numFrames = numel(active);
    frames = reshape(photons, geo.perFrame, geo.numFrames);
    if numel(active) < geo.numFrames
      frames = frames(:, active);
    end
    [inActive, where] = ismember(spots.frame, active);
    drawn = subset(spots, inActive);
    drawn.frame = where(inActive);
    residual = frames - render(sub, drawn);
    hidden = find_spots(residual, sub, opts, frames);
    clear frames residual;
    hidden.frame = active(hidden.frame);
    hidden.frame = hidden.frame(:);
    numHidden = numel(hidden.frame);
    numResidual = numResidual + numHidden;
    if numHidden == 0
      break;
    end
    % Each new candidate: its region fitted with the spots already there, with and
    % without it; of candidates sharing a region only the best is taken this round.
    none = zeros(numHidden, 1);
    without = fit_regions(photons, geo, opts, hidden.frame, hidden.pos, [], [], spots, none);
    with = fit_regions(photons, geo, opts, hidden.frame, hidden.pos, hidden.pos, hidden.amp, spots, none);
    regions = regions + 2 * numHidden;
    if poisson
      gain = 2 * (without.err - with.err);
    else
      gain = (without.err - with.err) ./ (with.err ./ max(with.dof, 1));
    end
    keep = with.valid & gain > opts.LikelihoodRatio & with.nearest >= opts.MinDistance;
    keep = keep & ~crowded(with.main, keep, gain, geo.radius);
    numNew = sum(keep);
    if numNew == 0
      break;
    end
    numAdded = numAdded + numNew;
    % The new spots, and every spot whose region holds one, fitted again with all.
    numOld = numel(spots.frame);
    touched = touches(geo, spots, subset(with.main, keep));
    spots = append(spots, subset(with.main, keep));
    results = append(results, subset(with.result, keep));
    redo = [find(touched); numOld + (1:numNew)'];
    again = fit_regions(photons, geo, opts, spots.frame(redo), spots.pos(redo, :), ...
                        spots.pos(redo, :), spots.amp(redo), spots, redo);
    regions = regions + numel(redo);
    ok = again.valid;
    results = assign(results, redo(ok), subset(again.result, ok));
    spots = assign(spots, redo(ok), subset(again.main, ok));
    % a spot whose refit failed keeps its earlier fit
    active = unique(spots.frame(numOld + 1:end));
    active = active(:);
  end

  % Two spots closer than MinDistance are one spot fitted twice: the less precise goes
  % and the spots whose region held it are fitted again without it.
  twice = duplicates(results, opts.MinDistance);
  if any(twice)
    gone = subset(spots, twice);
    spots = subset(spots, ~twice);
    results = subset(results, ~twice);
    redo = find(touches(geo, spots, gone));
    again = fit_regions(photons, geo, opts, spots.frame(redo), spots.pos(redo, :), ...
                        spots.pos(redo, :), spots.amp(redo), spots, redo);
    regions = regions + numel(redo);
    ok = again.valid;
    results = assign(results, redo(ok), subset(again.result, ok));
    rejected = rejected + sum(twice);
  end
  % A position less precise than the spot's own sigma is no localisation.
  precise = all(results.posErr <= sqrt(width / 2), 2);
  rejected = rejected + sum(~precise);
  results = subset(results, precise);

  L = table_of(results, geo, opts);
  info = struct('candidates', numel(found.frame), 'residualCandidates', numResidual, ...
                'added', numAdded, 'rejected', rejected, 'regions', regions, ...
                'seconds', toc(started));
end

% Candidates of every frame, in one call of spotfind (it works frame by frame): frame,
% zero-based absolute position (n-by-D) and amplitude estimate; each frame's background.
function found = find_spots(data, geo, opts, variance)
  args = {'Threshold', opts.Threshold, 'MinDistance', opts.MinDistance};
  shape = [geo.frameSize, geo.numFrames];
  if ~isempty(variance)
    args(end + 1:end + 2) = {'Variance', reshape(variance, shape)};
  end
  data = reshape(data, shape);
  [~, info] = spotfind(data, geo.dims, geo.width, args{:});
  found = struct('frame', info.frame, 'pos', info.position - 1, 'amp', info.amplitude, ...
                 'background', reshape(info.background, [], 1));
end

% Fits one region per box. Box b lies in frame boxFrame(b) around boxCentre(b, :) (zero-
% based); its own spot starts at mainPos(b, :) with amplitude mainAmp(b) (none when
% mainPos is empty: a background fit around the others). The spots of pool (frame, pos,
% amp) inside the box join it, except pool entry exclude(b) (0: none).
function fits = fit_regions(photons, geo, opts, boxFrame, boxCentre, mainPos, mainAmp, pool, exclude)
  dims = geo.dims;
  numBoxes = numel(boxFrame);
  hasMain = size(mainPos, 2) == dims;   % [] for none; n-by-D, even 0-by-D, for a spot per box
  start = round(boxCentre) - geo.radius;
  start = max(0, min(start, repmat(geo.frameSize - geo.regionSize, numBoxes, 1)));

  % Pool members of each box, nearest the box centre first.
  [pairBox, pairSpot] = members(geo, boxFrame, start, pool);
  drop = pairSpot == exclude(pairBox);
  pairBox(drop) = [];
  pairSpot(drop) = [];
  gap = sum((pool.pos(pairSpot, :) - boxCentre(pairBox, :)) .^ 2, 2);
  [~, order] = sortrows([pairBox, gap]);
  pairBox = pairBox(order);
  pairSpot = pairSpot(order);
  rank = (1:numel(pairBox))';
  starts = [true; diff(pairBox) ~= 0];
  firsts = find(starts);
  rank = rank - firsts(cumsum(starts)) + 1;
  room = geo.maxSpots - hasMain;
  pairBox = pairBox(rank <= room);
  pairSpot = pairSpot(rank <= room);
  rank = rank(rank <= room);
  count = accumarray(pairBox, 1, [numBoxes 1]) + hasMain;

  centre = floor(geo.regionSize / 2);
  [offsets, regionPoints] = region_offsets(geo);
  base = (boxFrame - 1) * geo.perFrame + start * geo.strides' + 1;
  maxParams = 2 + geo.maxSpots * (dims + 1);
  params = NaN(numBoxes, maxParams);
  stderr = NaN(numBoxes, maxParams);
  err = NaN(numBoxes, 1);
  dof = NaN(numBoxes, 1);
  deviance = NaN(numBoxes, 1);
  exitflag = NaN(numBoxes, 1);
  covAW = zeros(numBoxes, 1);
  nearest = Inf(numBoxes, 1);   % from a box's own spot to the nearest other one, as fitted
  for n = unique(count)'
    boxes = find(count == n);
    K = numel(boxes);
    numParams = 2 + n * (dims + 1);
    P0 = zeros(numParams, K);
    data = photons(bsxfun(@plus, offsets, base(boxes)'));
    P0(1, :) = max(geo.background(boxFrame(boxes)), 1e-3);
    P0(2, :) = geo.width;
    slot = 0;
    if hasMain
      P0(3, :) = mainAmp(boxes);
      P0(4:3 + dims, :) = (mainPos(boxes, :) - start(boxes, :) - repmat(centre, K, 1))';
      slot = 1;
    end
    [isPair, at] = ismember(pairBox, boxes);
    for s = 1:n - slot
      pick = isPair & rank == s;
      where = at(pick);
      row = 2 + (slot + s - 1) * (dims + 1);
      P0(row + 1, where) = pool.amp(pairSpot(pick));
      P0(row + 2:row + 1 + dims, where) = (pool.pos(pairSpot(pick), :) - start(boxes(where), :) ...
                                           - repmat(centre, numel(where), 1))';
    end
    P0(3:dims + 1:end, :) = max(P0(3:dims + 1:end, :), 1);
    fixed = false(numParams, 1);
    fixed(2) = ~opts.FitWidth;
    lower = -Inf(numParams, 1);
    lower(3:dims + 1:end) = 0;
    args = {'Fixed', fixed, 'Lower', lower, 'MaxIterations', opts.MaxIterations};
    if ~isempty(opts.Threads)
      args(end + 1:end + 2) = {'Threads', opts.Threads};
    end
    if K == 1
      % spotfit's batch form takes two regions or more; its frame form would refuse a
      % region it cannot fit instead of flagging it: the region goes in twice.
      data = [data, data];
      P0 = [P0, P0];
    end
    data = reshape(data, [geo.regionSize, size(P0, 2)]);
    [P, fit] = spotfit(data, opts.Method, dims, P0, args{:});
    P = P(:, 1:K);
    fit.stderr = fit.stderr(:, 1:K);
    fit.err = fit.err(1:K);
    fit.exitflag = fit.exitflag(1:K);
    params(boxes, 1:numParams) = P';
    if hasMain
      for s = 2:n
        row = 2 + (s - 1) * (dims + 1);
        gap = sqrt(sum((P(row + 2:row + 1 + dims, :) - P(4:3 + dims, :)) .^ 2, 1))';
        nearest(boxes) = min(nearest(boxes), gap);
      end
    end
    stderr(boxes, 1:numParams) = fit.stderr';
    err(boxes) = fit.err(:);
    exitflag(boxes) = fit.exitflag(:);
    dof(boxes) = regionPoints - sum(~fixed);
    deviance(boxes) = fit.deviance(1:K);
    if opts.FitWidth && hasMain
      covAW(boxes) = reshape(fit.cov(2, 3, 1:K), [], 1);   % width and first amplitude
    end
  end

  fits.err = err;
  fits.dof = dof;
  if ~hasMain
    fits.valid = exitflag >= 0;
    return;
  end
  pos = params(:, 4:3 + dims) + start + repmat(centre, numBoxes, 1);
  inside = all(pos >= start - 0.5 & pos <= start + repmat(geo.regionSize, numBoxes, 1) - 0.5, 2);
  fits.valid = exitflag >= 0 & inside & params(:, 3) > 0;
  fits.main = struct('frame', boxFrame, 'pos', pos, 'amp', params(:, 3));
  fits.nearest = nearest;
  fits.result = struct('frame', boxFrame, 'pos', pos, 'posErr', stderr(:, 4:3 + dims), ...
                       'amp', params(:, 3), 'ampErr', stderr(:, 3), 'offset', params(:, 1), ...
                       'offsetErr', stderr(:, 1), 'width', params(:, 2), 'widthErr', stderr(:, 2), ...
                       'covAW', covAW, 'deviance', deviance, 'exitflag', exitflag);
end

% Pairs (box, pool spot) where the spot's pixel lies in the box and both are in one frame.
% Spots sorted by frame and first coordinate: each box's candidates are one run of that
% order, found by counting the keys below its two ends.
function [pairBox, pairSpot] = members(geo, boxFrame, start, pool)
  pairBox = zeros(0, 1);
  pairSpot = zeros(0, 1);
  if isempty(pool.frame) || isempty(boxFrame)
    return;
  end
  pixel = round(pool.pos);
  span = geo.frameSize(1) + 1;
  [keys, bySpot] = sort(pool.frame * span + pixel(:, 1));
  first = count_below(keys, boxFrame * span + start(:, 1) - 0.5) + 1;
  last = count_below(keys, boxFrame * span + start(:, 1) + geo.regionSize(1) - 0.5);
  runs = max(last - first + 1, 0);
  total = sum(runs);
  if total == 0
    return;
  end
  pairBox = repeat((1:numel(boxFrame))', runs);
  offset = (1:total)' - repeat(cumsum(runs) - runs, runs);
  pairSpot = bySpot(repeat(first, runs) + offset - 1);
  pairSpot = pairSpot(:);
  inside = true(total, 1);
  for d = 2:geo.dims
    p = pixel(pairSpot, d);
    s = start(pairBox, d);
    inside = inside & p >= s & p < s + geo.regionSize(d);
  end
  pairBox = pairBox(inside);
  pairSpot = pairSpot(inside);
end

% Each value v(i) repeated times(i) times, as a column.
function r = repeat(v, times)
  r = repelem(v(:), times(:));
  r = r(:);
end

% For each query, how many of the sorted keys lie below it (queries never equal a key).
function below = count_below(keys, queries)
  n = numel(keys);
  [~, order] = sort([keys(:); queries(:)]);
  isQuery = order > n;
  counts = cumsum(~isQuery);
  below = zeros(numel(queries), 1);
  below(order(isQuery) - n) = counts(isQuery);
end

% Linear offsets of a region's points from its first point, and their number.
function [offsets, numPoints] = region_offsets(geo)
  offsets = 0;
  for d = 1:geo.dims
    step = (0:geo.regionSize(d) - 1)' * geo.strides(d);
    offsets = bsxfun(@plus, offsets(:), step');
  end
  offsets = offsets(:);
  numPoints = numel(offsets);
end

% The fitted spots alone (no offset) over the whole movie (perFrame-by-numFrames), each
% within 4 sigma.
function image = render(geo, spots)
  reach = ceil(4 * sqrt(geo.width / 2));
  grid = -reach:reach;
  numSpots = numel(spots.frame);
  values = spots.amp;
  index = (spots.frame - 1) * geo.perFrame + 1;
  inside = true(numSpots, 1);
  pixel = round(spots.pos);
  for d = 1:geo.dims
    at = bsxfun(@plus, pixel(:, d), grid);                        % spots x taps
    profile = exp(-bsxfun(@minus, at, spots.pos(:, d)) .^ 2 / geo.width);
    ok = at >= 0 & at < geo.frameSize(d);
    values = outer(values, profile, @times);
    index = outer(index, at * geo.strides(d), @plus);
    inside = outer(inside, ok, @and);
  end
  index = index(inside);
  values = values(inside);
  image = accumarray(index(:), values(:), [geo.perFrame * geo.numFrames, 1]);
  image = reshape(image, geo.perFrame, geo.numFrames);
end

% Row by row, every column of a (n-by-p) combined with every column of b (n-by-q).
function c = outer(a, b, op)
  p = size(a, 2);
  q = size(b, 2);
  c = op(repmat(a, 1, q), b(:, ceil((1:p * q) / p)));
end

% Pairs (a, b), a < b, of rows of one frame at most reach apart in every dimension, with
% their Euclidean distance. Sorted by frame and first coordinate, a row's partners follow
% it within reach: one vectorised sweep per step along that order.
function [a, b, gap] = pairs_within(frame, pos, reach)
  a = zeros(0, 1);
  b = zeros(0, 1);
  n = numel(frame);
  [~, order] = sortrows([frame, pos(:, 1)]);
  sortedFrame = frame(order);
  sortedPos = pos(order, :);
  for step = 1:n - 1
    i = (1:n - step)';
    j = i + step;
    near = sortedFrame(j) == sortedFrame(i) & sortedPos(j, 1) - sortedPos(i, 1) <= reach;
    if ~any(near)
      break;
    end
    i = i(near);
    j = j(near);
    inReach = all(abs(sortedPos(j, :) - sortedPos(i, :)) <= reach, 2);
    a = [a; order(i(inReach))];
    b = [b; order(j(inReach))];
  end
  swap = a > b;
  [a(swap), b(swap)] = deal(b(swap), a(swap));
  gap = sqrt(sum((pos(a, :) - pos(b, :)) .^ 2, 2));
end

% Whether each kept new spot has a kept one of higher gain in its frame at most reach
% pixels away in every dimension (their regions would share it).
function beaten = crowded(spots, keep, gain, reach)
  beaten = false(size(keep));
  idx = find(keep);
  [a, b] = pairs_within(spots.frame(idx), spots.pos(idx, :), reach);
  a = idx(a);
  b = idx(b);
  aWins = gain(a) >= gain(b);   % equal gains: the first wins
  beaten(b(aWins)) = true;
  beaten(a(~aWins)) = true;
end

% Which results lie closer than minDistance to a more precise one of their frame that
% stays: taken from the most precise down.
function twice = duplicates(results, minDistance)
  n = numel(results.frame);
  twice = false(n, 1);
  worst = max(results.posErr, [], 2);
  worst(isnan(worst)) = Inf;
  [a, b, gap] = pairs_within(results.frame, results.pos, minDistance);
  close = gap < minDistance;
  if ~any(close)
    return;
  end
  [~, order] = sortrows([worst, (1:n)']);
  rank = zeros(n, 1);
  rank(order) = 1:n;
  better = a(close);
  worse = b(close);
  swap = rank(better) > rank(worse);
  [better(swap), worse(swap)] = deal(worse(swap), better(swap));
  [~, byWorse] = sort(rank(worse));
  for k = byWorse'
    if ~twice(better(k))
      twice(worse(k)) = true;
    end
  end
end

% Which old spots have a new one inside the region around them.
function touched = touches(geo, old, added)
  numOld = numel(old.frame);
  start = round(old.pos) - geo.radius;
  start = max(0, min(start, repmat(geo.frameSize - geo.regionSize, numOld, 1)));
  pairBox = members(geo, old.frame, start, added);
  touched = false(numOld, 1);
  touched(pairBox) = true;
end

function s = subset(s, rows)
  names = fieldnames(s);
  for i = 1:numel(names)
    v = s.(names{i});
    s.(names{i}) = v(rows, :);
  end
end

function s = append(s, t)
  names = fieldnames(s);
  for i = 1:numel(names)
    s.(names{i}) = [s.(names{i}); t.(names{i})];
  end
end

function s = assign(s, rows, t)
  names = fieldnames(s);
  for i = 1:numel(names)
    s.(names{i})(rows, :) = t.(names{i});
  end
end

function L = table_of(r, geo, opts)
  dims = geo.dims;
  [~, order] = sortrows([r.frame, -r.amp]);
  r = subset(r, order);
  scale = (pi * r.width) .^ (dims / 2);
  L.frame = r.frame;
  L.position = r.pos + 1;
  L.position_stderr = r.posErr;
  L.amplitude = r.amp;
  L.amplitude_stderr = r.ampErr;
  L.photons = r.amp .* scale;
  if opts.FitWidth
    % photons depends on amplitude and width: first-order propagation with their covariance
    dA = scale;
    dW = r.amp .* scale * (dims / 2) ./ r.width;
    L.photons_stderr = sqrt(max(0, dA .^ 2 .* r.ampErr .^ 2 + dW .^ 2 .* r.widthErr .^ 2 + 2 * dA .* dW .* r.covAW));
  else
    L.photons_stderr = r.ampErr .* scale;
  end
  L.offset = r.offset;
  L.offset_stderr = r.offsetErr;
  L.width = r.width;
  if opts.FitWidth
    L.width_stderr = r.widthErr;
  end
  L.deviance = r.deviance;
  L.exitflag = r.exitflag;
end

function opts = parse_options(args, width)
  opts = struct('Gain', 1, 'CameraOffset', 0, 'Method', 'idiv', 'FitWidth', false, ...
                'Threshold', 5, 'MinDistance', sqrt(width / 2), 'ResidualPass', true, ...
                'LikelihoodRatio', 25, 'MaxIterations', 30, 'Threads', []);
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
                                     'CameraOffset, Method, FitWidth, Threshold, MinDistance, ' ...
                                     'ResidualPass, LikelihoodRatio, MaxIterations and Threads'], names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value) && ~ischar(value)
      continue;
    end
    number = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value);
    switch name
      case 'Gain'
        if ~number || ~(value > 0)
          error('spotlocalize:options', 'spotlocalize: option Gain must be a positive number (counts per photon)');
        end
      case 'CameraOffset'
        if ~number
          error('spotlocalize:options', 'spotlocalize: option CameraOffset must be a finite real number (counts)');
        end
      case 'Method'
        if ~ischar(value) || ~any(strcmp(value, {'idiv', 'fidiv', 'mse'}))
          error('spotlocalize:options', 'spotlocalize: option Method must be ''idiv'', ''fidiv'' or ''mse''');
        end
      case {'FitWidth', 'ResidualPass'}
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
    end
    if isnumeric(value)
      value = double(value);
    end
    opts.(name) = value;
  end
end
