// The emulated bus: umockdev sysfs entries for each board and the usbdevfs
// ioctl handler that serves libusb's requests from the board model.
//
// umockdev hands every request of every board to one thread of its own.
// That thread only queues a request for its board: each board is served by
// a thread of its own (started with a request, ended once no device file
// of the board is open), so boards move their bytes in parallel, as boards
// on separate links do. A board's state has a lock of its own; the trace,
// the usbfs memory account and umockdev's testbed are under the bus lock,
// always taken after a board's, never before.
#include "board_model.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <umockdev.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

// umockdev's uevent sender finds the programs' device monitors by their
// sockets in the testbed folder ("event" and a number) and ends the whole
// process when one is gone by the time it connects or sends, or when one is
// full: a program that closed its monitor just then (every board listing
// opens and closes one), or one slow to read, aborted the virtual bus in
// replug storms. A monitor gone is skipped, as the sender does with one that
// refuses the connection; a full one is waited for (a second at most) and
// then skipped, as the kernel drops events for a listener that does not read.
namespace {
thread_local int monitor_socket = -1; // the sender's socket, connected to a monitor

bool isMonitorSocket(const sockaddr* address, socklen_t length)
{
    if (address == nullptr || address->sa_family != AF_UNIX || length <= socklen_t(offsetof(sockaddr_un, sun_path)))
        return false;
    const auto* un = reinterpret_cast<const sockaddr_un*>(address);
    const size_t size = std::min(sizeof un->sun_path, size_t(length) - offsetof(sockaddr_un, sun_path));
    const std::string path(un->sun_path, strnlen(un->sun_path, size));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.find("/umockdev.") == std::string::npos)
        return false;
    const std::string name = path.substr(slash + 1);
    return name.size() > 5 && name.compare(0, 5, "event") == 0 &&
           name.find_first_not_of("0123456789", 5) == std::string::npos;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const bool monitor = isMonitorSocket(address, length);
    const int result = next(fd, address, length);
    if (monitor) {
        monitor_socket = result == 0 ? fd : -1;
        if (result < 0 && errno == ENOENT)
            errno = ECONNREFUSED;
    }
    return result;
}

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using SendMsg = ssize_t (*)(int, const msghdr*, int);
    static const SendMsg next = reinterpret_cast<SendMsg>(dlsym(RTLD_NEXT, "sendmsg"));
    ssize_t sent = next(fd, message, flags);
    if (fd != monitor_socket)
        return sent;
    monitor_socket = -1;
    for (int waits = 0; sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 100; ++waits) {
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, 10);
        sent = next(fd, message, flags);
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == ENOENT)) {
        size_t length = 0;
        for (size_t i = 0; i < size_t(message->msg_iovlen); ++i)
            length += message->msg_iov[i].iov_len;
        return ssize_t(length);
    }
    return sent;
}

namespace corvida::sim {

namespace {

// One URB the host has submitted and not yet reaped.
struct Urb {
    UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb (our reference)
    UMockdevIoctlData* buffer = nullptr; // its data buffer (our reference), may be null
    const void* client = nullptr;        // the device file (UMockdevIoctlClient) that submitted it
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    uint64_t submit_epoch = 0;
    bool done = false;
    int status = 0;
    int actual = 0;
    int64_t charged = 0; // bytes counted against the usbfs memory limit

    usbdevfs_urb* header() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    uint8_t* bytes() const { return buffer ? buffer->data : nullptr; }
    // Bulk IN data waiting to be written to the host's buffer when the URB is
    // reaped: only the bytes received cross to the host, not the whole buffer.
    std::vector<uint8_t> staged;
    // Clearing the pointers makes a second call on the same object harmless, but it does not
    // protect another copy that still holds the old pointers.
    void release()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        buffer = urb = nullptr;
    }
};

// Where the testbed keeps a device node, its folders made.
std::string node_path(UMockdevTestbed* bed, const std::string& devnode)
{
    gchar* root = umockdev_testbed_get_root_dir(bed);
    std::string path = std::string(root ? root : "") + devnode;
    g_free(root);
    g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
    return path;
}

// Writes two lower-case digits per byte, high half first, so 0x3f becomes "3f". Both the
// descriptor line of the device entry and the trace output use it, and empty input gives an empty
// string.
std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

} // namespace

struct BoardSlot {
    BoardSlot(Testbed* bed, int index, const BoardConfig& config) : handle(bed, index), model(config) {}
    Board handle;
    BoardModel model;
    // Everything below but the server's queue; recursive, as umockdev may
    // call back (a client's last reference dropped) while it is held.
    std::recursive_mutex lock;
    // Requests waiting for the board's server thread, which runs while
    // `serving` is set and ends when none is left and no device file of the
    // board is open (`files`). Once the bus ends (`retired`), requests are
    // served where they come.
    std::mutex queue_mutex;
    std::condition_variable queue_wake;
    std::deque<UMockdevIoctlClient*> queue;
    int files = 0;
    bool serving = false;
    bool retired = false;
    UMockdevIoctlBase* handler = nullptr;
    std::string syspath;
    std::string devnode;
    int open_count = 0;
    void* gone_context = nullptr; // user data of the close watch
    std::vector<void*> clients;   // open device nodes (UMockdevIoctlClient), watched until released
    // The device file that holds interface 0, as usbfs allows one claimer
    // per interface across all files and processes.
    const void* claimer = nullptr;
    bool plugged = true;
    std::string port; // port on bus 1, kept by a replug
    // URBs of all open device files. As with the kernel, each file reaps,
    // discards and loses on close only its own.
    std::deque<Urb> pending;   // control URBs left unanswered (time-out fault)
    std::deque<Urb> bulk;      // bulk URBs waiting for data, in submission order
    std::deque<Urb> completed; // finished, not reaped, in completion order
    // Counts the host's empty reaps. A bulk URB is filled only once the host
    // has seen an empty reap after submitting it: without this a host that
    // resubmits from its completion handler would never leave its reap loop
    // while the board has data.
    uint64_t reap_epoch = 0;

    enum class Fill { Waiting, Done, Unplug };
    // Moves stream bytes into the oldest bulk URB. Done: the URB is finished
    // with `status`; Unplug: the stream reached an unplug fault.
    Fill fill(Urb& u, int& status)
    {
        status = 0;
        // A halted endpoint fails every bulk URB that reaches this point until the halt is
        // cleared, and leaves the queued stream bytes where they are.
        if (model.halted()) {
            status = -EPIPE;
            return Fill::Done;
        }
        std::deque<Chunk>& out = model.out();
        while (!model.stream().hung()) {
            if (out.empty()) {
                // New frames are asked for only when the queue has run dry, so bytes queued by
                // Board::send() go out before frames generated later.
                model.refill();
                if (out.empty())
                    break;
            }
            Chunk& c = out.front();
            if (c.fault) {
                // The kind is copied because pop_front() destroys the chunk that c refers to. The
                // fault is removed before it acts, so it happens once, and out_pos returns to 0
                // for the chunk behind it.
                StreamFault::Kind kind = *c.fault;
                out.pop_front();
                model.out_pos = 0;
                switch (kind) {
                case StreamFault::Kind::Stall:
                    model.set_halted(true);
                    status = -EPIPE;
                    return Fill::Done;
                case StreamFault::Kind::Overflow:
                    status = -EOVERFLOW;
                    return Fill::Done;
                case StreamFault::Kind::Unplug:
                    return Fill::Unplug;
                case StreamFault::Kind::Hang:
                    // The continue goes back to the loop condition, which is now false, so the URB
                    // is left waiting with the bytes it already has. Chunks behind the fault stay
                    // queued until the stream is resumed.
                    model.stream().hang();
                    continue;
                }
            }
            // Copies what both sides allow. With a 1000-byte chunk at out_pos 400 and a 512-byte
            // URB holding 100 bytes, n is min(600, 412) = 412; the URB is then full and the
            // remaining 188 bytes start the next one.
            size_t n = std::min(c.bytes.size() - model.out_pos, size_t(u.length - u.actual));
            if (n) {
                u.staged.insert(u.staged.end(), c.bytes.begin() + long(model.out_pos),
                                c.bytes.begin() + long(model.out_pos + n));
                u.actual += int(n);
                model.out_pos += n;
                // Once further bytes follow, a zero-length packet still owed for the previous
                // frame no longer has a place in the stream.
                model.zlp_pending = false;
            }
            // Both flags are worked out before pop_front() because c is gone afterwards. An empty
            // chunk counts as done at once, so one with `end` set completes the URB with whatever
            // it holds, even nothing.
            bool chunk_done = model.out_pos == c.bytes.size();
            bool ended = chunk_done && c.end;
            if (chunk_done) {
                // Records whether the last finished chunk closed a frame; the check after the loop
                // needs this when the queue is already empty. If a frame ends exactly on a full
                // URB, zlp_pending carries the owed packet over to the next URB, which then
                // completes with 0 bytes.
                model.after_frame = c.frame_end;
                if (c.frame_end)
                    model.zlp_pending = model.stream().config().zlp_after_frame;
                out.pop_front();
                model.out_pos = 0;
            }
            if (ended || u.actual == u.length)
                return Fill::Done;
        }
        // Nothing more to send now. After a frame the board ends the transfer
        // (short packet, or a zero-length one when asked to); otherwise the
        // URB waits for more bytes.
        if (model.after_frame && !model.stream().hung() && (u.actual > 0 || model.zlp_pending)) {
            // The owed packet is spent here, so the next empty URB waits for data instead of
            // completing with zero bytes again.
            if (u.actual == 0)
                model.zlp_pending = false;
            return Fill::Done;
        }
        // The URB stays at the front of the queue with its staged bytes and `actual` kept, and a
        // later call goes on from there.
        return Fill::Waiting;
    }
};

struct Testbed::Impl {
    UMockdevTestbed* bed = nullptr;
    mutable std::recursive_mutex mutex; // the bus lock; recursive: umockdev may call back while it is held
    // Server threads still running, so that the bus outlives them.
    std::mutex servers_mutex;
    std::condition_variable servers_done;
    int servers = 0;
    std::vector<std::unique_ptr<BoardSlot>> boards;
    std::vector<TraceEvent> events;
    uint64_t next_seq = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void (*sink)(const TraceEvent&, void*) = nullptr;
    void* sink_user = nullptr;
    bool keep = true;
    int usbfs_memory_mb = -1; // the kernel's limit (MiB); 0 unlimited, negative absent
    int64_t usbfs_pinned = 0; // bytes of bulk URBs submitted and not yet reaped or dropped

    // Pins `bytes` of a bulk URB, unless that passes the kernel's limit.
    bool charge(int64_t bytes)
    {
        std::lock_guard<std::recursive_mutex> bus(mutex);
        if (usbfs_memory_mb > 0 && usbfs_pinned + bytes > int64_t(usbfs_memory_mb) * 1024 * 1024)
            return false;
        usbfs_pinned += bytes;
        return true;
    }

    // Gives back what a URB leaving the host's hands pinned.
    void uncharge(Urb& u)
    {
        std::lock_guard<std::recursive_mutex> bus(mutex);
        usbfs_pinned -= u.charged;
        u.charged = 0;
    }

    void record(BoardSlot& slot, TraceEvent ev)
    {
        std::lock_guard<std::recursive_mutex> bus(mutex);
        ev.seq = next_seq++;
        ev.time_ns = uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        ev.board = slot.handle.index();
        if (sink)
            sink(ev, sink_user);
        if (keep)
            events.push_back(std::move(ev));
    }

    // For events that need no more than a kind and one number; `index` carries the interface
    // number or the low bits of an ioctl request.
    void record_simple(BoardSlot& slot, TraceEvent::Kind kind, uint16_t index = 0)
    {
        TraceEvent ev;
        ev.kind = kind;
        ev.index = index;
        record(slot, std::move(ev));
    }

    // Copies the URB's present state, so status and actual length must be set before the call if
    // the event is to show them.
    void record_urb(BoardSlot& slot, TraceEvent::Kind kind, const Urb& u)
    {
        TraceEvent ev;
        ev.kind = kind;
        ev.endpoint = u.endpoint;
        ev.urb_length = u.length;
        ev.actual = u.actual;
        ev.status = u.status;
        record(slot, std::move(ev));
    }

    gboolean ioctl(BoardSlot& slot, UMockdevIoctlClient* client);
    void submit(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(BoardSlot& slot, Urb& u);
    void finish(BoardSlot& slot, Urb u, int status)
    {
        u.done = true;
        u.status = status;
        slot.completed.push_back(std::move(u));
    }
    void unplug(BoardSlot& slot);
    Board& plug(Testbed* owner, const BoardConfig& config, const std::string& port);
    BoardSlot& slot(int index) const
    {
        std::lock_guard<std::recursive_mutex> bus(mutex);
        return *boards.at(size_t(index));
    }
    void retire(BoardSlot& slot);
    void serve(BoardSlot& slot);
};

namespace {

// User data of the umockdev signals. Each signal connection gets its own object, because each
// closure deletes the one it was given.
struct HandlerContext {
    Testbed::Impl* impl;
    BoardSlot* slot;
};

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* ctx = static_cast<HandlerContext*>(user);
    BoardSlot& slot = *ctx->slot;
    {
        std::lock_guard<std::mutex> queue(slot.queue_mutex);
        if (!slot.retired) {
            if (!slot.serving) {
                slot.serving = true;
                {
                    std::lock_guard<std::mutex> servers(ctx->impl->servers_mutex);
                    ctx->impl->servers++;
                }
                Testbed::Impl* impl = ctx->impl;
                std::thread([impl, &slot] { impl->serve(slot); }).detach();
            }
            // The request is completed by the server thread; umockdev's
            // completion is safe from any thread.
            g_object_ref(client);
            slot.queue.push_back(client);
            slot.queue_wake.notify_one();
            return TRUE;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(slot.lock);
    return ctx->impl->ioctl(slot, client);
}

// umockdev 0.17 does not emit "client-vanished"; the client object is
// released when the host closes the device node, so that marks the close.
void on_client_gone(gpointer user, GObject* gone)
{
    auto* ctx = static_cast<HandlerContext*>(user);
    BoardSlot& slot = *ctx->slot;
    std::lock_guard<std::recursive_mutex> lock(slot.lock);
    slot.clients.erase(std::remove(slot.clients.begin(), slot.clients.end(), static_cast<void*>(gone)),
                       slot.clients.end());
    if (slot.open_count > 0)
        slot.open_count--;
    // The kernel drops a closed file's URBs, and its claims with the last file.
    for (std::deque<Urb>* q : {&slot.pending, &slot.bulk, &slot.completed}) {
        for (auto it = q->begin(); it != q->end();) {
            if (it->client == static_cast<const void*>(gone)) {
                ctx->impl->uncharge(*it);
                it->release();
                it = q->erase(it);
            } else {
                ++it;
            }
        }
    }
    if (slot.claimer == static_cast<const void*>(gone))
        slot.claimer = nullptr;
    ctx->impl->record_simple(slot, TraceEvent::Kind::Close);
    std::lock_guard<std::mutex> queue(slot.queue_mutex);
    slot.files--;
    slot.queue_wake.notify_all();
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* ctx = static_cast<HandlerContext*>(user);
    std::lock_guard<std::recursive_mutex> lock(ctx->slot->lock);
    g_object_weak_ref(G_OBJECT(client), on_client_gone, user);
    {
        std::lock_guard<std::mutex> queue(ctx->slot->queue_mutex);
        ctx->slot->files++;
    }
    ctx->slot->clients.push_back(client);
    ctx->slot->open_count++;
    ctx->impl->record_simple(*ctx->slot, TraceEvent::Kind::Open);
}

// GLib calls this when a signal closure is destroyed, which ties each context's lifetime to its
// connection on the handler.
void destroy_context(gpointer data, GClosure*) { delete static_cast<HandlerContext*>(data); }

} // namespace

// The board's server thread: its requests in the order they came, until
// nothing is left and no file is open (or the bus ends).
void Testbed::Impl::serve(BoardSlot& slot)
{
    for (;;) {
        UMockdevIoctlClient* client = nullptr;
        {
            std::unique_lock<std::mutex> queue(slot.queue_mutex);
            slot.queue_wake.wait(queue, [&slot] { return !slot.queue.empty() || slot.retired || slot.files == 0; });
            if (slot.queue.empty()) {
                slot.serving = false;
                break;
            }
            client = slot.queue.front();
            slot.queue.pop_front();
        }
        {
            std::lock_guard<std::recursive_mutex> lock(slot.lock);
            ioctl(slot, client);
        }
        g_object_unref(client);
    }
    std::lock_guard<std::mutex> servers_lock(servers_mutex);
    servers--;
    servers_done.notify_all();
}

void Testbed::Impl::retire(BoardSlot& slot)
{
    std::lock_guard<std::mutex> queue(slot.queue_mutex);
    slot.retired = true;
    slot.queue_wake.notify_all();
}

// Dispatches one usbdevfs request. Each path completes the client, directly or in submit(), reap()
// or discard(), and then returns TRUE to tell umockdev that the request has been handled; a path
// without a completion would leave the host's ioctl() hanging.
gboolean Testbed::Impl::ioctl(BoardSlot& slot, UMockdevIoctlClient* client)
{
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (!slot.plugged) {
        // A device that is gone still lets the host collect its dead URBs.
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
            reap(slot, client, arg);
        else
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // Reads an unsigned int through the pointer the host passed, and leaves `out` unchanged if
    // that memory cannot be resolved.
    auto read_uint = [&](unsigned& out) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        if (!d)
            return false;
        std::memcpy(&out, d->data, sizeof(unsigned));
        g_object_unref(d);
        return true;
    };
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        // Reaping after a disconnect is announced because unplug() moves outstanding URBs to the
        // completed queue, where the host can still collect them.
        uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                        USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned iface = 0;
        if (!read_uint(iface)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        bool claim = request == USBDEVFS_CLAIMINTERFACE;
        // Recorded before the outcome is decided, so the trace also shows attempts that are
        // refused below.
        record_simple(slot, claim ? TraceEvent::Kind::Claim : TraceEvent::Kind::Release, uint16_t(iface));
        const void* self = client;
        if (iface != 0) {
            umockdev_ioctl_client_complete(client, -1, ENOENT);
        } else if (claim && slot.claimer != nullptr && slot.claimer != self) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else if (!claim && slot.claimer != self) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else {
            // Reached when the interface is free or already held by this file, so claiming twice
            // from one file succeeds, while a release needs a claim by the same file.
            slot.claimer = claim ? self : nullptr;
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        return TRUE;
    }
    case USBDEVFS_SUBMITURB:
        submit(slot, client, arg);
        return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(slot, client, arg);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        discard(slot, client, arg);
        return TRUE;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        unsigned ep = 0;
        read_uint(ep);
        // Endpoint 0x82 is the bulk IN endpoint the stream uses. CLEAR_HALT lifts the stall that
        // fill() reports; RESETEP shares the trace event but leaves the halt in place.
        if (request == USBDEVFS_CLEAR_HALT && (ep & 0xFF) == 0x82)
            slot.model.set_halted(false);
        TraceEvent ev;
        ev.kind = TraceEvent::Kind::ClearHalt;
        ev.endpoint = uint8_t(ep);
        record(slot, std::move(ev));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GET_SPEED: {
        // The low 16 bits of a Linux ioctl request hold its type and number, while direction and
        // size are cut off. USBDEVFS_RESET, type 'U' (0x55) and number 20, is traced as 0x5514 =
        // 21780.
        record_simple(slot, TraceEvent::Kind::Ioctl, uint16_t(request));
        bool super = slot.model.config().speed == LinkSpeed::Super;
        umockdev_ioctl_client_complete(client, super ? 5 : 3, 0); // USB_SPEED_SUPER / USB_SPEED_HIGH
        return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
        record_simple(slot, TraceEvent::Kind::Ioctl, uint16_t(request));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_DISCONNECT_CLAIM:
        // No kernel driver is bound to the interface.
        record_simple(slot, TraceEvent::Kind::Ioctl, uint16_t(request));
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
    // ENOTTY is the usual answer to an unknown ioctl. The full request goes to stderr because the
    // trace keeps just its low half.
    default:
        std::fprintf(stderr, "virtual board %d: unsupported usbdevfs request 0x%lx\n", slot.handle.index(),
                     (unsigned long)request);
        record_simple(slot, TraceEvent::Kind::Ioctl, uint16_t(request));
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
}

void Testbed::Impl::submit(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Urb u;
    u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!u.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* h = u.header();
    u.type = h->type;
    u.endpoint = h->endpoint;
    u.length = h->buffer_length;
    bool control_urb = h->type == USBDEVFS_URB_TYPE_CONTROL && h->endpoint == 0;
    bool bulk_urb = h->type == USBDEVFS_URB_TYPE_BULK && h->endpoint == 0x82;
    int error = 0;
    if (!control_urb && !bulk_urb)
        error = ENOENT; // no such endpoint
    else if (bulk_urb && slot.claimer != nullptr && slot.claimer != static_cast<const void*>(client))
        error = EBUSY; // usbfs claims the endpoint's interface for the file, which fails while another holds it
    else if (h->buffer_length < 0 || (control_urb && h->buffer_length < 8))
        error = EINVAL;
    else if (bulk_urb && !charge(h->buffer_length))
        error = ENOMEM; // the kernel's usbfs_memory_mb: the submission would pin more than it allows
    if (!error && h->buffer_length > 0 && control_urb) {
        u.buffer =
            umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), size_t(h->buffer_length), nullptr);
        if (!u.buffer)
            error = EFAULT;
    }
    if (bulk_urb && !error)
        u.charged = h->buffer_length;
    if (error) {
        uncharge(u);
        u.release();
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    h->status = 0;
    h->actual_length = 0;
    if (bulk_urb && slot.claimer == nullptr)
        slot.claimer = client;
    u.client = client;
    u.submit_epoch = slot.reap_epoch;
    if (control_urb) {
        control(slot, u);
    } else {
        record_urb(slot, TraceEvent::Kind::Submit, u);
        slot.bulk.push_back(u);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Decodes the setup packet, lets the board model answer, and moves the URB to `completed`, or to
// `pending` if there is no answer. The caller must have resolved a buffer of at least eight bytes.
void Testbed::Impl::control(BoardSlot& slot, Urb& u)
{
    const uint8_t* b = u.bytes();
    SetupPacket setup;
    setup.request_type = b[0];
    setup.request = b[1];
    // USB sends 16-bit setup fields low byte first: bytes 0x34 0x12 give 0x1234.
    setup.value = uint16_t(b[2] | b[3] << 8);
    setup.index = uint16_t(b[4] | b[5] << 8);
    setup.length = uint16_t(b[6] | b[7] << 8);
    // Limits the data stage to the room behind the setup packet. A wLength of 64 in a 40-byte
    // buffer gives min(64, 32) = 32.
    size_t stage = std::min<size_t>(setup.length, size_t(u.length - 8));
    std::vector<uint8_t> out;
    // For IN requests `out` stays empty, as the bytes behind the setup packet are room for the
    // reply and not data from the host.
    if (!setup.is_in())
        out.assign(b + 8, b + 8 + stage);
    ControlOutcome outcome = slot.model.control(setup, out);

    TraceEvent ev;
    ev.kind = TraceEvent::Kind::Control;
    ev.request_type = setup.request_type;
    ev.request = setup.request;
    ev.value = setup.value;
    ev.index = setup.index;
    ev.length = setup.length;
    ev.result = outcome.result;
    ev.endpoint = 0;
    ev.urb_length = u.length;
    switch (outcome.result) {
    case TraceEvent::Result::Ok:
        if (setup.is_in()) {
            // A reply longer than the host asked for is cut to `stage`, which keeps the copy
            // inside the host's buffer; a shorter reply shows up as a smaller actual length.
            size_t n = std::min(outcome.reply.size(), stage);
            std::memcpy(u.bytes() + 8, outcome.reply.data(), n);
            u.actual = int(n);
            ev.data.assign(outcome.reply.begin(), outcome.reply.begin() + n);
        } else {
            u.actual = int(stage);
            ev.data = out;
        }
        u.header()->actual_length = u.actual;
        ev.actual = u.actual;
        record(slot, std::move(ev));
        // The copy in `completed` takes over the references; the caller's `u` goes out of scope
        // without being released. The host learns the result when it reaps.
        finish(slot, u, 0);
        break;
    case TraceEvent::Result::Stall:
        ev.status = -EPIPE;
        ev.data = out;
        record(slot, std::move(ev));
        finish(slot, u, -EPIPE);
        break;
    default: // no answer: the URB stays until the host gives up and discards it
        ev.data = out;
        record(slot, std::move(ev));
        // Like the completed queue, `pending` takes over the references. The URB leaves it through
        // discard(), unplug(), the close of its file or the end of the testbed.
        slot.pending.push_back(u);
        break;
    }
}

void Testbed::Impl::reap(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    auto own = [client](const Urb& u) { return u.client == static_cast<const void*>(client); };
    auto done = std::find_if(slot.completed.begin(), slot.completed.end(), own);
    // The stream fills the oldest bulk URB of all; only its own file reaps it.
    if (done == slot.completed.end() && slot.plugged && !slot.bulk.empty() && own(slot.bulk.front()) &&
        slot.bulk.front().submit_epoch < slot.reap_epoch) {
        int status = 0;
        switch (slot.fill(slot.bulk.front(), status)) {
        case BoardSlot::Fill::Done: {
            Urb u = std::move(slot.bulk.front());
            slot.bulk.pop_front();
            finish(slot, std::move(u), status);
            done = std::find_if(slot.completed.begin(), slot.completed.end(), own);
            break;
        }
        case BoardSlot::Fill::Unplug:
            unplug(slot);
            done = std::find_if(slot.completed.begin(), slot.completed.end(), own);
            break;
        case BoardSlot::Fill::Waiting:
            break;
        }
    }
    if (done == slot.completed.end()) {
        slot.reap_epoch++;
        umockdev_ioctl_client_complete(client, -1, slot.plugged ? EAGAIN : ENODEV);
        return;
    }
    UMockdevIoctlData* slot_ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!slot_ptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Urb u = std::move(*done);
    slot.completed.erase(done);
    if (u.actual > 0 && !u.buffer) {
        u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), size_t(u.actual), nullptr);
        if (u.buffer)
            std::memcpy(u.buffer->data, u.staged.data(), size_t(u.actual));
        else
            u.actual = 0, u.status = -EFAULT;
    }
    usbdevfs_urb* h = u.header();
    h->status = u.status;
    h->actual_length = u.actual;
    if (u.endpoint != 0)
        record_urb(slot, TraceEvent::Kind::Reap, u);
    umockdev_ioctl_data_set_ptr(slot_ptr, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot_ptr);
    uncharge(u);
    u.release();
}

// Cancels a URB that is still waiting. It is not dropped but moved to `completed` with -ENOENT,
// since the host must still reap it. A URB that has already finished is not searched for and gives
// EINVAL.
void Testbed::Impl::discard(BoardSlot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    gulong address = 0;
    // For this request the argument is itself the URB's address, not a pointer to one, so it is
    // compared with the client address noted when the URB was resolved.
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, size_t(arg->data_len)));
    for (std::deque<Urb>* q : {&slot.pending, &slot.bulk}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if (it->urb->client_addr != address || it->client != static_cast<const void*>(client))
                continue;
            // Bytes already in a discarded URB stay with it (actual length).
            Urb u = std::move(*it);
            q->erase(it);
            // Set before finish() so that the Discard event shows it as well.
            u.status = -ENOENT;
            record_urb(slot, TraceEvent::Kind::Discard, u);
            finish(slot, std::move(u), -ENOENT);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void Testbed::Impl::unplug(BoardSlot& slot)
{
    if (!slot.plugged)
        return;
    slot.plugged = false;
    record_simple(slot, TraceEvent::Kind::Unplug);
    for (std::deque<Urb>* q : {&slot.pending, &slot.bulk}) {
        while (!q->empty()) {
            Urb u = std::move(q->front());
            q->pop_front();
            finish(slot, std::move(u), -ESHUTDOWN);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> bus(mutex);
        umockdev_testbed_uevent(bed, slot.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bed, slot.syspath.c_str());
    }
}

Testbed::Testbed() : impl_(std::make_unique<Impl>())
{
    impl_->bed = umockdev_testbed_new();
    if (!impl_->bed)
        throw std::runtime_error("umockdev testbed could not be created");
}

Testbed::~Testbed()
{
    // The boards' server threads serve what they hold and end; requests
    // that still come are served on umockdev's thread.
    for (size_t i = 0; i < impl_->boards.size(); ++i)
        impl_->retire(impl_->slot(int(i)));
    {
        std::unique_lock<std::mutex> servers(impl_->servers_mutex);
        impl_->servers_done.wait(servers, [this] { return impl_->servers == 0; });
    }
    // Ending the testbed stops umockdev's thread and lets go of the clients;
    // their close watches run now. Clients still held elsewhere are no
    // longer watched.
    g_object_unref(impl_->bed);
    std::vector<UMockdevIoctlBase*> handlers;
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    for (auto& slot : impl_->boards) {
        for (void* client : slot->clients)
            g_object_weak_unref(G_OBJECT(client), on_client_gone, slot->gone_context);
        slot->clients.clear();
        for (std::deque<Urb>* q : {&slot->pending, &slot->bulk, &slot->completed})
            for (Urb& u : *q)
                u.release();
        if (slot->handler)
            g_object_unref(slot->handler);
        slot->handler = nullptr;
    }
}

// The first board gets port 99, the second 98. Replugged slots count as well: after one board and
// one replug two slots exist, and the next new board gets port 97.
Board& Testbed::add_board(const BoardConfig& config)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // libusb lists devices in the reverse order of their sysfs paths; ports count
    // down so that the list follows the order in which boards were added.
    return impl_->plug(this, config, std::to_string(99 - int(impl_->boards.size())));
}

Board& Testbed::replug(int index, std::optional<BoardConfig> config)
{
    BoardSlot& old = impl_->slot(index);
    BoardConfig next;
    std::string port;
    {
        std::lock_guard<std::recursive_mutex> lock(old.lock);
        impl_->unplug(old);
        next = config ? *config : old.model.config();
        if (!config) {
            // What the host wrote into the user data survives, serial included.
            const auto& data = old.model.user_data();
            next.user_data.assign(data.begin(), data.end());
            next.serial.assign(data.end() - 16, data.end());
        }
        port = old.port;
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->plug(this, next, port);
}

Board& Testbed::Impl::plug(Testbed* owner, const BoardConfig& config, const std::string& port)
{
    int index = int(boards.size());
    auto slot = std::make_unique<BoardSlot>(owner, index, config);
    int devnum = index + 2; // 1 is the root hub's number; each plug-in gets a new address
    const unsigned bus = config.bus ? config.bus : 1u;
    const std::string bus_text = std::to_string(bus);
    const std::string controller = config.controller.empty() ? "vboard" : config.controller;
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03d", bus, devnum);
    slot->port = port;
    const std::string device_path = "/devices/platform/" + controller + "/usb" + bus_text + "/" + bus_text + "-" + port;
    slot->syspath = "/sys" + device_path;
    slot->devnode = std::string("/dev/") + node;
    const char* speed = config.speed == LinkSpeed::Super ? "5000" : "480";
    std::string text = "P: " + device_path + "\n";
    // A node the host may not use is made below, before the device is.
    if (config.openable && config.accessible)
        text += std::string("N: ") + node + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    text += std::string("E: DEVNAME=/dev/") + node + "\n";
    char busnum[8];
    std::snprintf(busnum, sizeof busnum, "%03u", bus);
    text += std::string("E: BUSNUM=") + busnum + "\nE: DEVNUM=" + std::string(node + 12) + "\n";
    text += "H: descriptors=" + hex(slot->model.descriptors()) + "\n";
    // The attributes libusb reads come with the device itself, as the
    // kernel writes them (each ending in a line break, "\\n" in the record):
    // adding the device announces it ("add"), so it is whole by then.
    char record_ids[96];
    std::snprintf(record_ids, sizeof record_ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n",
                  config.vendor_id, config.product_id, config.release);
    text += "A: busnum=" + bus_text + "\\n\nA: devnum=" + std::to_string(devnum) + "\\n\nA: speed=" + speed +
            "\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" + record_ids;
    GError* error = nullptr;
    // The device node's handler first: adding the device may announce it at
    // once, and a program that opens it before the handler listens is ended
    // by umockdev's preload library (seen on a loaded host, when a hotplug
    // callback opened a replugged board at once).
    if (config.openable && config.accessible) {
        slot->handler = umockdev_ioctl_base_new();
        g_signal_connect_data(slot->handler, "handle-ioctl", G_CALLBACK(on_ioctl), new HandlerContext{this, slot.get()},
                              destroy_context, GConnectFlags(0));
        slot->gone_context = new HandlerContext{this, slot.get()};
        g_signal_connect_data(slot->handler, "client-connected", G_CALLBACK(on_connected), slot->gone_context,
                              destroy_context, GConnectFlags(0));
        if (!umockdev_testbed_attach_ioctl(bed, slot->devnode.c_str(), slot->handler, &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("virtual board handler could not be attached: " + message);
        }
    }
    if (!config.openable) {
        // A directory where the device node should be: open() fails (EISDIR)
        // while the device stays listed, as with a node the host may not use.
        const std::string path = node_path(bed, slot->devnode);
        mkdir(path.c_str(), 0755);
    } else if (!config.accessible) {
        // A node nobody may open: open() fails with EACCES.
        const std::string path = node_path(bed, slot->devnode);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
        if (fd >= 0)
            close(fd);
        chmod(path.c_str(), 0);
    }
    if (!umockdev_testbed_add_from_string(bed, text.c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("virtual board could not be added: " + message);
    }
    boards.push_back(std::move(slot));
    return boards.back()->handle;
}

Board& Testbed::board(int index) { return impl_->slot(index).handle; }

int Testbed::board_count() const
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return int(impl_->boards.size());
}

// Returns a copy taken under the lock, so the caller can go through it while the bus keeps
// recording.
std::vector<TraceEvent> Testbed::trace() const
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->events;
}

std::vector<TraceEvent> Testbed::trace(int board, std::optional<TraceEvent::Kind> kind) const
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::vector<TraceEvent> out;
    for (const TraceEvent& ev : impl_->events)
        if (ev.board == board && (!kind || ev.kind == *kind))
            out.push_back(ev);
    return out;
}

// Sequence numbers and times carry on from where they were, so events before and after a clear can
// still be ordered.
void Testbed::clear_trace()
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->events.clear();
}

// A null sink turns forwarding off. Because record() calls the sink under the same lock, no other
// thread is still inside the old sink when this returns, and its user data may then be freed.
void Testbed::set_trace_sink(void (*sink)(const TraceEvent&, void*), void* user)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->sink = sink;
    impl_->sink_user = user;
}

// Affects later events only: those already stored remain, and the sink is called either way.
// Turning it off keeps memory from growing in long runs.
void Testbed::set_trace_keep(bool keep)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->keep = keep;
}

std::string Testbed::root_dir() const
{
    // Needs no lock, as `bed` is set in the constructor and does not change afterwards. The
    // returned string belongs to us and must be freed.
    gchar* dir = umockdev_testbed_get_root_dir(impl_->bed);
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

void Testbed::set_usbfs_memory_mb(int mb)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->usbfs_memory_mb = mb;
    const std::string folder = root_dir() + "/sys/module/usbcore/parameters";
    const std::string file = folder + "/usbfs_memory_mb";
    if (mb < 0) {
        std::remove(file.c_str());
        return;
    }
    std::string path;
    for (const char* part : {"/sys", "/sys/module", "/sys/module/usbcore", "/sys/module/usbcore/parameters"}) {
        path = root_dir() + part;
        mkdir(path.c_str(), 0755);
    }
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fprintf(out, "%d\n", mb);
        std::fclose(out);
    }
}

// Board methods: each takes its board's lock and works on its slot.
#define BOARD_LOCKED                                                                                                   \
    BoardSlot& slot = bed_->impl_->slot(index_);                                                                       \
    std::lock_guard<std::recursive_mutex> lock(slot.lock)

BoardConfig Board::config() const
{
    BOARD_LOCKED;
    return slot.model.config();
}
uint32_t Board::reg(uint8_t i2c, uint16_t reg) const
{
    BOARD_LOCKED;
    return slot.model.reg(i2c, reg);
}
void Board::set_reg(uint8_t i2c, uint16_t reg, uint32_t value)
{
    BOARD_LOCKED;
    slot.model.set_reg(i2c, reg, value);
}
void Board::set_i2c_status(uint8_t i2c, uint16_t reg, uint8_t status)
{
    BOARD_LOCKED;
    slot.model.set_i2c_status(i2c, reg, status);
}
std::vector<uint8_t> Board::user_data() const
{
    BOARD_LOCKED;
    return {slot.model.user_data().begin(), slot.model.user_data().end()};
}
uint64_t Board::clock() const
{
    BOARD_LOCKED;
    return slot.model.clock();
}
uint64_t Board::last_sync_reading() const
{
    BOARD_LOCKED;
    return slot.model.last_sync_reading();
}
uint64_t Board::last_sync_host_time() const
{
    BOARD_LOCKED;
    return slot.model.last_sync_host_time();
}
bool Board::is_open() const
{
    BOARD_LOCKED;
    return slot.open_count > 0;
}
bool Board::is_claimed() const
{
    BOARD_LOCKED;
    return slot.claimer != nullptr;
}
bool Board::is_plugged() const
{
    BOARD_LOCKED;
    return slot.plugged;
}
bool Board::stream_requested() const
{
    BOARD_LOCKED;
    return slot.model.stream_requested();
}
int Board::pending_urbs() const
{
    BOARD_LOCKED;
    return int(slot.pending.size() + slot.bulk.size() + slot.completed.size());
}
void Board::add_control_fault(const ControlFault& fault)
{
    BOARD_LOCKED;
    slot.model.add_fault(fault);
}
void Board::clear_control_faults()
{
    BOARD_LOCKED;
    slot.model.clear_faults();
}
void Board::send(const std::vector<uint8_t>& bytes, bool end)
{
    BOARD_LOCKED;
    Chunk c;
    c.bytes = bytes;
    c.end = end;
    slot.model.out().push_back(std::move(c));
}
size_t Board::unsent_bytes() const
{
    BOARD_LOCKED;
    size_t n = 0;
    for (const Chunk& c : slot.model.out())
        n += c.bytes.size();
    return n - slot.model.out_pos;
}
bool Board::streaming() const
{
    BOARD_LOCKED;
    return slot.model.stream().running();
}
uint64_t Board::frames_sent() const
{
    BOARD_LOCKED;
    return slot.model.stream().frames_sent();
}
uint64_t Board::frames_dropped() const
{
    BOARD_LOCKED;
    return slot.model.stream().frames_dropped();
}
void Board::resume_stream()
{
    BOARD_LOCKED;
    slot.model.stream().resume();
}
void Board::set_stream(const StreamConfig& stream)
{
    BOARD_LOCKED;
    slot.model.set_stream(stream);
}
double Board::scene_level() const
{
    BOARD_LOCKED;
    return slot.model.stream().scene_level();
}
void Board::unplug()
{
    BOARD_LOCKED;
    bed_->impl_->unplug(slot);
}

#undef BOARD_LOCKED

// Trace output

const char* to_string(TraceEvent::Kind kind)
{
    switch (kind) {
    case TraceEvent::Kind::Open:
        return "open";
    case TraceEvent::Kind::Close:
        return "close";
    case TraceEvent::Kind::Claim:
        return "claim";
    case TraceEvent::Kind::Release:
        return "release";
    case TraceEvent::Kind::Control:
        return "control";
    case TraceEvent::Kind::Submit:
        return "submit";
    case TraceEvent::Kind::Reap:
        return "reap";
    case TraceEvent::Kind::Discard:
        return "discard";
    case TraceEvent::Kind::ClearHalt:
        return "clear_halt";
    case TraceEvent::Kind::Ioctl:
        return "ioctl";
    case TraceEvent::Kind::Unplug:
        return "unplug";
    }
    // Reached for a value outside the enumeration. Leaving out a default case lets the compiler
    // warn when a new kind has no name here.
    return "?";
}

// Writes one JSON object on a single line: the common fields first, then those that belong to the
// kind. The strings inserted are fixed names or hex digits, so nothing needs escaping.
std::string TraceEvent::to_json() const
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "{\"seq\":%llu,\"time_ns\":%llu,\"board\":%d,\"event\":\"%s\"",
                  (unsigned long long)seq, (unsigned long long)time_ns, board, to_string(kind));
    std::string s = buf;
    switch (kind) {
    case Kind::Control: {
        // Indexed by the numeric value of TraceEvent::Result, so the order must follow that
        // enumeration and a new result needs an entry here.
        static const char* results[] = {"ok", "stall", "timeout", "error"};
        std::snprintf(buf, sizeof buf,
                      ",\"bmRequestType\":%u,\"bRequest\":%u,\"wValue\":%u,\"wIndex\":%u,\"wLength\":%u,"
                      "\"result\":\"%s\",\"actual\":%d,\"data\":\"",
                      request_type, request, value, index, length, results[int(result)], actual);
        s += buf;
        // The data is appended to the string directly because its length varies and could exceed
        // `buf`.
        s += hex(data);
        s += "\"";
        break;
    }
    case Kind::Submit:
    case Kind::Reap:
    case Kind::Discard:
        // `status` is signed: a stalled transfer shows -EPIPE, which is -32 on Linux.
        std::snprintf(buf, sizeof buf, ",\"endpoint\":%u,\"length\":%d,\"actual\":%d,\"status\":%d", endpoint,
                      urb_length, actual, status);
        s += buf;
        break;
    case Kind::ClearHalt:
        std::snprintf(buf, sizeof buf, ",\"endpoint\":%u", endpoint);
        s += buf;
        break;
    case Kind::Claim:
    case Kind::Release:
        std::snprintf(buf, sizeof buf, ",\"interface\":%u", index);
        s += buf;
        break;
    case Kind::Ioctl:
        // This is the shortened request number stored by ioctl(), not the full 32-bit code.
        std::snprintf(buf, sizeof buf, ",\"request\":%u", index);
        s += buf;
        break;
    // Open, Close and Unplug have nothing beyond the common fields.
    default:
        break;
    }
    return s + "}";
}

} // namespace corvida::sim
