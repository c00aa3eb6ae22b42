function [M, molecule] = spotlink(L, varargin)
%SPOTLINK  Join the localisations of one molecule over consecutive frames into one.
%
%   M = spotlink(L)
%   [M, molecule] = spotlink(L, options)
%   [M, molecule] = spotlink(L, 'Name', value, ...)
%
%   L is a table as spotlocalize or spotdrift gives it: a struct of columns,
%   one row per localisation, with frame (1-based), position and
%   position_stderr (K-by-D, 1-based camera pixels, D = 1 to 3). A molecule
%   that stays on for several frames is localised in each; spotlink joins
%   them, so that M counts molecules and each is as precise as all its
%   localisations together.
%
%   Rule. Frame by frame, each localisation either continues a molecule or
%   starts one. A molecule can be continued in frame f when its last
%   localisation is in frame f - 1 - MaxDark or later, by a localisation
%   close to the molecule's position so far (the precision-weighted mean of
%   its localisations): within MaxDistance pixels, or by default when
%     sum over dimensions of (x - m)^2 / (s_x^2 + s_m^2) <= q,
%   s_x and s_m the standard errors of the localisation and of the mean, q
%   the 0.999 quantile of a chi-square of D degrees of freedom (10.83,
%   13.82, 16.27 for D = 1, 2, 3): the distance that one molecule's
%   localisations exceed once in a thousand. Within a frame the closest
%   pairs are joined first, each molecule and each localisation once.
%   A localisation whose position or position_stderr is not finite (or a
%   standard error not > 0) is a molecule of its own.
%
%   M has the fields of L, one row per molecule, by first frame:
%     frame            its first frame
%     position         the precision-weighted mean, sum(x/s^2)/sum(1/s^2)
%     position_stderr  its standard error, 1/sqrt(sum(1/s^2))
%     photons          the sum (photons_stderr: the root of the sum of
%                      squares)
%     deviance, dof    the sums (the frames' regions are independent, so
%                      the summed deviance is chi-square on the summed dof)
%     pvalue           recomputed from those: the chi-square upper tail of
%                      deviance on dof
%     exitflag         the smallest
%     every other field with one row per localisation (amplitude, offset,
%     width, ...): the mean of its rows; a field NAME_stderr beside such a
%     field NAME: the standard error of that mean, sqrt(sum(s^2))/count
%   and two more:
%     length           frames it spans, last - first + 1 (dark ones too)
%     count            localisations joined
%   A field without one row per localisation is copied as it is.
%   molecule (K-by-1) says which row of M each localisation of L went to.
%
%   options is a struct or name/value pairs; names are matched ignoring
%   case, unknown names are refused, an empty value keeps the default:
%     MaxDistance  pixels (default: from the standard errors, above)
%     MaxDark      frames a molecule may miss between two localisations
%                  (default 1; 0: consecutive frames only)
%
%   The linking is compiled (spotpost_internal) and gives the same result
%   on every run. Correct the drift first (spotdrift): a molecule must stay
%   put.
%
%   Filter M as L: keep = M.count >= 2 & all(M.position_stderr < 0.1, 2);
%     M = structfun(@(c) c(keep, :), M, 'UniformOutput', false);
%
%   Example: molecules of a drift-corrected table, and their picture
%     M = spotlink(spotdrift(L), 'MaxDark', 2);
%     hist(M.length, 1:20)
%     img = spotrender(M, 'PixelSize', 108);
%
%   See also spotlocalize, spotdrift, spotrender.

  if nargin < 1
    error('spotlink:usage', 'spotlink: usage: [M, molecule] = spotlink(L, options)');
  end
  K = check_table(L);
  opts = parse_options(varargin);
  frame = double(L.frame(:));
  position = double(L.position);
  stderr = double(L.position_stderr);
  photons = [];
  photonsStderr = [];
  if isfield(L, 'photons') && is_column(L.photons, K)
    photons = double(L.photons(:));
  end
  if isfield(L, 'photons_stderr') && is_column(L.photons_stderr, K)
    photonsStderr = double(L.photons_stderr(:));
  end

  [molecule, mPosition, mStderr, first, span, count, mPhotons, mPhotonsStderr] = ...
      spotpost_internal('link', frame, position, stderr, photons, photonsStderr, ...
                        opts.MaxDistance, opts.MaxDark);
  numMolecules = numel(first);

  M = struct();
  names = fieldnames(L);
  for i = 1:numel(names)
    name = names{i};
    value = L.(name);
    switch name
      case 'frame'
        M.frame = cast(first, class(value));
      case 'position'
        M.position = cast(mPosition, class(value));
      case 'position_stderr'
        M.position_stderr = cast(mStderr, class(value));
      otherwise
        if ~(isnumeric(value) || islogical(value)) || ~isreal(value) || ndims(value) > 2 || ...
           size(value, 1) ~= K || K == 0
          M.(name) = value;   % not a column of the table
          continue;
        end
        if strcmp(name, 'photons') && ~isempty(photons)
          merged = mPhotons;
        elseif strcmp(name, 'photons_stderr') && ~isempty(photonsStderr)
          merged = mPhotonsStderr;
        elseif strcmp(name, 'deviance') || strcmp(name, 'dof')
          merged = per_molecule(molecule, double(value), numMolecules, @sum);
        elseif strcmp(name, 'exitflag')
          merged = per_molecule(molecule, double(value), numMolecules, @min);
        elseif numel(name) > 7 && strcmp(name(end - 6:end), '_stderr') && ...
               isfield(L, name(1:end - 7)) && ~strcmp(name, 'photons_stderr')
          merged = sqrt(per_molecule(molecule, double(value) .^ 2, numMolecules, @sum)) ./ ...
                   repmat(count, 1, size(value, 2));
        else
          merged = per_molecule(molecule, double(value), numMolecules, @sum) ./ ...
                   repmat(count, 1, size(value, 2));
        end
        if isinteger(value) || islogical(value)
          M.(name) = merged;   % a mean of whole numbers need not be one
        else
          M.(name) = cast(merged, class(value));
        end
    end
  end
  if all(isfield(M, {'pvalue', 'deviance', 'dof'})) && numMolecules > 0
    M.pvalue = cast(gammainc(double(M.deviance) / 2, double(M.dof) / 2, 'upper'), class(L.pvalue));
  end
  M.length = span;
  M.count = count;
end

% fn over the rows of each molecule, column by column.
function out = per_molecule(molecule, value, numMolecules, fn)
  out = zeros(numMolecules, size(value, 2));
  for c = 1:size(value, 2)
    out(:, c) = accumarray(molecule, value(:, c), [numMolecules 1], fn);
  end
end

function ok = is_column(value, K)
  ok = (isnumeric(value) || islogical(value)) && isreal(value) && numel(value) == K && ...
       (K == 0 || size(value, 1) == K);
end

function K = check_table(L)
  if ~isstruct(L) || numel(L) ~= 1 || ~isfield(L, 'position') || ~isfield(L, 'frame') || ...
     ~isfield(L, 'position_stderr')
    error('spotlink:table', ['spotlink: L must be a table of localisations (a struct with ' ...
                             'fields frame, position and position_stderr)']);
  end
  p = L.position;
  if ~isnumeric(p) || ~isreal(p) || ndims(p) > 2 || ~any(size(p, 2) == [1 2 3])
    error('spotlink:table', 'spotlink: L.position must be a real K-by-D array (1-based pixels), D = 1 to 3');
  end
  K = size(p, 1);
  s = L.position_stderr;
  if ~isnumeric(s) || ~isreal(s) || ~isequal(size(s), size(p))
    error('spotlink:table', 'spotlink: L.position_stderr must be a real array of the size of L.position');
  end
  f = L.frame;
  if ~isnumeric(f) || ~isreal(f) || numel(f) ~= K || (K > 0 && size(f, 1) ~= K) || ...
     any(~(f(:) >= 1)) || any(f(:) ~= fix(f(:))) || any(~isfinite(f(:)))
    error('spotlink:table', 'spotlink: L.frame must hold one whole number >= 1 per localisation');
  end
end

function opts = parse_options(args)
  opts = struct('MaxDistance', NaN, 'MaxDark', 1);
  [names, values] = option_pairs(args, 'spotlink');
  valid = fieldnames(opts);
  for i = 1:numel(names)
    index = find(strcmpi(names{i}, valid), 1);
    if isempty(index)
      error('spotlink:options', 'spotlink: unknown option "%s"; the options are MaxDistance and MaxDark', names{i});
    end
    name = valid{index};
    value = values{i};
    if isempty(value)
      continue;
    end
    isNumber = (isnumeric(value) || islogical(value)) && isreal(value) && isscalar(value);
    switch name
      case 'MaxDistance'
        if ~isNumber || ~(value >= 0) || ~isfinite(value)
          error('spotlink:options', 'spotlink: option MaxDistance must be a finite number of pixels >= 0');
        end
      case 'MaxDark'
        if ~isNumber || ~(value >= 0) || value ~= fix(value)
          error('spotlink:options', 'spotlink: option MaxDark must be a whole number of frames >= 0 (or Inf)');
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
