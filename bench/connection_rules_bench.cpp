// Rule files: the cost of building "country.json" (paid once per process), and a repeated rule
// update with nothing changed, which must not write any file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/uuid.hpp"
#include "connection/rules/country_ranges.hpp"
#include "connection/rules/rule_files.hpp"
#include "platform/protected_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ovrim;

// What the first country_rule_text(true) of a process does: split the built-in text into ranges
// and build the rule set. Target: under 20 ms.
void BM_BuildCountryRuleText(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto ranges = connection::split_country_ranges(connection::built_in_country_text());
    const std::string text = connection::build_country_rule_set(ranges);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["ranges"] = static_cast<double>(connection::load_country_ranges().size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildCountryRuleText)->Unit(benchmark::kMillisecond);

// Every later request returns the text built by the first one.
void BM_CountryRuleTextCached(benchmark::State& state) {
  const std::string* first = &connection::country_rule_text(true);
  bool same = true;
  for (auto _ : state) {
    const std::string* again = &connection::country_rule_text(true);
    same = same && again == first;
    benchmark::DoNotOptimize(again);
  }
  if (!same) state.SkipWithError("country.json was built more than once");
}
BENCHMARK(BM_CountryRuleTextCached);

// A "policy" update that changes nothing: every file is compared and none is written. The files'
// modification times are set back before the loop; any write would move them.
void BM_WriteRuleFilesUnchanged(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() /
                        ("ovrim-rules-bench-" + common::format_uuid(common::new_uuid_v4()));
  fs::create_directory(base);
  const fs::path routing = base / "routing";
  if (!platform::create_protected_directory(routing).ok()) {
    state.SkipWithError("cannot make a protected folder (run as the service account)");
    fs::remove_all(base);
    return;
  }
  connection::RunningCore core;
  core.routing_folder = routing;
  core.child.query = [] { return connection::CoreExitQuery{}; };
  core.record_exited = [](std::int64_t) {};
  pipe::RoutingPolicy policy;
  policy.country_routing = true;
  policy.sites = {"example.com", "example.org"};
  policy.hosts = {"www.example.com"};
  policy.apps = {"C:\\Apps\\a.exe"};
  if (!connection::write_rule_files(core, policy).ok()) {
    state.SkipWithError("first write failed");
    fs::remove_all(base);
    return;
  }
  const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto name : {"sites.json", "apps.json", "country.json"})
    fs::last_write_time(routing / name, old);

  for (auto _ : state) {
    if (!connection::write_rule_files(core, policy).ok()) state.SkipWithError("write failed");
  }

  int written = 0;
  for (auto name : {"sites.json", "apps.json", "country.json"}) {
    if (fs::last_write_time(routing / name) != old) ++written;
  }
  state.counters["files_written"] = written;
  fs::remove_all(base);
}
BENCHMARK(BM_WriteRuleFilesUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
