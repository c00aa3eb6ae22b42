function [img, info] = spotrender(L, varargin)
%SPOTRENDER  The super-resolution picture of a table of localisations.
%
%   img = spotrender(L)
%   [img, info] = spotrender(L, options)
%   [img, info] = spotrender(L, 'Name', value, ...)
%   spotrender(L, ...)                  % no output: shows the picture
%
%   L is a table as spotlocalize, spotdrift or spotlink give it: a struct of
%   columns, one row per localisation, with position (K-by-D, 1-based camera
%   pixels, row/column/plane) and, for the Gaussian rendering,
%   position_stderr (K-by-D). D is 2 or 3; with D = 3 the picture is of
%   rows and columns (every plane; filter by plane first to show one).
%
%   img is the density: localisations per output pixel, a double array of
%   Zoom output pixels per camera pixel, rows and columns as in the camera
%   frame (img(r, c): r along rows, c along columns; imagesc shows it the
%   way the camera does). Camera pixel i covers positions i - 0.5 to
%   i + 0.5; the picture covers the frame, or the region of interest:
%     Method 'gaussian' (default): each localisation is a Gaussian of
%        standard deviations its position_stderr (rows, columns), of total
%        1, integrated over each output pixel; so a precise localisation is
%        sharp and a vague one spread out, and sum(img(:)) is the number of
%        localisations drawn (less what falls outside the picture). Each is
%        drawn over the pixels within 5 standard deviations of it, scaled
%        to hold exactly 1 (the 6e-7 beyond is spread over them).
%     Method 'histogram': each localisation adds 1 to the output pixel
%        holding it.
%   Localisations outside the picture, or with a position or standard
%   error that is not finite, add nothing; a standard error of 0 draws a
%   point as in the histogram.
%
%   options is a struct or name/value pairs; names are matched ignoring
%   case, unknown names are refused, an empty value keeps the default:
%     Method      'gaussian' (default) or 'histogram'
%     Zoom        output pixels per camera pixel (default 10), > 0
%     FrameSize   the camera frame, [rows columns] in pixels (default: the
%                 table's largest row and column, rounded to the pixel)
%     ROI         region of interest [firstRow lastRow firstColumn
%                 lastColumn] in camera pixels (default: the whole frame,
%                 [1 FrameSize(1) 1 FrameSize(2)]); the picture covers
%                 firstRow - 0.5 to lastRow + 0.5, and the same for columns
%     PixelSize   the camera pixel in nm (default: none); with it the
%                 picture gets a scale bar and info.pixelSize says the
%                 output pixel in nm
%     ScaleBar    the scale bar's length in nm (default: 1, 2 or 5 times a
%                 power of 10, about a fifth of the picture's width); 0
%                 for none. Needs PixelSize.
%     Contrast    [low high] percentiles (default [0 99.5]) of the values
%                 of the pixels that hold anything (img > 0): the value at
%                 the high one and above is the brightest colour, at the
%                 low one and below the darkest (low 0: the value 0). The
%                 p-th percentile of the sorted values v(1..n) is
%                 v(1 + (n - 1) * p / 100), interpolated linearly.
%     Colormap    an n-by-3 colour map of values from 0 to 1 (default:
%                 grey, 256 levels), e.g. hot(256)
%     File        the name of a PNG file to write the picture to (with
%                 imwrite), e.g. 'picture.png' (default: none)
%
%   info is a struct:
%     picture     the picture as shown and written: rows x columns x 3,
%                 uint8, contrast and colour map applied, the scale bar
%                 (white, at the bottom right, its length in nm above it)
%     limits      the values of img at the darkest and brightest colours
%     pixel       camera pixels per output pixel (1 / Zoom)
%     pixelSize   nm per output pixel (NaN without PixelSize)
%     scaleBar    the scale bar's length in nm (0 when there is none)
%     origin      the camera position of the picture's top-left corner
%     drawn       localisations inside the picture
%
%   The drawing is compiled (spotpost_internal); 10^6 localisations at 10 nm
%   pixels over a 256-by-256 frame of 108 nm pixels take a fraction of a
%   second.
%
%   Filtering first: keep the rows of every column where a test holds, e.g.
%     keep = all(L.position_stderr < 0.15, 2) & L.photons > 300 & L.pvalue > 1e-3;
%     L = structfun(@(c) c(keep, :), L, 'UniformOutput', false);
%   by precision (px), photons and fit quality; L.width, L.frame, L.exitflag
%   and regions (L.position(:, 1) >= 20 & L.position(:, 1) <= 60 & ...) the
%   same way (docs/postprocessing.md).
%
%   Example: a movie of 108 nm pixels, drift corrected, at 10 nm pixels
%     L2 = spotdrift(L);
%     [img, info] = spotrender(L2, 'PixelSize', 108, 'Zoom', 10.8, ...
%                              'File', 'picture.png');
%     image(info.picture); axis image
%
%   See also spotlocalize, spotdrift, spotlink.

  if nargin < 1
    error('spotrender:usage', 'spotrender: usage: [img, info] = spotrender(L, options)');
  end
  check_table(L);
  opts = parse_options(varargin, L);
  gaussian = strcmp(opts.Method, 'gaussian');
  if gaussian && ~isfield(L, 'position_stderr')
    error('spotrender:table', ['spotrender: the Gaussian rendering needs L.position_stderr; ' ...
                               'use ''Method'', ''histogram'' without it']);
  end

  pixel = 1 / opts.Zoom;
  roi = opts.ROI;
  origin = [roi(1), roi(3)] - 0.5;
  extent = [roi(2) - roi(1), roi(4) - roi(3)] + 1;
  sz = max(1, ceil(extent * opts.Zoom - 1e-9));
  if prod(sz) > 2^31 - 1
    error('spotrender:options', ['spotrender: the picture would have %d x %d pixels; ' ...
                                 'lower Zoom or take a smaller ROI'], sz(1), sz(2));
  end
  rows = double(L.position(:, 1));
  columns = double(L.position(:, 2));
  if gaussian
    rowSigma = double(L.position_stderr(:, 1));
    columnSigma = double(L.position_stderr(:, 2));
  else
    rowSigma = [];
    columnSigma = [];
  end
  img = spotpost_internal('render', rows, columns, rowSigma, columnSigma, origin, pixel, sz);
  if nargout == 1 && isempty(opts.File)
    return;
  end

  info.limits = contrast_limits(img, opts.Contrast);
  info.pixel = pixel;
  info.pixelSize = NaN;
  info.scaleBar = 0;
  info.origin = origin;
  inside = rows >= origin(1) & rows < origin(1) + sz(1) * pixel & ...
           columns >= origin(2) & columns < origin(2) + sz(2) * pixel;
  info.drawn = sum(inside);
  if ~isempty(opts.PixelSize)
    info.pixelSize = opts.PixelSize * pixel;
    if isempty(opts.ScaleBar)
      info.scaleBar = round_length(sz(2) * info.pixelSize / 5);
    else
      info.scaleBar = opts.ScaleBar;
    end
  end
  info.picture = make_picture(img, info.limits, opts.Colormap, info.scaleBar, info.pixelSize);
  if ~isempty(opts.File)
    if isequal(opts.Colormap(:, 1), opts.Colormap(:, 2), opts.Colormap(:, 3))
      imwrite(info.picture(:, :, 1), opts.File);   % grey: one channel
    else
      imwrite(info.picture, opts.File);
    end
  end
  if nargout == 0
    image(info.picture);
    axis image;
    clear img;
  end
end

function check_table(L)
  if ~isstruct(L) || numel(L) ~= 1 || ~isfield(L, 'position')
    error('spotrender:table', 'spotrender: L must be a table of localisations (a struct with field position)');
  end
  p = L.position;
  if ~isnumeric(p) || ~isreal(p) || ndims(p) > 2 || ~any(size(p, 2) == [2 3])
    error('spotrender:table', 'spotrender: L.position must be a real K-by-2 or K-by-3 array (1-based pixels)');
  end
  if isfield(L, 'position_stderr')
    s = L.position_stderr;
    if ~isnumeric(s) || ~isreal(s) || ~isequal(size(s), size(p))
      error('spotrender:table', 'spotrender: L.position_stderr must be a real array of the size of L.position');
    end
  end
end

function limits = contrast_limits(img, percent)
  limits = spotpost_internal('limits', img, percent);
  if percent(1) == 0
    limits(1) = 0;
  end
  if ~(limits(2) > limits(1))
    limits(2) = limits(1) + 1;
  end
end

% 1, 2 or 5 times a power of 10, at most len.
function len = round_length(len)
  if ~(len > 0)
    len = 0;
    return;
  end
  scale = 10 ^ floor(log10(len));
  steps = [1 2 5 10] * scale;
  len = steps(find(steps <= len * (1 + 1e-9), 1, 'last'));
end

function picture = make_picture(img, limits, map, barLength, pixelSize)
  picture = spotpost_internal('picture', img, limits, map);
  if barLength > 0
    picture = draw_scale_bar(picture, barLength, pixelSize);
  end
end

function picture = draw_scale_bar(picture, barLength, pixelSize)
  [h, w, ~] = size(picture);
  len = max(1, round(barLength / pixelSize));
  thick = max(2, round(h / 100));
  margin = max(2, round(min(h, w) / 25));
  r1 = h - margin;
  r0 = max(1, r1 - thick + 1);
  c1 = w - margin;
  c0 = max(1, c1 - len + 1);
  picture(r0:r1, c0:c1, :) = 255;
  % its length above it, in digits 5 glyph rows high, scaled with the picture
  if barLength >= 1000
    label = sprintf('%g um', barLength / 1000);
  else
    label = sprintf('%g nm', barLength);
  end
  glyphs = label_bitmap(label);
  scale = max(1, round(h / 200));
  glyphs = logical(kron(glyphs, ones(scale)));
  [gh, gw] = size(glyphs);
  top = r0 - round(thick / 2) - gh;
  left = c1 - gw + 1;
  if top >= 1 && left >= 1
    for k = 1:3
      region = picture(top:top + gh - 1, left:left + gw - 1, k);
      region(glyphs) = 255;
      picture(top:top + gh - 1, left:left + gw - 1, k) = region;
    end
  end
end

% A text of digits, '.', ' ', 'n', 'u' (micro) and 'm' as a logical bitmap, 3 x 5 glyphs.
function bitmap = label_bitmap(label)
  font = struct('c', {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', ' ', 'n', 'u', 'm'}, ...
                'g', {'111101101101111', '010110010010111', '111001111100111', '111001111001111', ...
                      '101101111001001', '111100111001111', '111100111101111', '111001001001001', ...
                      '111101111101111', '111101111001111', '000000000000010', '000000000000000', ...
                      '000000110101101', '000101101111100', '000000111111101'});
  bitmap = false(5, 0);
  for ch = label
    index = find(strcmp({font.c}, ch), 1);
    if isempty(index)
      continue;
    end
    glyph = reshape(font(index).g == '1', 3, 5)';
    bitmap = [bitmap, glyph, false(5, 1)]; %#ok<AGROW>
  end
  bitmap = bitmap(:, 1:end - 1);
end

function opts = parse_options(args, L)
  pos = double(L.position(:, 1:2));
  pos = pos(all(isfinite(pos), 2), :);
  frameSize = [1 1];
  if ~isempty(pos)
    frameSize = max(floor(max(pos, [], 1) + 0.5), 1);
  end
  opts = struct('Method', 'gaussian', 'Zoom', 10, 'FrameSize', frameSize, 'ROI', [], ...
                'PixelSize', [], 'ScaleBar', [], 'Contrast', [0 99.5], ...
                'Colormap', repmat(linspace(0, 1, 256)', 1, 3), 'File', '');
  [names, values] = option_pairs(args, 'spotrender');
  valid = fieldnames(opts);
  for i = 1:numel(names)
    index = find(strcmpi(names{i}, valid), 1);
    if isempty(index)
      error('spotrender:options', ['spotrender: unknown option "%s"; the options are Method, ' ...
                                   'Zoom, FrameSize, ROI, PixelSize, ScaleBar, Contrast, ' ...
                                   'Colormap and File'], names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value) && ~ischar(value)
      continue;
    end
    switch name
      case 'Method'
        if ~ischar(value) || ~any(strcmpi(value, {'gaussian', 'histogram'}))
          error('spotrender:options', 'spotrender: option Method must be ''gaussian'' or ''histogram''');
        end
        opts.Method = lower(value);
        continue;
      case 'Zoom'
        if ~is_number(value) || ~(value > 0) || ~isfinite(value)
          error('spotrender:options', 'spotrender: option Zoom must be a positive number (output pixels per camera pixel)');
        end
      case 'FrameSize'
        if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 2 || any(~(value >= 1)) || ...
           any(~isfinite(value)) || any(value ~= fix(value))
          error('spotrender:options', 'spotrender: option FrameSize must be [rows columns], whole numbers >= 1');
        end
        value = double(value(:)');
      case 'ROI'
        if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 4 || any(~isfinite(value)) || ...
           ~(value(2) >= value(1)) || ~(value(4) >= value(3))
          error('spotrender:options', ['spotrender: option ROI must be [firstRow lastRow ' ...
                                       'firstColumn lastColumn] in camera pixels, last >= first']);
        end
        value = double(value(:)');
      case 'PixelSize'
        if ~is_number(value) || ~(value > 0) || ~isfinite(value)
          error('spotrender:options', 'spotrender: option PixelSize must be a positive number (nm per camera pixel)');
        end
      case 'ScaleBar'
        if ~is_number(value) || ~(value >= 0) || ~isfinite(value)
          error('spotrender:options', 'spotrender: option ScaleBar must be a length in nm >= 0 (0: none)');
        end
      case 'Contrast'
        if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 2 || ~(value(1) >= 0) || ...
           ~(value(2) <= 100) || ~(value(1) < value(2))
          error('spotrender:options', 'spotrender: option Contrast must be [low high] percentiles, 0 <= low < high <= 100');
        end
        value = double(value(:)');
      case 'Colormap'
        if ~isnumeric(value) || ~isreal(value) || ndims(value) ~= 2 || size(value, 2) ~= 3 || ...
           size(value, 1) < 2 || any(~(value(:) >= 0 & value(:) <= 1))
          error('spotrender:options', 'spotrender: option Colormap must be an n-by-3 array of values from 0 to 1, n >= 2');
        end
      case 'File'
        if ~ischar(value) || size(value, 1) ~= 1
          error('spotrender:options', 'spotrender: option File must be a file name');
        end
        opts.File = value;
        continue;
    end
    opts.(name) = double(value);
  end
  if isempty(opts.ROI)
    opts.ROI = [1 opts.FrameSize(1) 1 opts.FrameSize(2)];
  end
  if ~isempty(opts.ScaleBar) && opts.ScaleBar > 0 && isempty(opts.PixelSize)
    error('spotrender:options', 'spotrender: option ScaleBar needs PixelSize (nm per camera pixel)');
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
