#!/bin/sh
# Ctrl-C in Octave: a long batch in an interactive session is sent SIGINT as a user's
# Ctrl-C would; the call must end without assigning its outputs, and the session must go
# on to fit again. Usage: spotfit_interrupt.sh OCTAVE_CLI PLUGIN_DIR
octave=$1
plugins=$2
out=$("$octave" --norc --no-history --quiet --no-gui -i 2>&1 <<EOF_OCTAVE
addpath('$plugins');
n = 11; K = 200000; [x, y] = ndgrid(0:n-1, 0:n-1); randp('state', 1);
data = randp(repmat(5 + 150 * exp(-((x - 5.2).^2 + (y - 4.9).^2) / 3.38), [1 1 K]));
P0 = repmat([6; 3.38; 120; 0.4; -0.3], 1, K);
system(sprintf('(sleep 0.3; kill -INT %d) &', getpid())); [P, info] = spotfit(data, 'idiv', 2, P0, 'Threads', 1);
printf('outputs assigned: %d\n', exist('P', 'var') + exist('info', 'var'));
[P2, info2] = spotfit(data(:, :, 1:100), 'idiv', 2, P0(:, 1:100)); printf('converged afterwards: %d\n', sum(info2.exitflag > 0));
EOF_OCTAVE
)
echo "$out"
echo "$out" | grep -q 'outputs assigned: 0' && echo "$out" | grep -q 'converged afterwards: 100'
