// Boards that come and go while the server runs, through the library's
// hotplug watch: a board that arrives is served (when the server chooses
// its boards by the configuration search path) or wakes the board waiting
// for it; a board that leaves shows as unplugged.
#ifndef CORVIDA_SERVE_WATCH_H
#define CORVIDA_SERVE_WATCH_H

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "board.h"
#include "corvida/boards.h"

namespace corvida_serve {

// The name a board goes by before it is served: its serial number, or its
// port when the serial number cannot be read.
std::string boardKey(const CorvidaBoardIdentity& board);

class BoardWatch {
  public:
    // Makes a board it added reachable (streams, pages); false with the
    // reason in error when it cannot be.
    using Attach = std::function<bool(Board&, std::string&)>;

    // boards: the served boards, which only the main loop's thread touches.
    // add_new: serve arriving boards whose configuration file the search
    // path finds; known: the boards (boardKey) already judged at the start.
    BoardWatch(std::vector<std::unique_ptr<Board>>& boards, bool add_new, bool start_streams,
               std::set<std::string> known);
    ~BoardWatch();
    BoardWatch(const BoardWatch&) = delete;
    BoardWatch& operator=(const BoardWatch&) = delete;

    // Registers for board events; their handling runs in the default main
    // context. False with the reason when the watch cannot run (then the
    // boards look for themselves every second).
    bool start(std::string& error);
    // Given before the main loop runs; without it no board is added.
    void setAttach(Attach attach) { attach_ = std::move(attach); }
    void stop();

  private:
    using Event = std::pair<int, CorvidaBoardIdentity>;
    static void onEvent(int event, const CorvidaBoardIdentity* board, void* user);
    static gboolean dispatch(gpointer data);
    void arrived(const CorvidaBoardIdentity& board);
    void left(const CorvidaBoardIdentity& board);

    std::vector<std::unique_ptr<Board>>& boards_;
    const bool add_new_;
    const bool start_streams_;
    std::set<std::string> known_;
    Attach attach_;
    int id_ = 0;

    std::mutex mutex_; // events_ and idle_, between the watcher thread and the main loop
    std::deque<Event> events_;
    guint idle_ = 0;
};

} // namespace corvida_serve

#endif // CORVIDA_SERVE_WATCH_H
