%PINFRAME  Keep a window above the others.
%
%   pinframe(TITLE)
%     Finds the top-level window whose title equals TITLE exactly, shows it in
%     its normal state (restoring a minimised, maximised or hidden window) and
%     makes it topmost, at its current position and size. Returns nothing:
%     request no output. Of several windows bearing the title, the topmost
%     is taken. A title holding a NUL character finds no window. Text of
%     several rows is read column-wise, as many characters as it has columns.
%     Example, for an Octave figure:  pinframe('Figure 1')
%
%   Works on Windows hosts and on Linux X11 desktops with an EWMH window
%   manager (not Wayland-only sessions).
%
%   Messages
%     "Error: Unable to find window with specified name."
%     "Usage: pinframe(title), with the window title as text."
%     "Usage: pinframe(title) returns nothing; call it without an output."
%     "Error: No EWMH window manager answers on this display, so no window can be found or pinned."
%     "Error: No X display can be reached (DISPLAY is unset or refused the connection)."
