// Load program for the local recordings API: registers COUNT files named PREFIX<i>.mcap
// from THREADS clients, times one listing, or times COUNT GET requests of PATH made one
// after the other on one kept connection. Prints one line of figures.
// Usage: api_load PORT register COUNT THREADS PREFIX
//        api_load PORT list
//        api_load PORT time PATH COUNT   (prints: median_us p99_us bytes)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: api_load PORT register COUNT THREADS PREFIX | PORT list\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string mode = argv[2];
  auto start = std::chrono::steady_clock::now();
  if (mode == "list") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(600, 0);
    auto res = cli.Get("/v1/recordings");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!res || res->status != 200) return 1;
    std::printf("list: %.3f s, %zu bytes\n", secs, res->body.size());
    return 0;
  }
  if (mode == "time") {
    if (argc < 5) return 2;
    std::string path = argv[3];
    long count = std::atol(argv[4]);
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    std::vector<double> us;
    size_t bytes = 0;
    for (long i = 0; i < count; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = cli.Get(path.c_str());
      auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200) return 1;
      bytes = res->body.size();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%.1f %.1f %zu\n", us[us.size() / 2], us[us.size() * 99 / 100], bytes);
    return 0;
  }
  if (argc < 6) return 2;
  long count = std::atol(argv[3]);
  int threads = std::atoi(argv[4]);
  std::string prefix = argv[5];
  std::atomic<long> next = 0, ok = 0, failed = 0;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(60, 0);
        for (long i; (i = next++) < count;) {
          std::string body = "{\"path\":\"" + prefix + std::to_string(i) + ".mcap\"}";
          auto res = cli.Post("/v1/recordings", body, "application/json");
          if (res && res->status == 200) {
            ok++;
          } else if (failed++ == 0) {
            std::fprintf(stderr, "first failure: %s\n",
                         res ? (std::to_string(res->status) + " " + res->body).c_str()
                             : httplib::to_string(res.error()).c_str());
          }
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("register: %ld ok, %ld failed, %.3f s, %.1f per second, %.3f ms each\n", ok.load(),
              failed.load(), secs, ok / secs, secs * 1000 / std::max(1L, ok.load()));
  return failed ? 1 : 0;
}
