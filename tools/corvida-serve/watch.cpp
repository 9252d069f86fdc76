/*
 * Turns the library's plug and unplug events into changes of the served board list. onEvent copies
 * each event into a queue under mutex_ and schedules one idle callback; dispatch takes the whole
 * queue on the main loop and hands its events to arrived or left. Only the queue and the idle id
 * cross threads, so the board list is changed without a lock here. An arrival wakes boards already
 * in the list or, when adding is on, leads to a new Board that is started, attached and appended.
 */
#include "watch.h"

#include <cstdio>

#include "common.h"
#include "corvida/bringup.h"

namespace corvida_serve {

std::string boardKey(const CorvidaBoardIdentity& board)
{
    // arrived and left must build the same key for one board, as known_ is filled by one and
    // emptied by the other. An unreadable serial number at port "1-2" gives "port 1-2".
    return board.serial[0] != '\0' ? std::string(board.serial) : std::string("port ") + board.port_path;
}

BoardWatch::BoardWatch(std::vector<std::unique_ptr<Board>>& boards, bool add_new, bool start_streams,
                       std::set<std::string> known)
    : boards_(boards), add_new_(add_new), start_streams_(start_streams), known_(std::move(known))
{
}

BoardWatch::~BoardWatch() { stop(); }

bool BoardWatch::start(std::string& error)
{
    // The boards there now come first as arrivals: one that came between
    // the server's own listing and this registration is not missed.
    int status = Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, onEvent, this, &id_);
    if (status != USB_CAMERA_OK) {
        id_ = 0;
        error = Corvida_statusText(status);
        return false;
    }
    return true;
}

void BoardWatch::stop()
{
    if (id_ == 0) {
        return;
    }
    // Done before mutex_ is taken: onEvent locks it too, so waiting here for a running callback
    // with the mutex held could hang.
    Corvida_deregisterHotplug(id_); // no callback runs after this
    id_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_ != 0) {
        g_source_remove(idle_);
        idle_ = 0;
    }
    events_.clear();
    for (const auto& board : boards_) {
        board->setWatched(false);
    }
}

// On the library's watcher thread: queued for the main loop, where the
// board list lives.
void BoardWatch::onEvent(int event, const CorvidaBoardIdentity* board, void* user)
{
    auto* self = static_cast<BoardWatch*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The identity is copied, because dispatch reads it later, after this callback has returned.
    self->events_.emplace_back(event, *board);
    if (self->idle_ == 0) {
        self->idle_ = g_idle_add(dispatch, self);
    }
}

gboolean BoardWatch::dispatch(gpointer data)
{
    auto* self = static_cast<BoardWatch*>(data);
    std::deque<Event> events;
    {
        // Held just for the swap, so a slow board start below does not hold up the watcher thread.
        // With idle_ back at 0, the next event schedules a new callback.
        std::lock_guard<std::mutex> lock(self->mutex_);
        events.swap(self->events_);
        self->idle_ = 0;
    }
    for (const Event& event : events) {
        if (event.first == CORVIDA_BOARD_ARRIVED) {
            self->arrived(event.second);
        } else if (event.first == CORVIDA_BOARD_LEFT) {
            self->left(event.second);
        }
    }
    return G_SOURCE_REMOVE;
}

void BoardWatch::arrived(const CorvidaBoardIdentity& identity)
{
    const std::string serial = identity.serial;
    bool served = false;
    for (const auto& board : boards_) {
        const std::string wanted = board->serial();
        if (!serial.empty() && wanted == serial) {
            served = true;
            board->noteArrived();
        } else if (wanted.empty()) {
            // Chosen by index: whichever board arrived may be it.
            board->noteArrived();
        }
    }
    const std::string key = boardKey(identity);
    // The insertion comes last, so a key is noted only when this board is really about to be
    // judged. A repeated arrival finds its key there and ends here, until left erases it.
    if (served || !add_new_ || !attach_ || !known_.insert(key).second) {
        return;
    }
    if (serial.empty()) {
        corvida_tool::printWarning("a board without a readable serial number arrived at %s; not served",
                                   identity.port_path);
        return;
    }
    CorvidaConfigMatch match = {};
    if (Corvida_findConfigFile(&identity, &match) != USB_CAMERA_OK) {
        corvida_tool::printWarning("board %s not served: %s", corvida_tool::printable(serial).c_str(), match.reason);
        return;
    }
    BoardSource source;
    source.config_path = match.path;
    source.index = identity.index;
    source.serial = serial;
    // The id is the position the board will have in boards_: with two boards served, the new one
    // gets id 2. The web server looks boards up by that index.
    auto board = std::make_unique<Board>(static_cast<unsigned>(boards_.size()), source);
    std::string error;
    if (!board->start(start_streams_, error) || !attach_(*board, error)) {
        board->shutdown();
        corvida_tool::printWarning("board %s not served: %s", corvida_tool::printable(serial).c_str(), error.c_str());
        return;
    }
    board->setWatched(true);
    std::fprintf(stderr, "corvida: board %s arrived, served as board %u: %s\n", corvida_tool::printable(serial).c_str(),
                 board->id(), match.reason);
    boards_.push_back(std::move(board));
}

void BoardWatch::left(const CorvidaBoardIdentity& identity)
{
    // Judged again when it comes back (its file may be there by then).
    known_.erase(boardKey(identity));
    if (identity.serial[0] == '\0') {
        return; // an open board without a serial number sees its unplug itself
    }
    for (const auto& board : boards_) {
        if (board->serial() == identity.serial) {
            board->noteLeft();
        }
    }
}

} // namespace corvida_serve
