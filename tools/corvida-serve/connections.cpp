#include "connections.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace corvida_serve {

namespace {

constexpr gint64 kLingerUs = 2 * G_USEC_PER_SEC; // a refused client's time to read the answer
constexpr guint kSweepMs = 500;
constexpr size_t kFirstLineMost = 8192;
constexpr int kSendBuffer = 256 * 1024;

std::string hostOf(GSocketAddress* address)
{
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return "";
    }
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
    std::string host(text);
    g_free(text);
    return host;
}

std::string keyOf(GSocketAddress* address)
{
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return "";
    }
    return hostOf(address) + " " + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)));
}

unsigned openFiles()
{
    unsigned count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// The connections all clients together may hold: well under the file limit,
// so that accepting never fails for want of a file (which would leave the
// listener ready and unserved) and the cameras and streams keep theirs.
unsigned connectionsWithin()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    const long spare = static_cast<long>(limit.rlim_cur) - static_cast<long>(openFiles());
    return static_cast<unsigned>(std::clamp<long>(spare * 3 / 4 - 16, 8, 4096));
}

bool pending(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr; }

// A request line: METHOD SP TARGET SP HTTP/1.x (HTTP/0.9 has no version).
bool requestLine(const std::string& line)
{
    const size_t method_end = line.find(' ');
    if (method_end == 0 || method_end == std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < method_end; ++i) {
        if (!isTokenChar(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    const size_t target_end = line.find(' ', method_end + 1);
    if (target_end == std::string::npos || target_end == method_end + 1) {
        return false;
    }
    const std::string version = line.substr(target_end + 1);
    return version == "HTTP/1.1" || version == "HTTP/1.0";
}

} // namespace

struct Connections::Client {
    enum State {
        kFirst,   // accepted, its first request line not looked at yet
        kIdle,    // with libsoup, no request under way
        kHeaders, // a request begun and not wholly read
        kBusy,    // a request read: answered now or streamed (previews)
        kClosing, // answered by refuse(): the rest of its input is dropped
    };
    GSocketConnection* connection;
    GSocket* socket;
    std::string host, key;
    State state = kFirst;
    gint64 since;
    GSource* first_source = nullptr;
    GIOStream* stolen = nullptr;
    Connections* owner;
    int unsent = 0; // kBusy: bytes the client has not taken, since unsent_since
    gint64 unsent_since = 0;
};

Connections::Connections(SoupServer* server, const ConnectionLimits& limits) : server_(server), limits_(limits)
{
    if (limits_.total == 0) {
        limits_.total = connectionsWithin();
    }
    limits_.per_client = std::max(1u, std::min(limits_.per_client, limits_.total));
}

Connections::~Connections() { stop(); }

bool Connections::listen(const std::string& address, unsigned& port, std::string& error)
{
    GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
    if (inet == nullptr) {
        error = "not an IP address: " + address;
        return false;
    }
    GSocketAddress* wanted = g_inet_socket_address_new(inet, static_cast<guint16>(port));
    g_object_unref(inet);
    service_ = g_socket_service_new();
    // Room for a burst of browsers and viewers (GLib's default is 10; the
    // rest would wait for their connect to be retried).
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(service_), 128);
    GSocketAddress* effective = nullptr;
    GError* gerror = nullptr;
    const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), wanted, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &gerror);
    g_object_unref(wanted);
    if (!ok) {
        error = std::string("cannot listen for HTTP: ") + gerror->message;
        g_clear_error(&gerror);
        g_clear_object(&service_);
        return false;
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), this);
    signal_ids_[0] = g_signal_connect(server_, "request-started", G_CALLBACK(onStarted), this);
    signal_ids_[1] = g_signal_connect(server_, "request-read", G_CALLBACK(onRead), this);
    signal_ids_[2] = g_signal_connect(server_, "request-finished", G_CALLBACK(onDone), this);
    signal_ids_[3] = g_signal_connect(server_, "request-aborted", G_CALLBACK(onDone), this);
    sweep_id_ = g_timeout_add(
        kSweepMs,
        [](gpointer data) -> gboolean {
            static_cast<Connections*>(data)->sweep();
            return G_SOURCE_CONTINUE;
        },
        this);
    g_socket_service_start(service_);
    return true;
}

void Connections::stop()
{
    if (service_ != nullptr) {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_clear_object(&service_);
    }
    for (gulong& id : signal_ids_) {
        if (id != 0) {
            g_signal_handler_disconnect(server_, id);
            id = 0;
        }
    }
    if (sweep_id_ != 0) {
        g_source_remove(sweep_id_);
        sweep_id_ = 0;
    }
    while (!clients_.empty()) {
        close(clients_.begin()->second);
    }
}

unsigned Connections::fromAddress(const std::string& host) const
{
    return static_cast<unsigned>(
        std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) { return entry.second->host == host; }));
}

gboolean Connections::onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data)
{
    auto* self = static_cast<Connections*>(data);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    auto* client = new Client{g_object_ref(connection),
                              g_socket_connection_get_socket(connection),
                              hostOf(remote),
                              keyOf(remote),
                              Client::kFirst,
                              g_get_monotonic_time(),
                              nullptr,
                              nullptr,
                              self};
    if (remote != nullptr) {
        g_object_unref(remote);
    }
    // Connections whose clients left are let go of before counting.
    if (self->clients_.size() + 1 >= self->limits_.total / 2 ||
        self->fromAddress(client->host) + 1 >= self->limits_.per_client / 2) {
        self->sweep();
    }
    auto existing = self->clients_.find(client->key);
    if (existing != self->clients_.end()) {
        self->close(existing->second); // its socket is gone: the address is in use again
    }
    self->clients_[client->key] = client;
    // A fixed send buffer: a client that stops taking an answer holds that
    // much (not the few MiB autotuning would grow to) and is seen stalled.
    g_socket_set_option(client->socket, SOL_SOCKET, SO_SNDBUF, kSendBuffer, nullptr);
    if (self->clients_.size() > self->limits_.total || self->fromAddress(client->host) > self->limits_.per_client) {
        self->answerAndClose(client, 503, "{\"error\":\"too many connections from this address\",\"status\":503}");
        return TRUE;
    }
    client->first_source = g_socket_create_source(client->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(client->first_source, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                              auto* c = static_cast<Client*>(data);
                              c->owner->firstLine(c);
                              return G_SOURCE_REMOVE;
                          }),
                          client, nullptr);
    g_source_attach(client->first_source, nullptr);
    return TRUE;
}

// Looks once at the first bytes (without taking them): junk, an HTTP/0.9
// request or any first line that is no HTTP/1.x request is answered 400 here,
// as libsoup would wait for the end of its headers; the rest goes to libsoup.
void Connections::firstLine(Client* client)
{
    g_source_destroy(client->first_source);
    g_source_unref(client->first_source);
    client->first_source = nullptr;
    std::vector<char> bytes(kFirstLineMost);
    const ssize_t got = recv(g_socket_get_fd(client->socket), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) {
        return close(client);
    }
    const std::string text(bytes.data(), static_cast<size_t>(got));
    size_t start = text.find_first_not_of("\r\n");
    start = start == std::string::npos ? text.size() : start;
    const size_t end = text.find('\n', start);
    bool bad = false;
    for (size_t i = start; i < std::min(end, text.size()); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bad = bad || ((c < 0x20 || c >= 0x7f) && !(c == '\r' && i + 1 == end));
    }
    if (end != std::string::npos && !bad) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        bad = !requestLine(line);
    }
    if (bad || (end == std::string::npos && static_cast<size_t>(got) == kFirstLineMost)) {
        return answerAndClose(client, 400, "{\"error\":\"not an HTTP/1.0 or HTTP/1.1 request\",\"status\":400}");
    }
    GSocketAddress* local = g_socket_connection_get_local_address(client->connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(client->connection, nullptr);
    client->state = Client::kIdle;
    GError* error = nullptr;
    if (local == nullptr || remote == nullptr ||
        !soup_server_accept_iostream(server_, G_IO_STREAM(client->connection), local, remote, &error)) {
        g_clear_error(&error);
        close(client);
    }
    g_clear_object(&local);
    g_clear_object(&remote);
}

Connections::Client* Connections::find(SoupServerMessage* msg)
{
    auto it = clients_.find(keyOf(soup_server_message_get_remote_address(msg)));
    return it == clients_.end() || it->second->state == Client::kClosing ? nullptr : it->second;
}

void Connections::onStarted(SoupServer*, SoupServerMessage* msg, gpointer data)
{
    if (Client* client = static_cast<Connections*>(data)->find(msg)) {
        client->state = Client::kHeaders;
        client->since = g_get_monotonic_time();
    }
}

void Connections::onRead(SoupServer*, SoupServerMessage* msg, gpointer data)
{
    if (Client* client = static_cast<Connections*>(data)->find(msg)) {
        client->state = Client::kBusy;
    }
}

void Connections::onDone(SoupServer*, SoupServerMessage* msg, gpointer data)
{
    if (Client* client = static_cast<Connections*>(data)->find(msg)) {
        client->state = Client::kIdle;
        client->since = g_get_monotonic_time();
    }
}

void Connections::refuse(SoupServerMessage* msg, unsigned status, const std::string& json)
{
    Client* client = find(msg);
    GIOStream* stream = client != nullptr ? soup_server_message_steal_connection(msg) : nullptr;
    if (stream == nullptr) {
        // Not one of ours (cannot happen): libsoup answers, and closes after.
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
        return;
    }
    client->stolen = stream;
    answerAndClose(client, status, json);
}

// The answer goes out at once and the sending side is shut; what the client
// still sends is read and dropped for a moment, so that the close does not
// reset the connection before the client has read the answer.
void Connections::answerAndClose(Client* client, unsigned status, const std::string& json)
{
    if (client->first_source != nullptr) {
        g_source_destroy(client->first_source);
        g_source_unref(client->first_source);
        client->first_source = nullptr;
    }
    char head[256];
    const int size = std::snprintf(head, sizeof head,
                                   "HTTP/1.1 %u %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                                   "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                                   status, soup_status_get_phrase(status), json.size());
    const std::string answer = std::string(head, static_cast<size_t>(std::max(size, 0))) + json;
    g_socket_send_with_blocking(client->socket, answer.data(), answer.size(), FALSE, nullptr, nullptr);
    g_socket_shutdown(client->socket, FALSE, TRUE, nullptr);
    client->state = Client::kClosing;
    client->since = g_get_monotonic_time();
}

void Connections::sweep()
{
    const gint64 now = g_get_monotonic_time();
    const gint64 idle_us = static_cast<gint64>(limits_.idle_seconds * G_USEC_PER_SEC);
    std::vector<Client*> gone, open;
    for (const auto& entry : clients_) {
        Client* client = entry.second;
        if (g_socket_is_closed(client->socket) || g_io_stream_is_closed(G_IO_STREAM(client->connection))) {
            gone.push_back(client); // libsoup closed it
        } else if (client->state != Client::kBusy) {
            open.push_back(client);
        } else if (stalled(client, now, idle_us)) {
            gone.push_back(client);
        }
    }
    for (Client* client : gone) {
        close(client); // closed by libsoup, or stalled
    }
    std::vector<pollfd> fds(open.size());
    for (size_t i = 0; i < open.size(); ++i) {
        fds[i] = pollfd{g_socket_get_fd(open[i]->socket), POLLIN | POLLRDHUP, 0};
    }
    if (!fds.empty() && poll(fds.data(), fds.size(), 0) < 0) {
        return;
    }
    for (size_t i = 0; i < open.size(); ++i) {
        Client* client = open[i];
        const bool hung_up = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        const gint64 age = now - client->since;
        switch (client->state) {
        case Client::kFirst:
            if (age > idle_us) {
                close(client);
            }
            break;
        case Client::kIdle:
        case Client::kHeaders:
            // A client that has left, or stopped sending with nothing unread
            // (bytes still waiting are libsoup's to read first; a request
            // sent whole is kBusy): nothing more will come.
            if (age > idle_us || (hung_up && !pending(fds[i].fd))) {
                close(client);
            }
            break;
        case Client::kClosing: {
            char scratch[4096];
            bool ended = hung_up;
            while (!ended && (fds[i].revents & POLLIN) != 0) {
                const ssize_t n = recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n <= 0) {
                    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
            }
            if (ended || age > kLingerUs) {
                close(client);
            }
            break;
        }
        case Client::kBusy:
            break;
        }
    }
}

// An answer under way (a preview, say) that its client has taken nothing of
// for the idle time: the same bytes wait in the socket the whole time.
bool Connections::stalled(Client* client, gint64 now, gint64 idle_us)
{
    int unsent = 0;
    if (ioctl(g_socket_get_fd(client->socket), SIOCOUTQ, &unsent) != 0 || unsent != client->unsent || unsent == 0) {
        client->unsent = unsent;
        client->unsent_since = now;
        return false;
    }
    return now - client->unsent_since > idle_us;
}

void Connections::close(Client* client)
{
    if (client->first_source != nullptr) {
        g_source_destroy(client->first_source);
        g_source_unref(client->first_source);
    }
    // The socket itself: libsoup may hold the connection still (an idle one
    // it would never let go of) and finds it closed.
    if (!g_socket_is_closed(client->socket)) {
        g_socket_close(client->socket, nullptr);
    }
    auto it = clients_.find(client->key);
    if (it != clients_.end() && it->second == client) {
        clients_.erase(it);
    }
    if (client->stolen != nullptr) {
        g_object_unref(client->stolen);
    }
    g_object_unref(client->connection);
    delete client;
}

} // namespace corvida_serve
