%SPOTFIT  Fit Gaussian spots on a background to data, with error bars.
%
%   [P, info] = spotfit(DATA, METHOD, D, P0)
%   [P, info] = spotfit(DATA, METHOD, D, P0, options)
%   [P, info] = spotfit(DATA, METHOD, D, P0, 'Name', value, ...)
%
%   Frame form (P0 a vector): fits one model to DATA. Batch form (P0 a
%   numParams-by-K matrix, K > 1): fits K independent regions in one call,
%   region k being DATA's slice k along dimension D + 1 (for D = 2,
%   DATA(:, :, k); for D = 3, DATA(:, :, :, k); D must be 1, 2 or 3),
%   started from P0(:, k). Each region's result is, bit for bit, what the
%   frame form gives for that region's data alone.
%
%   Minimises spotcost's error over the parameters by damped Gauss-Newton
%   steps (Levenberg-Marquardt) on the analytic gradient and curvature. For
%   'idiv' and 'fidiv' this is Fisher scoring, that is Poisson maximum
%   likelihood; for 'mse' it is least squares. spotfit is a MEX function of
%   its own: it neither uses nor changes the data, method or D submitted to
%   spotcost.
%
%   DATA is a real numeric array (any class; converted to double). The
%   frame form fits over its first three dimensions (later ones take no
%   part, as in spotcost). METHOD is 'mse', 'idiv' or 'fidiv', exactly (one
%   row of text). D, one whole number 0 to 3, is the number of centre
%   coordinates per spot.
%
%   P0 is the start, laid out as spotcost's P: offset, width, then an
%   amplitude and D centre coordinates per spot, each centre counted in
%   grid steps from the middle of its dimension (zero-based floor(size/2)),
%   not as a pixel index. It must hold 2 + n*(D+1) finite values with a
%   positive width (per column in the batch form). A row P0 gives a row P.
%   The width is 2*sigma^2 of the spots as the pixels sample them: a pixel
%   integrates the light over its area, adding 1/12 px^2 to the variance,
%   so a PSF of sigma s px has width 2*(s^2 + 1/12); fit it (leave P0(2)
%   free) on a few bright spots when unsure.
%
%   options is a struct (optimset style) or name/value pairs; names are
%   matched ignoring case, unknown names are refused, an empty value keeps
%   the default:
%     MaxIterations      most accepted steps (default 100; 0 only computes
%                        the error bars at P0). Also 'MaxIter'.
%     FunctionTolerance  stop when the undamped Gauss-Newton step from the
%                        current P predicts a decrease of the negative
%                        log-likelihood of at most this (default 1e-9), in
%                        log-likelihood units: ERR itself for 'idiv' and
%                        'fidiv', ERR / (2 s2) for 'mse' (s2 = ERR / dof),
%                        so the test does not depend on the data's scale
%                        (the decrease is half the squared step in
%                        standard errors). Also when the decrease is below
%                        what ERR's rounding can show. Also 'TolFun'.
%     StepTolerance      stop when every free parameter's step is at most
%                        this many of its standard errors (default 1e-8;
%                        the standard error with the others held, never
%                        above the error bar). Also 'TolX'. Both are
%                        checked at P0 too.
%     Fixed              logical mask, one element per parameter; true
%                        holds that parameter at its P0 value exactly (a
%                        known width or offset, say). Default: none. In the
%                        batch form also numParams-by-K, one column per
%                        region; every column must leave the same number of
%                        parameters free (otherwise the call is refused).
%     Lower, Upper       bounds, real numbers (not logical), one per
%                        parameter (or numParams-by-K);
%                        -Inf and Inf for none (the default), e.g. 0 for
%                        amplitudes that must not go negative. P0 must lie
%                        within them. Every step is projected onto the box;
%                        the width also stays > 0 whatever Lower(2) says.
%     Threads            worker threads (default: every core this process
%                        may use; 1 for one; at most 256). Regions are
%                        spread over the threads in fixed blocks; a single
%                        frame of 65536 points or more has each of its
%                        evaluations shared among them (one thread for
%                        each 32768 points at most). The results are the
%                        same doubles for every number of threads.
%     Covariance         when info.cov is formed: 'auto' (the default:
%                        when it has at most 2000-by-2000 entries per
%                        region, else info.cov is []), 'full' (always) or
%                        'none' (never). stderr is always given; the
%                        covariance grows with the square of the free
%                        parameters where the rest grows linearly.
%     Display            'off' (default), 'iter' (one line per iteration,
%                        frame form) or 'final' (the closing message; in
%                        the batch form a count of the outcomes).
%     Background         a known background b, an array of DATA's size
%                        (finite, >= 0; default none): the model becomes
%                        offset + b + spots at every point, for ERR, the
%                        error bars, the deviance and its p-value. For a
%                        known illumination profile, or for read noise: an
%                        sCMOS pixel of read-noise variance v photons^2
%                        fitted with DATA + v and b = v weighs as much as
%                        its noise says (spotlocalize's ReadNoise does
%                        this). In the batch form region k takes b's slice
%                        k. The offset is then what b leaves.
%
%   P is the fit, P0's shape. Every step keeps it valid: a trial whose ERR
%   is NaN, Inf or not lower is rejected and the damping raised; the width
%   stays positive; for 'idiv' and 'fidiv' a trial with any model value
%   <= 0 is rejected.
%
%   info is a struct; in the batch form each field holds one value per
%   region (1-by-K), stderr is numParams-by-K, cov numFree-by-numFree-by-K
%   and message a 1-by-K cell of texts:
%     iterations   accepted steps
%     evaluations  error evaluations of the whole data. A frame of more
%                  than 100 parameters whose spots have settled but for a
%                  few clusters (two spots about a pixel apart creep along
%                  a flat valley) refits those clusters on windows of the
%                  data around them, every other parameter held, and takes
%                  the result as one step when ERR falls; the windows'
%                  evaluations are not counted
%     exitflag      1: converged, the predicted decrease of the negative
%                      log-likelihood is below FunctionTolerance (or below
%                      ERR's rounding)
%                   2: converged, every step is below StepTolerance
%                      standard errors (both judged by the Gauss-Newton
%                      step). Never with info.err NaN or Inf, nor, for
%                      'idiv' and 'fidiv', with a model <= 0 anywhere.
%                   0: MaxIterations reached
%                  -1: no further decrease possible (no trial lowered ERR,
%                      even at the largest damping, while the Gauss-Newton
%                      step still predicts a decrease)
%                  -2: a spot centre ended outside the data, further than
%                      the spot reaches: not a fit of the data (often a
%                      start given as 1-based pixel indices)
%                  -3, -4, -5 (batch form only; the frame form refuses
%                      these with an error): the region's data hold NaN
%                      or Inf (-3), negative values under 'idiv'/'fidiv'
%                      (-4), or at P0 the model is <= 0 somewhere under
%                      'idiv'/'fidiv' or ERR is not finite (-5); the region
%                      is not fitted and the other regions are
%     message      the reason in words
%     err          ERR at P, exactly as spotcost(P) gives it (with
%                  Background, of the model offset + b + spots); in
%                  the batch form, within 1e-12 of it (the small-region
%                  path's own model), and so deviance, pvalue and
%                  variance
%     stderr       standard errors, P's shape; 0 for fixed parameters
%     cov          covariance of the free parameters P(~Fixed), in order.
%                  'idiv', 'fidiv': inv(CURV) over the free parameters,
%                  the Cramer-Rao bound of Poisson data. 'mse': the
%                  covariance of least squares when the noise variance
%                  follows the intensity, as on a camera (photons times a
%                  gain, plus read noise): inv(J'J) * sum(v_i J_i J_i') *
%                  inv(J'J), J the model's derivatives, inv(J'J) =
%                  2 inv(CURV), and v_i = a + b m_i the noise variance at
%                  point i, a and b (>= 0) fitted to the squared
%                  residuals, each over 1 - its leverage. Noise of
%                  constant variance gives b near 0 and about
%                  s2 * inv(CURV/2), s2 = ERR / dof. On photon counts
%                  (one spot, 1000 regions) the centres' errors over
%                  their stderr spread by 1.05 and 1.15 (one variance for
%                  the whole region gave 3.1 and 2.9). Frames of block curvature
%                  (over 100 parameters) and regions with points x
%                  (free parameters)^2 above 5e7 keep s2 * inv(CURV/2),
%                  which is too small on photon counts. Not a Cramer-Rao
%                  bound: for photon counts 'idiv' and 'fidiv' give
%                  smaller error bars that hold. NaN if dof <= 0 (Inf on
%                  the diagonal for undetermined parameters).
%                  Formed as the Covariance option says; [] otherwise.
%     deviance     'idiv', 'fidiv': 2 x the I-divergence between DATA and
%                  the model at P (the likelihood-ratio statistic against a
%                  perfect fit); NaN for 'mse'
%     dof          degrees of freedom: N - free parameters, N the number of
%                  points fitted (the product of the first three data
%                  sizes; in the batch form those of a region)
%     pvalue       'idiv', 'fidiv': the probability of a deviance as large
%                  or larger if the model at P were right and DATA Poisson
%                  counts (see Fit quality); NaN for 'mse', and where the
%                  free parameters leave the deviance no spread to judge
%                  (a few points at a few counts each)
%     variance     'mse': the residual variance ERR / dof; NaN otherwise
%   A parameter the data do not determine gets stderr Inf and NaN off the
%   diagonal of cov: the centre of a spot of amplitude 0, the width when
%   every amplitude is 0, or parameters that trade off exactly, such as the
%   amplitudes and centres of two spots at one place. The others get the
%   error bars of their estimable part (pseudo-inverse).
%   With a bound active at P (a parameter resting on Lower or Upper with
%   the fit pushing outward), that parameter is held there like a fixed
%   one: the step, the convergence tests (exitflag 1 and 2 judge the other
%   parameters), dof, stderr (0) and cov (a zero row and column) leave it
%   out, and P is the optimum within the box.
%
%   Fit quality, to see a wrong model: pvalue is the probability, were the
%   model at P right and DATA Poisson counts, of a deviance at least as
%   large. The deviance is chi-square on dof only at many counts a point;
%   at a few (single-molecule backgrounds of 0.1 to 10 photons) its mean
%   and spread differ (at 0.1 photons a point's mean is 0.6, not 1), so
%   pvalue does not use that law: it adds up each point's exact mean,
%   variance and skewness of the Poisson deviance at its model value (less
%   the part that follows the number of photons, which the fitted offset
%   takes up), takes off what the fit of the free parameters removes
%   (chi-square on their number, and the shortfall of the means read at
%   the fitted model), and reads the tail of a gamma law of that mean,
%   variance and skewness. Measured on regions drawn from the model fitted
%   (one spot on backgrounds of 0.1, 1, 3, 10 and 100 photons, 1000 each),
%   pvalue < 0.05 in 4.9 % to 6.6 % of them and < 1e-3 in at most 0.2 %.
%   So a pvalue near 0 (say below 1e-3) means a wrong model: a spot left
%   out of P0, a wrong D or a wrong width, even when exitflag says
%   converged. The law assumes a free offset (with the offset held, low
%   counts give pvalues too small). For 'mse', compare variance with the
%   noise variance you expect.
%
%   Refusals (errors) come before any work, in this order: the inputs,
%   DATA (kind, size, no values), METHOD, P0, D (and the batch form's
%   slices), the options, then in the frame form the data values (NaN,
%   Inf, negative under 'idiv'/'fidiv') and the start, then the data's
%   scale: finite values beyond 1e100 in magnitude, or all below 1e-100
%   (not all 0), are refused, since no fit of them means anything in
%   doubles (scale such data to photons first).
%
%   Dense frames: spots within about 16 px of each other (sigma 1.3 px)
%   are solved together; a group of more than 500 free parameters is
%   solved by a sparse factorisation, so a frame of thousands of packed
%   spots takes seconds. In Octave, Ctrl-C stops a long fit (between
%   iterations, or between regions of a batch) and assigns no output;
%   MATLAB offers MEX files no way to see Ctrl-C.
%
%   Example: one spot in a 15-by-15 image, with a known width
%     spotcost(zeros(15), 'mse', 2);
%     [~, m] = spotcost([10; 3.38; 190; 0.3; -0.4]);
%     img = m + randn(15);
%     [P, info] = spotfit(img, 'mse', 2, [9; 3.38; 150; 0; 0], ...
%                         'Fixed', [false true false false false]);
%     disp([P info.stderr])
%
%   Example: the batch form. Cut a 15-by-15 region around each candidate
%   spot, fit them all in one call, and read the positions and error bars:
%     % img: a camera frame; rows, cols: row vectors of candidate spot
%     % pixels (1-based), at least 7 pixels from the edges
%     K = numel(rows);
%     regions = zeros(15, 15, K);
%     P0 = zeros(5, K);
%     for k = 1:K
%       regions(:, :, k) = img(rows(k) - 7:rows(k) + 7, cols(k) - 7:cols(k) + 7);
%       r = regions(:, :, k);
%       P0(:, k) = [median(r(:)); 3.4; max(r(:)) - median(r(:)); 0; 0];
%     end
%     [P, info] = spotfit(regions, 'idiv', 2, P0, 'Lower', [0; 0; 0; -7; -7]);
%     good = info.exitflag > 0 & info.pvalue > 1e-3;
%     y = rows(good) + P(4, good);       % 1-based row of each spot
%     x = cols(good) + P(5, good);       % 1-based column
%     dy = info.stderr(4, good);         % their standard errors
%     dx = info.stderr(5, good);
%
%   See also spotcost.
