// Decoding and rendering typical chat components: a join message and a death
// message as a 1.20.1 server sends them, and a player line built from the
// ordinary chat type.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "chat/message.h"
#include "chat/type.h"
#include "data/lang/en_us.h"
#include "net/packet/io.h"

namespace {

const char* kJoin =
    R"({"color":"yellow","translate":"multiplayer.player.joined","with":[{"insertion":"tempBot",)"
    R"("clickEvent":{"action":"suggest_command","value":"/tell tempBot "},"hoverEvent":{"action":"show_entity",)"
    R"("contents":{"type":"minecraft:player","id":"56825bf2-67f6-3755-b1bf-e6c96cad3411","name":{"text":"tempBot"}}},)"
    R"("text":"tempBot"}]})";

// Unlike the join text, this has two arguments, and the second is itself a translate component
// whose hover name is another one.
const char* kDeath =
    R"({"translate":"death.attack.arrow","with":[{"insertion":"Steve","clickEvent":{"action":"suggest_command",)"
    R"("value":"/tell Steve "},"hoverEvent":{"action":"show_entity","contents":{"type":"minecraft:player",)"
    R"("id":"8667ba71-b85a-4004-af54-457a9734eed7","name":{"text":"Steve"}}},"text":"Steve"},)"
    R"({"translate":"entity.minecraft.skeleton","hoverEvent":{"action":"show_entity","contents":)"
    R"({"type":"minecraft:skeleton","id":"1b0b5bd4-9c4b-4d4f-8b1b-3d1f2c3a4b5c","name":{"translate":)"
    R"("entity.minecraft.skeleton"}}}}]})";

const char* kSender =
    R"({"insertion":"Steve","clickEvent":{"action":"suggest_command","value":"/tell Steve "},)"
    R"("hoverEvent":{"action":"show_entity","contents":{"type":"minecraft:player",)"
    R"("id":"8667ba71-b85a-4004-af54-457a9734eed7","name":{"text":"Steve"}}},"text":"Steve"})";

// Builds the line from a parsed sender name and a plain content string. The decoration lists its
// parameters as sender, then content, to fill the translation's arguments in that order.
// Dereferencing the parse result relies on kSender being valid.
chat::Message playerLine() {
  chat::Type t;
  t.SenderName = *chat::ParseJSON(kSender);
  chat::Decoration d{"chat.type.text", {"sender", "content"}, std::nullopt};
  return t.Decorate(chat::Message("Hello everyone, the farm is fixed!"), d);
}

// Every index but 0 yields the death message, so index 2, the player line, has to be caught before
// this is called.
const char* json(int which) { return which == 0 ? kJoin : kDeath; }

void BM_Decode(benchmark::State& state) {
  const char* in = json(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The component is local to the pass, so freeing it is timed along with parsing it.
    auto m = chat::ParseJSON(in);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(state.range(0) == 0 ? "join" : "death");
}
// The arguments are the indices json() takes: 0 for join, 1 for death.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

// For comparison: the project's general JSON library building only its
// document tree of the same text, before any conversion into a component.
void BM_DocumentTreeOnly(benchmark::State& state) {
  const char* in = json(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(state.range(0) == 0 ? "join" : "death");
}
BENCHMARK(BM_DocumentTreeOnly)->Arg(0)->Arg(1);

void BM_ReadFromPacket(benchmark::State& state) {
  net::packet::Builder b;
  // The component is encoded once, before the loop, so the timed reads work on the bytes WriteTo
  // produced and not on the literal text itself.
  chat::ParseJSON(json(static_cast<int>(state.range(0))))->WriteTo(b);
  for (auto _ : state) {
    // Reading uses up a Reader, so each pass needs a new one over the same bytes.
    net::packet::Reader r(b.Bytes());
    chat::Message m;
    auto res = m.ReadFrom(r);
    benchmark::DoNotOptimize(res);
  }
  state.SetLabel(state.range(0) == 0 ? "join" : "death");
}
BENCHMARK(BM_ReadFromPacket)->Arg(0)->Arg(1);

chat::Message component(int which) {
  // Has to come before the json() call, which would turn 2 into the death message.
  if (which == 2) return playerLine();
  return *chat::ParseJSON(json(which));
}
const char* label(int which) { return which == 0 ? "join" : which == 1 ? "death" : "player line"; }

void BM_String(benchmark::State& state) {
  chat::Message m = component(static_cast<int>(state.range(0)));
  data::lang::en_us::Map();  // built before the timing, as at start-up
  for (auto _ : state) {
    std::string s = m.String();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_String)->Arg(0)->Arg(1)->Arg(2);

void BM_ClearString(benchmark::State& state) {
  chat::Message m = component(static_cast<int>(state.range(0)));
  // Called ahead of the loop so that building the language table is not charged to the first pass.
  data::lang::en_us::Map();
  for (auto _ : state) {
    std::string s = m.ClearString();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ClearString)->Arg(0)->Arg(1)->Arg(2);

// What a relayed message costs end to end: the packet field decoded and
// rendered.
void BM_DecodeAndRender(benchmark::State& state) {
  net::packet::Builder b;
  // The component is a temporary: only its encoded bytes in b reach the loop. Index 2 works here
  // too, because the player line is encoded like the parsed ones.
  component(static_cast<int>(state.range(0))).WriteTo(b);
  data::lang::en_us::Map();
  for (auto _ : state) {
    net::packet::Reader r(b.Bytes());
    // A new message for every pass keeps the previous decode from leaving storage or content
    // behind.
    chat::Message m;
    m.ReadFrom(r);
    std::string s = m.String();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeAndRender)->Arg(0)->Arg(1)->Arg(2);

void BM_Encode(benchmark::State& state) {
  // Built once outside the loop, so neither parsing nor, for index 2, decorating counts towards
  // the encoding time.
  chat::Message m = component(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = m.MarshalJSON();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2);

// One lookup in the language table.
void BM_LanguageTableLookup(benchmark::State& state) {
  data::lang::en_us::Map();
  for (auto _ : state) {
    // This is the key kDeath translates, so the figure can be set against the death case of the
    // rendering benchmarks.
    auto v = data::lang::en_us::Lookup("death.attack.arrow");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LanguageTableLookup);

}  // namespace

BENCHMARK_MAIN();
