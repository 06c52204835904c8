// The JSON tree form of a result: TreeReader builds a tree from a reply's JSON events, and
// Replay hands the events of a tree to any reader (a batch keeps a result as a tree until its
// id is known).

#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

using json = nlohmann::json;
using Sax = nlohmann::json_sax<json>;
using detail::invalid;

}  // namespace

bool Replay(const json& value, Sax& sax) {
  switch (value.type()) {
    case json::value_t::null:
      return sax.null();
    case json::value_t::boolean:
      return sax.boolean(value.get<bool>());
    case json::value_t::number_integer:
      return sax.number_integer(value.get<int64_t>());
    case json::value_t::number_unsigned:
      return sax.number_unsigned(value.get<uint64_t>());
    case json::value_t::number_float: {
      std::string text = value.dump();
      return sax.number_float(value.get<double>(), text);
    }
    case json::value_t::string: {
      std::string text = value.get<std::string>();
      return sax.string(text);
    }
    case json::value_t::binary: {
      json::binary_t bytes = value.get_binary();
      return sax.binary(bytes);
    }
    case json::value_t::object: {
      if (!sax.start_object(value.size())) return false;
      for (const auto& [name, member] : value.items()) {
        std::string key = name;
        if (!sax.key(key) || !Replay(member, sax)) return false;
      }
      return sax.end_object();
    }
    case json::value_t::array: {
      if (!sax.start_array(value.size())) return false;
      for (const json& element : value) {
        if (!Replay(element, sax)) return false;
      }
      return sax.end_array();
    }
    case json::value_t::discarded:
      break;
  }
  return false;
}

void TreeReader::Begin() {
  root_ = nullptr;
  open_.clear();
  pending_ = nullptr;
  done_ = false;
}

errors::Result<void> TreeReader::End() {
  if (!done_) return std::unexpected(invalid("incomplete result"));
  return {};
}

json* TreeReader::place(json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    if (!root_.is_structured()) done_ = true;
    return &root_;
  }
  json& container = *open_.back();
  if (container.is_array()) {
    container.push_back(std::move(value));
    return &container.back();
  }
  if (pending_ == nullptr) return nullptr;  // a value in an object without its key
  *pending_ = std::move(value);
  json* placed = pending_;
  pending_ = nullptr;
  return placed;
}

bool TreeReader::null() {
  return place(nullptr) != nullptr;
}

bool TreeReader::boolean(bool value) {
  return place(value) != nullptr;
}

bool TreeReader::number_integer(number_integer_t value) {
  return place(value) != nullptr;
}

bool TreeReader::number_unsigned(number_unsigned_t value) {
  return place(value) != nullptr;
}

bool TreeReader::number_float(number_float_t value, const string_t&) {
  return place(value) != nullptr;
}

bool TreeReader::string(string_t& value) {
  return place(std::move(value)) != nullptr;
}

bool TreeReader::binary(binary_t& value) {
  return place(json::binary(std::move(value))) != nullptr;
}

bool TreeReader::start_object(std::size_t) {
  json* object = place(json::object());
  if (object == nullptr) return false;
  open_.push_back(object);
  return true;
}

bool TreeReader::key(string_t& name) {
  if (open_.empty() || !open_.back()->is_object()) return false;
  pending_ = &(*open_.back())[name];
  return true;
}

bool TreeReader::end_object() {
  if (open_.empty()) return false;
  open_.pop_back();
  if (open_.empty()) done_ = true;
  return true;
}

bool TreeReader::start_array(std::size_t) {
  json* array = place(json::array());
  if (array == nullptr) return false;
  open_.push_back(array);
  return true;
}

bool TreeReader::end_array() {
  if (open_.empty()) return false;
  open_.pop_back();
  if (open_.empty()) done_ = true;
  return true;
}

bool TreeReader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
  return false;
}

}  // namespace rpc
