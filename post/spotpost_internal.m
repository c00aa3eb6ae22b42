%SPOTPOST_INTERNAL  Internal to spotrender, spotdrift and spotlink: their compiled parts.
%
%   IMG = spotpost_internal('render', ROWS, COLUMNS, ROWSIGMA, COLUMNSIGMA, ORIGIN, ...
%                           PIXEL, SIZE)
%   LIMITS = spotpost_internal('limits', IMG, PERCENTILES)
%   PICTURE = spotpost_internal('picture', IMG, LIMITS, MAP)
%   [DRIFT, info, fault] = spotpost_internal('drift', FRAME, POSITION, NUMFRAMES, ...
%                           FRAMESIZE, SEGMENTS, BIN, MAXDRIFT, MAXERROR)
%   [MOLECULE, POSITION, STDERR, FIRST, LENGTH, COUNT, PHOTONS, PHOTONSSTDERR] = ...
%       spotpost_internal('link', FRAME, POSITION, STDERR, PHOTONS, PHOTONSSTDERR, ...
%                         MAXDISTANCE, MAXDARK)
%
%   spotrender, spotdrift and spotlink check their arguments and options, then
%   call this with them resolved (every array double). Its arguments, outputs
%   and name may change from one release to the next.
%
%   See also spotrender, spotdrift, spotlink.
