// Test helper that acts on the top-level window with the given title as a person would:
//   x_window close TITLE   the window manager's close button (a WM_DELETE_WINDOW message)
//   x_window ctrl KEY TITLE  focus the window and type Control+KEY on the keyboard
// Exit 0 when done, 1 when no such window exists, 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The window's title as the toolkit sets it for window managers: _NET_WM_NAME in UTF-8 (a
// Chinese title does not survive WM_NAME's Latin-1).
bool TitleIs(Display* d, Window w, const std::string& title) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    const bool match = format == 8 && title == std::string(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (match) return true;
  }
  return false;
}

Window Find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  if (TitleIs(d, w, title)) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == 0; ++i) found = Find(d, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

void Close(Display* d, Window w) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

void TypeControl(Display* d, Window w, const char* key) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  usleep(200 * 1000);  // the toolkit takes the focus change before the keys
  const KeyCode ctrl = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
  const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key));
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
}

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool ctrl = argc == 4 && std::strcmp(argv[1], "ctrl") == 0;
  if (!close && !ctrl) {
    std::fprintf(stderr, "usage: x_window close TITLE | x_window ctrl KEY TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_window: no display\n");
    return 2;
  }
  const Window w = Find(d, DefaultRootWindow(d), argv[argc - 1]);
  if (w == 0) {
    XCloseDisplay(d);
    return 1;
  }
  if (close) {
    Close(d, w);
  } else {
    TypeControl(d, w, argv[2]);
  }
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
