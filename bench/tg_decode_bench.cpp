// Decoding a full getUpdates answer (100 message updates) and recognising the
// command of each message: the work of the update poller per answer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "services/tgbot/botapi.h"
#include "services/tgbot/command.h"

namespace {

// Builds an answer with n updates whose ids follow the index: for i = 3 the update is 1003, the
// message 3 and the sender 5003, named player_3.
std::string answer(int n) {
  std::string body = R"({"ok":true,"result":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    // Doubled braces come out as single JSON braces; the five plain pairs take the arguments in
    // order. The entity length of 5 covers "/talk" and must change with the command.
    body += fmt::format(
        R"({{"update_id":{},"message":{{"message_id":{},"from":{{"id":{},"is_bot":false,"first_name":"Player",)"
        R"("username":"player_{}","language_code":"zh-hans"}},"chat":{{"id":-1001234567890,"title":"Server",)"
        R"("type":"supergroup"}},"date":1700000000,"text":"/talk 今天晚上有人一起下矿吗？ message {}",)"
        R"("entities":[{{"offset":0,"length":5,"type":"bot_command"}}]}}}})",
        1000 + i, i, 5000 + i, i, i);
  }
  return body + "]}";
}

void BM_DecodeGetUpdates100(benchmark::State& state) {
  std::string body = answer(100);
  for (auto _ : state) {
    auto updates = services::tgbot::DecodeGetUpdates(body);
    // Both dereferences are unchecked and rely on answer() giving a decodable body with a message
    // in every update.
    for (const auto& u : *updates) benchmark::DoNotOptimize(services::tgbot::ParseCommand(*u.message));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // The factor must match the count passed to answer(), so that the rate is per update.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeGetUpdates100);

void BM_EncodeSendMessage(benchmark::State& state) {
  std::string text = "<Steve> 今天晚上有人一起下矿吗？ & the rest of a chat line";
  for (auto _ : state) {
    benchmark::DoNotOptimize(services::tgbot::EncodeForm(
        {{"entities", "null"}, {"chat_id", "-1001234567890"}, {"text", text}}));
  }
}
BENCHMARK(BM_EncodeSendMessage);

}  // namespace
BENCHMARK_MAIN();
