// What goes to one Telegram chat, in order: pure bookkeeping with no network
// and no clock of its own (every call is given the time), so that pacing,
// backoff, merging, splitting and the backlog bound can be driven by a test.
//
// At most one message is in flight. Answers and relayed lines take turns:
// never more than one answer goes ahead of waiting relayed lines, and an
// answer is never merged with them. Waiting relayed lines go out joined by
// "\n", as many as fit in one message; one relayed line never takes more
// than one message. A message that fails is sent again, the same text, until
// it is delivered or Telegram refuses it for good (400, 403). When Telegram
// refuses a message for what it says, its relayed lines are sent again one by
// one, so that only the line refused again is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::tgbot {

using StreamClock = std::chrono::steady_clock;
using StreamTime = StreamClock::time_point;

// Telegram's limit on one message, in UTF-16 code units of the plain text.
inline constexpr std::size_t kMaxMessageUnits = 4096;
// Text that may wait per chat before the oldest relayed lines are dropped.
inline constexpr std::size_t kMaxBacklogBytes = 4 << 20;
// Pacing: GROUP_RATE messages per this window.
inline constexpr std::chrono::seconds kRateWindow{60};
// Retry delays after transport errors, timeouts and 5xx answers: 1 s,
// doubling, at most this.
inline constexpr std::chrono::seconds kMaxBackoff{60};

// Splits `text` into pieces of at most `limit` UTF-16 units: at the last line
// break that keeps a piece within the limit (the break itself is dropped),
// else at the last code point boundary that does. A text within the limit is
// one piece, even when empty.
std::vector<std::string> SplitText(std::string_view text, std::size_t limit = kMaxMessageUnits);

// Whether Telegram would see any text: false when every character is a
// blank, a line break, a control or format character or another invisible
// one (Telegram refuses such a message as "message text is empty").
bool HasVisibleText(std::string_view text);

// The line that stands for relayed lines dropped from the backlog.
std::string DroppedNotice(uint64_t count);

// The text cut to at most `limit` UTF-16 units at a code point boundary,
// ending in "…" when it was cut.
std::string CutToLimit(std::string_view text, std::size_t limit);

// How a sendMessage ended.
enum class Outcome {
  Delivered,
  TooManyRequests,  // 429: wait retry_after, then the same message
  Failed,           // transport error, timeout, 5xx...: back off, same message
  Refused,          // 400 for this text: its lines go again one by one, a single line is given up
  RefusedChat,      // the chat itself refuses (not found, bot kicked, forbidden): the message is given up
  Redirected,       // sent again at once to where it now belongs (the group moved, the topic is gone)
};

class ChatStream {
 public:
  struct Options {
    int ratePerMinute = 20;  // 0: no pacing
    std::size_t maxBytes = kMaxBacklogBytes;
    std::size_t maxUnits = kMaxMessageUnits;
  };
  struct Message {
    std::string text;
    uint64_t lines = 0;  // relayed lines it carries (0 for an answer)
    bool answer = false;
    int64_t thread = 0;  // an answer's forum topic (0: none)
    // A merged message: the bytes of the backlog notice at its start (0:
    // none) and of each relayed line, so that it can be taken apart again.
    uint32_t noticeBytes = 0;
    std::vector<uint32_t> lineBytes{};
  };
  // What the caller should say about a finished message.
  struct Verdict {
    // A 429 that starts a stretch of them (the first since a delivery).
    bool firstTooMany = false;
    // Set for Failed and TooManyRequests: nothing is sent before then.
    std::chrono::milliseconds wait{0};
    // Relayed lines given up because the message was refused.
    uint64_t linesRefused = 0;
    // The refused message carried several lines: they wait to go one by one.
    uint64_t linesResent = 0;
  };

  ChatStream() : ChatStream(Options{}) {}
  explicit ChatStream(Options opts);

  // What went to keep the backlog within its bound.
  struct Dropped {
    uint64_t lines = 0;
    uint64_t answers = 0;
  };

  // A relayed line; one over the limit is cut to it (CutToLimit). A line
  // without visible text is not kept: it would cost a message alone and
  // add nothing to others.
  Dropped Relay(std::string_view text);
  // A command's answer, split between lines when it is long, for the forum
  // topic `thread` (0: none). Answers count towards the bound as well; only
  // when no relayed line is left to drop do the oldest waiting answers go.
  Dropped Answer(std::string_view text, int64_t thread = 0);

  // The message to send now, marked in flight; null when one is already in
  // flight, nothing waits, or pacing or a retry delay holds the chat back.
  // After a failure it is the same message again.
  const Message* Next(StreamTime now);
  // When Next may give a message: now or earlier when it would at once,
  // StreamTime::max() when nothing waits or a message is in flight.
  StreamTime ReadyAt(StreamTime now);
  // The outcome of the message in flight. `retryAfter` is Telegram's
  // parameters.retry_after for a 429.
  Verdict Done(StreamTime now, Outcome outcome, std::chrono::seconds retryAfter = {});

  // Takes over what `older` holds, which is not in flight: the stream of
  // a chat that became this one. Its message taken and not delivered goes
  // first, then its relayed lines before the ones here (their order kept),
  // its answers before the ones here; a message in flight here stays in
  // flight. Pacing counts the messages of both, for they reach one chat.
  Dropped Absorb(ChatStream&& older);

  bool InFlight() const { return sending_; }
  // The message taken and not yet delivered, if any.
  const Message* Current() const { return current_ ? &*current_ : nullptr; }
  // Nothing waits and nothing is in flight.
  bool Empty() const {
    return !current_ && answers_.empty() && lines_.empty() && dropped_ == 0 && singles_.empty();
  }
  // Relayed lines and answer messages not delivered yet, in flight included.
  uint64_t Undelivered() const;
  std::size_t BytesWaiting() const { return bytes_; }
  uint64_t LinesWaiting() const { return lines_.size() + singlesLines_; }
  // May be forgotten: empty and its pacing window has passed.
  bool Forgettable(StreamTime now);

 private:
  struct Line {
    uint32_t bytes;
    uint32_t units;
  };
  bool paced(StreamTime now);  // the rate allows a message now
  Dropped trim();
  // The refused merged message in flight, taken apart into singles_.
  uint64_t takeApart();
  Message merge();
  void compact();

  Options opts_;
  // Waiting relayed lines, each followed by '\n', from data_[head_] on; a
  // merged message is one slice of it. lines_ gives each line's size.
  std::string data_;
  std::size_t head_ = 0;
  std::deque<Line> lines_;
  uint64_t dropped_ = 0;  // dropped since the last notice went out
  struct WaitingAnswer {
    std::string text;
    int64_t thread;
  };
  std::deque<WaitingAnswer> answers_;
  std::size_t bytes_ = 0;  // data_ from head_ on, plus the answers
  // Relayed lines of a refused message, going one by one before the rest.
  std::deque<Message> singles_;
  uint64_t singlesLines_ = 0;
  bool answerWent_ = false;  // the last message taken was an answer

  // Taken from the queue and not delivered yet; in flight while sending_.
  std::optional<Message> current_;
  bool sending_ = false;
  std::deque<StreamTime> sent_;  // start times within the rate window
  StreamTime holdUntil_{};       // 429 or backoff
  int failures_ = 0;             // in a row, for the backoff
  bool tooMany_ = false;         // in a stretch of 429s
};

}  // namespace services::tgbot
