%SPOTFIND_INTERNAL  Internal to spotfind: its compiled detection. Call spotfind instead.
%
%   [P0, info, fault] = spotfind_internal(DATA, D, WIDTH, THRESHOLD, MINDISTANCE, ...
%                                         MAXSPOTS, VARIANCE)
%
%   spotfind checks its arguments and options, then calls this with them resolved
%   (VARIANCE is [] for none) and gets back its own P0 and info. fault is 0, or 1
%   when DATA holds NaN or Inf, 2 when VARIANCE does, 4 when WIDTH's sigma exceeds
%   the frame's largest size; P0 and info are then empty
%   and spotfind raises the error. Its arguments, outputs and name may change
%   from one release to the next.
%
%   See also spotfind.
