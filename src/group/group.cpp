// Camera groups: parallel bring-up, one capture thread per camera, frame
// sets matched on the host time base, and a group software trigger.
#include "corvida/group.h"
#include "corvida/log.h"
#include "records/sized_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group/set_matcher.h"

namespace {

using corvida::group::MatchStep;

// Frames a camera can hold queued (six slots, one of them being filled).
constexpr int kQueueCapacity = 5;

// Trigger times come from this wall clock, and triggerOf compares them with the frames' host
// times, so the two have to stay on one time base. Timeouts use the steady clock instead.
int64_t realtimeNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each call a fresh error record. The camera becomes -1 because 0 is a real position. A null
// record is allowed: the caller then gets the status alone.
void clearError(CorvidaGroupError* error)
{
    if (error == nullptr)
        return;
    std::memset(error, 0, sizeof *error);
    error->camera = -1;
}

// The attribute makes the compiler check the arguments against the format, parameters 5 and 6. It
// sits on a separate declaration because GCC does not take it behind the parameter list of a
// definition.
int fail(CorvidaGroupError* error, int status, int camera, int usb_error, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Hands back the status it was given, so that a caller can record an error and leave in one
// statement.
int fail(CorvidaGroupError* error, int status, int camera, int usb_error, const char* format, ...)
{
    if (error != nullptr) {
        error->status = status;
        error->camera = camera;
        error->usb_error = usb_error;
        va_list args;
        va_start(args, format);
        // A longer text is cut to the size of the message field and still ends in a null
        // character.
        std::vsnprintf(error->message, sizeof error->message, format, args);
        va_end(args);
    }
    return status;
}

// One camera of a group. The atomics are shared with the capture thread; most plain fields belong
// to the group calls, under call_mutex. The exceptions are stop_usb_error, published through
// stopped, and the trigger outcome, handed over under the TriggerCrew mutex. Members are kept by
// unique_ptr because threads hold their addresses.
struct Member {
    // Closed by hand in Corvida_groupClose and on the failure path of Corvida_groupOpen:
    // destroying a Member does not close it.
    void* handle = nullptr;
    std::string name;
    std::thread thread;
    // Written by the capture thread, read by the set call.
    std::atomic<int> stopped{0};
    std::atomic<int> stop_cause{0}; // the frame call's cause (USB_CAMERA_UNPLUGGED_ERROR, ...)
    std::atomic<int> start_status{0};
    std::atomic<int> started{0};
    int stop_usb_error = 0; // the stream's last device error when it stopped
    // Set call side.
    corvida::group::PeriodEstimate period;
    // The two frame counts go on over a stop and a new start; Corvida_groupStart does not reset
    // them.
    uint64_t matched = 0;
    uint64_t unmatched = 0;
    // This camera's frame of the set held (its queue's head then).
    const CorvidaOutData* held = nullptr;
    // Trigger mode: host times just before each trigger of this camera,
    // from trigger number fire_base on; the trigger its next frame answers.
    std::deque<int64_t> fire_ns;
    // The time of trigger k is fire_ns[k - fire_base]. With fire_base 3 and three entries,
    // triggers 3, 4 and 5 are on record.
    uint64_t fire_base = 0;
    // Never below fire_base, which keeps the index into fire_ns from going negative.
    uint64_t next_trigger = 0;
    // The camera's dropped-frame count as last read. A different value means that frames were lost
    // since, and sets realign.
    uint64_t drops_seen = 0;
    // Asks triggerOf to place the next frame by its time. Cleared once a frame is consumed; from
    // there triggers are counted in order again.
    bool realign = false;
    // Exposure follower: the leader's change count last taken over.
    std::atomic<uint64_t> followed_changes{0};
    // The last trigger's outcome, written by the camera's trigger thread.
    int trigger_status = 0;
    int64_t triggered_ns = 0;
};

// One thread per camera fires its software trigger when a round starts, so
// that a group trigger reaches every board at once rather than one board
// after the other. Each round arms every board first and pulses them all
// only when all are armed: the pulses leave together.
struct TriggerCrew {
    // Guards the counters below and the trigger outcome in each Member. It is not held during the
    // calls to the boards.
    std::mutex mutex;
    // Announces three things: a new round, all boards armed, and quit. Each waiter therefore tests
    // its own condition, and notify_all is used.
    std::condition_variable go;
    std::condition_variable done;
    uint64_t round = 0;
    // Threads that have not yet finished arming in this round, whether the arming succeeds or not.
    size_t arming = 0;
    // Threads that have not yet reported their outcome in this round; fire returns when it reaches
    // 0.
    size_t busy = 0;
    bool quit = false;
    std::vector<std::thread> threads;

    // Threads look at quit only between rounds, so no fire may be in progress here. The members
    // must outlive the crew, since each thread keeps a reference to one.
    ~TriggerCrew()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        go.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }

    // Thread body for one camera. A board that fails to arm still counts down arming, or the other
    // threads would wait for ever; it is then not fired, and its arming status is the one
    // reported.
    void serve(Member& member)
    {
        // The first fire raises round from 0 to 1, so a thread that gets here only after that
        // still finds a round to serve.
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            go.wait(lock, [&] { return quit || round != seen; });
            if (quit)
                return;
            seen = round;
            // Unlocked during the board call so that the boards arm in parallel.
            lock.unlock();
            int status = Corvida_armSoftTrigger(member.handle);
            lock.lock();
            if (--arming == 0)
                go.notify_all();
            // A thread that wakes late cannot miss this: arming is raised again only by the next
            // round, which cannot begin before this thread has lowered busy too.
            go.wait(lock, [&] { return arming == 0; });
            lock.unlock();
            if (status == 0)
                status = Corvida_fireSoftTrigger(member.handle);
            // Read as soon as the fire call is back, before waiting for the lock, so that
            // contention between the threads does not widen the measured spread.
            const int64_t now = realtimeNs();
            lock.lock();
            member.trigger_status = status;
            member.triggered_ns = now;
            if (--busy == 0)
                done.notify_one();
        }
    }

    // Fires every camera's trigger and waits for all of them.
    void fire(const std::vector<std::unique_ptr<Member>>& members)
    {
        // The threads start with the first round and are kept for later ones, so those do not pay
        // for thread creation.
        if (threads.empty())
            for (auto& member : members)
                threads.emplace_back([this, m = member.get()] { serve(*m); });
        std::unique_lock<std::mutex> lock(mutex);
        // Both counts are set under the same lock as the new round number: a thread that sees the
        // round also sees its full counts.
        arming = busy = members.size();
        ++round;
        go.notify_all();
        done.wait(lock, [this] { return busy == 0; });
    }
};

} // namespace

// State of one group. The member list does not change after Corvida_groupOpen. Capture threads
// take signal_mutex but not call_mutex, so they keep running while a group call waits; where a
// call needs both, call_mutex comes first.
struct CorvidaGroup {
    std::vector<std::unique_ptr<Member>> members;
    // 0 asks for an automatic tolerance outside trigger mode: half of the shortest frame period
    // known.
    int64_t tolerance_asked = 0;
    bool trigger_mode = false;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    // Capture threads signal new frames and stops through this.
    std::mutex signal_mutex;
    std::condition_variable signal;
    // Raised by each notify. Corvida_groupNextSet compares it with the value it read before
    // looking at the queues, to learn whether anything has happened since.
    uint64_t signals = 0;
    // One application call at a time.
    std::recursive_mutex call_mutex;
    bool holding_set = false;
    // Gives the sets their numbers. It is not reset by a new start, so numbers go on across stops.
    uint64_t sets = 0;
    int64_t max_skew = 0;
    int64_t tolerance_now = 0;
    uint64_t triggers = 0;
    int64_t last_spread = 0;
    // Start barrier: every stream starts, then all capture at once.
    uint32_t ready = 0;
    bool go = false;
    // The camera whose exposure loop the others follow, -1 for none.
    std::atomic<int32_t> exposure_leader{-1};
    // Started by the first group trigger; gone before the members.
    std::unique_ptr<TriggerCrew> trigger_crew;
};

namespace {

// The count changes under the mutex, so a set call between its check and its sleep cannot miss it.
// The wake-up comes after unlocking, so that the woken thread does not run straight into a held
// mutex.
void notify(CorvidaGroup& group)
{
    {
        std::lock_guard<std::mutex> lock(group.signal_mutex);
        ++group.signals;
    }
    group.signal.notify_all();
}

// A follower takes the leader's exposure and gain after each change the
// leader's loop made (on the follower's own capture thread).
void followExposure(CorvidaGroup* group, Member* member)
{
    // Runs without call_mutex. That works because the leader is atomic and the member list stays
    // as it is while capture threads run.
    const int32_t leader = group->exposure_leader.load();
    if (leader < 0 || size_t(leader) >= group->members.size() || group->members[size_t(leader)].get() == member)
        return;
    CorvidaExposureState state{};
    state.size = sizeof state;
    if (Corvida_getExposureState(group->members[size_t(leader)]->handle, &state) != USB_CAMERA_OK ||
        state.changes == member->followed_changes.load())
        return;
    // Stored before the controls are written, so each change count is taken over once; the
    // follower acts again when the leader's count differs from this one.
    member->followed_changes.store(state.changes);
    if (state.exposure_control[0] != '\0')
        Corvida_setCtrlByName(member->handle, state.exposure_control, state.exposure, nullptr);
    if ((state.flags & CORVIDA_AE_HAS_GAIN) && state.gain_control[0] != '\0')
        Corvida_setCtrlByName(member->handle, state.gain_control, state.gain, nullptr);
}

// Body of a camera's capture thread: starts the stream, meets the other cameras at the start
// barrier, then drives the stream until the group stops or the frame call fails.
void captureLoop(CorvidaGroup* group, Member* member)
{
    const int begin = Corvida_beginCaptureImage(member->handle);
    {
        std::unique_lock<std::mutex> lock(group->signal_mutex);
        // Reported on failure too: Corvida_groupStart waits until ready equals the number of
        // cameras, and a thread that left early would keep it waiting.
        member->start_status.store(begin);
        member->started.store(1);
        ++group->ready;
        group->signal.notify_all();
        group->signal.wait(lock, [group] { return group->go; });
    }
    if (begin != USB_CAMERA_OK || group->stopping.load())
        return;
    // The library's frame call drives the stream for the set call, which
    // reads the frames on the application's thread; it ends with the cause
    // when the stream cannot go on.
    while (!group->stopping.load()) {
        // The wait is bounded so that the loop gets to look at stopping even when no frames come;
        // a wait without a frame is therefore not an error.
        const int result = Corvida_waitFrame(member->handle, nullptr, 500);
        if (result == USB_CAMERA_OK || result == USB_CAMERA_NO_FRAME_YET) {
            if (result == USB_CAMERA_OK) {
                notify(*group);
                followExposure(group, member);
            }
            continue;
        }
        // Once the group is stopping, a failed frame call is the result of the stop and is not
        // recorded as the camera's own end.
        if (group->stopping.load())
            break;
        int usb_error = 0;
        Corvida_getLastUsbError(member->handle, &usb_error, nullptr, nullptr);
        // The cause and this plain int are written before stopped becomes 1. The set call reads
        // stopped first, so once it sees 1 both values are in place.
        member->stop_usb_error = usb_error;
        member->stop_cause.store(result);
        member->stopped.store(1);
        notify(*group);
        break;
    }
}

// Expects the caller to hold call_mutex. It also serves a start that failed half way, when some
// threads are still at the barrier.
void stopGroup(CorvidaGroup& group)
{
    if (!group.running.load())
        return;
    // Set before the barrier opens: threads still waiting there find it as they come out, and
    // return without capturing.
    group.stopping.store(true);
    {
        std::lock_guard<std::mutex> lock(group.signal_mutex);
        group.go = true;
    }
    group.signal.notify_all();
    // Every stream is told to end before the first join, so that the cameras wind down together
    // rather than one after the other.
    for (auto& member : group.members)
        Corvida_endCaptureImage(member->handle);
    for (auto& member : group.members) {
        if (member->thread.joinable())
            member->thread.join();
    }
    // Frames still queued found no partner before the stop.
    group.holding_set = false;
    // Done after the joins, when no capture thread is left to drive a stream while its queue is
    // counted and emptied.
    for (auto& member : group.members) {
        const int left = Corvida_availableImage(member->handle);
        if (left > 0)
            member->unmatched += static_cast<uint64_t>(left);
        Corvida_flush(member->handle);
    }
    group.running.store(false);
    group.stopping.store(false);
}

// A frame of the set the application took on loan has left its queue
// already: releasing it again would drop the next frame.
void releaseHeld(CorvidaGroup& group)
{
    // After stopGroup the held pointers can still name flushed frames. This flag is what keeps
    // them from being used.
    if (!group.holding_set)
        return;
    for (auto& member : group.members) {
        CorvidaOutData* head = nullptr;
        if (Corvida_peekImage(member->handle, 0, &head) == USB_CAMERA_OK && head == member->held)
            Corvida_del(member->handle);
        member->held = nullptr;
    }
    group.holding_set = false;
}

// With serial selection the position indexes the caller's list of serials. That fits because
// Corvida_groupOpen gives up the whole group when one chosen board fails, so no position in a
// finished group is shifted.
std::string memberName(uint32_t position, const CorvidaGroupSetup& setup, uint32_t board)
{
    char text[160];
    if (setup.select == CORVIDA_GROUP_SELECT_SERIALS)
        std::snprintf(text, sizeof text, "camera %u (serial %s)", position, setup.serials[position]);
    else
        std::snprintf(text, sizeof text, "camera %u (board %u)", position, board);
    return text;
}

// Runs before any board is touched. Corvida_groupOpen relies on it for non-null arrays, a bounded
// count and a configuration for each board.
int checkSetup(const CorvidaGroupSetup* setup, CorvidaGroupError* error)
{
    if (setup == nullptr || setup->size < sizeof(CorvidaGroupSetup))
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: the group setup is missing or too short");
    if (setup->select > CORVIDA_GROUP_SELECT_ALL)
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: unknown board selection %u", setup->select);
    if (setup->select != CORVIDA_GROUP_SELECT_ALL) {
        if (setup->count == 0 || setup->count > CORVIDA_GROUP_MAX_CAMERAS)
            return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: %u boards asked for; a group has 1 to %d",
                        setup->count, CORVIDA_GROUP_MAX_CAMERAS);
        if ((setup->select == CORVIDA_GROUP_SELECT_INDEXES && setup->indexes == nullptr) ||
            (setup->select == CORVIDA_GROUP_SELECT_SERIALS && setup->serials == nullptr))
            return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: no board indexes or serial numbers given");
        // All serials are checked for null first, because the search for duplicates passes them to
        // strcmp.
        for (uint32_t i = 0; setup->select == CORVIDA_GROUP_SELECT_SERIALS && i < setup->count; ++i) {
            if (setup->serials[i] == nullptr)
                return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: serial number %u is missing", i);
        }
        // Each entry is compared with those before it, so the later one of a pair is named: for
        // indexes 4, 7, 4 the message says board 2, the place in the list.
        for (uint32_t i = 0; i < setup->count; ++i) {
            for (uint32_t j = 0; j < i; ++j) {
                const bool same = setup->select == CORVIDA_GROUP_SELECT_INDEXES
                                      ? setup->indexes[i] == setup->indexes[j]
                                      : std::strcmp(setup->serials[i], setup->serials[j]) == 0;
                if (same)
                    return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: board %u is asked for twice", i);
            }
        }
    }
    // With all boards selected their number is not known in advance, so just one configuration is
    // accepted. For three chosen boards, config_count must be 1 or 3.
    const bool per_board_ok = setup->select != CORVIDA_GROUP_SELECT_ALL && setup->config_count == setup->count;
    if (setup->configs == nullptr || (setup->config_count != 1 && !per_board_ok))
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0,
                    "group: give one configuration file for every board, or one per board");
    for (uint32_t i = 0; i < setup->config_count; ++i) {
        if (setup->configs[i] == nullptr)
            return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: configuration file %u is missing", i);
    }
    if (setup->tolerance_ns < 0)
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: the tolerance is negative");
    return 0;
}

// Input and outcome of one board's bring-up. Each thread writes to its own job, and the results
// are read after the joins, so no lock is needed.
struct OpenJob {
    uint32_t board = 0;
    const char* serial = nullptr;
    const char* config = nullptr;
    void* handle = nullptr;
    int status = 0;
    CorvidaBringupError error{};
};

} // namespace

extern "C" {

// Brings up the boards in parallel and builds the group from the results. Explicitly chosen boards
// must all open; with CORVIDA_GROUP_SELECT_ALL those that fail are left out, and one that opens is
// enough. On failure the caller's pointer stays null.
int Corvida_groupOpen(CorvidaGroup** group, const CorvidaGroupSetup* setup, CorvidaGroupError* error)
{
    clearError(error);
    if (group == nullptr)
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: no place for the group");
    *group = nullptr;
    if (const int status = checkSetup(setup, error))
        return status;

    std::vector<OpenJob> jobs;
    if (setup->select == CORVIDA_GROUP_SELECT_ALL) {
        const int boards = Corvida_scan(nullptr);
        if (boards < 0 || CORVIDA_IS_STATUS(boards))
            return fail(error, boards, -1, 0, "group: the boards could not be listed: %s", Corvida_statusText(boards));
        for (int i = 0; i < boards && i < CORVIDA_GROUP_MAX_CAMERAS; ++i) {
            OpenJob job;
            job.board = static_cast<uint32_t>(i);
            jobs.push_back(job);
        }
    } else {
        for (uint32_t i = 0; i < setup->count; ++i) {
            OpenJob job;
            if (setup->select == CORVIDA_GROUP_SELECT_INDEXES)
                job.board = setup->indexes[i];
            else
                job.serial = setup->serials[i];
            jobs.push_back(job);
        }
    }
    // A single configuration serves every job; otherwise job i takes configuration i, in the order
    // of the caller's list.
    for (size_t i = 0; i < jobs.size(); ++i)
        jobs[i].config = setup->configs[setup->config_count == 1 ? 0 : i];

    // Each bring-up waits mostly for the board (clock synchronisation
    // pauses, requests): all of them at once.
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    // The threads keep references into jobs, so nothing may be added to the vector from here on:
    // growth would move the elements.
    for (OpenJob& job : jobs) {
        threads.emplace_back([&job, setup] {
            job.status = Corvida_openConfigFileEx(&job.handle, job.config, job.board, job.serial, setup->bringup_flags,
                                                  &job.error);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    auto result = std::make_unique<CorvidaGroup>();
    result->tolerance_asked = setup->tolerance_ns;
    int failure = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        OpenJob& job = jobs[i];
        if (job.status != 0) {
            if (setup->select == CORVIDA_GROUP_SELECT_ALL)
                continue; // a board the configuration does not fit, or busy
            // The first failure in list order is the one reported. The loop still goes on, so that
            // boards opened further down the list become members and get closed below.
            if (failure == 0) {
                failure = fail(error, job.status, static_cast<int>(i), job.error.usb_error, "%s: %s",
                               memberName(static_cast<uint32_t>(i), *setup, job.board).c_str(), job.error.message);
            }
            continue;
        }
        auto member = std::make_unique<Member>();
        member->handle = job.handle;
        // Positions count the cameras in the group, not the boards. If board 1 of 0, 1 and 2 fails
        // under CORVIDA_GROUP_SELECT_ALL, board 2 becomes camera 1.
        const uint32_t position = static_cast<uint32_t>(result->members.size());
        member->name = memberName(position, *setup, job.board);
        result->members.push_back(std::move(member));
    }
    // The text for no attached board has no placeholder; printf-style functions ignore the surplus
    // argument.
    if (failure == 0 && result->members.empty())
        failure = fail(error, CORVIDA_GROUP_NO_BOARDS, -1, 0,
                       jobs.empty() ? "group: no camera board is attached"
                                    : "group: no attached board could be brought up from %s",
                       setup->configs[0]);
    // The group object frees itself when it goes out of scope, but the camera handles have to be
    // closed here.
    if (failure != 0) {
        for (auto& member : result->members)
            Corvida_close(member->handle);
        return failure;
    }
    *group = result.release();
    return 0;
}

// The order matters: the capture threads end first, then the trigger threads, and only then are
// the handles they use closed. The inner block releases call_mutex before the delete, as the mutex
// is part of the group. No other call may be using the group by then.
void Corvida_groupClose(CorvidaGroup* group)
{
    if (group == nullptr)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
        stopGroup(*group);
        group->trigger_crew.reset();
        for (auto& member : group->members)
            Corvida_close(member->handle);
    }
    delete group;
}

uint32_t Corvida_groupSize(const CorvidaGroup* group)
{
    return group == nullptr ? 0 : static_cast<uint32_t>(group->members.size());
}

// The handle still belongs to the group and is closed by Corvida_groupClose. No lock is taken,
// because the member list is fixed once the group is open.
void* Corvida_groupCamera(const CorvidaGroup* group, uint32_t position)
{
    if (group == nullptr || position >= group->members.size())
        return nullptr;
    return group->members[position]->handle;
}

// The text lives in the group and is valid until the group is closed. A bad position gives an
// empty string, not null.
const char* Corvida_groupCameraName(const CorvidaGroup* group, uint32_t position)
{
    if (group == nullptr || position >= group->members.size())
        return "";
    return group->members[position]->name.c_str();
}

// Starts all streams or none. Each camera's stream is begun on its own thread, and capture goes
// ahead after all of them have reported success; if one fails, the whole group is stopped and the
// first failed camera is named.
int Corvida_groupStart(CorvidaGroup* group, CorvidaGroupError* error)
{
    clearError(error);
    if (group == nullptr)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: no group");
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    if (group->running.load())
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: already started");
    group->ready = 0;
    group->go = false;
    group->stopping.store(false);
    for (auto& member : group->members) {
        member->stopped.store(0);
        member->stop_cause.store(0);
        member->started.store(0);
        member->stop_usb_error = 0;
        // Periods and trigger numbers from an earlier run do not fit the new stream, so matching
        // starts afresh.
        member->period.restart();
        member->fire_ns.clear();
        member->fire_base = 0;
        member->next_trigger = 0;
        member->realign = false;
        CorvidaStats stats{};
        stats.size = sizeof stats;
        Corvida_getStats(member->handle, &stats);
        // Takes the present count as the baseline; otherwise drops from before the start would
        // look like a lost frame and cause a needless realignment.
        member->drops_seen = stats.frames_dropped;
        Corvida_flush(member->handle);
    }
    group->triggers = 0;
    group->running.store(true);
    for (auto& member : group->members)
        member->thread = std::thread(captureLoop, group, member.get());
    {
        // Each thread raises ready whether or not its stream began, so this wait covers failures
        // as well.
        std::unique_lock<std::mutex> wait(group->signal_mutex);
        group->signal.wait(wait, [group] { return group->ready == group->members.size(); });
    }
    int failed = -1;
    for (size_t i = 0; i < group->members.size(); ++i) {
        if (group->members[i]->start_status.load() != 0 && failed < 0)
            failed = static_cast<int>(i);
    }
    if (failed >= 0) {
        const int status = group->members[static_cast<size_t>(failed)]->start_status.load();
        // Also opens the barrier, which lets the threads of the cameras that did start come out
        // and be joined.
        stopGroup(*group);
        return fail(error, CORVIDA_GROUP_START_ERROR, failed, 0, "%s: the stream did not start: %s",
                    group->members[static_cast<size_t>(failed)]->name.c_str(), Corvida_statusText(status));
    }
    {
        std::lock_guard<std::mutex> go(group->signal_mutex);
        group->go = true;
    }
    group->signal.notify_all();
    return 0;
}

int Corvida_groupStop(CorvidaGroup* group)
{
    if (group == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    stopGroup(*group);
    return 0;
}

// Works on a stopped group only, since the mode decides how Corvida_groupNextSet pairs the frames
// already queued.
int Corvida_groupSetTriggerMode(CorvidaGroup* group, int on, CorvidaGroupError* error)
{
    clearError(error);
    if (group == nullptr)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: no group");
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    if (group->running.load())
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: stop the group before changing its mode");
    for (size_t i = 0; i < group->members.size(); ++i) {
        const int status = Corvida_setMode(group->members[i]->handle, on ? 1 : 0);
        if (status != 0) {
            // Leave no camera half in the other mode.
            for (size_t j = 0; j <= i; ++j)
                Corvida_setMode(group->members[j]->handle, 0);
            group->trigger_mode = false;
            return fail(error, status, static_cast<int>(i), 0, "%s: trigger mode %s: %s",
                        group->members[i]->name.c_str(), on ? "on" : "off", Corvida_statusText(status));
        }
    }
    group->trigger_mode = on != 0;
    return 0;
}

// Either each camera runs its own loop, or one leads: the others then have their loop switched off
// and copy the leader's values in followExposure. It may be called while the group runs.
int Corvida_groupSetAutoExposure(CorvidaGroup* group, uint32_t mode, double target, int32_t leader,
                                 CorvidaGroupError* error)
{
    clearError(error);
    if (group == nullptr)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: no group");
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    if (leader < CORVIDA_GROUP_EACH_OWN || (leader >= 0 && size_t(leader) >= group->members.size()))
        return fail(error, CORVIDA_GROUP_SETUP_ERROR, -1, 0, "group: camera %d cannot lead: the group has %zu cameras",
                    leader, group->members.size());
    // Cleared first, so that capture threads looking for a leader during the change find none. It
    // stays at -1 if a camera refuses or the mode is off.
    group->exposure_leader.store(-1);
    for (size_t i = 0; i < group->members.size(); ++i) {
        const bool runs = leader == CORVIDA_GROUP_EACH_OWN || size_t(leader) == i;
        const int status =
            Corvida_setAutoExposureTarget(group->members[i]->handle, runs ? mode : uint32_t(CORVIDA_AE_OFF), target);
        if (status != USB_CAMERA_OK) {
            // One refusal switches the loop off on every camera, including those already set, so
            // that the group is not left half regulated.
            for (auto& member : group->members)
                Corvida_setAutoExposure(member->handle, CORVIDA_AE_OFF);
            return fail(error, status, static_cast<int>(i), 0, "%s: exposure loop: %s", group->members[i]->name.c_str(),
                        Corvida_statusText(status));
        }
    }
    // Back to 0 so that any non-zero change count of the new leader is news to the followers, even
    // if it equals the old leader's.
    for (auto& member : group->members)
        member->followed_changes.store(0);
    if (mode != CORVIDA_AE_OFF)
        group->exposure_leader.store(leader);
    return 0;
}

// Fires all cameras together and reports the spread between the first and the last. It needs a
// running group in trigger mode.
int Corvida_groupTrigger(CorvidaGroup* group, int64_t* spread_ns, CorvidaGroupError* error)
{
    clearError(error);
    if (spread_ns != nullptr)
        *spread_ns = 0;
    if (group == nullptr)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: no group");
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    if (!group->running.load() || !group->trigger_mode)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: not running in trigger mode");
    // Every camera's trigger time is taken just before the round starts:
    // each camera's next frame after it answers this trigger.
    const int64_t fired = realtimeNs();
    for (auto& member : group->members)
        member->fire_ns.push_back(fired);
    if (!group->trigger_crew)
        group->trigger_crew = std::make_unique<TriggerCrew>();
    // Returns after each thread has reported under the crew's mutex, so the outcomes below can be
    // read without a lock.
    group->trigger_crew->fire(group->members);
    // Counts rounds, including those in which a board refused.
    ++group->triggers;
    int64_t first = 0, last = 0;
    for (size_t i = 0; i < group->members.size(); ++i) {
        const Member& member = *group->members[i];
        // The spread runs from the earliest to the latest stamp: 10000, 10350 and 10120 ns give
        // 350 ns.
        first = i == 0 ? member.triggered_ns : std::min(first, member.triggered_ns);
        last = std::max(last, member.triggered_ns);
    }
    for (size_t i = 0; i < group->members.size(); ++i) {
        const Member& member = *group->members[i];
        if (member.trigger_status == 0)
            continue;
        // A board that went away refuses the request too: the unplug is the
        // cause to name, not the request.
        if (member.trigger_status == USB_CAMERA_UNPLUGGED_ERROR ||
            member.stop_cause.load() == USB_CAMERA_UNPLUGGED_ERROR) {
            char why[320];
            Corvida_streamEndText(member.handle, USB_CAMERA_UNPLUGGED_ERROR, why, sizeof why);
            return fail(error, USB_CAMERA_UNPLUGGED_ERROR, static_cast<int>(i), 0, "%s: %s", member.name.c_str(), why);
        }
        return fail(error, member.trigger_status, static_cast<int>(i), 0, "%s: the trigger failed: %s",
                    member.name.c_str(), Corvida_statusText(member.trigger_status));
    }
    group->last_spread = last - first;
    if (spread_ns != nullptr)
        *spread_ns = last - first;
    return 0;
}

// Optional between set calls, as Corvida_groupNextSet releases the held set itself; calling it
// early frees the queue places sooner.
int Corvida_groupReleaseSet(CorvidaGroup* group)
{
    if (group == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    releaseHeld(*group);
    return 0;
}

} // extern "C"

namespace {

// The trigger a camera's oldest frame answers: the next in order, or after
// a lost frame the last one fired before the frame's time.
uint64_t triggerOf(Member& member, int64_t frame_ns)
{
    // Without a loss, frames answer triggers one for one and the time is not looked at.
    uint64_t key = member.next_trigger;
    if (member.realign) {
        // One past the last trigger fired. Say triggers 3, 4 and 5 went out at 100, 200 and 300
        // and 3 is next: after a loss, a frame stamped 250 is given 4, as 200 is not after it but
        // 300 is.
        const uint64_t fired = member.fire_base + member.fire_ns.size();
        for (uint64_t k = key + 1; k < fired; ++k) {
            if (member.fire_ns[k - member.fire_base] <= frame_ns)
                key = k;
        }
    }
    return key;
}

// The stream's frame counter of a queued frame, or -1.
int32_t counterOf(void* camera, const CorvidaOutData* frame)
{
    uint32_t counter = 0;
    // Cut to 16 bits, so a real counter lies in 0 to 65535 and cannot be mistaken for -1.
    return Corvida_getFrameCounter(camera, frame, &counter) == 0 ? static_cast<int32_t>(counter & 0xFFFF) : -1;
}

// Books a frame as used, whether matched or dropped. It reads the frame's counter, so it has to
// run before Corvida_del lets go of the frame.
void consumed(Member& member, const CorvidaOutData* frame, int64_t time_ns, uint64_t trigger, bool trigger_mode)
{
    member.period.observe(time_ns, counterOf(member.handle, frame));
    if (trigger_mode) {
        member.next_trigger = trigger + 1;
        member.realign = false;
        // Forgets the answered trigger and any skipped before it. After a frame for trigger 4,
        // with fire_base 3, two times go and fire_base becomes 5.
        while (member.fire_base < member.next_trigger && !member.fire_ns.empty()) {
            member.fire_ns.pop_front();
            ++member.fire_base;
        }
    }
}

} // namespace

// Looks at the oldest frame of each camera and lets the matcher choose: drop one frame and look
// again, hand out a set, or wait. The frames of a set stay queued until the next call or
// Corvida_groupReleaseSet. call_mutex is held throughout, so another thread's group call waits for
// this one to return.
extern "C" int Corvida_groupNextSet(CorvidaGroup* group, CorvidaFrameSet* set, int timeout_ms, CorvidaGroupError* error)
{
    clearError(error);
    if (group == nullptr || set == nullptr)
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: no group or no set record");
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    releaseHeld(*group);
    if (!group->running.load())
        return fail(error, CORVIDA_GROUP_STATE_ERROR, -1, 0, "group: not started");
    const size_t count = group->members.size();
    // One deadline for the whole call: frames that arrive without completing a set do not extend
    // it. The steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::vector<std::optional<int64_t>> times(count);
    std::vector<std::optional<uint64_t>> keys(count);
    std::vector<CorvidaOutData*> heads(count);
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> signal(group->signal_mutex);
            // Read before the queues are looked at. A frame that arrives during the look then
            // makes the count differ, and the wait below returns at once.
            seen = group->signals;
        }
        // The oldest frame of each camera, with its host time.
        bool restart = false;
        for (size_t c = 0; c < count; ++c) {
            Member& member = *group->members[c];
            times[c].reset();
            keys[c].reset();
            heads[c] = nullptr;
            if (Corvida_peekImage(member.handle, 0, &heads[c]) != 0)
                continue;
            int64_t t = 0;
            Corvida_frameHostTimeNs(member.handle, heads[c], &t);
            times[c] = t;
            if (group->trigger_mode) {
                CorvidaStats stats{};
                stats.size = sizeof stats;
                Corvida_getStats(member.handle, &stats);
                // A changed count means that a frame is missing somewhere, so the trigger can no
                // longer be found by counting alone.
                if (stats.frames_dropped != member.drops_seen) {
                    member.drops_seen = stats.frames_dropped;
                    member.realign = true;
                }
                keys[c] = triggerOf(member, t);
            } else if (group->tolerance_asked == 0 && member.period.period() == 0) {
                // No period yet: the frames queued behind the oldest give one
                // (the furthest first: frames taken in a burst may share a
                // time stamp).
                const int queued = Corvida_availableImage(member.handle);
                // With four frames queued, the oldest is paired with frame 3, then 2, then 1,
                // until one yields a period. k tells the estimate how many frames lie between
                // them.
                for (int k = queued - 1; k >= 1 && member.period.period() == 0; --k) {
                    CorvidaOutData* later = nullptr;
                    int64_t tk = 0;
                    if (Corvida_peekImage(member.handle, static_cast<uint32_t>(k), &later) == 0 &&
                        Corvida_frameHostTimeNs(member.handle, later, &tk) == 0)
                        member.period.seed(t, tk, counterOf(member.handle, heads[c]), counterOf(member.handle, later),
                                           k);
                }
                if (member.period.period() == 0) {
                    if (queued >= kQueueCapacity) {
                        // A full queue of frames stamped alike: the oldest
                        // cannot be placed; it goes, so that the stream moves.
                        consumed(member, heads[c], t, 0, false);
                        Corvida_del(member.handle);
                        ++member.unmatched;
                        restart = true;
                        break;
                    }
                    // The head stays set although the time is cleared: the matcher sees no frame
                    // here, while the timeout text can say that the period is what is missing.
                    times[c].reset(); // wait for more frames
                }
            }
        }
        if (restart)
            continue;
        int64_t tolerance = group->tolerance_asked;
        if (tolerance == 0 && !group->trigger_mode) {
            for (auto& member : group->members) {
                // The shortest known period decides: with periods of 40 ms and 20 ms the tolerance
                // becomes 10 ms. Cameras without a period yet are passed over.
                const int64_t half = member->period.period() / 2;
                if (half > 0 && (tolerance == 0 || half < tolerance))
                    tolerance = half;
            }
            group->tolerance_now = tolerance;
        } else {
            group->tolerance_now = tolerance;
        }
        // The code below reads times and heads without a check, so a Drop has to name a camera
        // that has a frame, and an Emit requires one from each camera.
        const MatchStep step =
            group->trigger_mode ? corvida::group::matchByTrigger(keys) : corvida::group::matchByTime(times, tolerance);
        if (step.kind == MatchStep::Kind::Drop) {
            Member& member = *group->members[step.camera];
            // Comes before Corvida_del, because the frame's counter is still needed.
            consumed(member, heads[step.camera], *times[step.camera], keys[step.camera].value_or(0),
                     group->trigger_mode);
            Corvida_del(member.handle);
            ++member.unmatched;
            continue;
        }
        if (step.kind == MatchStep::Kind::Emit) {
            std::memset(set, 0, sizeof *set);
            set->number = group->sets++;
            set->count = static_cast<uint32_t>(count);
            // The set carries its earliest time, and the skew is the distance to the latest: times
            // 1000, 1400 and 1250 give 1000 and 400.
            int64_t earliest = *times[0], latest = *times[0];
            for (size_t c = 0; c < count; ++c) {
                Member& member = *group->members[c];
                set->frames[c] = heads[c];
                // Remembered so that releaseHeld can tell whether this frame is still at the head
                // of its queue.
                member.held = heads[c];
                set->host_ns[c] = *times[c];
                earliest = std::min(earliest, *times[c]);
                latest = std::max(latest, *times[c]);
                ++member.matched;
                // The period and the trigger number move on now, not at release, so they stay
                // right if the application takes the frame on loan.
                consumed(member, heads[c], *times[c], keys[c].value_or(0), group->trigger_mode);
            }
            set->trigger = group->trigger_mode ? *keys[0] : 0;
            set->time_ns = earliest;
            set->skew_ns = latest - earliest;
            group->max_skew = std::max(group->max_skew, set->skew_ns);
            group->holding_set = true;
            return 0;
        }
        // A camera without a frame: gone, or not yet there.
        Member& waiting = *group->members[step.camera];
        // A camera's stop is reported only when no frame of it was found in the queue, so frames
        // captured before the stop can still form sets.
        if (waiting.stopped.load() && heads[step.camera] == nullptr) {
            const int cause = waiting.stop_cause.load();
            char why[320];
            Corvida_streamEndText(waiting.handle, cause, why, sizeof why);
            return fail(error, cause, static_cast<int>(step.camera), waiting.stop_usb_error, "%s: %s",
                        waiting.name.c_str(), why);
        }
        std::unique_lock<std::mutex> signal(group->signal_mutex);
        const auto ready = [group, seen] { return group->signals != seen; };
        // A negative timeout waits without limit. With 0 the deadline has already passed, so the
        // call looks at the queues and returns unless something new was signalled meanwhile.
        if (timeout_ms < 0) {
            group->signal.wait(signal, ready);
        } else if (!group->signal.wait_until(signal, deadline, ready)) {
            return fail(error, CORVIDA_GROUP_TIMEOUT, static_cast<int>(step.camera), 0,
                        "no frame set within %d ms: %s has %s", timeout_ms, waiting.name.c_str(),
                        heads[step.camera] == nullptr ? "no frame" : "no frame period yet");
        }
    }
}

extern "C" {

// The caller sets size before the call; less than 8 is refused. Waits for any group call in
// progress, including a set call that is still waiting for frames.
int Corvida_groupGetStats(CorvidaGroup* group, CorvidaGroupStats* stats)
{
    if (group == nullptr || stats == nullptr || stats->size < 8)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    CorvidaGroupStats out{};
    out.cameras = static_cast<uint32_t>(group->members.size());
    out.sets = group->sets;
    out.tolerance_ns = group->tolerance_now;
    out.max_skew_ns = group->max_skew;
    out.last_trigger_spread_ns = group->last_spread;
    out.triggers = group->triggers;
    corvida_fill_sized_record(stats, &out, sizeof out, 8);
    return 0;
}

// Works on a stopped group too: the counts remain, and stopped keeps its value until the next
// start.
int Corvida_groupGetCameraStats(CorvidaGroup* group, uint32_t position, CorvidaGroupCameraStats* stats)
{
    if (group == nullptr || stats == nullptr || stats->size < 8 || position >= group->members.size())
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::recursive_mutex> lock(group->call_mutex);
    const Member& member = *group->members[position];
    CorvidaGroupCameraStats out{};
    out.stopped = static_cast<uint32_t>(member.stopped.load());
    out.frames_matched = member.matched;
    out.frames_unmatched = member.unmatched;
    out.frame_period_ns = member.period.period();
    CorvidaClockModel model{};
    model.size = sizeof model;
    // Without a clock model the three clock fields stay 0 and the call still succeeds.
    if (Corvida_getClockModel(member.handle, &model) == 0) {
        out.clock_offset_ns = model.offset_ns;
        out.clock_drift_ppm = model.drift_ppm;
        out.clock_offset_ms = model.offset_ms;
    }
    corvida_fill_sized_record(stats, &out, sizeof out, 8);
    return 0;
}

} // extern "C"
