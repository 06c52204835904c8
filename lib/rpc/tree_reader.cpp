// The events of a result and its JSON tree form: TreeReader builds a tree from the events, and
// Replay hands the events of a tree to any reader (a batch keeps a result as a tree until its
// id is known; tests and tools read trees with the streaming readers).

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

using json = nlohmann::json;
using Kind = Event::Kind;
using detail::invalid;

// Walks the tree depth first: a scalar gives one event, a container a start and an end event
// around its members, and the first error from the reader ends the walk. Start and end carry the
// container's depth, keys and members one more: {"a":[1]} from depth 0 gives start object 0, key
// 1, start array 1, integer 2, end array 1, end object 0.
errors::Result<void> replay(const json& value, int depth, ResultReader& reader) {
  Event event{.depth = depth};
  // Declared outside the switch because event.text points to it until the reader is called on the
  // last line.
  std::string text;
  switch (value.type()) {
    case json::value_t::null:
      event.kind = Kind::kNull;
      break;
    case json::value_t::boolean:
      event.kind = Kind::kBoolean;
      event.boolean = value.get<bool>();
      break;
    case json::value_t::number_integer:
      event.kind = Kind::kInteger;
      event.integer = value.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      event.kind = Kind::kUnsigned;
      event.unsignedValue = value.get<uint64_t>();
      break;
    case json::value_t::number_float:
      event.kind = Kind::kFloat;
      event.floating = value.get<double>();
      break;
    case json::value_t::string:
      event.kind = Kind::kString;
      // A copy, since a reader may move the text out (TreeReader does) and the tree is const.
      text = value.get<std::string>();
      event.text = &text;
      break;
    case json::value_t::binary:
      // The event tells only the kind; the bytes are not handed on.
      event.kind = Kind::kBinary;
      break;
    case json::value_t::object: {
      if (auto taken = reader.On({.kind = Kind::kStartObject, .depth = depth}); !taken) {
        return taken;
      }
      for (const auto& [name, member] : value.items()) {
        std::string key = name;
        if (auto taken = reader.On({.kind = Kind::kKey, .depth = depth + 1, .text = &key});
            !taken) {
          return taken;
        }
        if (auto taken = replay(member, depth + 1, reader); !taken) return taken;
      }
      return reader.On({.kind = Kind::kEndObject, .depth = depth});
    }
    case json::value_t::array: {
      if (auto taken = reader.On({.kind = Kind::kStartArray, .depth = depth}); !taken) {
        return taken;
      }
      for (const json& element : value) {
        if (auto taken = replay(element, depth + 1, reader); !taken) return taken;
      }
      return reader.On({.kind = Kind::kEndArray, .depth = depth});
    }
    case json::value_t::discarded:
      return std::unexpected(invalid("a discarded value"));
  }
  // Only scalars and binary values get here: containers have sent their own events and returned.
  return reader.On(event);
}

}  // namespace

// True for scalars and for the start of a container, so each value counts once: [1,2] has three
// such events, the array, 1 and 2.
bool Event::StartsValue() const {
  return kind != Kind::kKey && kind != Kind::kEndObject && kind != Kind::kEndArray;
}

// Keys and ends are named after the container they belong to, and the three number kinds share one
// name.
std::string_view Event::Type() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kInteger:
    case Kind::kUnsigned:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kBinary:
      return "binary";
    case Kind::kStartObject:
    case Kind::kKey:
    case Kind::kEndObject:
      return "object";
    case Kind::kStartArray:
    case Kind::kEndArray:
      return "array";
  }
  return "value";
}

// Calls neither Begin nor End: that is left to the caller, as in ReadTree.
errors::Result<void> Replay(const json& value, ResultReader& reader) {
  return replay(value, 0, reader);
}

// When an event is refused, End is not called and the reader's error is returned.
errors::Result<void> ReadTree(const json& value, ResultReader& reader) {
  reader.Begin();
  if (auto taken = Replay(value, reader); !taken) return taken;
  return reader.End();
}

// The pointers in open_ and pending_ lead into the old root_, so they must go together with it.
void TreeReader::Begin() {
  root_ = nullptr;
  open_.clear();
  pending_ = nullptr;
}

errors::Result<void> TreeReader::End() {
  return {};
}

// Builds the tree in place. open_ holds the containers not yet ended, innermost last, and pending_
// the slot of the latest key. For {"a":1} the start puts an object in root_ and on open_, the key
// makes the slot "a", the integer fills it and the end pops the object.
errors::Result<void> TreeReader::On(const Event& event) {
  json value;
  switch (event.kind) {
    case Kind::kNull:
      break;
    case Kind::kBoolean:
      value = event.boolean;
      break;
    case Kind::kInteger:
      value = event.integer;
      break;
    case Kind::kUnsigned:
      value = event.unsignedValue;
      break;
    case Kind::kFloat:
      value = event.floating;
      break;
    case Kind::kString:
      // Takes the caller's string, which must not be relied on after this call.
      value = std::move(*event.text);
      break;
    case Kind::kBinary:
      // JSON text holds none; the tree of a reply never needs one.
      return std::unexpected(invalid("a binary value"));
    case Kind::kStartObject:
      value = json::object();
      break;
    case Kind::kStartArray:
      value = json::array();
      break;
    case Kind::kKey:
      if (open_.empty() || !open_.back()->is_object()) {
        return std::unexpected(invalid("a key outside an object"));
      }
      // Inserts a null member, or finds the one there: with a repeated key the later value
      // replaces the earlier one.
      pending_ = &(*open_.back())[*event.text];
      return {};
    case Kind::kEndObject:
    case Kind::kEndArray:
      if (open_.empty()) return std::unexpected(invalid("an end without a start"));
      open_.pop_back();
      return {};
  }
  json* placed = nullptr;
  if (open_.empty()) {
    root_ = std::move(value);
    placed = &root_;
  } else if (json& container = *open_.back(); container.is_array()) {
    // Growing the array may move its elements, but no pointer in open_ leads to one of them: an
    // open element would itself be the innermost container.
    container.push_back(std::move(value));
    placed = &container.back();
  } else if (pending_ != nullptr) {
    *pending_ = std::move(value);
    // Clearing the slot makes a second value without a new key fail below.
    placed = std::exchange(pending_, nullptr);
  } else {
    return std::unexpected(invalid("a member without a key"));
  }
  if (placed->is_structured()) open_.push_back(placed);
  return {};
}

}  // namespace rpc
