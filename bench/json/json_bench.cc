// Parse, write and parse-write round trip of a 2 MB timeline-like document
// and of a 200-byte RPC body, for this helper's JSON and two references.
// Before the timings it checks that every double survives each parser.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "json/json_value.h"

namespace {

using brimvale::JsonValue;

// Tracks of items with paths, names, frame times as doubles, properties and
// nested markers; some non-ASCII text and escapes.
std::string make_timeline(std::size_t target_bytes) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> frames(0, 500000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* names[] = {"Interview A-cam", "B-roll \xc3\xa9t\xc3\xa9", "Drone \xe2\x80\x94 coast", "Take \"3\"",
                         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e clip", "Line1\nLine2"};
  const char* colors[] = {"Orange", "Blue", "Teal", "Pink"};
  std::vector<JsonValue> tracks;
  std::size_t approx = 0;
  int item_no = 0;
  while (approx < target_bytes) {
    std::vector<JsonValue> items;
    for (int i = 0; i < 200 && approx < target_bytes; ++i, ++item_no) {
      const double fps = (item_no % 3 == 0) ? 24000.0 / 1001.0 : 25.0;
      const double start = frames(rng) / fps;
      std::vector<JsonValue> markers;
      for (int m = 0; m < item_no % 4; ++m)
        markers.push_back(brimvale::object_from_pairs({{"frame", frames(rng) % 2000},
                                                       {"color", colors[m % 4]},
                                                       {"note", "Check\tlevels \\ \"loud\" at \xc2\xbd"},
                                                       {"duration", 1 + m}}));
      char path[160];
      std::snprintf(path, sizeof path, "/home/editor/Videos/Projekt \xc3\x84rger/day%02d/clip_%05d.mov", item_no % 30,
                    item_no);
      items.push_back(brimvale::object_from_pairs({
          {"name", std::string(names[item_no % 6]) + " " + std::to_string(item_no)},
          {"path", std::string(path)},
          {"start", start},
          {"end", start + unit(rng) * 30},
          {"fps", fps},
          {"enabled", item_no % 7 != 0},
          {"props", brimvale::object_from_pairs({{"opacity", unit(rng)},
                                                 {"zoom", 1.0 + unit(rng) / 3},
                                                 {"pan", unit(rng) * 1920 - 960},
                                                 {"lut", nullptr}})},
          {"markers", JsonValue(std::move(markers))},
      }));
      approx += 420;
    }
    tracks.push_back(brimvale::object_from_pairs(
        {{"type", "video"}, {"index", static_cast<int>(tracks.size()) + 1}, {"items", JsonValue(std::move(items))}}));
  }
  return brimvale::to_json_text(brimvale::object_from_pairs(
      {{"timeline", brimvale::object_from_pairs({{"name", "Main edit v3"}, {"tracks", JsonValue(std::move(tracks))}})},
       {"ok", true}}));
}

const std::string kRpcBody =
    R"({"id":17,"method":"fs.writeText","params":{"path":"/home/editor/Documents/Brimvale/Captions/clip 1.srt",)"
    R"("text":"1\n00:00:01,000 --> 00:00:02,500\nHallo \u00e9 Welt","bom":true,"offset":12.5}})";

const std::string& timeline() {
  static const std::string doc = make_timeline(2 * 1024 * 1024);
  return doc;
}

const std::string& input(int which) { return which == 0 ? timeline() : kRpcBody; }

// ---- this helper's JSON ----
void Ours_Parse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = brimvale::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void Ours_Write(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const JsonValue v = *brimvale::parse_json(text);
  for (auto _ : state) {
    std::string out = brimvale::to_json_text(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void Ours_RoundTrip(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = brimvale::to_json_text(*brimvale::parse_json(text));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- nlohmann/json ----
void Nlohmann_Parse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void Nlohmann_Write(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const auto v = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void Nlohmann_RoundTrip(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- RapidJSON, default and full-precision parsing ----
template <unsigned Flags>
void Rapidjson_Parse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void Rapidjson_Write(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
template <unsigned Flags>
void Rapidjson_RoundTrip(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define DOCS ->ArgName("doc")->Arg(0)->Arg(1)
BENCHMARK(Ours_Parse) DOCS;
BENCHMARK(Nlohmann_Parse) DOCS;
BENCHMARK(Rapidjson_Parse<rapidjson::kParseDefaultFlags>)->Name("Rapidjson_Parse") DOCS;
BENCHMARK(Rapidjson_Parse<rapidjson::kParseFullPrecisionFlag>)->Name("RapidjsonFull_Parse") DOCS;
BENCHMARK(Ours_Write) DOCS;
BENCHMARK(Nlohmann_Write) DOCS;
BENCHMARK(Rapidjson_Write)->Name("Rapidjson_Write") DOCS;
BENCHMARK(Ours_RoundTrip) DOCS;
BENCHMARK(Nlohmann_RoundTrip) DOCS;
BENCHMARK(Rapidjson_RoundTrip<rapidjson::kParseDefaultFlags>)->Name("Rapidjson_RoundTrip") DOCS;
BENCHMARK(Rapidjson_RoundTrip<rapidjson::kParseFullPrecisionFlag>)->Name("RapidjsonFull_RoundTrip") DOCS;

// ---- exactness: every number of the document, read by strtod (correctly
// rounded), against what each parser holds, in document order ----
std::vector<double> reference_numbers(const std::string& text) {
  std::vector<double> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtod(text.c_str() + i, &end));
      i = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return out;
}

void collect(const JsonValue& v, std::vector<double>& out) {
  if (auto d = v.as_number()) out.push_back(*d);
  if (auto* a = v.as_array())
    for (auto& x : *a) collect(x, out);
  if (auto* o = v.as_object())
    for (auto& [k, x] : *o) collect(x, out);
}
void collect(const nlohmann::json& v, std::vector<double>& out) {
  if (v.is_number()) out.push_back(v.get<double>());
  if (v.is_structured())
    for (auto& x : v) collect(x, out);
}
void collect(const rapidjson::Value& v, std::vector<double>& out) {
  if (v.IsNumber()) out.push_back(v.GetDouble());
  if (v.IsArray())
    for (auto& x : v.GetArray()) collect(x, out);
  if (v.IsObject())
    for (auto& m : v.GetObject()) collect(m.value, out);
}

std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += std::memcmp(&a[i], &b[i], sizeof(double)) != 0;
  return n;
}

void report_exactness() {
  const std::string& text = timeline();
  const auto ref = reference_numbers(text);
  std::vector<double> ours, nl, rj, rjf, ours_rewritten;
  const JsonValue v = *brimvale::parse_json(text);
  collect(v, ours);
  collect(nlohmann::json::parse(text), nl);
  rapidjson::Document d1, d2;
  d1.Parse(text.data(), text.size());
  collect(d1, rj);
  d2.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  collect(d2, rjf);
  // Written text read back by strtod must give the parsed doubles again.
  ours_rewritten = reference_numbers(brimvale::to_json_text(v));
  std::printf("document: %zu bytes, %zu numbers; RPC body: %zu bytes\n", text.size(), ref.size(), kRpcBody.size());
  std::printf("numbers differing from correctly rounded reading: ours %zu, nlohmann %zu, rapidjson %zu, "
              "rapidjson full precision %zu\n",
              differing(ref, ours), differing(ref, nl), differing(ref, rj), differing(ref, rjf));
  std::printf("ours: numbers changed by write then read: %zu\n\n", differing(ours, ours_rewritten));
}

}  // namespace

int main(int argc, char** argv) {
  report_exactness();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
