// Recall over a memory of 1,000 entries, half English and half Chinese.
#include <benchmark/benchmark.h>

#include "tapline/memory/memory.h"

using namespace tapline::memory;

// Words are picked by arithmetic on the indexes, not at random, so every run measures the same
// data. For i = 1 the Chinese words start at index 5, run to 11 and wrap round to 0.
static std::vector<Entry> sampleMemory() {
  static const char* en[] = {"prefers",  "window", "seats",   "trains", "coffee",
                             "without",  "sugar",  "dentist", "friday", "mother",
                             "birthday", "march",  "office",  "floor"};
  static const char* zh[] = {"朋友圈", "发现页", "付款码", "首页", "左上角", "地铁",
                             "早上",   "咖啡",   "不加糖", "妈妈", "生日",   "三月"};
  std::vector<Entry> out;
  for (int i = 0; i < 1000; i++) {
    std::string text;
    for (int w = 0; w < 8; w++) {
      if (i % 2 == 0)
        text += std::string(en[(i * 7 + w * 3) % 14]) + " ";
      else
        text += zh[(i * 5 + w) % 12];
    }
    // Of the 1,000 entries 334 are preferences and 250 have a topic, so both the kind and the
    // topic branches of the scoring are run.
    out.push_back({std::to_string(10000000 + i), 0, i % 3 == 0 ? "preference" : "fact",
                   i % 4 == 0 ? "wechat" : "", text});
  }
  return out;
}

static void BM_RecallEnglish(benchmark::State& state) {
  // Built before the loop, so only Recall is timed.
  auto entries = sampleMemory();
  for (auto _ : state)
    benchmark::DoNotOptimize(Recall(entries, "window seat on the train to the office", 5));
}
BENCHMARK(BM_RecallEnglish)->Unit(benchmark::kMillisecond);

static void BM_RecallChinese(benchmark::State& state) {
  auto entries = sampleMemory();
  for (auto _ : state) benchmark::DoNotOptimize(Recall(entries, "打开微信发朋友圈", 5));
}
BENCHMARK(BM_RecallChinese)->Unit(benchmark::kMillisecond);

// Folding an export of 20,000 entries into a memory of 20,000 others.
static void BM_MergeLargeImport(benchmark::State& state) {
  // No id or text is common to the two lists, so every incoming entry is appended and each merge
  // ends with 40,000 entries.
  std::vector<Entry> existing, incoming;
  for (int i = 0; i < 20000; i++) {
    existing.push_back({std::to_string(10000000 + i), 0, "fact", "", "kept note " + std::to_string(i)});
    incoming.push_back({std::to_string(30000000 + i), 0, "fact", "", "new note " + std::to_string(i)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(Merged(existing, incoming));
}
BENCHMARK(BM_MergeLargeImport)->Unit(benchmark::kMillisecond);
