// The packet paths around framing: the bounded send queue between a sending
// thread and the writer, and the dispatch of a packet to its handlers.
#include <thread>

#include <benchmark/benchmark.h>

#include "bot/events.h"
#include "net/packet/packet.h"
#include "net/queue/queue.h"

namespace {

namespace pk = net::packet;

// One producer and one consumer hand packets (with their payload storage)
// through a queue of 256, as the game loop and the writer do.
void BM_QueueHandOff(benchmark::State& state) {
  const int64_t kBatch = 100000;
  for (auto _ : state) {
    net::queue::ChannelQueue<pk::Packet> q(256);
    std::thread producer([&] {
      for (int64_t i = 0; i < kBatch; ++i) {
        pk::Packet p{35, std::vector<uint8_t>(static_cast<size_t>(state.range(0)))};
        while (!q.Push(std::move(p))) std::this_thread::yield();
      }
      q.Close();
    });
    pk::Packet p;
    int64_t n = 0;
    while (q.Pull(p)) n += static_cast<int64_t>(p.Data.size());
    producer.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueHandOff)->Arg(8)->Arg(1024)->UseRealTime();

// Dispatch of one packet to three handlers of its identifier.
void BM_Dispatch(benchmark::State& state) {
  bot::Events ev;
  int64_t sum = 0;
  for (int prio : {0, 64, 64}) {
    ev.AddListener(bot::PacketHandler{data::packetid::ClientboundSystemChat, prio, [&sum](const pk::Packet& p) {
                                        sum += static_cast<int64_t>(p.Data.size());
                                        return base::Error();
                                      }});
  }
  pk::Packet p{data::packetid::ClientboundSystemChat, std::vector<uint8_t>(32)};
  for (auto _ : state) benchmark::DoNotOptimize(ev.handlePacket(p));
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dispatch);

}  // namespace
BENCHMARK_MAIN();
