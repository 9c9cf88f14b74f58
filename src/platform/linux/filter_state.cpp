/*
 * Changes the filter store's state in memory and converts it to and from a line-based text. The
 * state_ functions that add or delete one object check keys and references first, so a failed call
 * leaves the state as it was. Serializing writes a header, the next identifier, the sublayers and
 * then the filters, with names and byte values in hex so that a space cannot split a field.
 * Parsing reads the fields in the same order and gives up at the first bad line.
 */
#include "platform/linux/filter_state.hpp"

#include <algorithm>
#include <sstream>

#include "common/hex.hpp"

namespace ovrim::platform::linux_impl {
namespace {

// The first line must equal this text exactly, or parse_persistent refuses the whole input.
constexpr std::string_view kHeader = "ovrim-filter-store 1";

// Serves sublayers and filters alike, as both keep their key in `description`; gives end() when
// the key is absent.
template <class T>
auto find_key(T& items, const common::Uuid& key) {
  return std::find_if(items.begin(), items.end(),
                      [&](const auto& item) { return item.description.key == key; });
}

// Writes "-" for an empty text, since an empty field would vanish between the spaces when read
// back. "f" becomes "66". Going through unsigned char keeps the digit index within 0 to 15 for
// bytes of 0x80 and above.
std::string hex_text(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(common::kLowerHexDigits[c >> 4]);
    out.push_back(common::kLowerHexDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex_text(std::string_view text) {
  if (text == "-") return std::string();
  // An empty text here means a missing field, because an empty value is written as "-".
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = common::hex_digit_value(text[i]);
    int lo = common::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "2f" gives 2 * 16 + 15 = 47.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Writes a type word and then the value. The words must stay in step with read_value, which
// chooses the variant type from them. The unsigned casts print a byte as a number, not as a
// character.
struct ValueWriter {
  std::ostream& out;
  void operator()(std::uint8_t v) const { out << "u8 " << unsigned{v}; }
  void operator()(std::uint16_t v) const { out << "u16 " << v; }
  void operator()(std::uint32_t v) const { out << "u32 " << v; }
  void operator()(std::uint64_t v) const { out << "u64 " << v; }
  void operator()(const V4AddressMask& v) const { out << "v4 " << v.address << ' ' << v.mask; }
  void operator()(const V6AddressPrefix& v) const {
    std::string bytes(v.address.begin(), v.address.end());
    out << "v6 " << hex_text(bytes) << ' ' << unsigned{v.prefix_length};
  }
  void operator()(const V6Address& v) const {
    out << "b16 " << hex_text(std::string(v.begin(), v.end()));
  }
  void operator()(const AppId& v) const {
    out << "app " << hex_text(std::string(v.bytes.begin(), v.bytes.end()));
  }
  void operator()(const SecurityDescriptor& v) const {
    out << "sd " << hex_text(std::string(v.bytes.begin(), v.bytes.end()));
  }
};

// Reads into 64 bits first, because extracting into a uint8_t would take a single character. The
// limit is the largest value of T: for uint8_t, 255 is accepted and 256 refused. On failure
// `value` keeps what it had.
template <class T>
bool read_number(std::istream& in, T& value) {
  std::uint64_t raw = 0;
  if (!(in >> raw) || raw > std::uint64_t{static_cast<T>(~T{0})}) return false;
  value = static_cast<T>(raw);
  return true;
}

// Reads one value in ValueWriter's form, such as "u16 443". An unknown type word, a number out of
// range or bad hex gives nullopt.
std::optional<ConditionValue> read_value(std::istream& in) {
  std::string type;
  in >> type;
  if (type == "u8") {
    std::uint8_t v = 0;
    if (read_number(in, v)) return v;
  } else if (type == "u16") {
    std::uint16_t v = 0;
    if (read_number(in, v)) return v;
  } else if (type == "u32") {
    std::uint32_t v = 0;
    if (read_number(in, v)) return v;
  } else if (type == "u64") {
    std::uint64_t v = 0;
    if (read_number(in, v)) return v;
  } else if (type == "v4") {
    V4AddressMask v;
    if (read_number(in, v.address) && read_number(in, v.mask)) return v;
  } else if (type == "v6") {
    std::string text;
    V6AddressPrefix v;
    in >> text;
    auto bytes = from_hex_text(text);
    // The prefix length is checked here as well as its type's range, since a byte can hold up to
    // 255 but an address has 128 bits.
    if (bytes && bytes->size() == 16 && read_number(in, v.prefix_length) &&
        v.prefix_length <= 128) {
      std::copy(bytes->begin(), bytes->end(), v.address.begin());
      return v;
    }
  } else if (type == "b16" || type == "app" || type == "sd") {
    std::string text;
    in >> text;
    auto bytes = from_hex_text(text);
    if (!bytes) return std::nullopt;
    std::vector<std::uint8_t> blob(bytes->begin(), bytes->end());
    if (type == "app") return AppId{std::move(blob)};
    if (type == "sd") return SecurityDescriptor{std::move(blob)};
    // An address needs exactly 16 bytes, while a program id or descriptor may have any length.
    if (blob.size() != 16) return std::nullopt;
    V6Address v;
    std::copy(blob.begin(), blob.end(), v.begin());
    return v;
  }
  return std::nullopt;
}

std::optional<common::Uuid> read_key(std::istream& in) {
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return common::parse_uuid(text);
}

std::optional<std::string> read_name(std::istream& in) {
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return from_hex_text(text);
}

// Expects a field key, a match word and a value, in that order; the match words are those that
// serialize_objects writes.
std::optional<FilterCondition> read_condition(std::istream& in) {
  FilterCondition condition;
  auto field = read_key(in);
  std::string match;
  if (!field || !(in >> match)) return std::nullopt;
  condition.field = *field;
  if (match == "equal") {
    condition.match = MatchType::kEqual;
  } else if (match == "none-set") {
    condition.match = MatchType::kFlagsNoneSet;
  } else {
    return std::nullopt;
  }
  auto value = read_value(in);
  if (!value) return std::nullopt;
  condition.value = *value;
  return condition;
}

bool read_filter(std::istream& in, FilterState& state) {
  StoredFilter stored;
  FilterDescription& f = stored.description;
  std::string action;
  std::size_t count = 0;
  auto key = read_key(in);
  // Each read runs only if the one before it succeeded. A present `name` thus proves that key,
  // layer and sublayer are present too, so one check covers the dereferences below.
  auto layer = key ? read_key(in) : std::nullopt;
  auto sublayer = layer ? read_key(in) : std::nullopt;
  auto name = sublayer ? read_name(in) : std::nullopt;
  // The count is limited to 64 before the loop, so a damaged number cannot make it run long.
  if (!name || !read_number(in, stored.id) || !read_number(in, f.weight) || !(in >> action) ||
      !(in >> count) || count > 64) {
    return false;
  }
  if (action != "block" && action != "permit") return false;
  f.key = *key;
  f.layer = *layer;
  f.sublayer = *sublayer;
  f.name = *name;
  f.action = action == "block" ? FilterAction::kBlock : FilterAction::kPermit;
  for (std::size_t i = 0; i < count; ++i) {
    auto condition = read_condition(in);
    if (!condition) return false;
    f.conditions.push_back(*condition);
  }
  // Added once the last condition has been read, so a line that fails partway adds no filter.
  state.filters.push_back(std::move(stored));
  return true;
}

bool read_line(const std::string& line, FilterState& state) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  // Stays false for a kind that is not known, which also makes an empty line invalid.
  bool ok = false;
  if (kind == "next") {
    ok = read_number(in, state.next_id);
  } else if (kind == "sublayer") {
    StoredSublayer s;
    auto key = read_key(in);
    auto name = key ? read_name(in) : std::nullopt;
    ok = name && read_number(in, s.description.weight);
    if (ok) {
      s.description.key = *key;
      s.description.name = *name;
      state.sublayers.push_back(std::move(s));
    }
  } else if (kind == "filter") {
    ok = read_filter(in, state);
  }
  std::string rest;
  // Words left over after the expected fields make the line invalid, for example when the
  // condition count is too low.
  return ok && !(in >> rest);
}

}  // namespace

// `owner` is kept beside the description; it decides which serialized form lists the sublayer and
// when state_drop_owner removes it.
Win32Error state_add_sublayer(FilterState& state, const SublayerDescription& sublayer,
                              std::uint64_t owner) {
  if (find_key(state.sublayers, sublayer.key) != state.sublayers.end()) {
    return wfp::kErrorAlreadyExists;
  }
  state.sublayers.push_back({sublayer, owner});
  return kErrorSuccess;
}

Win32Error state_delete_sublayer(FilterState& state, const common::Uuid& key) {
  auto it = find_key(state.sublayers, key);
  if (it == state.sublayers.end()) return wfp::kErrorSublayerNotFound;
  // A sublayer that a filter still names cannot go, so callers have to delete its filters first.
  bool in_use = std::any_of(state.filters.begin(), state.filters.end(),
                            [&](const StoredFilter& f) { return f.description.sublayer == key; });
  if (in_use) return wfp::kErrorInUse;
  state.sublayers.erase(it);
  return kErrorSuccess;
}

SysResult<std::uint64_t> state_add_filter(FilterState& state, const FilterDescription& filter,
                                          std::uint64_t owner) {
  if (find_key(state.filters, filter.key) != state.filters.end()) {
    return Win32Failure{wfp::kErrorAlreadyExists};
  }
  if (find_key(state.sublayers, filter.sublayer) == state.sublayers.end()) {
    return Win32Failure{wfp::kErrorSublayerNotFound};
  }
  // Taken after both checks, so a refused add uses up no number. With next_id at 5 the filter gets
  // 5 and next_id becomes 6. The counter is serialized too, so numbering goes on after a reload.
  std::uint64_t id = state.next_id++;
  state.filters.push_back({filter, id, owner});
  return id;
}

Win32Error state_delete_filter(FilterState& state, const common::Uuid& key) {
  auto it = find_key(state.filters, key);
  if (it == state.filters.end()) return wfp::kErrorFilterNotFound;
  state.filters.erase(it);
  return kErrorSuccess;
}

// Takes the number that state_add_filter returned, not the key; a number already deleted gives not
// found.
Win32Error state_delete_filter_by_id(FilterState& state, std::uint64_t id) {
  auto it = std::find_if(state.filters.begin(), state.filters.end(),
                         [&](const StoredFilter& f) { return f.id == id; });
  if (it == state.filters.end()) return wfp::kErrorFilterNotFound;
  state.filters.erase(it);
  return kErrorSuccess;
}

bool state_has_filter(const FilterState& state, const common::Uuid& key) {
  return std::any_of(state.filters.begin(), state.filters.end(),
                     [&](const StoredFilter& f) { return f.description.key == key; });
}

// Removes all that one owner added, whatever its keys; an owner with no objects changes nothing.
void state_drop_owner(FilterState& state, std::uint64_t owner) {
  std::erase_if(state.filters, [&](const StoredFilter& f) { return f.owner == owner; });
  std::erase_if(state.sublayers, [&](const StoredSublayer& s) { return s.owner == owner; });
}

namespace {

// The objects of `state` whose owner `wanted` accepts, in the file's form.
template <class Wanted>
std::string serialize_objects(const FilterState& state, Wanted wanted) {
  std::ostringstream out;
  // The counter is written whichever objects are wanted, so a text without objects still carries
  // it.
  out << kHeader << "\nnext " << state.next_id << '\n';
  for (const auto& s : state.sublayers) {
    // The owner serves as a choice here and is not written, so parsed objects have the default
    // owner of their type.
    if (!wanted(s.owner)) continue;
    out << "sublayer " << common::format_uuid(s.description.key) << ' '
        << hex_text(s.description.name) << ' ' << s.description.weight << '\n';
  }
  for (const auto& stored : state.filters) {
    if (!wanted(stored.owner)) continue;
    const FilterDescription& f = stored.description;
    // The condition count comes before the conditions, as the reader needs it to know how many to
    // expect on the line.
    out << "filter " << common::format_uuid(f.key) << ' ' << common::format_uuid(f.layer) << ' '
        << common::format_uuid(f.sublayer) << ' ' << hex_text(f.name) << ' ' << stored.id << ' '
        << unsigned{f.weight} << ' ' << (f.action == FilterAction::kBlock ? "block" : "permit")
        << ' ' << f.conditions.size();
    for (const auto& c : f.conditions) {
      out << ' ' << common::format_uuid(c.field) << ' '
          << (c.match == MatchType::kEqual ? "equal " : "none-set ");
      // Adds the type word and value to the same line, so a port condition ends in "equal u16
      // 51820".
      std::visit(ValueWriter{out}, c.value);
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace

std::string serialize_persistent(const FilterState& state) {
  return serialize_objects(state, [](std::uint64_t owner) { return owner == kPersistentOwner; });
}

// The exact complement of serialize_persistent: an object appears in one of the two texts, never
// in both.
std::string serialize_dynamic(const FilterState& state) {
  return serialize_objects(state, [](std::uint64_t owner) { return owner != kPersistentOwner; });
}

// All or nothing: one bad line discards the lines already read. An empty text is refused for want
// of a header, while a header alone gives a state without objects.
std::optional<FilterState> parse_persistent(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  FilterState state;
  while (std::getline(in, line)) {
    if (!read_line(line, state)) return std::nullopt;
  }
  return state;
}

}  // namespace ovrim::platform::linux_impl
