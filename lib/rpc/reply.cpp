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
using Sax = nlohmann::json_sax<json>;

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

/// One scalar event, to check it as an envelope member or to pass it on to a reader.
struct Scalar {
  enum class Type { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kBinary } type;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedValue = 0;
  double floating = 0;
  const std::string* floatText = nullptr;
  std::string* text = nullptr;
  json::binary_t* binary = nullptr;

  bool sendTo(Sax& sax) const {
    switch (type) {
      case Type::kNull:
        return sax.null();
      case Type::kBool:
        return sax.boolean(boolean);
      case Type::kInteger:
        return sax.number_integer(integer);
      case Type::kUnsigned:
        return sax.number_unsigned(unsignedValue);
      case Type::kFloat:
        return sax.number_float(floating, *floatText);
      case Type::kString:
        return sax.string(*text);
      case Type::kBinary:
        return sax.binary(*binary);
    }
    return false;
  }
};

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
  bool buffered = false;  // the result is in the buffer, waiting for the id
};

/// The SAX handler of decodeBody: follows the nesting, checks the envelopes and routes the
/// events of each "result" to the reader of its slot.
class BodyReader final : public Sax {
 public:
  BodyReader(std::span<const detail::Slot> slots, bool batch)
      : slots_(slots), batch_(batch), outcomes_(slots.size()), answered_(slots.size(), false) {}

  bool null() override { return scalar({.type = Scalar::Type::kNull}); }
  bool boolean(bool value) override {
    return scalar({.type = Scalar::Type::kBool, .boolean = value});
  }
  bool number_integer(number_integer_t value) override {
    return scalar({.type = Scalar::Type::kInteger, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar({.type = Scalar::Type::kUnsigned, .unsignedValue = value});
  }
  bool number_float(number_float_t value, const string_t& text) override {
    return scalar({.type = Scalar::Type::kFloat, .floating = value, .floatText = &text});
  }
  bool string(string_t& value) override {
    return scalar({.type = Scalar::Type::kString, .text = &value});
  }
  bool binary(binary_t& value) override {
    return scalar({.type = Scalar::Type::kBinary, .binary = &value});
  }
  bool start_object(std::size_t elements) override { return open(true, elements); }
  bool start_array(std::size_t elements) override { return open(false, elements); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }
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

  bool scalar(Scalar value);
  bool open(bool object, std::size_t elements);
  bool close(bool object);

  void startResult();
  template <typename Send>
  void deliver(Send send) {
    if (sink_ != nullptr && sinkLive_) sinkLive_ = send(*sink_);
  }
  void errorField(const Scalar& value);
  void finishEnvelope();
  errors::Result<void> verdict(const Envelope& e, bool matches) const;
  bool foreign(const Envelope& e) const;
  std::optional<std::size_t> slotOf(const Envelope& e) const;

  std::span<const detail::Slot> slots_;
  bool batch_;
  int depth_ = 0;
  Top top_ = Top::kNone;
  std::optional<Envelope> env_;
  Member member_ = Member::kNone;
  std::string errorKey_;   // the member of the "error" object being read
  Sax* sink_ = nullptr;    // where the events of the current "result" go
  bool sinkLive_ = false;  // false once the sink declined an event
  TreeReader buffer_;      // a batch element's result that came before its id
  std::string failure_;    // why the parse stopped
  std::vector<std::optional<errors::Result<void>>> outcomes_;
  std::vector<bool> answered_;
  bool anyAnswered_ = false;
  std::optional<Envelope> topEnvelope_;  // the top-level object, once it ended
};

bool BodyReader::scalar(Scalar value) {
  if (!env_) {
    if (depth_ == 0) top_ = Top::kScalar;
    return true;
  }
  if (depth_ == env_->depth) {
    // A member whose value is a scalar.
    switch (member_) {
      case Member::kJsonrpc:
        env_->jsonrpcGood = value.type == Scalar::Type::kString && *value.text == "2.0";
        break;
      case Member::kId:
        if (value.type == Scalar::Type::kNull) {
          env_->id = Envelope::Id::kNull;
        } else if (value.type == Scalar::Type::kUnsigned) {
          env_->id = Envelope::Id::kNumber;
          env_->idValue = value.unsignedValue;
        }
        break;
      case Member::kError:
        env_->error = value.type == Scalar::Type::kNull ? Envelope::ErrorMember::kNull
                                                        : Envelope::ErrorMember::kNotObject;
        break;
      case Member::kResult:
        startResult();
        deliver([&](Sax& sax) { return value.sendTo(sax); });
        sink_ = nullptr;
        break;
      case Member::kNone:
      case Member::kOther:
        break;
    }
    member_ = Member::kNone;
    return true;
  }
  if (member_ == Member::kResult) {
    deliver([&](Sax& sax) { return value.sendTo(sax); });
  } else if (member_ == Member::kError && depth_ == env_->depth + 1 &&
             env_->error == Envelope::ErrorMember::kObject) {
    errorField(value);
  }
  return true;
}

bool BodyReader::open(bool object, std::size_t elements) {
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
    errorField({.type = Scalar::Type::kBinary});
  }
  if (member_ == Member::kResult) {
    deliver(
        [&](Sax& sax) { return object ? sax.start_object(elements) : sax.start_array(elements); });
  }
  return true;
}

bool BodyReader::close(bool object) {
  if (env_) {
    int level = depth_ - env_->depth;
    if (level == 0) {
      finishEnvelope();
      env_.reset();
      member_ = Member::kNone;
    } else {
      if (member_ == Member::kResult) {
        deliver([&](Sax& sax) { return object ? sax.end_object() : sax.end_array(); });
      }
      if (level == 1) {
        sink_ = nullptr;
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
    deliver([&](Sax& sax) { return sax.key(name); });
  } else if (member_ == Member::kError && level == 1) {
    errorKey_ = name;
  }
  return true;
}

void BodyReader::errorField(const Scalar& value) {
  using Type = Scalar::Type;
  if (errorKey_ == "code") {
    env_->codeTooBig = false;
    if (value.type == Type::kInteger) {
      env_->code = Envelope::Field::kGood;
      env_->codeValue = value.integer;
    } else if (value.type == Type::kUnsigned) {
      env_->code = Envelope::Field::kGood;
      env_->codeTooBig =
          value.unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      env_->codeValue = env_->codeTooBig ? 0 : static_cast<int64_t>(value.unsignedValue);
    } else {
      env_->code = Envelope::Field::kBad;
    }
  } else if (errorKey_ == "message") {
    if (value.type == Type::kString) {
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
  sinkLive_ = true;
  if (env_->resultTwice) return;
  if (!batch_) {
    // One request: its reader takes the result unless the id is known not to match; a late id
    // that does not match drops the outcome.
    if (env_->id == Envelope::Id::kMissing ||
        (env_->id == Envelope::Id::kNumber && env_->idValue == slots_[0].id)) {
      sink_ = slots_[0].reader;
    }
    return;
  }
  if (env_->depth != 2) return;  // a single object where a batch reply was expected
  if (env_->id == Envelope::Id::kMissing) {
    buffer_.Begin();
    env_->buffered = true;
    sink_ = &buffer_;
  } else if (auto slot = slotOf(*env_); slot && !answered_[*slot]) {
    sink_ = slots_[*slot].reader;
  }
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
    return errors::Fail(e.messageValue, errors::Kind::kRpc, e.codeValue);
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
  if (outcome && env_->buffered) {
    if (auto kept = buffer_.End(); kept) {
      Replay(buffer_.value(), *slots_[*slot].reader);
    } else {
      outcome = std::unexpected(kept.error());
    }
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
  } else if (top_ != Top::kArray) {
    if (skipForeign && (top_ != Top::kObject || foreign(*topEnvelope_))) {
      out.foreign = true;
      return out;
    }
    const Envelope* e = top_ == Top::kObject ? &*topEnvelope_ : nullptr;
    if (e != nullptr && e->error == Envelope::ErrorMember::kObject &&
        e->code == Envelope::Field::kGood && e->message == Envelope::Field::kGood) {
      out.whole = errors::Error("batch refused: " + e->messageValue, errors::Kind::kBatchRefused,
                                e->codeValue);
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

Decoded decodeBody(std::string_view body, std::span<const Slot> slots, bool batch,
                   bool skipForeign) {
  for (const Slot& slot : slots) slot.reader->Begin();
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    Decoded out;
    out.whole = invalid("empty body");
    return out;
  }
  BodyReader reader(slots, batch);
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
