#!/usr/bin/env python3
"""Presses keys on the X display as a keyboard does, through the XTEST extension.

The driver's keys go to the page alone; the window's own shortcuts (its accelerators) see only
keys that come from the display. Usage: press_keys.py KEYS, e.g. "Control_L+w" (X key names
joined by "+": held down in order, let go in reverse). The pointer is first put in the middle of
the screen, where the window opens, so that the window has the keyboard even without a window
manager.
"""

import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [
    ctypes.c_void_p,
    ctypes.c_uint,
    ctypes.c_int,
    ctypes.c_ulong,
]
xtst.XTestFakeMotionEvent.argtypes = [
    ctypes.c_void_p,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_ulong,
]


def main(keys: str) -> int:
    display = x11.XOpenDisplay(None)
    if not display:
        print("press_keys: cannot open the display", file=sys.stderr)
        return 1
    codes = []
    for name in keys.split("+"):
        sym = x11.XStringToKeysym(name.encode())
        code = x11.XKeysymToKeycode(display, sym) if sym else 0
        if not code:
            print(f"press_keys: no key {name!r} on this display", file=sys.stderr)
            return 2
        codes.append(code)
    screen = x11.XDefaultScreen(display)
    w, h = x11.XDisplayWidth(display, screen), x11.XDisplayHeight(display, screen)
    xtst.XTestFakeMotionEvent(display, screen, w // 2, h // 2, 0)
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, True, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, False, 0)
    x11.XFlush(display)
    # The events are on their way once flushed; closing at once could drop them on some servers.
    time.sleep(0.1)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
