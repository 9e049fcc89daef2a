#pragma once
// The local push server: alert feed, remote-view sessions with their signalling relay, the
// shared note and the viewer page, over HTTP (docs/push_server.md lists every endpoint).
//
// Threads: one event-loop thread serves every connection; requests are answered on a small pool
// of worker threads, and a long poll that finds nothing parks without a thread until a change
// or its deadline runs it again, so long polls never starve other requests. `start` and `stop`
// belong to one owning thread.
// Failure: `start` throws std::runtime_error when the address cannot be bound, the data
// directory cannot be read or the shared store cannot be reached; a request never ends the
// process (bad input gets 400, a failed write 500 and an unreachable shared store 503, each with
// the state unchanged).
// Ownership: the server owns its rooms and threads; `stop` (also run by the destructor) wakes
// every waiting long poll, closes the listening socket and joins every thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/lenient.h"

namespace push_server {

struct Options {
  // Room topic -> room token. Topics are 1..100 bytes, tokens non-empty.
  std::map<std::string, std::string> rooms;
  // Empty: everything in memory. Otherwise alerts, notes and history live here.
  std::filesystem::path data_dir;
  // A shared store instead ("redis://HOST:PORT[/DB]"): any number of servers given the same one
  // serve the same rooms, holding nothing of their own. Empty: the embedded store above.
  std::string store;
  // The shared store's password; empty: none. Never logged.
  std::string store_password;
  // Directory holding the viewer page rd.html and its files; may not exist.
  std::filesystem::path viewer_dir;
  // Handed to viewer pages by /rd/info (a JSON list); null when none.
  common::Json ice_servers;
  // Wall-clock seconds since the epoch; replaceable so tests can move time (presence window).
  std::function<double()> wall_clock;
  // A remote-view session nobody used for this many seconds ends.
  double session_idle_s = 3600;
  // Bounds against hostile clients: connections one peer address may hold at once, and the time
  // a request (request line, headers and body) may take to arrive.
  int max_connections_per_address = 64;
  int request_deadline_ms = 10000;
  // Connections served at once (each holds one open file: the process's limit of open files,
  // less a reserve, bounds it too). A quarter is kept for connections whose request proved a
  // room or viewer token; the others are cut, longest open first, when they would take more.
  int max_connections = 16384;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host:port` (port 0: any free port), reads the data directory and starts serving.
  // Gives the bound port.
  int start(const std::string& host, int port);
  // Idempotent.
  void stop();

  int port() const;
  // Connections now open from the peer address `address` (an IP text); 0 before `start`.
  int connections_from(const std::string& address) const;
  // Long polls now parked, waiting for a change or their deadline without a thread (the waiters
  // registered on the rooms' feeds, notes and sessions).
  int parked_polls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rooms written one per line as "TOPIC:TOKEN" (split at the first ':'); blank lines and lines
// starting with '#' are skipped, spaces around a line ignored. Throws std::invalid_argument
// naming the line (never quoting it: it holds a token) when a line has no topic or no token, a
// topic is longer than 100 bytes or given twice.
std::map<std::string, std::string> parse_rooms(const std::string& text);
// `parse_rooms` of a file. Throws std::runtime_error when the file cannot be read, or when group
// or others have any access to it (the message says to chmod 600 it), and what `parse_rooms`
// throws, prefixed by the file name.
std::map<std::string, std::string> read_rooms_file(const std::filesystem::path& file);

}  // namespace push_server
