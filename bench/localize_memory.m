% spotlocalize's peak memory on a 256x256x10,000 uint16 movie (1.3 GB, an ordinary
% acquisition) with 16 emitters a frame: the growth of this process's peak resident set
% beyond the movie and the table, read from /proc/self/status (Linux). A block of 100
% simulated frames is repeated to make the movie; the pipeline takes every frame anew.
1;

function kb = status_kb(field)
  text = fileread('/proc/self/status');
  kb = str2double(regexp(text, [field ':\s*(\d+)'], 'tokens', 'once'){1});
end

here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'build', 'octave'));
width = 2 * 1.3 ^ 2;
sz = [256 256];
numFrames = 10000;
spotcost(zeros(sz), 'mse', 2);
rand('state', 3);
randp('state', 3);
block = zeros([sz 100], 'uint16');
for f = 1:100
  pos = [sz(1) * rand(16, 1), sz(2) * rand(16, 1)] - 0.5;
  p = [12; width; reshape([200 + 600 * rand(16, 1), pos - repmat(floor(sz / 2), 16, 1)]', [], 1)];
  [~, m] = spotcost(p);
  block(:, :, f) = uint16(2.2 * randp(m) + 100);
end
movie = repmat(block, [1 1 numFrames / 100]);
clear block m;
fid = fopen('/proc/self/clear_refs', 'w');   % the peak starts again from here
fprintf(fid, '5');
fclose(fid);
before = status_kb('VmRSS');
tic;
[L, info] = spotlocalize(movie, 2, width, 'Gain', 2.2, 'CameraOffset', 100);
seconds = toc;
peak = status_kb('VmHWM');
s = whos('L');
movieMB = numel(movie) * 2 / 2^20;
tableMB = s.bytes / 2^20;
printf('%d frames 256x256 uint16 (%.0f MB): %d localisations in %.1f s (%.0f per second)\n', ...
       numFrames, movieMB, numel(L.frame), seconds, numel(L.frame) / seconds);
printf('resident before the call %.0f MB (the movie and Octave), peak %.0f MB: growth %.0f MB, of which the table %.0f MB; beyond movie and table %.0f MB (target <= 300)\n', ...
       before / 1024, peak / 1024, (peak - before) / 1024, tableMB, (peak - before) / 1024 - tableMB);
