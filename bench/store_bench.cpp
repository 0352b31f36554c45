// The binding store and the structured log on their busiest paths: the join
// gate's lookup by player name, /bind, and one log entry.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "models/user.h"
#include "utils/database/database.h"

namespace {

namespace fs = std::filesystem;

// The benchmarks' one store, made on first use and kept for the program.
utils::database::DB& openStore(const char* query) {
  static std::shared_ptr<utils::database::DB> store = [query] {
    auto dir = fs::temp_directory_path() / ("cg-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = utils::database::OpenStore((dir / "bind.db").string() + query);
    if (!db || !models::Migrate(**db).ok()) std::abort();
    // A table the size of a busy server's: a thousand bindings.
    for (int i = 0; i < 1000; ++i) {
      models::User u;
      u.MCName = "player" + std::to_string(i);
      u.Status = 1;
      if (!models::CreateUserIfNotExist(**db, 10000 + i, u).ok()) std::abort();
    }
    return *db;
  }();
  return *store;
}

void BM_GetUserByMCName(benchmark::State& state) {
  auto& store = openStore("?_pragma=journal_mode(WAL)");
  int i = 0;
  for (auto _ : state) {
    auto u = models::GetUserByMCName(store, "player" + std::to_string(i++ % 1000));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_GetUserByMCName);

void BM_GetUserByMCNameMissing(benchmark::State& state) {
  auto& store = openStore("?_pragma=journal_mode(WAL)");
  for (auto _ : state) {
    auto u = models::GetUserByMCName(store, "nobody");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_GetUserByMCNameMissing);

void BM_CreateUserIfNotExistBound(benchmark::State& state) {
  auto& store = openStore("?_pragma=journal_mode(WAL)");
  for (auto _ : state) {
    models::User u;
    u.MCName = "other";
    auto e = models::CreateUserIfNotExist(store, 10500, u);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CreateUserIfNotExistBound);

void BM_FormatText(benchmark::State& state) {
  std::vector<logging::Field> fields{{"error", "get user name error: record not found"}};
  // Read once outside the loop, so that the clock's cost is not measured.
  auto now = logging::Clock::now();
  for (auto _ : state) {
    auto line = logging::formatText(logging::Level::Error, "[小明] /bind Steve", fields, now);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatText);

}  // namespace

BENCHMARK_MAIN();
