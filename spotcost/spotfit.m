function [P, info] = spotfit(DATA, METHOD, D, P0, varargin)
%SPOTFIT  Fit Gaussian spots on a background to data, with error bars.
%
%   [P, info] = spotfit(DATA, METHOD, D, P0)
%   [P, info] = spotfit(DATA, METHOD, D, P0, options)
%   [P, info] = spotfit(DATA, METHOD, D, P0, 'Name', value, ...)
%
%   Minimises spotcost's error over the parameters by damped Gauss-Newton
%   steps (Levenberg-Marquardt) on spotcost's analytic gradient and
%   curvature. For 'idiv' and 'fidiv' this is Fisher scoring, that is
%   Poisson maximum likelihood; for 'mse' it is least squares.
%
%   DATA, METHOD and D are submitted to spotcost as spotcost(DATA, METHOD, D):
%   the submission replaces whatever spotcost held before, and stays in
%   spotcost after the fit. spotcost's own refusals (a bad method, D or
%   data) are raised unchanged.
%
%   P0 is the start, a vector laid out as spotcost's P: offset, width, then
%   an amplitude and D centre coordinates per spot. It must hold
%   2 + n*(D+1) finite values with a positive width. A row P0 gives a row P.
%   For 'idiv' and 'fidiv' the model must be positive everywhere at P0.
%
%   options is a struct (optimset style) or name/value pairs; names are
%   matched ignoring case, unknown names are refused, an empty value keeps
%   the default:
%     MaxIterations      most accepted steps (default 100; 0 only computes
%                        the error bars at P0). Also 'MaxIter'.
%     FunctionTolerance  stop when the undamped Gauss-Newton step from the
%                        current P predicts a decrease of ERR of at most
%                        this fraction of ERR (default 1e-9). Also 'TolFun'.
%     StepTolerance      stop when that step is at most this fraction of
%                        norm(P) over the free parameters (default 1e-8).
%                        Also 'TolX'.
%                        Both are checked at P0 too.
%     Fixed              logical mask, one element per parameter; true
%                        holds that parameter at its P0 value exactly (a
%                        known width or offset, say). Default: none.
%     Display            'off' (default), 'iter' (one line per iteration)
%                        or 'final' (the closing message).
%
%   P is the fit, in P0's orientation. Every step keeps it valid: a trial
%   whose ERR is NaN, Inf or not lower is rejected and the damping raised;
%   the width stays positive; for 'idiv' and 'fidiv' a trial with any model
%   value <= 0 is rejected (checked with spotcost's MODEL unless the offset
%   is positive and no amplitude is negative, which already implies it).
%
%   info is a struct:
%     iterations   accepted steps
%     evaluations  spotcost evaluations (the submission not counted)
%     exitflag     1: converged, the predicted relative change of ERR is
%                     below FunctionTolerance; 2: converged, the relative
%                     change of P is below StepTolerance (both judged by
%                     the Gauss-Newton step); 0: MaxIterations reached;
%                     -1: no further decrease possible (no trial lowered
%                     ERR, even at the largest damping, while the
%                     Gauss-Newton step still predicts a decrease)
%     message      the reason in words
%     err          ERR at P
%     stderr       standard errors, in P's orientation; 0 for fixed
%                  parameters
%     cov          covariance of the free parameters P(~Fixed), in order.
%                  'idiv', 'fidiv': inv(CURV) over the free parameters,
%                  the Cramer-Rao bound of Poisson data. 'mse':
%                  s2 * inv(CURV/2) with s2 = ERR / (N - free), N the number
%                  of points visited (the product of the first three data
%                  sizes); NaN throughout if N <= free.
%   A parameter the data do not determine gets stderr Inf and NaN off the
%   diagonal of cov: the centre of a spot of amplitude 0, the width when
%   every amplitude is 0, or parameters that trade off exactly, such as the
%   amplitudes and centres of two spots at one place. Precisely: CURV's
%   diagonal is 0 there, or CURV scaled to unit diagonal has an eigenvalue
%   below 1e-10 whose eigenvector has a component of that parameter (sought
%   among the parameters whose variance that inflates past 1e10 times). The
%   others get the error bars of their estimable part (pseudo-inverse).
%
%   Example: one spot in a 15-by-15 image, with a known width
%     spotcost(zeros(15), 'mse', 2);
%     [~, m] = spotcost([10; 3.38; 190; 0.3; -0.4]);
%     img = m + randn(15);
%     [P, info] = spotfit(img, 'mse', 2, [9; 3.38; 150; 0; 0], ...
%                         'Fixed', [false true false false false]);
%     disp([P info.stderr])
%
%   See also spotcost.

  if nargin < 4
    error('spotfit:usage', 'spotfit: usage: [P, info] = spotfit(DATA, METHOD, D, P0, options)');
  end
  if ~(isnumeric(P0) || islogical(P0)) || ~isreal(P0) || issparse(P0) || isempty(P0) || ~isvector(P0)
    error('spotfit:P0', 'spotfit: P0 must be a non-empty real numeric vector');
  end
  asRow = size(P0, 1) == 1 && numel(P0) > 1;
  p = double(P0(:));
  numParams = numel(p);
  if any(~isfinite(p))
    error('spotfit:P0', 'spotfit: P0 must hold finite values only');
  end
  if numParams < 2
    error('spotfit:P0', 'spotfit: P0 holds 1 value; it must hold the offset and the width at least');
  end
  opts = parse_options(varargin, numParams);

  % The length of P0 follows from D; an unusable D is left to spotcost to refuse.
  if (isnumeric(D) || islogical(D)) && isreal(D) && ~isempty(D)
    dims = fix(double(D(1)));
    if dims >= 0 && dims <= 3
      check_length(numParams, dims);
    end
  end
  if ~(p(2) > 0)
    error('spotfit:P0', 'spotfit: P0(2), the width, must be positive');
  end

  spotcost(DATA, METHOD, D);
  dims = fix(double(D(1)));
  check_length(numParams, dims);
  poisson = ~strcmp(METHOD, 'mse');
  sz = size(DATA);
  sz(end + 1:3) = 1;
  numPoints = sz(1) * sz(2) * sz(3);
  amplitudes = 3:(dims + 1):numParams;
  free = ~opts.Fixed;
  numFree = sum(free);

  [err, model, grad, curv] = evaluate_all(p);
  evaluations = 1;
  if poisson && any(model(1:numPoints) <= 0)
    error('spotfit:P0', 'spotfit: P0 gives model values <= 0, which ''%s'' does not allow', METHOD);
  end
  if ~isfinite(err) || ~isreal(err)
    error('spotfit:P0', 'spotfit: the error at P0 is not finite (%g); start from other values', err);
  end
  clear model;

  g = grad(free);
  H = coupling(curv, free);
  scale = max(full(diag(H)), 0);   % Marquardt-More scaling: the largest curvature seen so far
  lambda = 1e-3;
  growth = 2;
  iterations = 0;
  exitflag = converged(H, g, scale, err, p(free), opts);
  show = strcmp(opts.Display, 'iter');
  if show
    fprintf('%10s %12s %20s %12s %10s\n', 'iteration', 'evaluations', 'error', 'rel. change', 'damping');
    fprintf('%10d %12d %20.12g %12s %10.3g\n', iterations, evaluations, err, '', lambda);
  end

  while isempty(exitflag)
    if iterations >= opts.MaxIterations
      exitflag = 0;
      break;
    end
    [step, solved] = damped_step(H, g, scale, lambda);
    trial = p;
    if solved
      trial(free) = p(free) + step;
    end
    if solved && all(trial == p)
      exitflag = stalled(H, g, scale, err, opts);   % no representable step left
      break;
    end
    accepted = false;
    if solved && all(isfinite(trial)) && trial(2) > 0
      [trialErr, valid, evals] = evaluate_trial(trial, poisson, amplitudes, numPoints);
      evaluations = evaluations + evals;
      accepted = valid && trialErr < err;
    end
    if ~accepted
      lambda = lambda * growth;
      growth = 2 * growth;
      if lambda > 1e20
        exitflag = stalled(H, g, scale, err, opts);
      end
      continue;
    end

    predicted = -(g' * step + 0.5 * (step' * (H * step)));
    ratio = (err - trialErr) / predicted;
    relChange = (err - trialErr) / max(abs(err), abs(trialErr));
    p = trial;
    err = trialErr;
    iterations = iterations + 1;
    lambda = max(lambda * max(1 / 3, 1 - (2 * ratio - 1) ^ 3), 1e-12);
    growth = 2;
    [err, ~, grad, curv] = evaluate_all(p);
    evaluations = evaluations + 1;
    g = grad(free);
    H = coupling(curv, free);
    scale = max(scale, full(diag(H)));
    if show
      fprintf('%10d %12d %20.12g %12.3g %10.3g\n', iterations, evaluations, err, relChange, lambda);
    end
    exitflag = converged(H, g, scale, err, p(free), opts);
  end

  switch exitflag
    case 1
      message = 'converged: the predicted relative change of the error is below FunctionTolerance';
    case 2
      message = 'converged: the predicted relative change of P is below StepTolerance';
    case 0
      message = sprintf('stopped: iteration limit (MaxIterations = %d) reached', opts.MaxIterations);
    otherwise
      message = 'stopped: no further decrease possible (no trial step lowers the error)';
  end
  if strcmp(opts.Display, 'final')
    fprintf('spotfit: %s after %d iterations, %d evaluations; error %.12g\n', ...
            message, iterations, evaluations, err);
  end

  if poisson
    factor = 1;                              % inverse Fisher information
  elseif numPoints > numFree
    factor = 2 * err / (numPoints - numFree); % s2 * inv(CURV/2)
  else
    factor = NaN;
  end
  cov = covariance(H, factor);
  bars = zeros(numParams, 1);
  bars(free) = sqrt(diag(cov));

  if asRow
    P = p.';
    bars = bars.';
  else
    P = p;
  end
  info = struct('iterations', iterations, 'evaluations', evaluations, 'exitflag', exitflag, ...
                'message', message, 'err', err, 'stderr', bars, 'cov', cov);
end

function check_length(numParams, dims)
  if numParams < 2 || mod(numParams - 2, dims + 1) ~= 0
    error('spotfit:P0', ['spotfit: P0 holds %d values; it must hold 2 + n*(D+1) = 2 + n*%d ' ...
                         '(offset, width, then an amplitude and %d centre coordinates per spot)'], ...
          numParams, dims + 1, dims);
  end
end

% ERR, MODEL, GRAD and CURV at p: the one full evaluation of an iteration.
function [err, model, grad, curv] = evaluate_all(p)
  [err, model, ~, grad, curv] = spotcost(p);
end

% ERR at a trial point and whether the point is valid. MODEL is asked for only when
% a model value <= 0 is possible: offset > 0 with no negative amplitude rules it out.
function [err, valid, evals] = evaluate_trial(p, poisson, amplitudes, numPoints)
  evals = 1;
  if poisson && ~(p(1) > 0 && all(p(amplitudes) >= 0))
    [err, model] = spotcost(p);
    valid = all(model(1:numPoints) > 0);
  else
    err = spotcost(p);
    valid = true;
  end
  valid = valid && isreal(err) && isfinite(err);
end

% CURV over the free parameters. Spots far apart do not couple: with many parameters
% CURV is mostly zeros, and a sparse factorisation is far cheaper than a dense one.
function H = coupling(curv, free)
  H = curv(free, free);
  if size(H, 1) > 100 && nnz(H) <= 0.2 * numel(H)
    H = sparse(H);
  end
end

% The step solving (H + lambda*diag(scale)) * step = -g; solved is false when the
% damped matrix is not numerically positive definite.
function [step, solved] = damped_step(H, g, scale, lambda)
  n = numel(g);
  step = zeros(n, 1);
  solved = true;
  if n == 0
    return;
  end
  smallest = max(max(scale) * eps, realmin);
  if issparse(H)
    [R, failed, Q] = chol(H + spdiags(lambda * max(scale, smallest), 0, n, n));
    if ~failed
      step = -(Q * (R \ (R' \ (Q' * g))));
    end
  else
    [R, failed] = chol(H + diag(lambda * max(scale, smallest)));
    if ~failed
      step = -(R \ (R' \ g));
    end
  end
  solved = ~failed && all(isfinite(step));
end

% The undamped Gauss-Newton step at p (lightly regularised where CURV is singular).
function [step, decrease] = gauss_newton(H, g, scale)
  lambda = 1e-12;
  [step, solved] = damped_step(H, g, scale, lambda);
  while ~solved && lambda < 1
    lambda = lambda * 1e3;
    [step, solved] = damped_step(H, g, scale, lambda);
  end
  decrease = -(g' * step + 0.5 * (step' * (H * step)));
  if ~solved
    decrease = Inf;
  end
end

% Convergence is judged by the undamped Gauss-Newton step from p: what it predicts
% for ERR and its size. A step made small by heavy damping does not count.
function exitflag = converged(H, g, scale, err, pFree, opts)
  exitflag = [];
  [step, decrease] = gauss_newton(H, g, scale);
  if decrease <= opts.FunctionTolerance * abs(err)
    exitflag = 1;
  elseif norm(step) <= opts.StepTolerance * (opts.StepTolerance + norm(pFree))
    exitflag = 2;
  end
end

function exitflag = stalled(H, g, scale, err, opts)
  exitflag = -1;
  [~, decrease] = gauss_newton(H, g, scale);
  if decrease <= opts.FunctionTolerance * abs(err)
    exitflag = 1;
  end
end

% factor * inv(H), with Inf/NaN rows for the parameters H leaves undetermined.
function cov = covariance(H, factor)
  n = size(H, 1);
  cov = zeros(n);
  if n == 0
    return;
  end
  d = full(diag(H));
  known = find(d > 0);
  s = sqrt(d(known));
  m = numel(known);
  if issparse(H)
    unit = spdiags(1 ./ s, 0, m, m);
    S = unit * H(known, known) * unit;
  else
    S = H(known, known) ./ (s * s');
  end
  [inverse, solved] = inverse_pd(S);
  determined = true(m, 1);
  if ~solved || max(diag(inverse)) > 1e10
    % The flat directions (eigenvalue below 1e-10 of S, which has unit diagonal) lie
    % among the parameters whose variance is inflated past 1e10; S regularised by 1e-12
    % finds those when S itself is not numerically positive definite.
    if solved
      suspects = find(diag(inverse) > 1e10);
    else
      [shifted, solved] = inverse_pd(S + 1e-12 * speye(m));
      suspects = (1:m)';
      if solved
        suspects = find(diag(shifted) > 1e10);
      end
    end
    [V, L] = eig(full(S(suspects, suspects)));
    flat = diag(L) <= 1e-10;
    N = sparse(m, sum(flat));
    N(suspects, :) = V(:, flat);
    determined = full(sum(N .^ 2, 2)) <= 1e-6;
    if any(flat)
      % pinv(S) = inv(S + N*N') - N*N' for N spanning the flat directions.
      [inverse, solved] = inverse_pd(S + N * N');
      inverse = inverse - N * N';
    end
    if ~solved
      [V, L] = eig(full(S));
      values = diag(L);
      flat = values <= 1e-10;
      determined = sum(V(:, flat) .^ 2, 2) <= 1e-6;
      inverse = V(:, ~flat) * diag(1 ./ values(~flat)) * V(:, ~flat)';
    end
  end
  cov(:) = NaN;
  cov(known, known) = factor * (full(inverse) ./ (s * s'));
  undetermined = true(n, 1);
  undetermined(known(determined)) = false;
  cov(undetermined, :) = NaN;
  cov(:, undetermined) = NaN;
  cov(sub2ind([n n], find(undetermined), find(undetermined))) = Inf;
  cov = (cov + cov') / 2;
end

% The inverse of a symmetric matrix through its Cholesky factor (sparse or dense);
% solved is false when it is not numerically positive definite.
function [inverse, solved] = inverse_pd(S)
  inverse = [];
  if issparse(S)
    [R, failed, Q] = chol(S);
    if ~failed
      inverse = Q * (R \ (R' \ full(Q')));
    end
  else
    [R, failed] = chol((S + S') / 2);
    if ~failed
      inverse = R \ (R' \ eye(size(S, 1)));
    end
  end
  solved = ~failed;
end

function opts = parse_options(args, numParams)
  opts = struct('MaxIterations', 100, 'FunctionTolerance', 1e-9, 'StepTolerance', 1e-8, ...
                'Fixed', false(numParams, 1), 'Display', 'off');
  if isempty(args)
    return;
  end
  if numel(args) == 1 && isstruct(args{1})
    if numel(args{1}) ~= 1
      error('spotfit:options', 'spotfit: the options struct must be 1-by-1');
    end
    names = fieldnames(args{1});
    values = struct2cell(args{1});
  elseif mod(numel(args), 2) == 0
    names = args(1:2:end);
    values = args(2:2:end);
  else
    error('spotfit:options', 'spotfit: options must be a struct or name/value pairs');
  end
  valid = {'MaxIterations', 'FunctionTolerance', 'StepTolerance', 'Fixed', 'Display'};
  aliases = {'MaxIter', 'TolFun', 'TolX', '', ''};
  for i = 1:numel(names)
    name = names{i};
    if ~ischar(name) || size(name, 1) ~= 1
      error('spotfit:options', 'spotfit: option names must be text');
    end
    index = find(strcmpi(name, valid) | strcmpi(name, aliases), 1);
    if isempty(index)
      error('spotfit:options', ['spotfit: unknown option "%s"; the options are MaxIterations, ' ...
                                'FunctionTolerance, StepTolerance, Fixed and Display'], name);
    end
    value = values{i};
    if isempty(value) && ~ischar(value)
      continue;   % optimset's empty value: keep the default
    end
    canonical = valid{index};
    switch canonical
      case 'MaxIterations'
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value >= 0) ...
           || value ~= fix(value)
          error('spotfit:options', 'spotfit: option MaxIterations must be a non-negative whole number');
        end
        value = double(value);
      case {'FunctionTolerance', 'StepTolerance'}
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value >= 0)
          error('spotfit:options', 'spotfit: option %s must be a non-negative real number', canonical);
        end
        value = double(value);
      case 'Fixed'
        if ~(islogical(value) || (isnumeric(value) && isreal(value) && all(value(:) == 0 | value(:) == 1)))
          error('spotfit:options', 'spotfit: option Fixed must be a logical mask');
        end
        if numel(value) ~= numParams
          error('spotfit:options', ['spotfit: option Fixed has %d elements; it must have one per ' ...
                                    'parameter (%d, as P0)'], numel(value), numParams);
        end
        value = logical(value(:));
      case 'Display'
        if ~ischar(value) || ~any(strcmpi(value, {'off', 'iter', 'final'}))
          error('spotfit:options', 'spotfit: option Display must be ''off'', ''iter'' or ''final''');
        end
        value = lower(value);
    end
    opts.(canonical) = value;
  end
end

%!function img = poisson_image(sz, method, D, p, seed)
%!  spotcost(zeros(sz), 'mse', D);
%!  [~, m] = spotcost(p);
%!  randp('state', seed);
%!  img = randp(m);
%!endfunction

%!function centres_near(P, info, truth, D, bars)
%!  c = setdiff(1:numel(truth), [1:2, 3:(D + 1):numel(truth)]);
%!  assert(all(abs(P(c) - truth(c)) < bars * info.stderr(c)));
%!endfunction

% The demo image: from the demo's start, below the truth's I-divergence within 30 iterations.
%!test
%! truth = [100; 8; 600; -14.3; -9.6; 450; 6.2; 15.7; 800; 12.8; -11.1; 350; -7.4; 10.9];
%! spotcost(zeros(64, 64), 'mse', 2);
%! [~, expected] = spotcost(truth);
%! randp('seed', 42);
%! img = randp(expected);
%! start = truth;
%! start(1:2) = [80; 8 * 1.3];
%! for b = 2:3:11
%!   start(b + 1:b + 3) = [0.7 * truth(b + 1); round(truth(b + 2:b + 3)) + 1.5 * [1; -1] * (-1) ^ ((b + 1) / 3)];
%! end
%! [P, info] = spotfit(img, 'idiv', 2, start);
%! assert(info.exitflag > 0);
%! assert(info.iterations <= 30);
%! assert(info.err, spotcost(P));
%! assert(info.err <= spotcost(truth));
%! centres_near(P, info, truth, 2, 4);

% A 3-D stack ('fidiv') and a 1-D profile ('mse') from a start 1 px off in every coordinate.
%!test
%! truth = [50; 4; 400; -3.2; 2.7; -1.4; 300; 4.1; -3.6; 2.2; 500; 0.3; 5.2; 1.9];
%! img = poisson_image([20 20 12], 'fidiv', 3, truth, 3);
%! start = truth;
%! start([4:6, 8:10, 12:14]) += [1; -1; 1; -1; 1; -1; 1; -1; 1];
%! [P, info] = spotfit(img, 'fidiv', 3, start);
%! assert(info.exitflag > 0);
%! assert(info.err <= spotcost(truth));
%! centres_near(P, info, truth, 3, 4);
%!test
%! truth = [20; 6; 30; -12.3; 25; 3.6; 18; 14.8];
%! spotcost(zeros(60, 1), 'mse', 1);
%! [~, m] = spotcost(truth);
%! randn('state', 5);
%! profile = m + randn(60, 1);
%! start = truth;
%! start([4 6 8]) += [1; -1; 1];
%! [P, info] = spotfit(profile, 'mse', 1, start);
%! assert(info.exitflag > 0);
%! assert(info.err <= spotcost(truth));
%! centres_near(P, info, truth, 1, 4);

% Many spots, each coupled to its neighbours only: the sparse solve and covariance.
%!test
%! truth = [30; 4];
%! for k = 1:60
%!   truth = [truth; 100 + mod(37 * k, 200); 50 * k - 1525 + mod(k, 7) / 7];
%! end
%! img = poisson_image([3000 1], 'idiv', 1, truth, 21);
%! start = truth;
%! start(4:2:end) += 1;
%! [P, info] = spotfit(img, 'idiv', 1, start);
%! assert(info.exitflag > 0);
%! assert(info.err <= spotcost(truth));
%! [~, ~, ~, ~, curv] = spotcost(P);
%! assert(nnz(curv) < 0.2 * numel(curv));
%! assert(info.cov, inv(curv), 1e-9 * max(abs(info.cov(:))));
%! centres_near(P, info, truth, 1, 4);

% Fixed parameters keep their P0 values bit for bit; cov covers the free ones only;
% a row P0 gives a row P and row error bars.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 11);
%! start = [9.5 3 150 1 -1];
%! fixed = [true true false false false];
%! [P, info] = spotfit(img, 'idiv', 2, start, struct('Fixed', fixed));
%! assert(size(P), [1 5]);
%! assert(size(info.stderr), [1 5]);
%! assert(P(fixed), start(fixed));
%! assert(info.stderr(fixed), [0 0]);
%! assert(size(info.cov), [3 3]);
%! assert(all(info.stderr(~fixed) > 0 & isfinite(info.stderr(~fixed))));
%! [~, ~, ~, ~, curv] = spotcost(P(:));
%! assert(info.cov, inv(curv(~fixed, ~fixed)), 1e-12 * max(abs(info.cov(:))));

% 'mse': cov = ERR / (N - free) * inv(CURV / 2), N counting the first three dimensions only.
%!test
%! truth = [5; 2.5; 40; 0.6; -1.2];
%! spotcost(zeros(9, 8, 1, 2), 'mse', 2);
%! [~, m] = spotcost(truth);
%! randn('state', 2);
%! data = m + 0.5 * randn(size(m));
%! [P, info] = spotfit(data, 'mse', 2, truth);
%! [err, ~, ~, ~, curv] = spotcost(P);
%! expected = err / (72 - 5) * inv(curv / 2);
%! assert(info.cov, expected, 1e-10 * max(abs(expected(:))));
%! assert(info.stderr, sqrt(diag(expected)), 1e-10);

% Undetermined parameters: Inf error bars for them only, never a NaN in P.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 12);
%! % a second spot held at amplitude 0: its centre does not enter the model
%! start = [truth; 0; 3; 3];
%! fixed = [false(5, 1); true; false; false];
%! [P, info] = spotfit(img, 'idiv', 2, start, 'Fixed', fixed);
%! assert(info.exitflag > 0);
%! assert(P(6:8), start(6:8));
%! assert(info.stderr(7:8), [Inf; Inf]);
%! assert(all(isfinite(info.stderr(1:5))));
%! % two spots at one place: only their sum and mean centre are determined
%! start = [truth(1:2); 100; 0.4; -0.3; 100; 0.4; -0.3];
%! [~, info] = spotfit(img, 'idiv', 2, start, 'MaxIterations', 0);
%! assert(info.stderr(3:8), Inf(6, 1));
%! assert(all(isfinite(info.stderr(1:2))));
%! [P, info] = spotfit(img, 'idiv', 2, start);
%! assert(all(isfinite(P)));
%! assert(info.err <= spotcost(start));
%! assert(~any(isnan(info.stderr)));

% Validity: the width stays positive; 'idiv' never steps to a model value <= 0.
%!test
%! data = zeros(11, 11);
%! data(6, 6) = 100;
%! [P, info] = spotfit(data, 'mse', 2, [0; 1; 80; 0.2; 0.1], 'Fixed', [true; false; false; false; false], ...
%!                    'MaxIterations', 20);
%! assert(P(2) > 0);
%! assert(isfinite(info.err));
%!test
%! data = zeros(15, 15);
%! data(6:10, 6:10) = 3;
%! for start = {[1; 4; 2; 0; 0], [1; 4; 2; 0; 0; -0.5; 4; 4]}
%!   [P, info] = spotfit(data, 'idiv', 2, start{1});
%!   [~, m] = spotcost(P);
%!   assert(all(m(:) > 0));
%!   assert(info.err < spotcost(start{1}));
%! end

% Stopping: the iteration limit, and a line per iteration with Display 'iter'.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 13);
%! [P, info] = spotfit(img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIter', 2);
%! assert(info.iterations, 2);
%! assert(info.exitflag, 0);
%! assert(info.message, 'stopped: iteration limit (MaxIterations = 2) reached');
%! [P0, info0] = spotfit(img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIterations', 0);
%! assert(P0, [8; 3; 150; 1; -1]);
%! assert([info0.iterations info0.evaluations], [0 1]);
%! printed = evalc('[~, info] = spotfit(img, ''idiv'', 2, [8; 3; 150; 1; -1], ''display'', ''iter'');');
%! assert(numel(strfind(printed, sprintf('\n'))), info.iterations + 2);
%! assert(info.exitflag > 0);

% Refusals name the argument; spotcost's own pass through. A refusal before the
% submission leaves spotcost's data in place.
%!error <usage> spotfit(ones(5), 'mse', 2)
%!error <P0 must be a non-empty real numeric vector> spotfit(ones(5), 'mse', 2, 'abcde')
%!error <P0 must be a non-empty real numeric vector> spotfit(ones(5), 'mse', 2, ones(5))
%!error <P0 must hold finite values> spotfit(ones(5), 'mse', 2, [1; NaN; 1; 0; 0])
%!error <P0 holds 1 value> spotfit(ones(5), 'mse', {}, 1)
%!error <P0 holds 4 values; it must hold 2 \+ n\*\(D\+1\) = 2 \+ n\*3> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0])
%!error <P0\(2\), the width, must be positive> spotfit(ones(5), 'mse', 2, [1; 0; 1; 0; 0])
%!error <the error at P0 is not finite> spotfit(-ones(5), 'idiv', 2, [1; 1; 1; 0; 0])
%!error <P0 gives model values <= 0> spotfit(ones(5), 'idiv', 2, [-1; 1; 0.5; 0; 0])
%!error <Invalid method> spotfit(ones(5), 'MSE', 2, [1; 1; 1; 0; 0])
%!error <must be 0, 1, 2 or 3> spotfit(ones(5), 'mse', 5, [1; 1; 1; 0; 0])
%!error <options must be a struct or name/value pairs> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Fixed')
%!error <unknown option "Tolerance"> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Tolerance', 1e-3)
%!error <unknown option "Damping"> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], struct('Damping', 1))
%!error <option names must be text> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 3, 4)
%!error <MaxIterations must be a non-negative whole number> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'MaxIterations', 'many')
%!error <MaxIterations must be a non-negative whole number> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'MaxIterations', 2.5)
%!error <FunctionTolerance must be a non-negative real number> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'TolFun', '1e-3')
%!error <StepTolerance must be a non-negative real number> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'StepTolerance', -1)
%!error <Fixed has 3 elements; it must have one per parameter \(5, as P0\)> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Fixed', [true false true])
%!error <Fixed must be a logical mask> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Fixed', 'yes')
%!error <Display must be 'off', 'iter' or 'final'> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Display', 'all')
%!test
%! spotcost(magic(5), 'mse', 2);
%! before = spotcost([1; 1; 1; 0; 0]);
%! fail('spotfit(ones(5), ''mse'', 2, [1; 1; 1; 0])', 'P0 holds 4 values');
%! fail('spotfit(ones(5), ''mse'', 2, [1; 1; 1; 0; 0], ''Fixed'', true)', 'Fixed has 1 elements');
%! assert(spotcost([1; 1; 1; 0; 0]), before);
