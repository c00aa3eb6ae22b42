% End-to-end tests of spotcost loaded by GNU Octave. Exits non-zero on the first failure.
1;

function check(condition, what)
  if ~condition
    error('spotcost_test:failed', 'FAILED: %s', what);
  end
end

% Runs code expected to fail; returns the message without Octave's "spotcost: " prefix
% and whatever was printed.
function [message, printed] = failure(code)
  message = '';
  printed = evalc(['try; ' code '; catch err; message = err.message; end']);
  message = regexprep(message, '^spotcost: ', '');
end

function check_failure(code, expected, expected_printed)
  [message, printed] = failure(code);
  check(strcmp(message, expected), sprintf('%s gives "%s", expected "%s"', code, message, expected));
  if nargin > 2
    check(strcmp(printed, expected_printed), sprintf('%s prints "%s"', code, printed));
  end
end

% The model and measures in plain Octave code, in the plug-in's order: peaks added one by
% one onto the offset, squared distances summed in coordinate order, a running total.
function [total, model, elements] = reference(data, method, D, p)
  sz = size(data);
  sz(end+1:3) = 1;
  n3 = sz(1) * sz(2) * sz(3);
  [x, y, z] = ndgrid(0:sz(1)-1, 0:sz(2)-1, 0:sz(3)-1);
  coords = {x(:), y(:), z(:)};
  m = p(1) * ones(n3, 1);
  n = (numel(p) - 2) / (D + 1);
  for k = 0:n-1
    b = 2 + k * (D + 1);
    s = zeros(n3, 1);
    for d = 0:D-1
      c = floor(sz(d+1) / 2) + p(b + 2 + d);
      diff = coords{d+1} - c;
      s = s + diff .* diff;
    end
    m = m + p(b + 1) * exp(-(s / p(2)));
  end
  v = data(1:n3).';
  switch method
    case 'mse'
      e = v - m;
      contribution = e .* e;
    case 'idiv'
      e = log(v ./ m) .* v - (v - m);
      zero = (v == 0);
      e(zero) = -(v(zero) - m(zero));
      contribution = e;
    case 'fidiv'
      e = m - log(m) .* v;
      contribution = e;
  end
  total = 0;
  for i = 1:n3
    total = total + contribution(i);
  end
  model = zeros(size(data));
  elements = zeros(size(data));
  model(1:n3) = m;
  elements(1:n3) = e;
end

% The derivatives in plain Octave code: J holds dm/dP at each visited point, slope is
% de/dm and weight the curvature weight; also the absolute sums of each entry's terms.
function [grad, curv, gradScale, curvScale] = reference_derivatives(data, method, D, p)
  sz = size(data);
  sz(end+1:3) = 1;
  n3 = sz(1) * sz(2) * sz(3);
  [~, model] = reference(data, method, D, p);
  m = model(1:n3).';
  v = double(data(1:n3).');
  [x, y, z] = ndgrid(0:sz(1)-1, 0:sz(2)-1, 0:sz(3)-1);
  coords = {x(:), y(:), z(:)};
  w = p(2);
  J = zeros(n3, numel(p));
  J(:, 1) = 1;
  n = (numel(p) - 2) / (D + 1);
  for k = 0:n-1
    b = 2 + k * (D + 1);
    s = zeros(n3, 1);
    diffs = zeros(n3, D);
    for d = 0:D-1
      diffs(:, d+1) = coords{d+1} - (floor(sz(d+1) / 2) + p(b + 2 + d));
      s = s + diffs(:, d+1) .^ 2;
    end
    e = exp(-s / w);
    J(:, b + 1) = e;
    for d = 0:D-1
      J(:, b + 2 + d) = p(b + 1) * e .* 2 .* diffs(:, d+1) / w;
    end
    J(:, 2) = J(:, 2) + p(b + 1) * e .* s / w^2;
  end
  if strcmp(method, 'mse')
    slope = -2 * (v - m);
    weight = 2 * ones(n3, 1);
  else
    slope = 1 - v ./ m;
    if strcmp(method, 'idiv')
      slope(v == 0) = 1;
    end
    weight = 1 ./ m;
  end
  grad = J' * slope;
  curv = J' * (weight .* J);
  gradScale = abs(J)' * abs(slope);
  curvScale = abs(J)' * (abs(weight) .* abs(J));
end

function same = bits_equal(a, b)
  same = isequal(size(a), size(b)) && isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

clear spotcost;

% Entry: wrong input counts print the count, then fail.
check_failure('spotcost()', '1 or 3 inputs required', "Nr of parameters: 0\n");
check_failure('spotcost(1, 2)', '1 or 3 inputs required', "Nr of parameters: 2\n");
check_failure('spotcost(1, 2, 3, 4)', '1 or 3 inputs required', "Nr of parameters: 4\n");

% Evaluation before any submission.
check_failure('spotcost([0; 1])', 'Please provide just the data matrix first');

% Submission messages.
check_failure('x = spotcost(magic(4), ''mse'', 2)', 'When submitting data, no output is returned!');
check_failure('spotcost(magic(4), ''MSE'', 2)', ...
              'Invalid method. Valid methods are : ''mse'', ''idiv'' and ''fidiv''', ...
              "Requested method was MSE\n");
check_failure('spotcost(magic(4), 7, 2)', ...
              'The method must be given as text: ''mse'', ''idiv'' or ''fidiv''');
check_failure('spotcost(magic(4), ''mse'', 4)', 'The number of dimensions to fit must be 0, 1, 2 or 3.');
check_failure('spotcost(magic(4), ''mse'', NaN)', 'The number of dimensions to fit must be 0, 1, 2 or 3.');
check_failure('spotcost(magic(4), ''mse'', [])', 'The number of dimensions to fit must be a real number.');
check_failure('spotcost(magic(4) + 1i, ''mse'', 2)', ...
              'The data must be a real numeric array (not complex, sparse or text).');
check_failure('spotcost(sparse(magic(4)), ''mse'', 2)', ...
              'The data must be a real numeric array (not complex, sparse or text).');
check_failure('spotcost({1}, ''mse'', 2)', ...
              'The data must be a real numeric array (not complex, sparse or text).');

% Octave's sizes are 64-bit: one that does not fit in 32 bits is refused, not truncated.
check_failure('spotcost(zeros(0, 3e9), ''mse'', 0)', 'Array sizes above 2147483647 are not supported.');

% Any size of 0 makes the data empty, whatever the sizes before it multiply to.
spotcost(zeros(65536, 32768, 0), 'mse', 2);
[e, m] = spotcost([1; 2; 3; 0; 0]);
check(e == 0 && isequal(size(m), [65536 32768 0]), 'data with a size of 0 after large ones');
spotcost(zeros(0, 65536, 32768), 'mse', 2);
check(spotcost([1; 2; 3; 0; 0]) == 0, 'data with a size of 0 before large ones');

% The method is its whole text: a NUL inside is no match, and prints as \0.
spotcost(magic(4), 'mse', 1);
e_before = spotcost([1; 2; 3; 0]);
check_failure('spotcost(magic(3), [''mse'' char(0) ''junk''], 2)', ...
              'Invalid method. Valid methods are : ''mse'', ''idiv'' and ''fidiv''', ...
              "Requested method was mse\\0junk\n");
check_failure('spotcost(magic(3), [''idiv'' char(0)], 2)', ...
              'Invalid method. Valid methods are : ''mse'', ''idiv'' and ''fidiv''', ...
              "Requested method was idiv\\0\n");
check(bits_equal(spotcost([1; 2; 3; 0]), e_before), 'a method with a NUL keeps the state');

% The length check comes before the no-values check: with D = 2 an empty vector has the
% wrong length, with D = 1 it has none.
spotcost(magic(4), 'mse', 2);
check_failure('spotcost(zeros(0, 1))', ...
              'Number of parameters (2 globals and rest) does not match with number of dimensions to fit.');
spotcost(magic(4), 'mse', 1);
check_failure('spotcost(zeros(0, 1))', 'The parameter vector holds no values.');
% The row count is checked whole, never cut to 32 bits: 2^32 + 2 rows (2 once cut) do not
% match D = 2, and match D = 1 with no value held. Data of that many rows is refused.
check_failure('spotcost(zeros(2^32 + 2, 0))', 'The parameter vector holds no values.');
spotcost(magic(4), 'mse', 2);
check_failure('spotcost(zeros(2^32 + 2, 0))', ...
              'Number of parameters (2 globals and rest) does not match with number of dimensions to fit.');
check_failure('spotcost(zeros(2^32 + 2, 0), ''mse'', 2)', 'Array sizes above 2147483647 are not supported.');
% D: the first value of any numeric array; logical counts as a number.
spotcost(magic(4), 'mse', [2 9]);
check(numel(spotcost([1; 2; 3; 0; 0])) == 1, 'D from the first value of an array');
spotcost(magic(4), 'mse', true);
check(numel(spotcost([1; 2; 3; 0])) == 1, 'logical D taken as 1');
clear spotcost;

% Submission and evaluation messages with data in place; refusals keep the state.
data = reshape(1:20, 5, 4);
spotcost(data, 'mse', 2);
[e0, m0, el0] = spotcost([1; 2; 3; 0; 0]);
check_failure('spotcost([1 2 3 0 0])', 'All parameters should be in a single vector.');
check_failure('spotcost(ones(3, 1, 2))', 'All parameters should be in a single vector.');
check_failure('spotcost([1; 2; 3; 0])', ...
              'Number of parameters (2 globals and rest) does not match with number of dimensions to fit.');
check_failure('spotcost(zeros(5, 0))', 'The parameter vector holds no values.');
check_failure('spotcost(single([1; 2; 3; 0; 0]))', 'The parameters must be a real double vector.');
check_failure('spotcost(ones(3, 3), ''IDIV'', 1)', ...
              'Invalid method. Valid methods are : ''mse'', ''idiv'' and ''fidiv''');
[e1, m1, el1] = spotcost([1; 2; 3; 0; 0]);
check(bits_equal(e0, e1) && bits_equal(m0, m1) && bits_equal(el0, el1), 'refusals keep the state');

% Outputs and their shapes per number requested.
e = spotcost([1; 2; 3; 0; 0]);
check(isequal(size(e), [1 1]), 'one output is 1-by-1');
[e, m] = spotcost([1; 2; 3; 0; 0]);
check(isequal(size(m), [5 4]), 'model has the data shape');
[e, m, el] = spotcost([1; 2; 3; 0; 0]);
check(isequal(size(el), [5 4]), 'elements have the data shape');
check(m(3, 3) == 4, 'a peak at (0, 0) sits at element (3, 3) of 5-by-4 data');
spotcost([1; 2; 3; 0; 0]);  % no output requested: runs, assigns nothing

% State lasts across calls; clearing the plug-in forgets it.
for i = 1:3
  check(isequal(spotcost([1; 2; 3; 0; 0]), e), 'same result across calls');
end
clear spotcost;
check_failure('spotcost([1; 2; 3; 0; 0])', 'Please provide just the data matrix first');

% uint16 data is taken as its double values.
img = uint16(reshape(0:11, 3, 4) * 1000);
spotcost(img, 'mse', 2);
[e, m, el] = spotcost([0; 1]);
check(isequal(el, double(img)), 'uint16 data accepted and converted');

% Fixtures: outputs equal the plain reference bit for bit.
rand('seed', 7);
fixtures = {
  {100 + 50 * rand(16, 12), 2, [100; 4; 300; -2.5; 1.25; 150; 3; -4]}
  {100 + 50 * rand(9, 8, 7), 3, [100; 3; 300; 0.5; -1; 2; 80; -3; 2; -1.5]}
  {100 + 50 * rand(4, 3, 2, 5), 2, [100; 2; 40; 0.5; 0]}
  {[0 3; 0 7; 5 0], 1, [0.5; 2; 3; 0.25]}
};
methods = {'mse', 'idiv', 'fidiv'};
for f = 1:numel(fixtures)
  [fixture_data, D, p] = fixtures{f}{:};
  for j = 1:3
    spotcost(fixture_data, methods{j}, D);
    [total, model, elements] = spotcost(p);
    [rtotal, rmodel, relements] = reference(fixture_data, methods{j}, D, p);
    what = sprintf('fixture %d, %s', f, methods{j});
    check(bits_equal(total, rtotal), [what ': total']);
    check(bits_equal(model, rmodel), [what ': model']);
    check(bits_equal(elements, relements), [what ': elements']);
  end
end

% Outputs 4 and 5: the gradient and the curvature against plain Octave code, each entry
% within 1e-12 of the absolute sum of its terms; outputs 1 to 3 as with three outputs.
derivative_fixtures = {
  {uint16(90 + floor(20 * rand(21, 17))), 2, [95; 3.4; 120; -2.2; 1.3; 60; 3.5; -2.5; -10; 0.4; 0.6]}
  {100 + 50 * rand(9, 8, 7), 3, [100; 3; 300; 0.5; -1; 2; 80; -3; 2; -1.5]}
  {100 + 50 * rand(4, 3, 2, 5), 1, [100; 2; 40; 0.5; -7; 1]}
  {[0 3; 0 7; 5 0], 0, [0.5; 2; 3; 1.5]}
};
for f = 1:numel(derivative_fixtures)
  [fixture_data, D, p] = derivative_fixtures{f}{:};
  for j = 1:3
    spotcost(fixture_data, methods{j}, D);
    [t3, m3, el3] = spotcost(p);
    [t, m, el, grad, curv] = spotcost(p);
    [t4, ~, ~, grad4] = spotcost(p);
    [rgrad, rcurv, gscale, cscale] = reference_derivatives(fixture_data, methods{j}, D, p);
    what = sprintf('derivative fixture %d, %s', f, methods{j});
    check(bits_equal(t, t3) && bits_equal(m, m3) && bits_equal(el, el3) && bits_equal(t4, t3), ...
          [what ': outputs 1 to 3 unchanged']);
    check(isequal(size(grad), [numel(p) 1]) && isequal(size(curv), [numel(p) numel(p)]), ...
          [what ': sizes']);
    check(all(abs(grad - rgrad) <= 1e-12 * gscale), [what ': gradient']);
    check(all(abs(grad4 - rgrad) <= 1e-12 * gscale), [what ': gradient alone']);
    check(all(all(abs(curv - rcurv) <= 1e-12 * cscale)), [what ': curvature']);
    check(isequal(curv, curv.'), [what ': curvature symmetric']);
  end
end

% D = 0: the width takes no part in the model, so its gradient entry and its row and
% column of the curvature are exactly 0 whatever the width and amplitude.
spotcost(5 * ones(3), 'mse', 0);
for w = [1e-300, 0, -2, Inf, NaN]
  for a = [2, Inf, 1e308]
    [~, ~, ~, g0, c0] = spotcost([1; w; a]);
    what = sprintf('D = 0, width %g, amplitude %g', w, a);
    check(bits_equal(g0(2), 0) && all(bits_equal(c0(2, :), zeros(1, 3))) && ...
          all(bits_equal(c0(:, 2), zeros(3, 1))), [what ': width entries exactly 0']);
  end
end

% More than five outputs: refused, nothing assigned, state unchanged.
spotcost(data, 'idiv', 2);
before = spotcost([1; 2; 3; 0; 0]);
check_failure('[a1, a2, a3, a4, a5, a6] = spotcost([1; 2; 3; 0; 0])', ...
              'Too many outputs: spotcost(P) returns at most 5 (ERR, MODEL, ELEMENTS, GRAD, CURV).');
check(bits_equal(spotcost([1; 2; 3; 0; 0]), before), 'refused output count keeps the state');

printf('spotcost Octave tests: all passed\n');
