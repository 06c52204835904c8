// Reading JSON-RPC 2.0 responses (jsonrpc.org, JSON-RPC 2.0, section 5 "Response object" and
// section 6 "Batch") in one pass of JSON events, without a tree of the reply: the envelope of
// each response is checked here and only the events of its "result" reach the caller's reader.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

using json = nlohmann::json;
using Kind = Event::Kind;

using detail::invalid;

/// The text of a nlohmann exception without its "[json.exception.x.n] " tag.
std::string_view withoutTag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (std::size_t end = what.find("] "); end != std::string_view::npos) {
      return what.substr(end + 2);
    }
  }
  return what;
}

/// What was seen of the members of one response object.
struct Envelope {
  enum class Id { kMissing, kNull, kNumber, kOther };
  enum class ErrorMember { kAbsent, kNull, kNotObject, kObject };
  enum class Field { kMissing, kGood, kBad };

  int depth = 0;  // the nesting depth of the object itself
  bool jsonrpcGood = false;
  Id id = Id::kMissing;
  uint64_t idValue = 0;
  bool errorKey = false;
  ErrorMember error = ErrorMember::kAbsent;
  Field code = Field::kMissing;
  int64_t codeValue = 0;
  bool codeTooBig = false;
  Field message = Field::kMissing;
  std::string messageValue;
  bool result = false;
  bool resultTwice = false;
  bool buffered = false;                 // the result is in the buffer, waiting for the id
  std::optional<std::size_t> fed;        // the slot whose reader took the result's events
  bool whole = false;                    // the result's last event went to its reader
  std::optional<errors::Error> refused;  // why the reader refused an event of the result
};

/// The JSON events of the parser, for decodeBody: follows the nesting, checks the envelopes and
/// routes the events of each "result" to the reader of its slot, at their depth below the
/// result. A reader takes one result per body at most.
class BodyReader final : public nlohmann::json_sax<json> {
 public:
  BodyReader(std::span<const detail::Slot> slots, bool batch, std::string_view url)
      : slots_(slots),
        batch_(batch),
        url_(url),
        outcomes_(slots.size()),
        answered_(slots.size(), false),
        fed_(slots.size(), false) {}

  bool null() override { return scalar({.kind = Kind::kNull}); }
  bool boolean(bool value) override { return scalar({.kind = Kind::kBoolean, .boolean = value}); }
  bool number_integer(number_integer_t value) override {
    return scalar({.kind = Kind::kInteger, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar({.kind = Kind::kUnsigned, .unsignedValue = value});
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar({.kind = Kind::kFloat, .floating = value});
  }
  bool string(string_t& value) override { return scalar({.kind = Kind::kString, .text = &value}); }
  bool binary(binary_t&) override { return scalar({.kind = Kind::kBinary}); }
  bool start_object(std::size_t) override { return open({.kind = Kind::kStartObject}); }
  bool start_array(std::size_t) override { return open({.kind = Kind::kStartArray}); }
  bool end_object() override { return close({.kind = Kind::kEndObject}); }
  bool end_array() override { return close({.kind = Kind::kEndArray}); }
  bool key(string_t& name) override;
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    failure_ = std::string(withoutTag(error.what()));
    return false;
  }

  /// The outcome once the parse ended (`parsed`: without an error).
  detail::Decoded finish(bool parsed, bool skipForeign);

 private:
  enum class Member { kNone, kJsonrpc, kId, kError, kResult, kOther };
  enum class Top { kNone, kObject, kArray, kScalar };

  bool scalar(Event event);
  bool open(Event event);
  bool close(Event event);

  void startResult();
  void deliver(Event event, int depth);
  void resultEnded();
  void errorField(const Event& value);
  void finishEnvelope();
  errors::Result<void> verdict(const Envelope& e, bool matches) const;
  errors::Result<void> taken(const Envelope& e, std::size_t slot) const;
  bool foreign(const Envelope& e) const;
  std::optional<std::size_t> slotOf(const Envelope& e) const;

  std::span<const detail::Slot> slots_;
  bool batch_;
  std::string_view url_;  // the client's URL, whose secrets are masked in the node's messages
  int depth_ = 0;
  Top top_ = Top::kNone;
  std::optional<Envelope> env_;
  Member member_ = Member::kNone;
  std::string errorKey_;          // the member of the "error" object being read
  ResultReader* sink_ = nullptr;  // where the events of the current "result" go
  TreeReader buffer_;             // a batch element's result that came before its id
  std::string failure_;           // why the parse stopped
  std::vector<std::optional<errors::Result<void>>> outcomes_;
  std::vector<bool> answered_;
  std::vector<bool> fed_;  // the slot's reader took the events of a result
  bool anyAnswered_ = false;
  std::optional<Envelope> topEnvelope_;  // the top-level object, once it ended
};

void BodyReader::deliver(Event event, int depth) {
  if (sink_ == nullptr || env_->refused) return;
  event.depth = depth;
  if (auto on = sink_->On(event); !on) env_->refused = std::move(on.error());
}

void BodyReader::resultEnded() {
  if (sink_ != nullptr) env_->whole = true;
  sink_ = nullptr;
}

bool BodyReader::scalar(Event value) {
  if (!env_) {
    if (depth_ == 0) top_ = Top::kScalar;
    return true;
  }
  if (depth_ == env_->depth) {
    // A member whose value is a scalar.
    switch (member_) {
      case Member::kJsonrpc:
        env_->jsonrpcGood = value.kind == Kind::kString && *value.text == "2.0";
        break;
      case Member::kId:
        if (value.kind == Kind::kNull) {
          env_->id = Envelope::Id::kNull;
        } else if (value.kind == Kind::kUnsigned) {
          env_->id = Envelope::Id::kNumber;
          env_->idValue = value.unsignedValue;
        }
        break;
      case Member::kError:
        env_->error = value.kind == Kind::kNull ? Envelope::ErrorMember::kNull
                                                : Envelope::ErrorMember::kNotObject;
        break;
      case Member::kResult:
        startResult();
        deliver(value, 0);
        resultEnded();
        break;
      case Member::kNone:
      case Member::kOther:
        break;
    }
    member_ = Member::kNone;
    return true;
  }
  if (member_ == Member::kResult) {
    deliver(value, depth_ - env_->depth);
  } else if (member_ == Member::kError && depth_ == env_->depth + 1 &&
             env_->error == Envelope::ErrorMember::kObject) {
    errorField(value);
  }
  return true;
}

bool BodyReader::open(Event event) {
  const bool object = event.kind == Kind::kStartObject;
  if (depth_ >= detail::kMaxDepth) {
    failure_ = "nested deeper than " + std::to_string(detail::kMaxDepth) + " levels";
    return false;
  }
  ++depth_;
  if (!env_) {
    if (depth_ == 1) {
      top_ = object ? Top::kObject : Top::kArray;
      if (object) env_.emplace().depth = 1;
    } else if (depth_ == 2 && batch_ && top_ == Top::kArray && object) {
      env_.emplace().depth = 2;
    }
    return true;
  }
  int level = depth_ - env_->depth;
  if (level == 1) {
    switch (member_) {
      case Member::kJsonrpc:
        env_->jsonrpcGood = false;
        break;
      case Member::kId:
        break;
      case Member::kError:
        env_->error = object ? Envelope::ErrorMember::kObject : Envelope::ErrorMember::kNotObject;
        errorKey_.clear();
        break;
      case Member::kResult:
        startResult();
        break;
      case Member::kNone:
      case Member::kOther:
        break;
    }
  } else if (member_ == Member::kError && level == 2 &&
             env_->error == Envelope::ErrorMember::kObject) {
    // "code" or "message" holding an object or an array.
    errorField(event);
  }
  if (member_ == Member::kResult) deliver(event, level - 1);
  return true;
}

bool BodyReader::close(Event event) {
  if (env_) {
    int level = depth_ - env_->depth;
    if (level == 0) {
      finishEnvelope();
      env_.reset();
      member_ = Member::kNone;
    } else {
      if (member_ == Member::kResult) deliver(event, level - 1);
      if (level == 1) {
        if (member_ == Member::kResult) resultEnded();
        member_ = Member::kNone;
      }
    }
  }
  --depth_;
  return true;
}

bool BodyReader::key(string_t& name) {
  if (!env_) return true;
  int level = depth_ - env_->depth;
  if (level == 0) {
    if (name == "jsonrpc") {
      member_ = Member::kJsonrpc;
      env_->jsonrpcGood = false;
    } else if (name == "id") {
      member_ = Member::kId;
      env_->id = Envelope::Id::kOther;
    } else if (name == "error") {
      member_ = Member::kError;
      env_->errorKey = true;
      env_->code = Envelope::Field::kMissing;
      env_->message = Envelope::Field::kMissing;
      env_->codeTooBig = false;
    } else if (name == "result") {
      member_ = Member::kResult;
      if (env_->result) env_->resultTwice = true;
      env_->result = true;
    } else {
      member_ = Member::kOther;
    }
    return true;
  }
  if (member_ == Member::kResult) {
    deliver({.kind = Kind::kKey, .text = &name}, level);
  } else if (member_ == Member::kError && level == 1) {
    errorKey_ = name;
  }
  return true;
}

void BodyReader::errorField(const Event& value) {
  if (errorKey_ == "code") {
    env_->codeTooBig = false;
    if (value.kind == Kind::kInteger) {
      env_->code = Envelope::Field::kGood;
      env_->codeValue = value.integer;
    } else if (value.kind == Kind::kUnsigned) {
      env_->code = Envelope::Field::kGood;
      env_->codeTooBig =
          value.unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      env_->codeValue = env_->codeTooBig ? 0 : static_cast<int64_t>(value.unsignedValue);
    } else {
      env_->code = Envelope::Field::kBad;
    }
  } else if (errorKey_ == "message") {
    if (value.kind == Kind::kString) {
      env_->message = Envelope::Field::kGood;
      env_->messageValue = std::move(*value.text);
    } else {
      env_->message = Envelope::Field::kBad;
    }
  }
}

std::optional<std::size_t> BodyReader::slotOf(const Envelope& e) const {
  if (e.id != Envelope::Id::kNumber) return std::nullopt;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].id == e.idValue) return i;
  }
  return std::nullopt;
}

void BodyReader::startResult() {
  sink_ = nullptr;
  if (env_->resultTwice) return;
  std::optional<std::size_t> slot;
  if (!batch_) {
    // One request: its reader takes the result unless the id is known not to match; a late id
    // that does not match drops the outcome.
    if (env_->id == Envelope::Id::kMissing ||
        (env_->id == Envelope::Id::kNumber && env_->idValue == slots_[0].id)) {
      slot = 0;
    }
  } else if (env_->depth != 2) {
    return;  // a single object where a batch reply was expected
  } else if (env_->id == Envelope::Id::kMissing) {
    buffer_.Begin();
    env_->buffered = true;
    sink_ = &buffer_;
    return;
  } else if (slot = slotOf(*env_); slot && answered_[*slot]) {
    slot.reset();
  }
  if (!slot || fed_[*slot]) return;
  fed_[*slot] = true;
  env_->fed = slot;
  sink_ = slots_[*slot].reader;
}

errors::Result<void> BodyReader::taken(const Envelope& e, std::size_t slot) const {
  if (e.refused) return std::unexpected(*e.refused);
  // A result that went to another slot's reader, or none (an "id" that changed after it).
  if (e.fed != slot || !e.whole) return std::unexpected(invalid("incomplete result"));
  return {};
}

errors::Result<void> BodyReader::verdict(const Envelope& e, bool matches) const {
  using Id = Envelope::Id;
  if (e.resultTwice) return std::unexpected(invalid("\"result\" appears twice"));
  if (!e.jsonrpcGood) return std::unexpected(invalid("\"jsonrpc\" is not \"2.0\""));
  if (e.id == Id::kMissing) return std::unexpected(invalid("no \"id\""));
  if (e.error == Envelope::ErrorMember::kNotObject || e.error == Envelope::ErrorMember::kObject) {
    // A request the server could not read at all is answered with a null id.
    if (e.id != Id::kNull && !matches) {
      return std::unexpected(invalid("\"id\" does not match the request"));
    }
    if (e.error == Envelope::ErrorMember::kNotObject) {
      return std::unexpected(invalid("\"error\" is not an object"));
    }
    if (e.code != Envelope::Field::kGood || e.message != Envelope::Field::kGood) {
      return std::unexpected(
          invalid("\"error\" lacks an integer \"code\" or a string \"message\""));
    }
    if (e.codeTooBig) {
      return std::unexpected(invalid("\"error\" has a \"code\" beyond the signed 64-bit range"));
    }
    // The node's message as it sent it; the code goes with the error, not into its text.
    return errors::Fail(detail::nodeText(e.messageValue, url_), errors::Kind::kRpc, e.codeValue);
  }
  if (!matches) return std::unexpected(invalid("\"id\" does not match the request"));
  if (!e.result) return std::unexpected(invalid("no \"result\" or \"error\""));
  return {};
}

bool BodyReader::foreign(const Envelope& e) const {
  switch (e.id) {
    case Envelope::Id::kMissing:
    case Envelope::Id::kOther:
      return true;
    case Envelope::Id::kNull:
      return !e.errorKey;
    case Envelope::Id::kNumber:
      return !slotOf(e).has_value();
  }
  return true;
}

void BodyReader::finishEnvelope() {
  if (env_->depth == 1) {
    topEnvelope_ = std::move(*env_);
    return;
  }
  // An element of a batch reply: elements with ids we did not send, or sent twice, are dropped.
  auto slot = slotOf(*env_);
  if (!slot || answered_[*slot]) return;
  answered_[*slot] = true;
  anyAnswered_ = true;
  auto outcome = verdict(*env_, true);
  if (outcome && env_->buffered && !env_->refused && env_->whole && !fed_[*slot]) {
    fed_[*slot] = true;
    env_->fed = slot;
    outcome = Replay(buffer_.value(), *slots_[*slot].reader);
  } else if (outcome) {
    outcome = taken(*env_, *slot);
  }
  outcomes_[*slot] = std::move(outcome);
}

detail::Decoded BodyReader::finish(bool parsed, bool skipForeign) {
  detail::Decoded out;
  if (!parsed) {
    out.whole = invalid(failure_);
    return out;
  }
  if (!batch_) {
    if (top_ != Top::kObject) {
      if (skipForeign) {
        out.foreign = true;
      } else {
        out.whole = invalid("not a JSON object");
      }
      return out;
    }
    const Envelope& e = *topEnvelope_;
    if (skipForeign && foreign(e)) {
      out.foreign = true;
      return out;
    }
    bool matches = e.id == Envelope::Id::kNumber && e.idValue == slots_[0].id;
    outcomes_[0] = verdict(e, matches);
    if (*outcomes_[0]) outcomes_[0] = taken(e, 0);
  } else if (top_ != Top::kArray) {
    if (skipForeign && (top_ != Top::kObject || foreign(*topEnvelope_))) {
      out.foreign = true;
      return out;
    }
    const Envelope* e = top_ == Top::kObject ? &*topEnvelope_ : nullptr;
    if (e != nullptr && e->error == Envelope::ErrorMember::kObject &&
        e->code == Envelope::Field::kGood && e->message == Envelope::Field::kGood) {
      out.whole = errors::Error("batch refused: " + detail::nodeText(e->messageValue, url_),
                                errors::Kind::kBatchRefused, e->codeValue);
    } else {
      out.whole =
          errors::Error("batch refused: the reply is not an array", errors::Kind::kBatchRefused);
    }
    return out;
  } else if (skipForeign && !anyAnswered_) {
    out.foreign = true;
    return out;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (outcomes_[i] && outcomes_[i]->has_value()) {
      if (auto end = slots_[i].reader->End(); !end) outcomes_[i] = std::unexpected(end.error());
    }
  }
  out.outcomes = std::move(outcomes_);
  return out;
}

}  // namespace

namespace detail {

errors::Error invalid(std::string_view why) {
  return errors::Error("invalid JSON-RPC reply: " + std::string(why), errors::Kind::kInvalidReply);
}

std::string nodeText(std::string_view text, std::string_view url) {
  std::string shown = RedactURLs(text);
  return url.empty() ? shown : MaskURLSecrets(shown, url);
}

Decoded decodeBody(std::string_view body, std::span<const Slot> slots, bool batch, bool skipForeign,
                   std::string_view url) {
  for (const Slot& slot : slots) slot.reader->Begin();
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    Decoded out;
    out.whole = invalid("empty body");
    return out;
  }
  BodyReader reader(slots, batch, url);
  bool parsed = false;
  try {
    parsed = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& e) {
    Decoded out;
    out.whole = invalid(withoutTag(e.what()));
    return out;
  }
  return reader.finish(parsed, skipForeign);
}

}  // namespace detail

errors::Result<void> DecodeReply(std::string_view body, uint64_t id, ResultReader& reader) {
  detail::Slot slot{id, &reader};
  detail::Decoded decoded = detail::decodeBody(body, std::span(&slot, 1), false, false);
  if (decoded.whole) return std::unexpected(std::move(*decoded.whole));
  return std::move(*decoded.outcomes[0]);
}

errors::Result<json> DecodeReply(std::string_view body, uint64_t id) {
  TreeReader reader;
  if (auto decoded = DecodeReply(body, id, reader); !decoded) {
    return std::unexpected(decoded.error());
  }
  return std::move(reader.value());
}

errors::Result<std::vector<errors::Result<json>>> DecodeBatchReply(
    std::string_view body, std::span<ResultReader* const> readers) {
  std::vector<TreeReader> trees(readers.size());
  std::vector<detail::Slot> slots;
  slots.reserve(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    slots.push_back({i + 1, readers[i] != nullptr ? readers[i] : &trees[i]});
  }
  detail::Decoded decoded = detail::decodeBody(body, slots, true, false);
  if (decoded.whole) return std::unexpected(std::move(*decoded.whole));
  std::vector<errors::Result<json>> out;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto& outcome = decoded.outcomes[i];
    if (!outcome) {
      out.emplace_back(
          errors::Fail("no reply to this element of the batch", errors::Kind::kInvalidReply));
    } else if (!*outcome) {
      out.emplace_back(std::unexpected(outcome->error()));
    } else {
      out.emplace_back(readers[i] != nullptr ? json() : std::move(trees[i].value()));
    }
  }
  return out;
}

}  // namespace rpc
