// `corvida view`: one board served on a free loopback port, its page opened
// in the user's browser.
#ifndef CORVIDA_SERVE_VIEW_H
#define CORVIDA_SERVE_VIEW_H

#include <string>

namespace corvida_serve {

// The server's own entry (serve_main.cpp), which `corvida view` calls with
// the options it chose.
int serveMain(int argc, char** argv);

// `corvida view [FILE] [--serial S | --board N] [--no-browser]`; argv[0] is
// the command's name.
int runView(int argc, char** argv);

// Opens url in the desktop's browser (xdg-open) without waiting for it, or
// says on standard output to open it where there is no desktop or opener.
// Call from the main loop's thread: the opener's failure is reported there.
void openInBrowser(const std::string& url);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_VIEW_H
