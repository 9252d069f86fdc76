// Boards that come and go: arrival and removal events, busy boards, and a
// capture across an unplug and replug, on virtual boards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <libusb.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_fixture.h"
#include "corvida/boards.h"
#include "corvida/log.h"

// libusb can be adding a device to a context that libusb_exit is ending
// (every listing makes and ends a context of its own, and the storms below
// plug boards meanwhile); libusb then never frees that device. The leak is
// in libusb's own allocations, whose stacks name no frame of ours, so in
// this program LeakSanitizer leaves allocations made inside libusb alone.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libusb-1.0.so\n";
}

using namespace usbtest;
using corvida::sim::Board;
using corvida::sim::Testbed;

namespace {

struct Event {
    int kind = 0;
    CorvidaBoardIdentity board{};
};

// Collects events from the watcher thread.
class Recorder {
  public:
    static void callback(int kind, const CorvidaBoardIdentity* board, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(Event{kind, *board});
        self->changed_.notify_all();
    }

    // Waits up to five seconds until `count` events have come.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

BoardConfig boardWithSerial(const char* serial)
{
    BoardConfig config;
    config.serial = serial;
    return config;
}

class Hotplug : public ::testing::TestWithParam<uint32_t> {};

} // namespace

// Each arrival and removal exactly once, with the board's identity, through
// libusb's events and through scanning alike.
TEST_P(Hotplug, UnplugReplugAndLateBoardEachReportedOnce)
{
    Testbed bed;
    BoardConfig first = boardWithSerial("HOTPLUG-A");
    first.vendor_id = 0x04B4;
    first.product_id = 0x03F1;
    first.speed = corvida::sim::LinkSpeed::Super;
    bed.add_board(first);
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001)); // never reported

    Recorder recorder;
    int id = 0;
    ASSERT_EQ(0, Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE | GetParam(), Recorder::callback, &recorder, &id));
    ASSERT_TRUE(recorder.waitFor(1));
    bed.board(0).unplug();
    ASSERT_TRUE(recorder.waitFor(2));
    Board& again = bed.replug(0);
    ASSERT_TRUE(recorder.waitFor(3));
    bed.add_board(boardWithSerial("HOTPLUG-B"));
    ASSERT_TRUE(recorder.waitFor(4));
    // Nothing more comes (no echo of an event, no foreign device).
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(0, Corvida_deregisterHotplug(id));

    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(4u, events.size());
    const int kinds[] = {CORVIDA_BOARD_ARRIVED, CORVIDA_BOARD_LEFT, CORVIDA_BOARD_ARRIVED, CORVIDA_BOARD_ARRIVED};
    const char* serials[] = {"HOTPLUG-A", "HOTPLUG-A", "HOTPLUG-A", "HOTPLUG-B"};
    const int states[] = {CORVIDA_BOARD_STATE_FREE, CORVIDA_BOARD_STATE_GONE, CORVIDA_BOARD_STATE_FREE,
                          CORVIDA_BOARD_STATE_FREE};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kinds[i], events[i].kind);
        EXPECT_STREQ(serials[i], events[i].board.serial);
        EXPECT_EQ(states[i], events[i].board.state);
        EXPECT_EQ(1, events[i].board.bus);
    }
    const CorvidaBoardIdentity& a = events[0].board;
    EXPECT_EQ(0x04B4, a.vendor_id);
    EXPECT_EQ(0x03F1, a.product_id);
    EXPECT_EQ(0x0100, a.release);
    EXPECT_EQ(LIBUSB_SPEED_SUPER, a.speed);
    EXPECT_STREQ("1-99", a.port_path);
    EXPECT_EQ(1, a.port_count);
    EXPECT_EQ(0, std::memcmp(a.serial_number, "HOTPLUG-A\0\0\0\0\0\0\0", 16));
    // The removal names the board as its arrival did; the replug keeps the
    // port and gets a new address.
    EXPECT_EQ(a.address, events[1].board.address);
    EXPECT_STREQ("1-99", events[2].board.port_path);
    EXPECT_EQ(LIBUSB_SPEED_SUPER, events[2].board.speed);
    EXPECT_EQ(LIBUSB_SPEED_HIGH, events[3].board.speed);
    EXPECT_EQ(again.index() + 2, events[2].board.address);
    EXPECT_NE(a.address, events[2].board.address);
    EXPECT_STRNE("1-99", events[3].board.port_path);
}

INSTANTIATE_TEST_SUITE_P(Watch, Hotplug, ::testing::Values(0u, CORVIDA_HOTPLUG_SCAN),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("LibusbEvents") : std::string("Scanning");
                         });

TEST(HotplugRegistration, RefusesBadArgumentsAndUnknownIds)
{
    int id = 0;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_registerHotplug(0, nullptr, nullptr, &id));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_registerHotplug(0, Recorder::callback, nullptr, nullptr));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_deregisterHotplug(12345));
}

// Without ENUMERATE the boards already there are not reported; a second
// registration with it gets them while the first keeps its events.
TEST(HotplugRegistration, EnumerationIsPerRegistration)
{
    Testbed bed;
    bed.add_board(boardWithSerial("ENUM-A"));
    Recorder quiet;
    Recorder listing;
    int quiet_id = 0;
    int listing_id = 0;
    ASSERT_EQ(0, Corvida_registerHotplug(0, Recorder::callback, &quiet, &quiet_id));
    ASSERT_EQ(0, Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, Recorder::callback, &listing, &listing_id));
    ASSERT_TRUE(listing.waitFor(1));
    bed.board(0).unplug();
    ASSERT_TRUE(quiet.waitFor(1));
    ASSERT_TRUE(listing.waitFor(2));
    EXPECT_EQ(0, Corvida_deregisterHotplug(quiet_id));
    EXPECT_EQ(0, Corvida_deregisterHotplug(listing_id));
    ASSERT_EQ(1u, quiet.events().size());
    EXPECT_EQ(CORVIDA_BOARD_LEFT, quiet.events()[0].kind);
    EXPECT_EQ(CORVIDA_BOARD_ARRIVED, listing.events()[0].kind);
    EXPECT_EQ(CORVIDA_BOARD_LEFT, listing.events()[1].kind);
}

namespace {

struct Counting {
    std::atomic<int> calls{0};
    std::atomic<bool> withdrawn{false};
    std::atomic<int> after{0}; // calls that began after deregistration returned
    int self_id = 0;
    bool withdraw_itself = false;
};

void countingCallback(int, const CorvidaBoardIdentity*, void* user)
{
    auto* c = static_cast<Counting*>(user);
    if (c->withdrawn.load())
        c->after++;
    c->calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // widen the window for a late call
    if (c->withdraw_itself)
        Corvida_deregisterHotplug(c->self_id);
}

} // namespace

// While boards come and go, a withdrawn callback never runs again, whether
// it was withdrawn from another thread or from inside itself.
TEST(HotplugRegistration, NoCallbackAfterItWasWithdrawn)
{
    Testbed bed;
    bed.add_board();
    Counting outside;
    Counting inside;
    inside.withdraw_itself = true;
    int outside_id = 0;
    ASSERT_EQ(0, Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, countingCallback, &outside, &outside_id));
    ASSERT_EQ(0, Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, countingCallback, &inside, &inside.self_id));

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        int index = 0;
        while (!stop) {
            index = bed.replug(index).index();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (int i = 0; i < 200 && outside.calls < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, Corvida_deregisterHotplug(outside_id));
    outside.withdrawn = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    churn.join();

    EXPECT_GE(outside.calls.load(), 3);
    EXPECT_EQ(0, outside.after.load());
    EXPECT_EQ(1, inside.calls.load()); // its first call withdrew it
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_deregisterHotplug(inside.self_id));
}

// Threads of this process named `name`.
int threadsNamed(const std::string& name)
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            char comm[32] = {};
            if (FILE* f = std::fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r")) {
                if (std::fgets(comm, sizeof comm, f) == nullptr)
                    comm[0] = '\0';
                std::fclose(f);
            }
            count += std::string(comm) == name + "\n";
        }
        closedir(dir);
    }
    return count;
}

// 100 unplug-replug cycles under the watcher: every event once, and neither
// its thread nor its USB context stays after it ends (the sanitizer build
// checks the memory). Descriptors are not counted: every board the virtual
// bus plugs in keeps a socket of its own; nor are all threads: the virtual
// bus starts and ends threads of its own as it goes.
TEST(HotplugRegistration, HundredReplugsLeaveNothingBehind)
{
    Testbed bed;
    bed.add_board(boardWithSerial("CYCLE"));
    Corvida_scan(nullptr); // what the virtual bus sets up at its first use stays
    const int contexts = liveUsbContexts();
    {
        Recorder recorder;
        int id = 0;
        ASSERT_EQ(0, Corvida_registerHotplug(0, Recorder::callback, &recorder, &id));
        EXPECT_EQ(1, threadsNamed("corvida-hotplug"));
        int index = 0;
        for (size_t cycle = 1; cycle <= 100; ++cycle) {
            index = bed.replug(index).index();
            ASSERT_TRUE(recorder.waitFor(2 * cycle)) << cycle;
        }
        ASSERT_EQ(0, Corvida_deregisterHotplug(id));
        const std::vector<Event> events = recorder.events();
        ASSERT_EQ(200u, events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(i % 2 == 0 ? CORVIDA_BOARD_LEFT : CORVIDA_BOARD_ARRIVED, events[i].kind) << i;
            EXPECT_STREQ("CYCLE", events[i].board.serial) << i;
        }
    }
    EXPECT_EQ(contexts, liveUsbContexts());
    EXPECT_EQ(0, threadsNamed("corvida-hotplug"));
}

// A board held by one handle is busy for every other handle and listing;
// it is free again once the holder closes.
TEST(BusyBoard, SecondOpenIsBusyUntilTheFirstCloses)
{
    Testbed bed;
    bed.add_board(boardWithSerial("BUSY-A"));
    bed.add_board(boardWithSerial("BUSY-B"));
    Camera first;
    ASSERT_EQ(0, first.status());

    CorvidaCfg cfg = defaultCfg();
    void* second = nullptr;
    EXPECT_EQ(CORVIDA_BOARD_BUSY, Corvida_open(&second, &cfg, 0));
    int code = 0;
    Corvida_getLastUsbError(second, &code, nullptr, nullptr);
    EXPECT_EQ(LIBUSB_ERROR_BUSY, code);
    Corvida_close(second);
    EXPECT_STREQ("CORVIDA_BOARD_BUSY", Corvida_statusName(CORVIDA_BOARD_BUSY));

    // The automatic open passes over the held board.
    void* any = nullptr;
    ASSERT_EQ(0, Corvida_autoopen(&any, &cfg));
    CorvidaBoardIdentity boards[4] = {};
    ASSERT_EQ(2, Corvida_listBoards(boards, 4));
    EXPECT_EQ(CORVIDA_BOARD_STATE_BUSY, boards[0].state);
    EXPECT_EQ(CORVIDA_BOARD_STATE_BUSY, boards[1].state);
    EXPECT_STREQ("BUSY-A", boards[0].serial);
    EXPECT_EQ(1u, boards[1].index);
    // Both boards are held now: the automatic open names the cause.
    void* third = nullptr;
    EXPECT_EQ(CORVIDA_BOARD_BUSY, Corvida_autoopen(&third, &cfg));
    Corvida_close(third);
    Corvida_close(any);

    CorvidaBoardIdentity one[1] = {};
    ASSERT_EQ(2, Corvida_listBoards(one, 1)); // the count, one record
    EXPECT_EQ(CORVIDA_BOARD_STATE_BUSY, one[0].state);
    ASSERT_EQ(2, Corvida_listBoards(boards, 4));
    EXPECT_EQ(CORVIDA_BOARD_STATE_FREE, boards[1].state);
}

TEST(BusyBoard, ListingNamesBoardsThatCannotBeOpened)
{
    Testbed bed;
    BoardConfig locked;
    locked.openable = false;
    bed.add_board(locked);
    bed.add_board(boardWithSerial("FREE"));
    CorvidaBoardIdentity boards[2] = {};
    ASSERT_EQ(2, Corvida_listBoards(boards, 2));
    EXPECT_EQ(CORVIDA_BOARD_STATE_UNREADABLE, boards[0].state);
    EXPECT_NE(0, boards[0].usb_error);
    EXPECT_STREQ("", boards[0].serial);
    EXPECT_EQ(CORVIDA_BOARD_STATE_FREE, boards[1].state);
    EXPECT_EQ(0, boards[1].usb_error);
    EXPECT_EQ(0, Corvida_listBoards(nullptr, 0) - 2);
}

namespace {

BoardConfig streamingBoard(const char* serial)
{
    BoardConfig config = boardWithSerial(serial);
    config.stream.generate = true;
    config.stream.width = 64;
    config.stream.height = 32;
    config.stream.fps = 200;
    return config;
}

// Waits for `frames` frames; returns the first cause that ends the wait
// (USB_CAMERA_OK when all came), with `read` the frames that did.
int captureFrames(void* camera, int frames, int& read)
{
    read = 0;
    while (read < frames) {
        CorvidaOutData* frame = nullptr;
        const int result = Corvida_waitFrame(camera, &frame, 2000);
        if (result != USB_CAMERA_OK)
            return result;
        Corvida_del(camera);
        ++read;
    }
    return USB_CAMERA_OK;
}

} // namespace

// A capture that outlives an unplug ends with the board's removal as its
// cause, and the same board opens again once it is back.
TEST(Unplug, CaptureEndsAndTheSameBoardOpensAgainAfterTheReplug)
{
    Testbed bed;
    bed.add_board(streamingBoard("COMEBACK"));
    Recorder recorder;
    int id = 0;
    ASSERT_EQ(0, Corvida_registerHotplug(0, Recorder::callback, &recorder, &id));
    CorvidaCfg cfg = defaultCfg();
    cfg.width = 64;
    cfg.height = 32;
    cfg.transfer_level = 1;
    {
        Camera camera(cfg);
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        int read = 0;
        ASSERT_EQ(0, captureFrames(camera.handle(), 3, read));
        bed.board(0).unplug();
        EXPECT_EQ(USB_CAMERA_UNPLUGGED_ERROR, captureFrames(camera.handle(), 1000, read));
        ASSERT_TRUE(recorder.waitFor(1));
    }
    bed.replug(0);
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_EQ(0, Corvida_deregisterHotplug(id));
    EXPECT_EQ(CORVIDA_BOARD_ARRIVED, recorder.events()[1].kind);
    EXPECT_STREQ("COMEBACK", recorder.events()[1].board.serial);

    Camera again(cfg, recorder.events()[1].board.index);
    ASSERT_EQ(0, again.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(again.handle()));
    int read = 0;
    EXPECT_EQ(0, captureFrames(again.handle(), 3, read));
    EXPECT_EQ(3, read);
}

// Listing while boards come and go: each listing opens and closes a device
// monitor of its own, which the virtual bus must take in its stride (it was
// ended by an unplug announced just as a listing's monitor closed).
TEST(HotplugRegistration, ListingThroughAReplugStorm)
{
    Testbed bed;
    bed.add_board(boardWithSerial("STORM"));
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        CorvidaBoardIdentity boards[2] = {};
        while (!stop)
            Corvida_listBoards(boards, 2);
    });
    int index = 0;
    for (int cycle = 0; cycle < 120; ++cycle)
        index = bed.replug(index).index();
    stop = true;
    lister.join();
    CorvidaBoardIdentity boards[2] = {};
    ASSERT_EQ(1, Corvida_listBoards(boards, 2));
    EXPECT_STREQ("STORM", boards[0].serial);
}
