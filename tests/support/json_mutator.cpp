/*
 * Mutates JSON samples structurally: `mutate` parses a sample, applies one to three edits to the
 * tree and writes it back, pretty or compact, now and then with one object member written twice.
 * Each `edit` flattens the tree with `collect` into pairs of a value and its parent, picks one at
 * random and replaces, drops, wraps, nests, copies or extends it. The node list is built afresh
 * for every edit, since an edit may erase or add elements and so move the values its pointers
 * name.
 */
#include "support/json_mutator.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace vorlakdb::testing {

using jsonio::Json;
using jsonio::JsonArray;

namespace {

// The parent is kept so that an edit can erase a member from its object or add one beside it.
struct Node {
  Json* value;
  Json* parent;  // null for the root
};

// Preorder, root first, so the list always has at least the root and an edit can index it.
void collect(Json& j, Json* parent, std::vector<Node>& out) {
  out.push_back({&j, parent});
  if (j.is_array()) {
    for (Json& e : j.as_array()) collect(e, &j, out);
  } else if (j.is_object()) {
    for (auto& member : j.as_object()) collect(member.second, &j, out);
  }
}

// Compact text; the member whose value is `twice` is written a second time.
void write(std::string& out, const Json& j, const Json* twice) {
  // Arrays and objects are written here rather than by write_compact so that the member whose
  // value is `twice` can be repeated; scalars go to write_compact.
  if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : j.as_array()) {
      if (!first) out += ',';
      first = false;
      write(out, e, twice);
    }
    out += ']';
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : j.as_object()) {
      // `twice` is matched by address, so only that one member is repeated, key and value, even
      // when other values are equal.
      for (int n = 0; n < (&value == twice ? 2 : 1); ++n) {
        if (!first) out += ',';
        first = false;
        jsonio::append_quoted(out, key);
        out += ':';
        write(out, value, twice);
      }
    }
    out += '}';
  } else {
    jsonio::write_compact(out, j);
  }
}

}  // namespace

Json JsonMutator::scalar() {
  // One pick in twenty is a dictionary word; the others are fixed values at the 16-, 32- and
  // 64-bit integer boundaries, odd doubles, an empty or 70000-character string and empty
  // containers.
  switch (rng_.below(20)) {
    case 0: return Json();
    case 1: return Json(true);
    case 2: return Json(false);
    case 3: return Json::uint(0);
    case 4: return Json::uint(1);
    case 5: return Json::uint(65535);
    case 6: return Json::uint(65536);
    case 7: return Json::uint(std::numeric_limits<uint32_t>::max());
    case 8: return Json::uint(uint64_t{1} << 32);
    case 9: return Json::uint(std::numeric_limits<uint64_t>::max());
    case 10: return Json::sint(-1);
    case 11: return Json::sint(std::numeric_limits<int64_t>::min());
    case 12: return Json::number(1.5);
    case 13: return Json::number(-0.0);
    case 14: return Json::number(1e300);
    case 15: return Json::string("");
    case 16: return Json::string(std::string(70000, 'x'));
    case 17: return Json::array();
    case 18: return Json::object();
    default: return Json::string(word());
  }
}

void JsonMutator::edit(Json& root) {
  std::vector<Node> nodes;
  collect(root, nullptr, nodes);
  // A copy of the node, taken before the edit changes the tree the list points into.
  const Node at = nodes[rng_.below(nodes.size())];
  Json& j = *at.value;
  switch (rng_.below(10)) {
    case 0:
    case 1:  // a value of another kind
      j = scalar();
      break;
    case 2:  // a dictionary string
      j = Json::string(word());
      break;
    case 3:  // a member left out
      // The member is found by the address of its value; the root or an array element has no
      // member to drop, so the edit then does nothing.
      if (at.parent != nullptr && at.parent->is_object()) {
        auto& members = at.parent->as_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
          if (&it->second == &j) {
            members.erase(it);
            break;
          }
        }
      }
      break;
    case 4: {  // an extra member, named from the dictionary
      // The new member goes into j when it is an object, else into j's object parent; a root
      // scalar or an array element gets none.
      Json* target = j.is_object() ? &j : (at.parent != nullptr && at.parent->is_object() ? at.parent : nullptr);
      if (target != nullptr) {
        // The copy is made before set, so copying the target itself or one of its ancestors yields
        // a plain snapshot of it.
        Json value = rng_.one_in(2) ? scalar() : *nodes[rng_.below(nodes.size())].value;
        target->set(word(), std::move(value));
      }
      break;
    }
    case 5:  // an array's element repeated, or the array emptied
      if (j.is_array()) {
        JsonArray& a = j.as_array();
        // An empty array is always "cleared" (no change); a non-empty one is emptied one time in
        // four, else gets 1 to 8 copies of one element appended.
        if (a.empty() || rng_.one_in(4)) {
          a.clear();
        } else {
          const Json copy = a[rng_.below(a.size())];
          for (size_t n = 0, count = 1 + rng_.below(8); n < count; ++n) a.push_back(copy);
        }
      } else {
        // A value that is not an array is wrapped in a one-element array.
        j = Json::array({j});
      }
      break;
    case 6: {  // nested deep, around the parser's limit
      // The depths crowd around 126 to 128, with others well below and above, so nesting just
      // short of a limit there and just past it are both reached.
      static constexpr size_t kDepths[] = {2, 16, 100, 126, 127, 128, 300};
      const size_t depth = kDepths[rng_.below(std::size(kDepths))];
      const bool objects = rng_.one_in(2);
      // j's value is moved out, wrapped `depth` times, and put back as the outermost level.
      Json v = std::move(j);
      for (size_t d = 0; d < depth; ++d) v = objects ? Json::object({{word(), std::move(v)}}) : Json::array({std::move(v)});
      j = std::move(v);
      break;
    }
    case 7: {  // a subtree copied over another
      // The copy is taken first because the source may lie inside j, which the assignment would
      // destroy.
      Json copy = *nodes[rng_.below(nodes.size())].value;
      j = std::move(copy);
      break;
    }
    case 8:  // an integer at a boundary, or a number of another kind
      if (j.is_number()) {
        static constexpr uint64_t kValues[] = {0, 1, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull,
                                               0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
        switch (rng_.below(3)) {
          case 0: j = Json::uint(kValues[rng_.below(std::size(kValues))]); break;
          // A negative integer from -1 to -1000.
          case 1: j = Json::sint(-static_cast<int64_t>(1 + rng_.below(1000))); break;
          // Adding 0.5 makes the number a non-integer.
          default: j = Json::number(j.to_double() + 0.5); break;
        }
      } else {
        j = scalar();
      }
      break;
    default:  // a string made long, emptied or given a dictionary word's tail
      if (j.is_string()) {
        std::string& s = j.as_string();
        switch (rng_.below(3)) {
          // Lengths 65535, 65536 or 65537, on both sides of 65536.
          case 0: s = std::string(65536 + rng_.below(3) - 1, 'n'); break;
          case 1: s.clear(); break;
          default: s += word(); break;
        }
      } else {
        j = Json::string(word());
      }
      break;
  }
}

std::string JsonMutator::mutate(std::string_view sample) {
  std::string error;
  std::optional<Json> tree = jsonio::parse(sample, &error);
  // An unparsable sample comes back as it is.
  if (!tree) return std::string(sample);
  for (size_t n = 0, edits = 1 + rng_.below(3); n < edits; ++n) edit(*tree);
  // Now and then one object member is written twice.
  const Json* twice = nullptr;
  // One time in eight, a member whose parent is an object is picked for doubling.
  if (rng_.one_in(8)) {
    std::vector<Node> nodes;
    collect(*tree, nullptr, nodes);
    std::vector<const Json*> members;
    for (const Node& n : nodes)
      if (n.parent != nullptr && n.parent->is_object()) members.push_back(n.value);
    if (!members.empty()) twice = members[rng_.below(members.size())];
  }
  // Pretty output is used only when no member is doubled, and then half the time; the doubled
  // member needs the compact writer above.
  if (twice == nullptr && rng_.one_in(2)) return jsonio::to_pretty(*tree);
  std::string out;
  write(out, *tree, twice);
  return out;
}

}  // namespace vorlakdb::testing
