%SPOTCOST  Error between data and a model of Gaussian spots on a background.
%
%   spotcost(DATA, METHOD, D)
%     Submits the data once. DATA is a real numeric array of up to 100
%     dimensions (integer, logical and single data are converted to double).
%     METHOD is 'mse', 'idiv' or 'fidiv'. D, 0 to 3, is the number of centre
%     coordinates per spot (truncated toward zero). Request no output.
%
%   [ERR, MODEL, ELEMENTS, GRAD, CURV] = spotcost(P)
%     Scores the column vector P against the submitted data:
%       P = [offset; width; a1; c1_1; ...; c1_D; a2; c2_1; ...; c2_D; ...]
%     offset is the background, width divides the squared distance, then each
%     spot has an amplitude a and D centre coordinates c, counted in grid steps
%     from each dimension's centre index floor(size/2) (zero-based; so c = 0
%     is element floor(size/2)+1 in 1-based indexing).
%     Example, 64-by-48 image, D = 2, two spots:
%       P = [100; 8; 500; -3.5; 2; 800; 10; -7];
%     Model at grid point p (zero-based):
%       m(p) = offset + sum_k a_k * exp(-sum_d (p_d - centre_kd)^2 / width)
%     Per-element value e and total ERR (a plain sum over the elements):
%       'mse'   e = v - m                                      ERR = sum e.^2
%       'idiv'  e = log(v/m)*v - (v - m)  (e = m where v == 0)  ERR = sum e
%       'fidiv' e = m - log(m)*v                                ERR = sum e
%     MODEL and ELEMENTS have the data's size. Only the first three data
%     dimensions are walked: elements past size(1)*size(2)*size(3) stay 0.
%     width = 2*sigma^2 for a Gaussian of standard deviation sigma.
%
%   Derivatives (outputs 4 and 5; outputs 1 to 3 are the same either way)
%     GRAD  numel(P)-by-1, dERR/dP, analytic.
%     CURV  numel(P)-by-numel(P), exactly symmetric: the Gauss-Newton
%           curvature of ERR, with g(p) = dm(p)/dP at each visited point:
%             'mse'            CURV = 2 * sum_p g(p) g(p)'
%             'idiv', 'fidiv'  CURV = sum_p g(p) g(p)' / m(p)
%           the latter is the Fisher information of Poisson data of mean m.
%     dm/doffset = 1, dm/dwidth = sum_k a_k E_k s_k / width^2,
%     dm/da_k = E_k, dm/dc_kd = a_k E_k 2 (p_d - c_kd) / width, with
%     E_k = exp(-s_k/width) and s_k the squared distance to spot k; and
%     de/dm = -2 (v - m) for 'mse', 1 - v/m for 'idiv' and 'fidiv'.
%     'idiv' and 'fidiv' differ by terms of the data alone: same minimiser,
%     same GRAD and same CURV.
%     Error bars: at the fitted P of an 'idiv' fit, sqrt(diag(inv(CURV)))
%     is the Cramer-Rao lower bound of each parameter's standard deviation;
%     for 'mse' with noise variance s2, the covariance is s2 * inv(CURV/2).
%       [err, ~, ~, grad, curv] = spotcost(p);
%       stderr = sqrt(diag(inv(curv)));
%
%   Messages
%     "1 or 3 inputs required" (after printing "Nr of parameters: N")
%     "When submitting data, no output is returned!"
%     "Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv'"
%       (after printing "Requested method was TEXT", each NUL in TEXT shown as \0)
%     "All parameters should be in a single vector."
%     "Number of parameters (2 globals and rest) does not match with number of dimensions to fit."
%     "Please provide just the data matrix first"
%     "Too many outputs: spotcost(P) returns at most 5 (ERR, MODEL, ELEMENTS, GRAD, CURV)."
%     "The curvature (output 5) would need numel(P)^2 values: too many for one
%       array. Request at most 4 outputs." (more than 46340 parameters)
%     "Out of memory: no room for the curvature (output 5)."
%     "Out of memory: the K outputs requested need X, counting the copy the host
%       makes, and the machine has Y available. Request fewer outputs." (the
%       outputs, twice over, past what the machine can give now)
%     Refusals: "The method must be given as text: 'mse', 'idiv' or 'fidiv'",
%     "The number of dimensions to fit must be a real number.",
%     "The number of dimensions to fit must be 0, 1, 2 or 3.",
%     "The data must be a real numeric array (not complex, sparse or text).",
%     "The data may have at most 100 dimensions.",
%     "The data may hold at most 2147483647 values.",
%     "The parameters must be a real double vector.",
%     "The parameter vector holds no values.",
%     "The parameter vector may hold at most 2147483647 values.",
%     "Out of memory: the data cannot be stored.",
%     "Out of memory: no room for the peaks."
%     A refused call leaves the submitted data and settings as they were.
%
%   The data stay in the plug-in until the next submission or "clear spotcost".
