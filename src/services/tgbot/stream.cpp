#include "services/tgbot/stream.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "text/utf8.h"

namespace services::tgbot {
namespace {

// One code point at s[i]: its length in bytes and in UTF-16 units; an
// invalid byte is one of each (Telegram sees U+FFFD).
struct Step {
  std::size_t bytes;
  std::size_t units;
};
Step step(std::string_view s, std::size_t i) {
  char32_t cp;
  std::size_t n = text::DecodeUTF8(s, i, cp);
  if (n == 0) return {1, 1};
  return {n, cp > 0xFFFF ? 2u : 1u};
}

}  // namespace

std::vector<std::string> SplitText(std::string_view rest, std::size_t limit) {
  std::vector<std::string> pieces;
  limit = std::max<std::size_t>(limit, 2);  // room for one code point
  for (;;) {
    std::size_t units = 0, i = 0, lastBreak = std::string_view::npos;
    while (i < rest.size()) {
      Step s = step(rest, i);
      if (units + s.units > limit) break;
      if (rest[i] == '\n') lastBreak = i;
      units += s.units;
      i += s.bytes;
    }
    if (i == rest.size()) break;
    // The limit falls at a line break: that break is the cut.
    if (rest[i] == '\n') lastBreak = i;
    // With limit 4, "ab\ncd" stops at i = 4 with lastBreak = 2, giving "ab" and leaving "cd". A
    // break at index 0 gives cut = 0: no empty piece is added, yet the break is removed, so the
    // loop still advances.
    std::size_t cut = lastBreak != std::string_view::npos ? lastBreak : i;
    if (cut > 0) pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(lastBreak != std::string_view::npos ? cut + 1 : cut);
  }
  // A cut at a final line break leaves nothing over, and no empty last piece is added for it.
  if (!rest.empty() || pieces.empty()) pieces.emplace_back(rest);
  return pieces;
}

bool HasVisibleText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = text::DecodeUTF8(text, i, cp);
    if (n == 0) return true;  // an invalid byte shows as U+FFFD
    i += n;
    const bool invisible = cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || cp == 0x034F ||
                           cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x1680 || cp == 0x180E ||
                           (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
                           (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0x3164 || cp == 0xFEFF ||
                           cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8);
    if (!invisible) return true;
  }
  return false;
}

std::string DroppedNotice(uint64_t count) { return fmt::format("（{} 条游戏消息因积压未转发）", count); }

std::string CutToLimit(std::string_view text, std::size_t limit) {
  static constexpr std::string_view kEllipsis = "…";  // one UTF-16 unit
  limit = std::max<std::size_t>(limit, 2);
  std::size_t units = 0, i = 0;
  while (i < text.size()) {
    Step s = step(text, i);
    if (units + s.units > limit) break;
    units += s.units;
    i += s.bytes;
  }
  if (i == text.size()) return std::string(text);
  // Room for the ellipsis: give back code points until it fits.
  std::size_t keep = 0;
  // Counts again, now against limit - 1: with limit 4, "abcdef" becomes "abc…". A two-unit code
  // point is given back whole, so the result may end one unit short.
  units = 0;
  for (std::size_t k = 0; k < i;) {
    Step s = step(text, k);
    if (units + s.units > limit - 1) break;
    units += s.units;
    k += s.bytes;
    keep = k;
  }
  std::string out(text.substr(0, keep));
  out += kEllipsis;
  return out;
}

ChatStream::ChatStream(Options opts) : opts_(opts) {}

ChatStream::Dropped ChatStream::Relay(std::string_view text) {
  if (!HasVisibleText(text)) return {};
  // A line of any length costs at most one message: the group's limit is
  // shared by every line, and one hostile line must not eat it.
  std::string cut;
  std::size_t units = text::UTF16Length(text);
  if (units > opts_.maxUnits) {
    cut = CutToLimit(text, opts_.maxUnits);
    text = cut;
    units = text::UTF16Length(text);
  }
  data_.append(text);
  data_.push_back('\n');
  lines_.push_back({static_cast<uint32_t>(text.size()), static_cast<uint32_t>(units)});
  bytes_ += text.size() + 1;
  return trim();
}

ChatStream::Dropped ChatStream::Answer(std::string_view text, int64_t thread) {
  for (std::string& piece : SplitText(text, opts_.maxUnits)) {
    bytes_ += piece.size();
    answers_.push_back({std::move(piece), thread});
  }
  return trim();
}

// Relayed lines go first and are counted in dropped_ for the notice; then answers, but the newest
// stays even when it alone exceeds the bound. singles_ and current_ are not in bytes_ and are not
// dropped here.
ChatStream::Dropped ChatStream::trim() {
  Dropped d;
  while (bytes_ > opts_.maxBytes && !lines_.empty()) {
    std::size_t n = lines_.front().bytes + 1u;
    head_ += n;
    bytes_ -= n;
    lines_.pop_front();
    ++dropped_;
    ++d.lines;
  }
  while (bytes_ > opts_.maxBytes && answers_.size() > 1) {
    bytes_ -= answers_.front().text.size();
    answers_.pop_front();
    ++d.answers;
  }
  compact();
  return d;
}

// Taken lines only advance head_. The dead prefix is erased once it is over 4096 bytes and more
// than half of data_, so an erase moves fewer bytes than it removes: with head_ at 5000, a size of
// 9000 is compacted, 12000 is not.
void ChatStream::compact() {
  if (lines_.empty()) {
    data_.clear();
    head_ = 0;
  } else if (head_ > 4096 && head_ > data_.size() / 2) {
    data_.erase(0, head_);
    head_ = 0;
  }
  // A flood's buffer is not kept once it has drained.
  if (data_.empty() && data_.capacity() > (64u << 10)) std::string().swap(data_);
}

ChatStream::Message ChatStream::merge() {
  Message m;
  std::size_t units = 0;
  bool any = false;
  if (dropped_ > 0) {
    m.text = DroppedNotice(dropped_);
    m.noticeBytes = static_cast<uint32_t>(m.text.size());
    units = text::UTF16Length(m.text);
    dropped_ = 0;
    any = true;
  }
  std::size_t take = 0, bytes = 0;
  for (const Line& l : lines_) {
    // The extra unit is the '\n' joining this line to what precedes it. The first part is taken
    // unchecked, so the limit cannot leave the message empty.
    std::size_t add = l.units + (any ? 1 : 0);
    if (any && units + add > opts_.maxUnits) break;
    units += add;
    bytes += l.bytes + 1u;
    ++take;
    any = true;
    m.lineBytes.push_back(l.bytes);
  }
  if (take > 0) {
    if (!m.text.empty()) m.text.push_back('\n');
    // Leaves out the last line's '\n': for "abc\ndefg\n" 8 bytes are copied, while head_ and
    // bytes_ move by all 9.
    m.text.append(data_, head_, bytes - 1);
    head_ += bytes;
    bytes_ -= bytes;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(take));
    compact();
  }
  m.lines = take;
  return m;
}

// Expires old start times before counting, so it changes sent_. At a rate of 2 with starts at 0 s
// and 10 s, the next is allowed at 60 s.
bool ChatStream::paced(StreamTime now) {
  if (opts_.ratePerMinute <= 0) return true;
  while (!sent_.empty() && sent_.front() + kRateWindow <= now) sent_.pop_front();
  return sent_.size() < static_cast<std::size_t>(opts_.ratePerMinute);
}

const ChatStream::Message* ChatStream::Next(StreamTime now) {
  if (sending_ || Empty() || now < holdUntil_ || !paced(now)) return nullptr;
  if (!current_) {
    // Answers and relayed lines take turns while both wait.
    bool relayWaiting = !singles_.empty() || !lines_.empty() || dropped_ > 0;
    if (!answers_.empty() && (!relayWaiting || !answerWent_)) {
      bytes_ -= answers_.front().text.size();
      current_ = Message{.text = std::move(answers_.front().text), .answer = true, .thread = answers_.front().thread};
      answers_.pop_front();
      answerWent_ = true;
    } else if (!singles_.empty()) {
      current_ = std::move(singles_.front());
      singles_.pop_front();
      singlesLines_ -= current_->lines;
      answerWent_ = false;
    } else {
      current_ = merge();
      answerWent_ = false;
    }
  }
  sending_ = true;
  // Retries pass here too and use up the rate like first attempts.
  if (opts_.ratePerMinute > 0) sent_.push_back(now);
  return &*current_;
}

StreamTime ChatStream::ReadyAt(StreamTime now) {
  if (sending_ || Empty()) return StreamTime::max();
  StreamTime at = holdUntil_;
  // When paced() is false, sent_ holds at least one start, so front() is valid; its expiry frees
  // the next slot.
  if (!paced(now)) at = std::max(at, sent_.front() + kRateWindow);
  return at;
}

ChatStream::Verdict ChatStream::Done(StreamTime now, Outcome outcome, std::chrono::seconds retryAfter) {
  Verdict v;
  sending_ = false;
  switch (outcome) {
    case Outcome::Refused:
      // Parts made by takeApart() carry no lineBytes, so one that is refused again falls through
      // and is given up.
      if (current_ && !current_->answer && current_->lineBytes.size() + (current_->noticeBytes > 0) > 1) {
        v.linesResent = takeApart();
        failures_ = 0;
        break;
      }
      [[fallthrough]];
    case Outcome::Delivered:
    case Outcome::RefusedChat:
      if (outcome != Outcome::Delivered && current_) v.linesRefused = current_->lines;
      current_.reset();
      failures_ = 0;
      if (outcome == Outcome::Delivered) tooMany_ = false;
      break;
    case Outcome::Redirected:
      // The same message again, at once and outside the pacing count: the
      // first try never reached the chat it is meant for.
      if (!sent_.empty()) sent_.pop_back();
      break;
    case Outcome::TooManyRequests:
      v.firstTooMany = !tooMany_;
      tooMany_ = true;
      // At least one second, so that a zero retryAfter does not cause an immediate resend.
      v.wait = std::max<std::chrono::milliseconds>(retryAfter, std::chrono::seconds(1));
      holdUntil_ = now + v.wait;
      break;
    case Outcome::Failed:
      // Gives 1, 2, 4, 8, 16, 32 s, then 64 cut to 60. Capping the exponent keeps the shift in
      // range however long the failures last.
      v.wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(int64_t{1} << std::min(failures_, 6)), kMaxBackoff);
      ++failures_;
      holdUntil_ = now + v.wait;
      break;
  }
  return v;
}

uint64_t ChatStream::takeApart() {
  Message whole = std::move(*current_);
  current_.reset();
  std::string_view rest = whole.text;
  std::deque<Message> parts;
  if (whole.noticeBytes > 0) {
    parts.push_back(Message{.text = std::string(rest.substr(0, whole.noticeBytes))});
    rest.remove_prefix(std::min<std::size_t>(rest.size(), whole.noticeBytes + 1u));
  }
  for (uint32_t n : whole.lineBytes) {
    n = static_cast<uint32_t>(std::min<std::size_t>(n, rest.size()));
    parts.push_back(Message{.text = std::string(rest.substr(0, n)), .lines = 1});
    // No '\n' follows the last line, so n + 1 would run past the end there; the minimum keeps the
    // prefix within rest.
    rest.remove_prefix(std::min<std::size_t>(rest.size(), n + 1u));
  }
  // Older than anything still waiting: they go first, in their order.
  singles_.insert(singles_.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  singlesLines_ += whole.lineBytes.size();
  return whole.lineBytes.size();
}

ChatStream::Dropped ChatStream::Absorb(ChatStream&& older) {
  std::deque<Message> singles = std::move(older.singles_);
  uint64_t singlesLines = older.singlesLines_;
  std::deque<WaitingAnswer> answers = std::move(older.answers_);
  std::size_t bytes = older.bytes_;
  if (older.current_) {
    if (older.current_->answer) {
      bytes += older.current_->text.size();
      answers.push_front({std::move(older.current_->text), older.current_->thread});
    } else {
      singlesLines += older.current_->lines;
      singles.push_front(std::move(*older.current_));
    }
    older.current_.reset();
  }
  singles.insert(singles.end(), std::make_move_iterator(singles_.begin()), std::make_move_iterator(singles_.end()));
  singles_ = std::move(singles);
  singlesLines_ += singlesLines;
  answers.insert(answers.end(), std::make_move_iterator(answers_.begin()), std::make_move_iterator(answers_.end()));
  answers_ = std::move(answers);

  std::string data = older.data_.substr(older.head_);
  data.append(data_, head_);
  data_ = std::move(data);
  head_ = 0;
  older.lines_.insert(older.lines_.end(), lines_.begin(), lines_.end());
  lines_ = std::move(older.lines_);
  dropped_ += older.dropped_;
  bytes_ += bytes;

  std::deque<StreamTime> sent;
  std::merge(older.sent_.begin(), older.sent_.end(), sent_.begin(), sent_.end(), std::back_inserter(sent));
  sent_ = std::move(sent);
  holdUntil_ = std::max(holdUntil_, older.holdUntil_);
  failures_ = std::max(failures_, older.failures_);
  tooMany_ = tooMany_ || older.tooMany_;
  older = ChatStream(older.opts_);
  return trim();
}

uint64_t ChatStream::Undelivered() const {
  uint64_t n = lines_.size() + answers_.size() + dropped_ + singlesLines_;
  if (current_) n += current_->answer ? 1 : current_->lines;
  return n;
}

bool ChatStream::Forgettable(StreamTime now) {
  if (sending_ || !Empty() || now < holdUntil_) return false;
  // Called only to expire old start times: forgetting the stream while some remain would lose the
  // chat's pacing count.
  paced(now);
  return sent_.empty();
}

}  // namespace services::tgbot
