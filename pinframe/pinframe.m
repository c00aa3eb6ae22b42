%PINFRAME  Keep a window above the others.
%
%   pinframe(TITLE)
%     Finds the top-level window whose title equals TITLE exactly, shows it in
%     its normal state (restoring a minimised, maximised or hidden window) and
%     makes it topmost, at its current position and size. Returns nothing.
%     Example, for an Octave figure:  pinframe('Figure 1')
%
%   Works on Windows hosts and on Linux X11 desktops with an EWMH window
%   manager (not Wayland-only sessions).
%
%   Messages
%     "Error: Unable to find window with specified name."
%     "Usage: pinframe(title), with the window title as text."
%     "Error: No X display can be reached (DISPLAY is unset or refused the connection)."
