// The web server's connections: accepted here and handed to libsoup.
// libsoup 3.2 never closes an idle keep-alive connection by itself (not even
// one its client has left) nor refuses one; a connection it is handed
// carries one request and is closed after its answer, so no connection sits
// idle between requests. Here: connections that send no request, or only
// part of one, or stop taking an answer (a preview) are closed after a
// time-out, and at once when the client has shut its end; each client
// address gets a number of connections and the whole server fewer than its
// file limit allows; a first request line that is no HTTP/1.x (junk,
// HTTP/0.9) is answered 400 and closed.
#ifndef CORVIDA_SERVE_CONNECTIONS_H
#define CORVIDA_SERVE_CONNECTIONS_H

#include <map>
#include <string>

#include <libsoup/soup.h>

namespace corvida_serve {

struct ConnectionLimits {
    double idle_seconds = 15; // no request under way (or one begun and not sent) for this long: closed
    unsigned per_client = 32; // connections per client address
    unsigned total = 0;       // all connections; 0: from the file limit
};

class Connections {
  public:
    Connections(SoupServer* server, const ConnectionLimits& limits);
    ~Connections();
    // Listens on address:port (port 0: a free one); the port in use after.
    bool listen(const std::string& address, unsigned& port, std::string& error);
    void stop();
    // Answers msg's connection with status and text itself, then closes it:
    // for a request whose body must not be read.
    void refuse(SoupServerMessage* msg, unsigned status, const std::string& json);
    unsigned total() const { return limits_.total; }

    struct Client;

  private:
    static gboolean onIncoming(GSocketService*, GSocketConnection*, GObject*, gpointer);
    static void onStarted(SoupServer*, SoupServerMessage*, gpointer);
    static void onRead(SoupServer*, SoupServerMessage*, gpointer);
    static void onDone(SoupServer*, SoupServerMessage*, gpointer);
    Client* find(SoupServerMessage* msg);
    void firstLine(Client* client);
    void answerAndClose(Client* client, unsigned status, const std::string& json);
    void sweep();
    bool stalled(Client* client, gint64 now, gint64 idle_us);
    void close(Client* client);
    unsigned fromAddress(const std::string& host) const;

    SoupServer* server_;
    ConnectionLimits limits_;
    GSocketService* service_ = nullptr;
    std::map<std::string, Client*> clients_; // by remote address and port
    guint sweep_id_ = 0;
    gulong signal_ids_[4] = {};
};

} // namespace corvida_serve

#endif // CORVIDA_SERVE_CONNECTIONS_H
