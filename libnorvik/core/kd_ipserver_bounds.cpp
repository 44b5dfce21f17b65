// What a dial-in may cost before it is identified, and afterwards: a connection is refused while
// its address holds the most of the waiting places (or lost one to make room a short while ago)
// or too few descriptors are left; a full set of waiting places gives one up; the TLS handshake
// and the identification have deadlines; and a peer that makes the server hold more received data
// than it may is closed.
#include "libnorvik/core/kd_ipserver_state.h"
#include "libnorvik/core/kd_messaging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits>

namespace kd::ipserver {

namespace {

// How many more descriptors the process may open, at most: the soft RLIMIT_NOFILE less the
// lowest free descriptor. The kernel always hands out the lowest, so every one below it is in
// use; refusing dial-ins once it comes near the limit keeps the top of the range for others.
std::size_t descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return 0;
  ::close(probe);
  const auto lowest = static_cast<rlim_t>(probe);
  return limit.rlim_cur > lowest ? static_cast<std::size_t>(limit.rlim_cur - lowest) : 0;
}

}  // namespace

// Whether a dial-in is refused before anything is spent on it (lock held): every waiting place
// is taken and its address holds the most of them or is cooling, or too few descriptors are left. A refused
// connection is closed at once; it was never attached, so no TLS handshake ran and nothing
// lingers.
bool refused(State& st, KD_ipserver_t& server, const std::string& address, const std::string& peer) {
  const std::uint64_t now = st.loop->now_ms();
  if (server.waiting.refuses(address, now)) {
    if (server.waiting.held_by(address) >= server.waiting.most_held()) {
      throttled_log(lines_of(server, KD_ipserver_line_t::address_share), now, KD_LOG_WARN,
                    "Dial-in connection from %s refused: %zu dial-in connections wait to be identified, %zu of them "
                    "from its address, which no address has more of",
                    peer.c_str(), server.waiting.size(), server.waiting.held_by(address));
    } else {
      throttled_log(lines_of(server, KD_ipserver_line_t::cooling), now, KD_LOG_WARN,
                    "Dial-in connection from %s refused: %zu dial-in connections wait to be identified, and one "
                    "from its address was closed to make room less than %llu s ago",
                    peer.c_str(), server.waiting.size(),
                    static_cast<unsigned long long>(KD_IPSERVER_COOLDOWN_MS / 1000));
    }
    return true;
  }
  const std::size_t left = descriptors_left();
  if (left < KD_IPSERVER_FD_RESERVE) {
    throttled_log(lines_of(server, KD_ipserver_line_t::no_descriptors), now, KD_LOG_WARN,
                  "Dial-in connection from %s refused: %zu descriptors left, %zu are kept for other connections",
                  peer.c_str(), left, KD_IPSERVER_FD_RESERVE);
    return true;
  }
  return false;
}

// Makes room for one more connection waiting to be identified (lock held): the first place taken
// of the addresses holding the most goes.
void make_room(State& st, KD_ipserver_t& server) {
  while (server.waiting.full()) {
    const std::optional<std::uint64_t> id = server.waiting.victim();
    if (!id) return;
    const auto it = server.table.find(server.waiting.key_of(*id));
    if (it == server.table.end() || it->second->id != *id) {
      server.waiting.remove(*id);
      continue;
    }
    KD_ipclient_t* victim = it->second.get();
    throttled_log(lines_of(server, KD_ipserver_line_t::waiting_full), st.loop->now_ms(), KD_LOG_WARN,
                  "%zu dial-in connections wait to be identified: closing one from %s, whose address has %zu of them",
                  server.waiting.size(), victim->peer.c_str(), server.waiting.held_by(victim->address));
    server.waiting.make_room(*id, st.loop->now_ms());
    remove_client(st, server, victim);
  }
}

// The handshake or the identification took too long.
void on_deadline(KD_dev_type_t type, base::Io* key, std::uint64_t id) {
  Lock lock(g_mutex);
  if (!g_state) return;
  KD_ipclient_t* client = find_client(*g_state, type, key, id);
  if (client == nullptr || client->serial) return;
  server_log(KD_LOG_INFO, "Dial-in connection from %s closed: %s within %llu ms", client->peer.c_str(),
             client->handshaken ? "not identified" : "no TLS handshake",
             static_cast<unsigned long long>(client->handshaken ? KD_IPSERVER_IDENTIFY_MS : KD_IPSERVER_HANDSHAKE_MS));
  remove_client(*g_state, *server_of(*g_state, type), client);
}

// The client sent more than it may make the server hold: it goes (lock held).
void remove_for_holding(State& st, KD_ipserver_t& server, KD_ipclient_t* client) {
  const bool idle = client->serial.has_value();
  throttled_log(lines_of(server, idle ? KD_ipserver_line_t::held_idle : KD_ipserver_line_t::held_waiting),
                st.loop->now_ms(), KD_LOG_WARN,
                "Dial-in connection from %s closed: it sent more than the %zu bytes it may have held %s",
                client->peer.c_str(), idle ? KD_IPSERVER_IDLE_HOLD : KD_IPSERVER_PENDING_HOLD,
                idle ? "while idle" : "before it was identified");
  remove_client(st, server, client);
}

namespace {

// The client's device was sent more than it may hold (its messaging layer closed the connection).
void on_cut_off(KD_dev_type_t type, base::Io* key, std::uint64_t id) {
  Lock lock(g_mutex);
  if (!g_state) return;
  KD_ipclient_t* client = find_client(*g_state, type, key, id);
  if (client != nullptr) remove_for_holding(*g_state, *server_of(*g_state, type), client);
}

}  // namespace

// What the client's device may hold of received data, and who hears of a peer that sends more.
void bound_reads(KD_ipclient_t& c) {
  KD_messaging_fan_t* fan = c.device->fan.get();
  if (fan == nullptr) return;
  fan->read_limit = c.serial ? KD_IPSERVER_IDLE_HOLD : KD_IPSERVER_PENDING_HOLD;
  fan->on_cut_off = [type = c.type, key = c.key, id = c.id](KD_dev_t*) { on_cut_off(type, key, id); };
}

}  // namespace kd::ipserver
