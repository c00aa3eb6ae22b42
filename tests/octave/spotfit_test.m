% spotfit's tests, in Octave's test-block form: run with test('<path>/spotfit_test.m')
% (ctest's spotfit_octave, and the package test against the installed package). The
% plain reference computations use spotcost and Octave's own functions.
%
% Each of the fixed defects of the interpreted spotfit is a case below; on the old code
% each one failed (the note says how).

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
%! spotcost(img, 'idiv', 2);   % spotfit leaves spotcost's data alone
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
%! spotcost(img, 'fidiv', 3);   % spotfit leaves spotcost's data alone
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
%! spotcost(profile, 'mse', 1);   % spotfit leaves spotcost's data alone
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
%! spotcost(img, 'idiv', 1);   % spotfit leaves spotcost's data alone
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
%! spotcost(img, 'idiv', 2);   % spotfit leaves spotcost's data alone
%! assert(size(P), [1 5]);
%! assert(size(info.stderr), [1 5]);
%! assert(P(fixed), start(fixed));
%! assert(info.stderr(fixed), [0 0]);
%! assert(size(info.cov), [3 3]);
%! assert(all(info.stderr(~fixed) > 0 & isfinite(info.stderr(~fixed))));
%! [~, ~, ~, ~, curv] = spotcost(P(:));
%! assert(info.cov, inv(curv(~fixed, ~fixed)), 1e-12 * max(abs(info.cov(:))));

% 'mse', noise of constant variance: cov near ERR / (N - free) * inv(CURV / 2), N counting
% the first three dimensions only (the noise's law, a + b m fitted to the residuals, has
% b near 0 here).
%!test
%! truth = [5; 2.5; 40; 0.6; -1.2];
%! spotcost(zeros(9, 8, 1, 2), 'mse', 2);
%! [~, m] = spotcost(truth);
%! randn('state', 2);
%! data = m + 0.5 * randn(size(m));
%! [P, info] = spotfit(data, 'mse', 2, truth);
%! spotcost(data, 'mse', 2);   % spotfit leaves spotcost's data alone
%! [err, ~, ~, ~, curv] = spotcost(P);
%! expected = err / (72 - 5) * inv(curv / 2);
%! assert(info.cov, expected, 0.05 * max(abs(expected(:))));
%! assert(info.stderr, sqrt(diag(expected)), 0.05 * sqrt(diag(expected)));

% Undetermined parameters: Inf error bars for them only, never a NaN in P.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 12);
%! % a second spot held at amplitude 0: its centre does not enter the model
%! start = [truth; 0; 3; 3];
%! fixed = [false(5, 1); true; false; false];
%! [P, info] = spotfit(img, 'idiv', 2, start, 'Fixed', fixed);
%! spotcost(img, 'idiv', 2);   % spotfit leaves spotcost's data alone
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
%! spotcost(img, 'idiv', 2);   % spotfit leaves spotcost's data alone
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
%!   spotcost(data, 'idiv', 2);   % spotfit leaves spotcost's data alone
%!   [~, m] = spotcost(P);
%!   assert(all(m(:) > 0));
%!   assert(info.err < spotcost(start{1}));
%! end

% Stopping: the iteration limit, and a line per iteration with Display 'iter'.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 13);
%! [P, info] = spotfit(img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIter', 2);
%! spotcost(img, 'idiv', 2);   % spotfit leaves spotcost's data alone
%! assert(info.iterations, 2);
%! assert(info.exitflag, 0);
%! assert(info.message, 'stopped: iteration limit (MaxIterations = 2) reached');
%! [P0, info0] = spotfit(img, 'idiv', 2, [8; 3; 150; 1; -1], 'MaxIterations', 0);
%! assert(P0, [8; 3; 150; 1; -1]);
%! assert([info0.iterations info0.evaluations], [0 1]);
%! printed = evalc('[~, info] = spotfit(img, ''idiv'', 2, [8; 3; 150; 1; -1], ''display'', ''iter'');');
%! assert(numel(strfind(printed, sprintf('\n'))), info.iterations + 2);
%! assert(info.exitflag > 0);

% Refusals name the argument, in the order data, method, P0, D, options.
%!error <usage> spotfit(ones(5), 'mse', 2)
%!error <P0 must be a non-empty real numeric vector> spotfit(ones(5), 'mse', 2, 'abcde')
%!error <P0 must be a non-empty real numeric vector> spotfit(ones(5), 'mse', 2, ones(5, 1, 2))
%!error <size along dimension 3 \(D \+ 1\) is 1, but P0 has 5 columns> spotfit(ones(5), 'mse', 2, ones(5))
%!error <P0 must hold finite values> spotfit(ones(5), 'mse', 2, [1; NaN; 1; 0; 0])
%!error <P0 holds 1 value> spotfit(ones(5), 'mse', {}, 1)
%!error <P0 holds 4 values; it must hold 2 \+ n\*\(D\+1\) = 2 \+ n\*3> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0])
%!error <P0\(2\), the width, must be positive> spotfit(ones(5), 'mse', 2, [1; 0; 1; 0; 0])
%!error <the error at P0 is not finite> spotfit(ones(5), 'mse', 2, [1e300; 1; 1e300; 0; 0])
%!error <DATA holds negative values, which 'idiv' does not allow> spotfit(-ones(5), 'idiv', 2, [1; 1; 1; 0; 0])
%!error <P0 gives model values <= 0> spotfit(ones(5), 'idiv', 2, [-1; 1; 0.5; 0; 0])
%!error <Invalid method> spotfit(ones(5), 'MSE', 2, [1; 1; 1; 0; 0])
%!error <must be 0, 1, 2 or 3> spotfit(ones(5), 'mse', 5, [1; 1; 1; 0; 0])
%!error <must be 0, 1, 2 or 3> spotfit(ones(5), 'mse', 2.5, [1; 1; 1; 0; 0])
%!error <must be 0, 1, 2 or 3> spotfit(ones(5), 'mse', [2 99], [1; 1; 1; 0; 0])
%!error <must be 0, 1, 2 or 3> spotfit(ones(5), 'mse', -0.5, [1; 1])
%!error <option Lower must be real numbers> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'Lower', false(1, 5))
%!error <DATA holds values up to 1e\+120> spotfit(1e120 * ones(5), 'mse', 2, [1; 1; 1; 0; 0])
%!error <DATA's values are all below 1e-120> spotfit(1e-120 * ones(5), 'mse', 2, [1; 1; 1; 0; 0])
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

% spotfit is a plug-in of its own: neither a refusal nor a fit changes what spotcost holds.
%!test
%! spotcost(magic(5), 'fidiv', 2);
%! [before, m] = spotcost([1; 1; 1; 0; 0]);
%! fail('spotfit(ones(5), ''mse'', 2, [1; 1; 1; 0])', 'P0 holds 4 values');
%! fail('spotfit(ones(5), ''mse'', 2, [1; 1; 1; 0; 0], ''Fixed'', true)', 'Fixed has 1 elements');
%! fail('spotfit(ones(5), ''MSE'', 2, [1; 1; 1; 0; 0])', 'Invalid method');
%! fail('spotfit(NaN(5), ''idiv'', 2, [1; 1; 1; 0; 0])', 'NaN or Inf');
%! spotfit(ones(7, 7, 2), 'mse', 2, [1 1; 2 2; 1 1; 0 0; 0 0]);
%! spotfit(ones(9), 'idiv', 1, [1; 2; 1; 0]);
%! [after, m2] = spotcost([1; 1; 1; 0; 0]);
%! assert(after, before);
%! assert(m2, m);

%!function regions = poisson_regions(sz, D, truths, seed)
%!  K = size(truths, 2);
%!  regions = zeros([sz(1:D) K]);
%!  spotcost(zeros([sz 1]), 'mse', D);
%!  randp('state', seed);
%!  for k = 1:K
%!    [~, m] = spotcost(truths(:, k));
%!    regions(prod(sz) * (k - 1) + (1:prod(sz))) = randp(m(:));
%!  endfor
%!endfunction

%!function same = same_bits(a, b)
%!  same = isequal(size(a), size(b)) && isequal(typecast(double(a(:)), 'uint64'), typecast(double(b(:)), 'uint64'));
%!endfunction

% Batch form: region k is the frame fit of DATA's slice k alone, bit for bit, for
% D = 1, 2 and 3; a region whose data cannot be fitted gets its exit flag and message,
% the others are fitted all the same; Threads 1 and 2 give the same doubles.
%!test
%! cases = {[21 1], 1, [5; 2.4; 60; 0.3], [0; 0; 20; 0.6]; ...
%!          [11 11], 2, [5; 2.4; 120; 0.3; -0.2], [0; 0; 30; 0.5; -0.5]; ...
%!          [7 7 5], 3, [5; 2.4; 200; 0.3; -0.2; 0.1], [0; 0; 40; 0.4; -0.4; 0.3]};
%! fields = {'iterations', 'evaluations', 'exitflag', 'err', 'deviance', 'dof', 'pvalue', 'variance'};
%! for c = 1:rows(cases)
%!   [sz, D, truth, spread] = cases{c, :};
%!   K = 5;
%!   truths = truth + spread .* [-1 -0.5 0 0.5 1];
%!   regions = poisson_regions(sz, D, truths, 30 + c);
%!   starts = truths + [0.5; 0.3; 10; 0.4 * ones(D, 1)];
%!   regions(2 * prod(sz)) = NaN;                   % region 2 cannot be fitted
%!   [P, info] = spotfit(regions, 'idiv', D, starts, 'Threads', 2);
%!   [P1, info1] = spotfit(regions, 'idiv', D, starts, 'Threads', 1);
%!   assert(same_bits(P, P1) && same_bits(info.cov, info1.cov) && same_bits(info.stderr, info1.stderr));
%!   assert(size(P), [numel(truth) K]);
%!   assert(size(info.cov), [numel(truth) numel(truth) K]);
%!   assert(iscellstr(info.message) && isequal(size(info.message), [1 K]));
%!   assert(info.exitflag(2), -3);
%!   assert(info.message{2}, 'not fitted: the data hold NaN or Inf');
%!   for k = [1 3 4 5]
%!     slice = reshape(regions(prod(sz) * (k - 1) + (1:prod(sz))), [sz 1]);
%!     [Pk, infok] = spotfit(slice, 'idiv', D, starts(:, k));
%!     assert(infok.exitflag > 0);
%!     assert(same_bits(P(:, k), Pk));
%!     assert(same_bits(info.stderr(:, k), infok.stderr));
%!     assert(same_bits(info.cov(:, :, k), infok.cov));
%!     assert(info.message{k}, infok.message);
%!     % The batch's ERR (and what follows from it) comes from the fast path's model,
%!     % within 1e-12 of spotcost's; the counts are the same.
%!     for f = fields
%!       if any(strcmp(f{1}, {'err', 'deviance', 'pvalue', 'variance'}))
%!         assert(info.(f{1})(k), infok.(f{1}), -1e-12);
%!       else
%!         assert(same_bits(info.(f{1})(k), infok.(f{1})));
%!       endif
%!     endfor
%!   endfor
%! endfor

% Threads on a frame: the same doubles whatever the count.
%!test
%! truth = [30; 4];
%! for k = 1:40
%!   truth = [truth; 100 + mod(37 * k, 200); mod(11 * k, 60) - 30 + 0.3; mod(17 * k, 60) - 30 - 0.2];
%! end
%! img = poisson_image([64 64], 'idiv', 2, truth, 8);
%! start = truth + [0; 0.5; 20 * ones(40 * 3, 1) .* repmat([1; 0; 0], 40, 1)];
%! [P1, info1] = spotfit(img, 'idiv', 2, start, 'Threads', 1);
%! [P2, info2] = spotfit(img, 'idiv', 2, start, 'Threads', 2);
%! assert(same_bits(P1, P2) && same_bits(info1.cov, info2.cov) && same_bits(info1.err, info2.err));
%! assert([info1.iterations info1.evaluations], [info2.iterations info2.evaluations]);

% A frame large enough for its evaluations to be shared among threads (512 by 520, 40 spots):
% the same doubles for 1, 2 and 3 threads, and info.err is spotcost's ERR at P.
%!test
%! truth = [12; 3.4];
%! for k = 1:40
%!   truth = [truth; 300 + mod(37 * k, 900); mod(97 * k, 480) - 240 + 0.3; mod(61 * k, 500) - 250 - 0.2];
%! end
%! img = poisson_image([512 520], 'idiv', 2, truth, 9);
%! start = truth + [0; 0.5; repmat([40; 0.4; -0.3], 40, 1)];
%! [P1, info1] = spotfit(img, 'idiv', 2, start, 'Threads', 1);
%! for threads = [2 3]
%!   [P, info] = spotfit(img, 'idiv', 2, start, 'Threads', threads);
%!   assert(same_bits(P1, P) && same_bits(info1.stderr, info.stderr) && same_bits(info1.err, info.err));
%!   assert([info1.iterations info1.evaluations], [info.iterations info.evaluations]);
%! end
%! assert(info1.exitflag > 0);
%! spotcost(img, 'idiv', 2);
%! assert(same_bits(info1.err, spotcost(P1)));

% Fit quality against plain Octave: the deviance is twice the I-divergence of the data
% from the model at P, pvalue its chi-square tail on dof = N - free; 'mse' gives the
% residual variance. A spot left out of the model shows as a p-value near 0.
%!test
%! truth = [10; 3.4; 300; -2.5; 1.5; 250; 2.5; -1.5];
%! img = poisson_image([17 17], 'idiv', 2, truth, 5);
%! for method = {'idiv', 'fidiv'}
%!   [P, info] = spotfit(img, method{1}, 2, truth + 0.2, 'Fixed', [false; false; false(6, 1)]);
%!   spotcost(img, 'mse', 2);
%!   [~, m] = spotcost(P);
%!   terms = img .* log(img ./ m) - (img - m);
%!   terms(img == 0) = m(img == 0);
%!   deviance = 2 * sum(terms(:));
%!   assert(info.deviance, deviance, 1e-9 * deviance);
%!   assert(info.dof, 17 * 17 - 8);
%!   % pvalue: the deviance's law at each point's counts (the engine's tests check it)
%!   assert(info.pvalue > 0 && info.pvalue <= 1);
%!   assert(isnan(info.variance));
%!   assert(info.pvalue > 1e-3);
%! end
%! [~, info] = spotfit(img, 'idiv', 2, truth(1:5));   % the second spot left out
%! assert(info.exitflag > 0);
%! assert(info.pvalue < 1e-6 && info.deviance > 2 * info.dof);
%! spotcost(zeros(17), 'mse', 2);
%! [~, m] = spotcost(truth);
%! randn('state', 4);
%! noisy = m + 2 * randn(17);
%! [P, info] = spotfit(noisy, 'mse', 2, truth);
%! assert(info.variance, info.err / (17 * 17 - 8), 1e-12 * info.variance);
%! assert(abs(info.variance / 4 - 1) < 0.25);
%! assert(isnan(info.deviance) && isnan(info.pvalue));

% Bounds: P stays in the box, a bound that binds holds the parameter on it, and a
% start outside the box, crossed bounds, NaN or the wrong size are refused.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 14);
%! [P, info] = spotfit(img, 'idiv', 2, [9; 3; 100; 0; 0], 'Upper', [Inf; Inf; 150; Inf; Inf]);
%! assert(P(3), 150);
%! assert(info.exitflag >= 0);
%! [P, info] = spotfit(img, 'idiv', 2, [9; 3; 150; 0.8; 0], 'Lower', [-Inf; -Inf; -Inf; 0.6; -Inf], 'Upper', [Inf; Inf; Inf; 1; Inf]);
%! assert(P(4) >= 0.6 && P(4) <= 1);
%! assert(P(4), 0.6);
%! flat = 10 + zeros(15);
%! [P, info] = spotfit(flat, 'mse', 2, [9; 3; 5; 0; 0], 'Lower', [-Inf; -Inf; 0; -Inf; -Inf]);
%! assert(P(3) >= 0);
%!error <P0\(3\) = 150 lies outside its bounds \[0, 100\]> spotfit(ones(5), 'idiv', 2, [1; 1; 150; 0; 0], 'Lower', [0 0 0 -1 -1], 'Upper', [9 9 100 1 1])
%!error <option Lower exceeds Upper for parameter 1> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'Lower', [2 0 0 -1 -1], 'Upper', [1 9 100 1 1])
%!error <option Upper must not hold NaN> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'Upper', [NaN 9 100 1 1])
%!error <option Lower has 2 elements; it must have one per parameter \(5, as P0\)> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'lower', [0 0])
%!error <option Lower must be real numbers> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'Lower', 'none')
%!error <option Threads must be a positive whole number> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'Threads', 0)
%!error <option Threads must be a positive whole number> spotfit(ones(5), 'idiv', 2, [1; 1; 1; 0; 0], 'threads', 1.5)

% Batch options: per-region masks and bounds, the shapes refused, and the calls the
% batch form does not take.
%!test
%! truths = [10 10 10; 3.4 3.4 3.4; 200 150 100; 0.4 -0.3 0; -0.3 0.2 0.5];
%! regions = poisson_regions([13 13], 2, truths, 15);
%! fixed = false(5, 3);
%! fixed(2, 1:2) = true;
%! fixed(1, 3) = true;
%! upper = Inf(5, 3);
%! upper(3, 2) = 130;
%! starts = truths;
%! starts(3, 2) = 120;
%! [P, info] = spotfit(regions, 'idiv', 2, starts, 'Fixed', fixed, 'Upper', upper);
%! assert(P(2, 1), 3.4);
%! assert(P(1, 3), 10);
%! assert(P(3, 2), 130);
%! assert(size(info.cov), [4 4 3]);
%! [P2, info2] = spotfit(regions(:, :, 2), 'idiv', 2, starts(:, 2), 'Upper', upper(:, 2), 'Fixed', fixed(:, 2));
%! assert(same_bits(P(:, 2), P2) && same_bits(info.cov(:, :, 2), info2.cov));
%!error <option Fixed leaves 4 parameters free in column 1 but 5 in column 2> spotfit(ones(5, 5, 2), 'mse', 2, ones(5, 2), 'Fixed', logical([1 0; 0 0; 0 0; 0 0; 0 0]))
%!error <option Fixed has 4 elements; it must have one per parameter \(5, as P0\), or 5-by-2> spotfit(ones(5, 5, 2), 'mse', 2, ones(5, 2), 'Fixed', false(2))
%!error <batch form \(P0 of 2 columns\) needs D = 1, 2 or 3> spotfit(ones(5, 2), 'mse', 0, ones(2, 2))
%!error <P0\(2, 2\), the width, must be positive> spotfit(ones(5, 5, 2), 'mse', 2, [1 1; 1 0; 1 1; 0 0; 0 0])
%!error <DATA has sizes other than 1 past dimension 3> spotfit(ones(5, 5, 2, 2), 'mse', 2, ones(5, 2))
%!error <P0 has columns of 4 values; each must hold 2 \+ n\*\(D\+1\) = 2 \+ n\*3> spotfit(ones(5, 5, 2), 'mse', 2, ones(4, 2))

% The defects of the interpreted spotfit, each refused or reported as it should be.
% Empty data (was "element number 2 undefined" and "model(9): out of bound 0").
%!error <DATA holds no values> spotfit([], 'idiv', 2, [9; 3; 150; 0; 0])
%!error <DATA holds no values> spotfit(zeros(3, 3, 1, 0), 'idiv', 2, [1; 1; 1; 0; 0])
% Data at fault, named as such (was "the error at P0 is not finite ... start from other values").
%!error <DATA holds NaN or Inf> spotfit([1 2; Inf 4], 'mse', 1, [1; 1; 1; 0])
%!error <DATA holds NaN or Inf> spotfit([1 2; NaN 4], 'idiv', 1, [1; 1; 1; 0])
%!error <DATA holds negative values, which 'fidiv' does not allow> spotfit([1 2; -3 4], 'fidiv', 1, [1; 1; 1; 0])
% A method as a column of characters (was taken as Poisson with 'mse' error bars).
%!error <Invalid method> spotfit(ones(5), ['m'; 's'; 'e'], 2, [1; 1; 1; 0; 0])
% 50,000 parameters (was spotcost's "Request at most 4 outputs").
%!error <P0 leaves 50000 parameters free: their covariance \(50000-by-50000\) is too large for one array> [~, info] = spotfit(ones(5), 'mse', 2, [1; 1; repmat([1; 0; 0], 16666, 1)], 'Covariance', 'full')
%!error <Out of memory while fitting> [~, info] = spotfit(ones(5), 'mse', 2, [1; 1; repmat([1; 0; 0], 16666, 1)])
%!error <option Covariance must be 'auto', 'full' or 'none'> spotfit(ones(5), 'mse', 2, [1; 1; 1; 0; 0], 'Covariance', 'diagonal')
%!test
%! % a bad method prints nothing (spotcost printed "Requested method was ...")
%! printed = evalc('try, spotfit(ones(5), ''MSE'', 2, [1; 1; 1; 0; 0]); catch, end');
%! assert(printed, '');
%! % no free parameter with any curvature (was "element number 2 undefined")
%! [P, info] = spotfit(3 * ones(5), 'idiv', 2, [3; 2; 0; 0.5; 0], 'Fixed', [true; true; true; false; false]);
%! assert(P, [3; 2; 0; 0.5; 0]);
%! assert(info.stderr(4:5), [Inf; Inf]);
%! assert(info.exitflag >= 0);

% A start given as 1-based pixel indices drives the spot off the data: exit flag -2,
% never "converged" (was exitflag 1 with a collapsed width).
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 16);
%! [P, info] = spotfit(img, 'idiv', 2, [10; 3.4; 200; 8.4; 7.7]);
%! assert(info.exitflag, -2);
%! assert(strncmp(info.message, 'stopped: a spot centre ended outside the data', 45));

% A start whose derivatives are NaN (width 1e-300): never "converged on the step" after
% 0 iterations (was exitflag 2 from the failed factorisation's zero step).
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 17);
%! [P, info] = spotfit(img, 'idiv', 2, [10; 1e-300; 200; 0; 0]);
%! assert(info.exitflag <= 0 || info.iterations > 0);

% Every real numeric class of DATA is taken as its double values.
%!test
%! truth = [10; 3.4; 200; 0.4; -0.3];
%! img = poisson_image([15 15], 'idiv', 2, truth, 18);
%! [P, info] = spotfit(img, 'idiv', 2, [9; 3; 150; 0; 0]);
%! for cls = {'uint16', 'single', 'int32'}
%!   [Pc, infoc] = spotfit(cast(img, cls{1}), 'idiv', 2, [9; 3; 150; 0; 0]);
%!   assert(same_bits(Pc, P) && same_bits(infoc.cov, info.cov));
%! end

% The covariance only when asked for: the same fit and error bars without it.
%!test
%! img = poisson_image([15 15], 'idiv', 2, [10; 3.4; 200; 0.4; -0.3], 19);
%! [P1, info1] = spotfit(img, 'idiv', 2, [9; 3; 150; 0; 0]);
%! [P2, info2] = spotfit(img, 'idiv', 2, [9; 3; 150; 0; 0], 'Covariance', 'none');
%! [P3, info3] = spotfit(img, 'idiv', 2, [9; 3; 150; 0; 0], 'covariance', 'full');
%! assert(isempty(info2.cov) && isequal(size(info1.cov), [5 5]));
%! assert(same_bits(P1, P2) && same_bits(P1, P3) && same_bits(info1.stderr, info2.stderr));
%! assert(same_bits(info1.cov, info3.cov));

% A known background: counts of offset + b + spots, fitted with 'Background', b, against
% the plain I-divergence written out here: its gradient by central differences vanishes at
% P (in units of the error bars), ERR and the deviance are its value, and stderr comes
% from the plain Fisher information sum(J' J / m) of a finite-difference Jacobian. The
% batch form takes b region by region; without b the same data give another fit.
%!function [e, m] = plain_idiv(v, b, p, D)
%!  spotcost(zeros(size(v)), 'mse', D);
%!  [~, m] = spotcost(p);
%!  m = m + b;
%!  k = v > 0;
%!  e = sum(v(k) .* log(v(k) ./ m(k))) - sum(v(:) - m(:));
%!endfunction
%!test
%! truth = [4; 3.2; 250; 0.6; -0.4; 120; -3.3; 2.8];
%! [x, y] = ndgrid(0:16, 0:16);
%! b = 0.3 * x + 25 * (mod(7 * x + 3 * y, 23) == 0);   % a ramp and a few bright points
%! spotcost(zeros(17, 17), 'mse', 2);
%! [~, m] = spotcost(truth);
%! randp('state', 7);
%! img = randp(m + b);
%! start = [6; 3.2; 150; 1; -1; 80; -2.5; 2];
%! fixed = logical([0 1 0 0 0 0 0 0]);
%! [P, info] = spotfit(img, 'idiv', 2, start, 'Background', b, 'Fixed', fixed);
%! assert(info.exitflag > 0);
%! free = find(~fixed);
%! h = 1e-5;
%! [e0, m0] = plain_idiv(img, b, P, 2);
%! assert(info.err, e0, 1e-10 * e0);
%! assert(info.deviance, 2 * e0, 1e-10 * e0);
%! J = zeros(numel(img), numel(free));
%! g = zeros(numel(free), 1);
%! for j = 1:numel(free)
%!   dp = zeros(size(P));
%!   dp(free(j)) = h * max(1, abs(P(free(j))));
%!   [ep, mp] = plain_idiv(img, b, P + dp, 2);
%!   [em, mm] = plain_idiv(img, b, P - dp, 2);
%!   g(j) = (ep - em) / (2 * dp(free(j)));
%!   J(:, j) = (mp(:) - mm(:)) / (2 * dp(free(j)));
%! end
%! bars = sqrt(diag(inv(J' * (J ./ m0(:)))));
%! assert(info.stderr(free), bars, 1e-4 * bars);
%! assert(all(abs(g .* bars) < 1e-2));
%! % The batch form: region k with its own slice of b.
%! [Pb, infob] = spotfit(cat(3, img, img), 'idiv', 2, [start start], 'Background', cat(3, b, b), ...
%!                       'Fixed', fixed);
%! assert(same_bits(Pb, [P P]) && same_bits(infob.stderr, [info.stderr info.stderr]));
%! % Without b the fit is another.
%! Pn = spotfit(img, 'idiv', 2, start, 'Fixed', fixed);
%! assert(abs(Pn(1) - P(1)) > 10 * info.stderr(1));
%! % Refused: a background of another size, negative or not finite.
%! fails = {zeros(17, 16), -ones(17, 17), NaN(17, 17)};
%! for f = 1:numel(fails)
%!   try
%!     spotfit(img, 'idiv', 2, start, 'Background', fails{f});
%!     error('accepted a wrong background');
%!   catch err
%!     assert(strncmp(err.message, 'spotfit: option Background must', 31));
%!   end
%! end
