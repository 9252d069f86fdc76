// corvida list: the camera boards on the USB bus, and with --watch their
// arrivals and removals as they happen.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <getopt.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "common.h"
#include "corvida/boards.h"
#include "usb_ids.h"

namespace corvida_tool {

// Shows the connected camera boards once as a table, or prints each arrival and removal until
// Ctrl-C. runList parses the options and hands over to listOnce, which takes one snapshot, or to
// watch, which registers a hotplug callback. In watch two threads meet only at the EventQueue: the
// library's thread appends timed copies of the events under the mutex, and the main thread takes
// them out in order and prints them. The queue lives on watch's stack, so the callback has to be
// deregistered before watch returns.
static const char kListUsage[] = "usage: corvida list [--watch]\n"
                                 "\n"
                                 "Lists every camera board on the USB bus (vendor ids 0x52CB and 0x04B4):\n"
                                 "its index for --board, vendor and product id, release number, link\n"
                                 "speed and the serial number kept in its user data (as text when\n"
                                 "printable, otherwise in hexadecimal). A board that another program (or\n"
                                 "camera handle) holds is marked busy. A board that cannot be opened\n"
                                 "shows why instead of its serial number (no permission: see the udev\n"
                                 "rule in docs/tool.md).\n"
                                 "\n"
                                 "  -w, --watch   list the boards there now as arrivals, then print each\n"
                                 "                arrival and removal as it happens, one line each with\n"
                                 "                its local time (HH:MM:SS.mmm), until Ctrl-C (exit status 0)\n"
                                 "\n"
                                 "Exit status 4 when no board is found, 1 when a board cannot be opened.\n";

namespace {

std::string idText(const CorvidaBoardIdentity& board)
{
    // Vendor 0x04B4 with product 0x0003 gives "04b4:0003": nine characters, the width of the ID
    // column in both tables.
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", board.vendor_id, board.product_id);
    return id;
}

std::string releaseText(const CorvidaBoardIdentity& board)
{
    char release[16];
    std::snprintf(release, sizeof release, "0x%04x", board.release);
    return release;
}

int listOnce()
{
    int count = 0;
    // A nonzero result is already an exit status and ends the listing before the table header is
    // printed.
    if (int code = countBoards(count)) {
        return code;
    }
    CorvidaBoardIdentity* found = nullptr;
    const int listed = Corvida_listAllBoards(&found);
    // The one int carries either the number of boards or a status code, so it must be tested
    // before it is used as a length.
    if (CORVIDA_IS_STATUS(listed)) {
        printError("listing the camera boards failed: %s", statusText(listed).c_str());
        return kExitStatus;
    }
    // The library's array is copied and freed at once, so no later return has to remember to free
    // it.
    const std::vector<CorvidaBoardIdentity> boards(found, found + listed);
    Corvida_freeBoards(found);
    int unopened = 0;
    std::string first_reason;
    std::printf("%-5s  %-9s  %-7s  %-24s  %s\n", "INDEX", "ID", "RELEASE", "SPEED", "SERIAL");
    for (int i = 0; i < listed; ++i) {
        const CorvidaBoardIdentity& board = boards[static_cast<size_t>(i)];
        std::string serial = board.serial;
        switch (board.state) {
        case CORVIDA_BOARD_STATE_FREE:
            break;
        // A busy board keeps its serial number and does not count as unopened, so it leaves the
        // exit status at success.
        case CORVIDA_BOARD_STATE_BUSY:
            serial += "  (busy: another program is using it)";
            break;
        default: {
            // A board that could not be opened has no serial number to show.
            std::string reason = usbErrorAdvice(board.usb_error);
            serial = "(cannot open: " + reason + ")";
            // Only the first reason is kept for the closing message; the table row of each board
            // shows its own.
            if (unopened++ == 0) {
                first_reason = reason;
            }
        }
        }
        std::printf("%-5u  %-9s  %-7s  %-24s  %s\n", board.index, idText(board).c_str(), releaseText(board).c_str(),
                    usbSpeedName(board.speed), serial.c_str());
    }
    // The whole table is printed first, so one board that cannot be opened does not hide the
    // others, yet the command still fails.
    if (unopened) {
        printError("%d of %d board%s could not be opened: %s", unopened, listed, listed == 1 ? "" : "s",
                   first_reason.c_str());
        return kExitStatus;
    }
    return kExitOk;
}

// Events from the library's watcher thread, printed by the main thread.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable changed;
    struct Event {
        int kind;
        // Held by value: the main thread prints it after the callback has returned and must not
        // depend on the callback's pointer.
        CorvidaBoardIdentity board;
        timespec when; // wall-clock time the event came
    };
    std::deque<Event> events;

    static void callback(int event, const CorvidaBoardIdentity* board, void* user)
    {
        auto* self = static_cast<EventQueue*>(user);
        timespec now{};
        // Taken before the lock, so waiting for the main thread to finish printing does not shift
        // the event's time.
        clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({event, *board, now});
        self->changed.notify_all();
    }
};

// "14:03:07.250": local time of day, to the millisecond.
std::string timeOfDay(const timespec& when)
{
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char text[32];
    // Nanoseconds are cut, not rounded: 250999999 gives .250, so the milliseconds never reach
    // 1000.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(when.tv_nsec / 1000000));
    return text;
}

void printEvent(int event, const CorvidaBoardIdentity& board, const timespec& when)
{
    std::string serial = board.serial[0] ? board.serial : "(serial number unknown)";
    if (event == CORVIDA_BOARD_ARRIVED && board.state != CORVIDA_BOARD_STATE_FREE) {
        serial = "(cannot open: " + usbErrorAdvice(board.usb_error) + ")";
    }
    std::printf("%-12s  %-8s %-9s  %-7s  %-24s  %-32s  port %s, address %u\n", timeOfDay(when).c_str(),
                event == CORVIDA_BOARD_ARRIVED ? "arrived" : "left", idText(board).c_str(), releaseText(board).c_str(),
                usbSpeedName(board.speed), serial.c_str(), board.port_path[0] ? board.port_path : "?", board.address);
    // Flushed per event, so a reader at the other end of a pipe sees each line as it happens.
    std::fflush(stdout);
}

int watch()
{
    installInterruptHandler();
    EventQueue queue;
    int id = 0;
    // Boards already present are reported as arrivals, possibly before the header below is
    // printed. They wait in the queue until the loop starts, so the header still comes first.
    const int status = Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, EventQueue::callback, &queue, &id);
    if (status != USB_CAMERA_OK) {
        printError("watching the USB bus failed: %s", statusText(status).c_str());
        return kExitStatus;
    }
    std::printf("%-12s  %-8s %-9s  %-7s  %-24s  %-32s  %s\n", "TIME", "EVENT", "ID", "RELEASE", "SPEED", "SERIAL",
                "WHERE");
    std::fflush(stdout);
    while (!interrupted()) {
        std::unique_lock<std::mutex> lock(queue.mutex);
        // The wait ends after 100 ms even without an event, because the interrupt flag is polled,
        // not signalled through the condition. The predicate also catches events queued before the
        // wait began.
        queue.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue.events.empty(); });
        while (!queue.events.empty()) {
            const auto event = queue.events.front();
            queue.events.pop_front();
            printEvent(event.kind, event.board, event.when);
        }
    }
    // Must come before queue goes out of scope, since the callback holds its address.
    Corvida_deregisterHotplug(id);
    return kExitOk;
}

} // namespace

int runList(int argc, char** argv)
{
    static const option options[] = {
        {"watch", no_argument, nullptr, 'w'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    resetOptions();
    bool watching = false;
    // The leading ':' makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both end in optionError.
    for (int c; (c = getopt_long(argc, argv, ":wh", options, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(kListUsage, stdout);
            return kExitOk;
        }
        if (c == 'w') {
            watching = true;
            continue;
        }
        return optionError(kListUsage, c, argv);
    }
    if (optind < argc) {
        return usageError(kListUsage, "list takes no arguments");
    }
    return watching ? watch() : listOnce();
}

} // namespace corvida_tool
