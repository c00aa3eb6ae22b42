%SPOTLOCALIZE_INTERNAL  Internal to spotlocalize: its compiled pipeline. Call spotlocalize instead.
%
%   [L, info, fault] = spotlocalize_internal(MOVIE, D, WIDTH, SETTINGS)
%
%   spotlocalize checks its arguments and options, then calls this with them
%   resolved in the struct SETTINGS and gets back its own L and info. fault is 0,
%   or 1 when the movie in photons holds NaN or Inf; L and info are then empty and
%   spotlocalize raises the error; 2 when WIDTH's sigma exceeds the frame's
%   largest size. Its arguments, outputs and name may change
%   from one release to the next.
%
%   See also spotlocalize.
