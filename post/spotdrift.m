function [L2, drift, info] = spotdrift(L, varargin)
%SPOTDRIFT  The drift of the stage over a movie, from its localisations, and the table corrected.
%
%   [L2, drift] = spotdrift(L)
%   [L2, drift, info] = spotdrift(L, options)
%   [L2, drift, info] = spotdrift(L, 'Name', value, ...)
%
%   L is a table as spotlocalize gives it: a struct of columns, one row per
%   localisation, with frame (1-based) and position (K-by-D, 1-based camera
%   pixels, row/column/plane), D = 2 or 3. The structure seen is taken to
%   stand still; what moves it over the movie is drift.
%
%   drift is Frames-by-D, in camera pixels: row f is the displacement of
%   frame f from frame 1 (drift(1, :) is 0). L2 is L with every position
%   moved back by its frame's drift,
%     L2.position = L.position - drift(L.frame, :),
%   every other field as in L.
%
%   Method: redundant cross-correlation (Wang et al., Optics Express 2014).
%   The frames are cut into Segments time segments of (nearly) equal length
%   (segment s, from 0, holds frames floor(s*F/S) + 1 to floor((s+1)*F/S)).
%   Each segment's localisations are drawn as an image of 1/Zoom px bins,
%   each a Gaussian of one bin's standard deviation. Every pair of segment
%   images is cross-correlated (by FFT, padded so that shifts up to
%   MaxDrift do not wrap); the highest value within MaxDrift, and a Gaussian
%   through it and its neighbours along each axis, give the pair's shift to
%   a fraction of a bin. The segments' displacements are the least-squares
%   solution over all pairs, shift(i, j) = d(j) - d(i); pairs that miss it
%   by more than MaxError are left out and it is worked out again (unless
%   that leaves a segment unjoined). A segment's displacement belongs to the
%   mean frame of its localisations; a natural cubic spline through them
%   (straight past the first and last) gives every frame's. With D = 3 the
%   planes' drift comes the same way from images over rows and planes.
%   Localisations outside the frame (FrameSize) are left out of the images.
%   The work is compiled (spotpost_internal, with Eigen's FFT) and gives the
%   same doubles on every run.
%
%   options is a struct or name/value pairs; names are matched ignoring
%   case, unknown names are refused, an empty value keeps the default:
%     Segments   time segments, 2 to Frames (default: one per 200
%                localisations, at least 2 and at most 20 or Frames)
%     Zoom       image bins per camera pixel (default 2); more is finer
%                but slower, and needs more localisations per segment
%     MaxDrift   the largest displacement between two segments searched,
%                camera pixels (default 10)
%     MaxError   pairs whose shift misses the solution by more are left
%                out, camera pixels (default 0.2)
%     Frames     the movie's frame count (default: the last frame of L);
%                drift has this many rows
%     FrameSize  the camera frame, D sizes in pixels (default: the
%                table's largest position in each dimension, rounded to the
%                pixel)
%
%   info is a struct: segmentFrame (the mean frame of each segment, NaN
%   for one without localisations), segmentDrift (Segments-by-D, each
%   segment's displacement from frame 1, NaN as above), pairs (pairs in
%   the solution), rejectedPairs (left out), segments, bin (camera px).
%
%   Refused: L not a table with frame and position, frames that are not
%   whole numbers from 1, a bad option, fewer than two segments holding
%   localisations (spotdrift:segments), pairs of segments whose
%   correlation has no peak within MaxDrift too many to join every segment
%   (spotdrift:pairs).
%
%   Example: correct a movie, then render it
%     [L2, drift] = spotdrift(L, 'Segments', 10);
%     plot(drift); xlabel('frame'); ylabel('drift (px)'); legend('rows', 'columns')
%     img = spotrender(L2, 'PixelSize', 108);
%
%   See also spotlocalize, spotrender, spotlink.

  if nargin < 1
    error('spotdrift:usage', 'spotdrift: usage: [L2, drift, info] = spotdrift(L, options)');
  end
  check_table(L);
  frame = double(L.frame(:));
  position = double(L.position);
  opts = parse_options(varargin, frame, position);

  [drift, details, fault] = spotpost_internal('drift', frame, position, opts.Frames, ...
                                              opts.FrameSize, opts.Segments, 1 / opts.Zoom, ...
                                              opts.MaxDrift, opts.MaxError);
  if fault == 1
    error('spotdrift:segments', ['spotdrift: fewer than two of the %d segments hold ' ...
                                 'localisations; use fewer segments'], opts.Segments);
  elseif fault == 2
    error('spotdrift:pairs', ['spotdrift: too few pairs of segments have a correlation ' ...
                              'peak within MaxDrift (%g px) to join every segment; raise ' ...
                              'MaxDrift or use fewer segments'], opts.MaxDrift);
  elseif fault == 3
    error('spotdrift:options', ['spotdrift: the segment images would be too large; ' ...
                                'lower Zoom or MaxDrift']);
  end
  L2 = L;
  if ~isempty(frame)
    L2.position = cast(position - drift(frame, :), class(L.position));
  end
  if nargout > 2
    info = details;
    info.segments = opts.Segments;
    info.bin = 1 / opts.Zoom;
  end
end

function check_table(L)
  if ~isstruct(L) || numel(L) ~= 1 || ~isfield(L, 'position') || ~isfield(L, 'frame')
    error('spotdrift:table', 'spotdrift: L must be a table of localisations (a struct with fields frame and position)');
  end
  p = L.position;
  if ~isnumeric(p) || ~isreal(p) || ndims(p) > 2 || ~any(size(p, 2) == [2 3])
    error('spotdrift:table', 'spotdrift: L.position must be a real K-by-2 or K-by-3 array (1-based pixels)');
  end
  f = L.frame;
  if ~isnumeric(f) || ~isreal(f) || numel(f) ~= size(p, 1) || (~isempty(f) && ~isvector(f)) || ...
     any(~(f(:) >= 1)) || any(f(:) ~= fix(f(:))) || any(~isfinite(f(:)))
    error('spotdrift:table', 'spotdrift: L.frame must hold one whole number >= 1 per localisation');
  end
end

function opts = parse_options(args, frame, position)
  dims = size(position, 2);
  finite = position(all(isfinite(position), 2), :);
  frameSize = ones(1, dims);
  if ~isempty(finite)
    frameSize = max(floor(max(finite, [], 1) + 0.5), 1);
  end
  last = max([frame; 1]);
  opts = struct('Segments', [], 'Zoom', 2, 'MaxDrift', 10, 'MaxError', 0.2, ...
                'Frames', last, 'FrameSize', frameSize);
  [names, values] = option_pairs(args, 'spotdrift');
  valid = fieldnames(opts);
  for i = 1:numel(names)
    index = find(strcmpi(names{i}, valid), 1);
    if isempty(index)
      error('spotdrift:options', ['spotdrift: unknown option "%s"; the options are Segments, ' ...
                                  'Zoom, MaxDrift, MaxError, Frames and FrameSize'], names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value)
      continue;
    end
    switch name
      case 'Segments'
        if ~is_number(value) || ~(value >= 2) || value ~= fix(value) || ~isfinite(value)
          error('spotdrift:options', 'spotdrift: option Segments must be a whole number >= 2');
        end
      case 'Zoom'
        if ~is_number(value) || ~(value > 0) || ~isfinite(value)
          error('spotdrift:options', 'spotdrift: option Zoom must be a positive number (bins per camera pixel)');
        end
      case 'MaxDrift'
        if ~is_number(value) || ~(value > 0) || ~isfinite(value)
          error('spotdrift:options', 'spotdrift: option MaxDrift must be a positive number of pixels');
        end
      case 'MaxError'
        if ~is_number(value) || ~(value > 0)
          error('spotdrift:options', 'spotdrift: option MaxError must be a positive number of pixels (Inf: keep every pair)');
        end
      case 'Frames'
        if ~is_number(value) || ~(value >= last) || value ~= fix(value) || ~isfinite(value)
          error('spotdrift:options', 'spotdrift: option Frames must be a whole number, at least the last frame of L (%d)', last);
        end
      case 'FrameSize'
        if ~isnumeric(value) || ~isreal(value) || numel(value) ~= dims || any(~(value(:) > 0)) || ...
           any(~isfinite(value(:)))
          error('spotdrift:options', 'spotdrift: option FrameSize must hold %d positive sizes in pixels', dims);
        end
        value = value(:)';
    end
    opts.(name) = double(value);
  end
  if isempty(opts.Segments)
    opts.Segments = max(2, min([20, opts.Frames, floor(numel(frame) / 200)]));
  end
  if opts.Segments > opts.Frames
    error('spotdrift:options', 'spotdrift: option Segments (%d) must be at most the number of frames (%d)', ...
          opts.Segments, opts.Frames);
  end
end

function ok = is_number(value)
  ok = (isnumeric(value) || islogical(value)) && isreal(value) && isscalar(value);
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
