// Load on the shared note of one room: N clients edit their own line of the note through HTTP for
// a given time, each saving from the revision it last saw (so most saves are merged by the
// server). Afterwards every accepted revision is checked against its predecessor: it must hold
// the predecessor's text with exactly the saving client's line changed to what it sent. Any
// other difference is an edit lost (or invented) by the server.
//
//   note_load [--clients 20] [--seconds 60] [--think-ms 20] [--memory]
//
// Prints the figures; exits 1 when an edit was lost or a revision does not derive from its base.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "push_server/server.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

// One save the server accepted, as told to the client that made it. The checks in main replay
// these in revision order.
struct Accepted {
  std::int64_t rev = 0;
  // The revision the client edited from. When other clients saved in between it is older than rev
  // - 1, and the server had to merge.
  std::int64_t base_rev = 0;
  int client = 0;
  std::int64_t counter = 0;
  // The text the server answered with, not the text that was sent; after a merge it also holds
  // other clients' edits.
  std::string stored;
  bool merged = false;
};

// Shared by all client threads: the mutex guards the two vectors, while the counters are atomic
// and are raised without it.
struct Figures {
  std::mutex mutex;
  std::vector<Accepted> accepted;
  std::vector<double> save_ms;
  std::atomic<int> conflicts{0}, stale{0}, failures{0}, refetches{0};
};

// The empty note has no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    // A trailing newline gives a last empty line, so "a\n" becomes "a" and "". This way join_lines
    // restores exactly the text that was split, which the comparison with the stored text relies
    // on.
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// The one line a client owns. The counter makes each accepted edit differ from that client's
// earlier ones, so an old line left in place is noticed.
std::string line_of(int client, std::int64_t counter) {
  return "client-" + std::to_string(client) + ": edit " + std::to_string(counter);
}

// The line index of `client` in `text`, or -1.
int find_line(const std::vector<std::string>& lines, int client) {
  // The colon and space belong to the prefix; without them client 1 would also match the line of
  // client 12.
  const std::string prefix = "client-" + std::to_string(client) + ": ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

Json room_fields(int client) {
  return {{"topic", "bench"}, {"token", "bench-token"}, {"device_id", "dev" + std::to_string(client)}, {"device_name", "客户端" + std::to_string(client)}};
}

// Gives nullopt when the request fails, the status is not 200 or the body is not JSON; run_client
// counts each of these as a failure and tries again.
std::optional<Json> fetch(httplib::Client& cli, int client) {
  httplib::Params p{{"topic", "bench"}, {"token", "bench-token"}, {"device_id", "dev" + std::to_string(client)}};
  auto res = cli.Get("/note/shared/get", p, httplib::Headers{});
  if (!res || res->status != 200) return std::nullopt;
  return common::try_parse_json(res->body);
}

// Body of one client thread: edit the own line, save, and go on from the answer. The deadline is
// checked only between rounds, so a save under way is finished and the run lasts slightly longer
// than asked.
void run_client(int port, int client, Clock::time_point until, int think_ms, Figures& figures) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(30, 0);
  // A fixed seed per client gives each its own sequence of pauses, the same in every run.
  std::mt19937 rng(static_cast<unsigned>(client) * 7919u + 1);
  std::int64_t rev = 0, counter = 0;
  std::string text;
  bool need_fetch = true;
  while (Clock::now() < until) {
    if (need_fetch) {
      auto state = fetch(cli, client);
      if (!state) {
        ++figures.failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      rev = (*state)["rev"].get<std::int64_t>();
      text = (*state)["text"].get<std::string>();
      need_fetch = false;
    }
    auto lines = split_lines(text);
    int at = find_line(lines, client);
    ++counter;
    if (at < 0) {
      lines.push_back(line_of(client, counter));
    } else {
      lines[static_cast<std::size_t>(at)] = line_of(client, counter);
    }
    Json body = room_fields(client);
    body["base_rev"] = rev;
    body["text"] = join_lines(lines);
    // The time covers writing the body as JSON and the round trip, but not parsing the answer.
    auto t0 = Clock::now();
    auto res = cli.Post("/note/shared/save", common::dump_ascii(body), "application/json");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto answer = res ? common::try_parse_json(res->body) : std::nullopt;
    if (!res || !answer || !answer->is_object()) {
      ++figures.failures;
      // Without a usable answer the client can't know whether the save took effect, so it reads
      // the note again. The counter is not taken back, so the next attempt carries a new number.
      need_fetch = true;
      continue;
    }
    if (res->status == 200 && (*answer)["ok"] == true) {
      Accepted a;
      a.rev = (*answer)["rev"].get<std::int64_t>();
      a.base_rev = rev;
      a.client = client;
      a.counter = counter;
      a.stored = (*answer)["text"].get<std::string>();
      a.merged = (*answer)["merged"] == true;
      // The stored text becomes the next base, so after an accepted save no fetch is needed and
      // merged lines of other clients are carried along.
      rev = a.rev;
      text = a.stored;
      std::lock_guard lock(figures.mutex);
      figures.save_ms.push_back(ms);
      figures.accepted.push_back(std::move(a));
    } else {
      auto error = answer->value("error", std::string());
      if (error == "conflict") ++figures.conflicts;
      else if (error == "stale") ++figures.stale;
      else ++figures.failures;
      // The edit was refused: take the current note and edit again from there.
      --counter;
      need_fetch = true;
      ++figures.refetches;
    }
    // Waits a random 0 to 2 * think_ms, about think_ms on average: 0 to 40 ms for the default 20.
    // The spread keeps the clients from saving in step.
    if (think_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(2 * think_ms + 1)));
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded by adding 0.5: for 100 values and p = 0.95 this is 94.05 + 0.5, cut to
  // index 94. p = 1.0 gives the last index, the maximum.
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 20, seconds = 60, think_ms = 20;
  bool memory = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value counts as 0, which the range check below refuses for clients and seconds;
    // for the think time it means no pause.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--clients") clients = next();
    else if (a == "--seconds") seconds = next();
    else if (a == "--think-ms") think_ms = next();
    else if (a == "--memory") memory = true;
    else {
      std::fprintf(stderr, "usage: note_load [--clients N] [--seconds S] [--think-ms MS] [--memory]\n");
      return 2;
    }
  }
  if (clients < 1 || seconds < 1) return 2;

  push_server::Options options;
  options.rooms = {{"bench", "bench-token"}};
  auto data_dir = std::filesystem::temp_directory_path() / ("note_load-" + std::to_string(::getpid()));
  if (!memory) options.data_dir = data_dir;
  push_server::Server server(options);
  // Port 0 lets the system pick a free port; start returns the one in use.
  const int port = server.start("127.0.0.1", 0);

  Figures figures;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) threads.emplace_back(run_client, port, c, until, think_ms, std::ref(figures));
  for (auto& t : threads) t.join();
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Server history, for the cross-check of the last revisions.
  httplib::Client cli("127.0.0.1", port);
  // Both reads must come after the clients are joined, so that the note no longer changes, and
  // before the server stops.
  auto hist = cli.Get("/note/shared/history?topic=bench&token=bench-token&limit=50");
  auto final_state = cli.Get("/note/shared/get?topic=bench&token=bench-token");
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);

  // Every accepted revision from its predecessor.
  auto& acc = figures.accepted;
  std::sort(acc.begin(), acc.end(), [](const Accepted& a, const Accepted& b) { return a.rev < b.rev; });
  int not_derived = 0, gaps = 0, merged = 0;
  std::string previous;
  std::int64_t previous_rev = 0;
  std::map<int, std::int64_t> last_counter;
  for (const auto& a : acc) {
    // Revisions must run 1, 2, 3 without holes, starting from the empty note. A missing number
    // counts here, and so does one given to two clients.
    if (a.rev != previous_rev + 1) ++gaps;
    // Rebuilds what the revision should be. If the previous text is "client-0: edit 1" and client
    // 1 saves edit 1, its line is appended as the second; when client 1 later saves edit 2, only
    // that line is replaced.
    auto expected = split_lines(previous);
    int at = find_line(expected, a.client);
    if (at < 0) {
      expected.push_back(line_of(a.client, a.counter));
    } else {
      expected[static_cast<std::size_t>(at)] = line_of(a.client, a.counter);
    }
    if (join_lines(expected) != a.stored) {
      // All mismatches are counted, but only the first three are printed.
      if (++not_derived <= 3) std::fprintf(stderr, "revision %lld does not derive from %lld\n", static_cast<long long>(a.rev), static_cast<long long>(previous_rev));
    }
    merged += a.merged;
    previous = a.stored;
    previous_rev = a.rev;
    // The list is sorted by revision, so the last write for a client is its newest accepted edit.
    last_counter[a.client] = a.counter;
  }
  // Each client's last accepted edit must be in the final note.
  int lost = 0;
  std::string final_text;
  if (final_state && final_state->status == 200) final_text = common::parse_json(final_state->body)["text"].get<std::string>();
  auto final_lines = split_lines(final_text);
  for (const auto& [client, counter] : last_counter) {
    int at = find_line(final_lines, client);
    // If the final note couldn't be read, its text is empty and every client with an accepted save
    // counts as lost.
    if (at < 0 || final_lines[static_cast<std::size_t>(at)] != line_of(client, counter)) ++lost;
  }
  // The server's kept history against what the clients were told.
  int history_mismatch = 0;
  std::map<std::int64_t, const Accepted*> by_rev;
  for (const auto& a : acc) by_rev[a.rev] = &a;
  std::size_t history_items = 0;
  if (!hist || hist->status != 200) std::fprintf(stderr, "history request failed: %s\n", hist ? hist->body.c_str() : httplib::to_string(hist.error()).c_str());
  if (hist && hist->status == 200) {
    const Json history = common::parse_json(hist->body);
    for (const auto& item : history["items"]) {
      ++history_items;
      auto it = by_rev.find(item["rev"].get<std::int64_t>());
      // A kept revision fails when no client was told of it, or when its text or base differs from
      // what that client recorded.
      if (it == by_rev.end() || item["text"] != it->second->stored || item["base_rev"] != it->second->base_rev) ++history_mismatch;
    }
  }

  std::vector<double> ms;
  {
    std::lock_guard lock(figures.mutex);
    ms = figures.save_ms;
  }
  std::printf("note_load: %d clients, %.1f s, %s\n", clients, elapsed_s, memory ? "in memory" : "with --data (fsync per revision)");
  std::printf("  accepted saves        %zu (%.1f/s), of them merged %d\n", acc.size(), static_cast<double>(acc.size()) / elapsed_s, merged);
  std::printf("  refused               conflict %d, stale %d, other failures %d\n", figures.conflicts.load(), figures.stale.load(), figures.failures.load());
  std::printf("  save latency ms       median %.2f, p95 %.2f, max %.2f\n", percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0));
  std::printf("  final revision        %lld\n", static_cast<long long>(previous_rev));
  std::printf("  revision gaps         %d\n", gaps);
  std::printf("  not derived from base %d\n", not_derived);
  std::printf("  history cross-check   %zu items, %d mismatches\n", history_items, history_mismatch);
  std::printf("  lost edits            %d\n", lost);
  // A run without any accepted save also fails, since it would have checked nothing. Conflicts and
  // stale refusals are only reported.
  return (not_derived || lost || gaps || history_mismatch || acc.empty()) ? 1 : 0;
}
