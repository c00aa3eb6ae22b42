% spotfit's peak memory: the growth of the process's peak resident set over a call, read
% from /proc/self/status (Linux), against what the outputs hold (whos), each case in an
% Octave process of its own:
%   batch P, batch P+info: 10^6 regions of one pixel, 'idiv', D = 2, one spot each (P0
%                          5-by-10^6), with P alone and with info (cov 5x5 per region);
%   frame auto, frame full: a 2048-by-2048 Poisson frame of 2000 spots (6002 parameters,
%                          bench/spotfit_bench.m's frame M), Covariance 'auto' (no cov:
%                          more than 2000 free parameters) and 'full' (6002^2 doubles).
% GNU Octave copies each output when the call returns, so twice the outputs is the floor.
1;

function kb = status_kb(field)
  text = fileread('/proc/self/status');
  kb = str2double(regexp(text, [field ':\s*(\d+)'], 'tokens', 'once'){1});
end

function run_case(name)
  if strncmp(name, 'batch', 5)
    K = 1e6;
    data = reshape(5 + mod(0:K - 1, 7), 1, 1, K);
    starts = [4 * ones(1, K); 2 * ones(1, K); 3 * ones(1, K); zeros(2, K)];
  else
    sz = [2048 2048];
    numSpots = 2000;
    rand('state', 2029);
    truth = [100; 3.4];
    for k = 1:numSpots
      truth = [truth; 200 + 1800 * rand(); sz(1) * rand() - sz(1) / 2; sz(2) * rand() - sz(2) / 2];
    end
    spotcost(zeros(sz), 'mse', 2);
    [~, expected] = spotcost(truth);
    randp('state', 2029);
    data = double(randp(expected));
    clear expected;
    spotcost(zeros(2), 'mse', 2);
    starts = truth;
    signs = 2 * (rand(numSpots, 3) > 0.5) - 1;
    for k = 1:numSpots
      b = 2 + 3 * (k - 1);
      starts(b + 1) = truth(b + 1) * (1 + 0.2 * signs(k, 1));
      starts(b + 2:b + 3) = truth(b + 2:b + 3) + 0.5 * signs(k, 2:3)';
    end
  end
  fid = fopen('/proc/self/clear_refs', 'w');   % the peak starts again from here
  fprintf(fid, '5');
  fclose(fid);
  before = status_kb('VmRSS');
  tic;
  switch name
    case 'batch P'
      P = spotfit(data, 'idiv', 2, starts);
    case 'batch P+info'
      [P, info] = spotfit(data, 'idiv', 2, starts);
    case 'frame auto'
      [P, info] = spotfit(data, 'idiv', 2, starts, 'Covariance', 'auto');
    case 'frame full'
      [P, info] = spotfit(data, 'idiv', 2, starts, 'Covariance', 'full');
  end
  seconds = toc;
  growth = (status_kb('VmHWM') - before) / 1024;
  s = whos('P', 'info');
  outputs = sum([s.bytes]) / 2^20;
  ratio = '';
  if outputs >= 1
    ratio = sprintf('  ratio %.2f', growth / outputs);
  end
  printf('%-13s %6.1f s  peak growth %6.0f MB  outputs %6.0f MB%s\n', name, seconds, growth, ...
         outputs, ratio);
end

here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));
chosen = getenv('SPOTFIT_MEMORY_CASE');
if ~isempty(chosen)
  run_case(chosen);
else
  for name = {'batch P', 'batch P+info', 'frame auto', 'frame full'}
    system(sprintf('SPOTFIT_MEMORY_CASE="%s" octave-cli --norc --no-history --quiet "%s"', ...
                   name{1}, [mfilename('fullpath') '.m']));
  end
end
