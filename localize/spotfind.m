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
%   standard deviation sigma pixels), a positive number whose sigma is at
%   most the frame's largest size.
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
%   and the filter's gain is worked out for each point as it falls there. A
%   point's score is its response over its noise. Candidates are the local
%   maxima of the response (over the 3^D neighbours; of equal neighbours the
%   one first in storage order) whose score is at least Threshold; taken
%   brightest first, a candidate closer than MinDistance to one already
%   taken is dropped; at most MaxSpots are kept. The work is
%   compiled (spotfind_internal) and goes frame by frame; a large image is
%   filtered and searched a few columns at a time, so it needs little memory
%   beyond its own.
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
  check_data(DATA, dims, 'spotfind', 'DATA');
  if isempty(DATA), error('spotfind:data', 'spotfind: DATA holds no values: there is nothing to find'); end
  width = check_width(WIDTH, 'spotfind');
  opts = parse_options(varargin, width, size(DATA));

  % The detection proper is compiled; it also checks that DATA and Variance are finite,
  % reading them once as it filters.
  [P0, info, fault] = spotfind_internal(DATA, dims, width, opts.Threshold, opts.MinDistance, ...
                                        opts.MaxSpots, opts.Variance);
  if fault == 1
    error('spotfind:data', 'spotfind: DATA must hold finite values only');
  elseif fault == 2
    error('spotfind:options', 'spotfind: option Variance must be a finite scalar or an array of DATA''s size');
  elseif fault == 4
    sz = size(DATA);
    sz(end + 1:dims) = 1;
    error('spotfind:WIDTH', ['spotfind: WIDTH is too large for the frame: spots of sigma %g px ' ...
                             'in frames of at most %d px'], sqrt(width / 2), max(sz(1:dims)));
  end
end

function dims = check_dims(D, name)
  if ~(isnumeric(D) || islogical(D)) || ~isreal(D) || ~isscalar(D) || ~any(D == [1 2 3])
    error([name ':D'], '%s: D must be 1, 2 or 3 (centre coordinates per spot)', name);
  end
  dims = double(D);
end

function check_data(DATA, dims, name, what)
  if ~(isnumeric(DATA) || islogical(DATA)) || ~isreal(DATA) || issparse(DATA)
    error([name ':data'], '%s: %s must be a real numeric array (not complex, sparse or text)', name, what);
  end
  sz = size(DATA);
  if numel(sz) > dims + 1 && any(sz(dims + 2:end) ~= 1)
    error([name ':data'], ['%s: %s has %d dimensions; with D = %d its frames have %d and ' ...
                           'dimension %d counts frames, so at most %d'], ...
          name, what, numel(sz), dims, dims, dims + 1, dims + 1);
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
           ~(isscalar(value) || isequal(size(value), sz))
          error('spotfind:options', 'spotfind: option Variance must be a finite scalar or an array of DATA''s size');
        end
        opts.Variance = value;   % any class; its values are checked as they are read
        continue;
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
