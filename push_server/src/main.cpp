// push_server --listen HOST:PORT [--rooms-file FILE] [--data DIR | --store redis://HOST:PORT[/DB]]
//             [--viewer DIR] [--ice-servers FILE] [--session-idle SECONDS]
// Rooms come from FILE (private to its owner) and from the environment variable
// PUSH_SERVER_ROOMS, one TOPIC:TOKEN a line; never from the command line, which every user of
// the machine can read. The shared store's password, when it needs one, comes from the variable
// PUSH_SERVER_STORE_PASSWORD for the same reason. Serves until SIGINT or SIGTERM. Prints "listening on http://HOST:PORT"
// once bound.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/process_paths.h"
#include "common/tls_library.h"
#include "push_server/server.h"
#include "store.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "push_server: " << problem << "\n"
            << "usage: push_server --listen HOST:PORT [--rooms-file FILE]\n"
            << "                   [--data DIR | --store redis://HOST:PORT[/DB]]\n"
            << "                   [--viewer DIR] [--ice-servers FILE] [--session-idle SECONDS]\n"
            << "rooms: one TOPIC:TOKEN a line, in FILE (chmod 600) and/or the variable PUSH_SERVER_ROOMS\n";
  return 2;
}

void add_rooms(std::map<std::string, std::string>& rooms, const std::map<std::string, std::string>& more) {
  for (const auto& [topic, token] : more) {
    if (!rooms.emplace(topic, token).second) throw std::invalid_argument("room \"" + topic + "\" is given twice");
  }
}

std::filesystem::path default_viewer_dir() {
  std::error_code ec;
  auto beside = common::executable_path().parent_path() / "viewer";
  if (std::filesystem::is_directory(beside, ec)) return beside;
#ifdef PUSH_SERVER_SOURCE_VIEWER_DIR
  return PUSH_SERVER_SOURCE_VIEWER_DIR;
#else
  return beside;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  common::init_tls_library();
  push_server::Options options;
  std::string listen = "127.0.0.1:8787";
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--listen") {
        listen = value();
      } else if (a == "--rooms-file") {
        add_rooms(options.rooms, push_server::read_rooms_file(value()));
      } else if (a == "--room") {
        throw std::invalid_argument("--room is not accepted: a token on the command line is visible to every user; "
                                    "give rooms with --rooms-file FILE or PUSH_SERVER_ROOMS");
      } else if (a == "--data") {
        options.data_dir = value();
      } else if (a == "--store") {
        options.store = value();
        push_server::parse_redis_url(options.store);
      } else if (a == "--viewer") {
        options.viewer_dir = value();
      } else if (a == "--ice-servers") {
        options.ice_servers = common::read_json_file(value());
        if (!options.ice_servers.is_array()) throw std::invalid_argument("--ice-servers: the file must hold a JSON list");
      } else if (a == "--session-idle") {
        options.session_idle_s = std::stod(value());
        if (!(options.session_idle_s > 0)) throw std::invalid_argument("--session-idle must be above 0");
      } else if (a == "--help" || a == "-h") {
        usage("help");
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    if (const char* env = std::getenv("PUSH_SERVER_ROOMS")) {
      try {
        add_rooms(options.rooms, push_server::parse_rooms(env));
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("PUSH_SERVER_ROOMS, ") + e.what());
      }
    }
    if (!options.store.empty() && !options.data_dir.empty()) throw std::invalid_argument("--data and --store exclude each other");
    if (const char* password = std::getenv("PUSH_SERVER_STORE_PASSWORD")) options.store_password = password;
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (options.rooms.empty()) return usage("at least one room is required (--rooms-file FILE or PUSH_SERVER_ROOMS)");
  if (options.viewer_dir.empty()) options.viewer_dir = default_viewer_dir();

  auto colon = listen.rfind(':');
  int port = -1;
  try {
    if (colon != std::string::npos) port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (colon == std::string::npos || port < 0 || port > 65535) return usage("--listen must be HOST:PORT");
  const std::string host = listen.substr(0, colon);

  // Wait for the stop signal on this thread; every other thread has it blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor: allow as many as the system lets this process have.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  push_server::Server server(options);
  try {
    int bound = server.start(host, port);
    std::cout << "listening on http://" << host << ":" << bound << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "push_server: " << e.what() << "\n";
    return 1;
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
